/*
 * Exercises the export of a node's store to JSON, the writing of that JSON to a file, and its
 * import into another store. The tests run on real SQLite files in a temporary folder: a store is
 * filled, exported, and the result compared as text or imported elsewhere. Rows are mostly read
 * back through the sqlite command line, so a mistake in the store's own readers can't hide one in
 * the import. An import needs a store without documents, sites or admins, and a refused one must
 * leave no rows in those tables.
 */
#include "qvserver/src/store/store_export.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <sstream>

#include "qvserver/tests/store/support/store_fixture.hpp"

namespace qv {
namespace {

using store_test::sqlite_cli;
using store_test::TempFolder;

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, the same as an empty file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a folder of its own, since gtest builds a new fixture object per test; that's
// why several tests can use the name node.db.
class StoreExportTest : public ::testing::Test {
 protected:
  // A failed open is recorded as a test failure, and a store with just the path is returned so
  // that there is a value to hand back. ASSERT can't be used here, as it needs a function
  // returning void.
  NodeStore make(const std::string& name) {
    auto s = open_node_db(dir_ / name);
    EXPECT_TRUE(s) << (s ? "" : s.error().one_line());
    return s.value_or(NodeStore{dir_ / name});
  }
  std::string cli(const NodeStore& s, const std::string& sql) {
    auto r = sqlite_cli(s.path, sql);
    EXPECT_EQ(r.status, 0) << sql;
    return r.out;
  }
  // Every row of the four exported tables, as the CLI shows them.
  std::string contents(const NodeStore& s) {
    // Every query has a fixed order, so the text doesn't depend on the order of insertion. Empty
    // tables print nothing, which lets a test compare with "" to show that no row was left. The id
    // of site_admins is left out because the store assigns it.
    return cli(s,
               "SELECT key, value FROM documents ORDER BY key;"
               "SELECT name, root, created FROM sites ORDER BY name;"
               "SELECT * FROM node_admins ORDER BY name;"
               "SELECT host, login, name, password_hash, created FROM site_admins ORDER BY host, login;");
  }
  // Rows go in out of name order, so the expected texts show how the export sorts. The three
  // documents cover a JSON object, text that isn't JSON, and a JSON string literal. An ASSERT
  // failing here ends this helper but not the test that called it.
  void fill(const NodeStore& s) {
    ASSERT_TRUE(put_document(s, "settings", "{\"node_name\":\"n1\",\"hosts\":[{\"name\":\"a.test\"}]}"));
    ASSERT_TRUE(put_document(s, "site:a.test", "not json {"));
    ASSERT_TRUE(put_document(s, "site:b.test", "\"a string literal\""));
    ASSERT_TRUE(add_site_row(s, "z.test", "/srv/z", "2026-01-01T00:00:00.000Z"));
    ASSERT_TRUE(add_site_row(s, "y.test", "/srv/y", "2026-01-02T00:00:00.000Z"));
    ASSERT_TRUE(put_node_admin(s, "root", "pbkdf2-sha256$600000$c2FsdA==$a2V5", "2026-01-01T00:00:00.000Z"));
    ASSERT_TRUE(put_node_admin(s, "ann", "hash-ann", "2026-01-03T00:00:00.000Z"));
    ASSERT_TRUE(put_site_admin(s, "b.test", "bob", "Bob", "hash-bob", "t2"));
    ASSERT_TRUE(put_site_admin(s, "a.test", "zed", "Zed", "hash-zed", "t1"));
    ASSERT_TRUE(add_api_token_row(s, "ci", "token-hash-secret", "t", "ann"));
  }

  TempFolder dir_;
};

TEST_F(StoreExportTest, EmptyStore) {
  const auto s = make("node.db");
  auto e = export_node_store(s);
  ASSERT_TRUE(e) << e.error().one_line();
  // Empty tables still appear, as an empty object or empty lists, and no member is left out.
  EXPECT_EQ(json_dump(*e), R"({"documents":{},"node_admins":[],"qvserver_store":1,"site_admins":[],"sites":[]})");
}

TEST_F(StoreExportTest, FullStoreFileText) {
  const auto s = make("node.db");
  fill(s);
  auto e = export_node_store(s);
  ASSERT_TRUE(e) << e.error().one_line();
  const auto file = dir_ / "export.json";
  ASSERT_TRUE(write_export_file(file, *e));
  const std::string text = read_file(file);
  // Sites come in order of creation, z.test (1 January) before y.test (2 January), although the
  // creation time itself isn't exported. Admins are sorted instead: ann comes before root, and
  // a.test before b.test. The literal stored with its quotes is parsed, so it ends up in the same
  // form as the text that isn't JSON.
  EXPECT_EQ(text, R"({
  "documents": {
    "settings": {
      "hosts": [
        {
          "name": "a.test"
        }
      ],
      "node_name": "n1"
    },
    "site:a.test": "not json {",
    "site:b.test": "a string literal"
  },
  "node_admins": [
    {
      "created": "2026-01-03T00:00:00.000Z",
      "name": "ann",
      "password_hash": "hash-ann"
    },
    {
      "created": "2026-01-01T00:00:00.000Z",
      "name": "root",
      "password_hash": "pbkdf2-sha256$600000$c2FsdA==$a2V5"
    }
  ],
  "qvserver_store": 1,
  "site_admins": [
    {
      "created": "t1",
      "host": "a.test",
      "login": "zed",
      "name": "Zed",
      "password_hash": "hash-zed"
    },
    {
      "created": "t2",
      "host": "b.test",
      "login": "bob",
      "name": "Bob",
      "password_hash": "hash-bob"
    }
  ],
  "sites": [
    {
      "name": "z.test",
      "root": "/srv/z"
    },
    {
      "name": "y.test",
      "root": "/srv/y"
    }
  ]
}
)");
  // The word would appear through the token's stored hash, "token-hash-secret", or through a
  // member named after the table.
  EXPECT_EQ(text.find("token"), std::string::npos);  // no token, not even its hash
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file holds password hashes, so only its owner may read or write it. The mask drops the
  // file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreExportTest, RoundTripIntoANewStore) {
  const auto from = make("from.db");
  fill(from);
  auto e = export_node_store(from);
  ASSERT_TRUE(e);
  const auto to = make("to.db");
  ASSERT_TRUE(add_api_token_row(to, "kept", "h", "t", "x"));  // tokens alone count as empty
  auto r = import_node_store(to, *e);
  ASSERT_TRUE(r) << r.error().one_line();
  // The import changes some forms: settings was stored compact and comes back indented, the string
  // literal loses its quotes, and each site gets the word "imported" as its creation time. Admins
  // keep their own times.
  EXPECT_EQ(contents(to),
            "settings|{\n"
            "  \"hosts\": [\n"
            "    {\n"
            "      \"name\": \"a.test\"\n"
            "    }\n"
            "  ],\n"
            "  \"node_name\": \"n1\"\n"
            "}\n"
            "site:a.test|not json {\n"
            "site:b.test|a string literal\n"
            "y.test|/srv/y|imported\n"
            "z.test|/srv/z|imported\n"
            "ann|hash-ann|2026-01-03T00:00:00.000Z\n"
            "root|pbkdf2-sha256$600000$c2FsdA==$a2V5|2026-01-01T00:00:00.000Z\n"
            "a.test|zed|Zed|hash-zed|t1\n"
            "b.test|bob|Bob|hash-bob|t2\n");
  EXPECT_EQ(cli(to, "SELECT name FROM api_tokens;"), "kept\n");
  // Imported sites sort by name, after every timestamped site.
  ASSERT_TRUE(add_site_row(to, "new.test", "/srv/new", "2026-03-01T00:00:00.000Z"));
  // Creation times compare as text: "imported" begins with 'i', which sorts after the digit that
  // begins a timestamp. The two imported sites tie on it, so the name decides between them.
  EXPECT_EQ(list_sites(to).value(),
            (std::vector<SitePair>{{"new.test", "/srv/new"}, {"y.test", "/srv/y"}, {"z.test", "/srv/z"}}));
  // A second export of the imported store gives the same documents.
  EXPECT_EQ(export_node_store(to).value()["documents"], (*e)["documents"]);
  // The same export again is refused: the store isn't empty.
  r = import_node_store(to, *e);
  // Has to stop the test on failure, because the next line reads an error that a successful result
  // doesn't have.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "this node's store isn't empty; an export goes into a new node only");
}

TEST_F(StoreExportTest, ImportRefusals) {
  const auto s = make("node.db");
  const std::string not_export = "this isn't an export of an QvServer store";
  const std::string newer = "the export was made by a newer QvServer; this one can't take it in";
  struct Case {
    const char* json;
    std::string error;  // empty: accepted
  };
  // The version must be a JSON integer within signed 64 bits: 1.0 and 1e0 parse as floating point
  // and 2^63 is one too large, so these aren't exports at all, while 2^63 - 1 is merely newer. A
  // name that isn't a string counts as missing, and the name is looked for before the root. The
  // duplicates get past these checks and are refused by SQLite's own constraints.
  const Case cases[] = {
      {R"([])", not_export},
      {R"("text")", not_export},
      {R"({})", not_export},
      {R"({"qvserver_store": "1"})", not_export},
      {R"({"qvserver_store": 1.0})", not_export},
      {R"({"qvserver_store": 1e0})", not_export},
      {R"({"qvserver_store": null})", not_export},
      {R"({"qvserver_store": 9223372036854775808})", not_export},   // 2^63
      {R"({"qvserver_store": 18446744073709551615})", not_export},  // 2^64 - 1
      {R"({"qvserver_store": 2})", newer},
      {R"({"qvserver_store": 9223372036854775807})", newer},
      {R"({"qvserver_store": 1, "sites": [{"name": "a"}]})", "the export is damaged: an entry has no root"},
      {R"({"qvserver_store": 1, "sites": [{"root": "/r"}]})", "the export is damaged: an entry has no name"},
      {R"({"qvserver_store": 1, "sites": [{"name": 5, "root": 6}]})", "the export is damaged: an entry has no name"},
      {R"({"qvserver_store": 1, "sites": [7]})", "the export is damaged: an entry has no name"},
      {R"({"qvserver_store": 1, "node_admins": [{"name": "a", "created": "t"}]})",
       "the export is damaged: an entry has no password_hash"},
      {R"({"qvserver_store": 1, "site_admins": [{"host": "h", "login": "l", "name": "n", "password_hash": "p"}]})",
       "the export is damaged: an entry has no created"},
      {R"({"qvserver_store": 1, "sites": [{"name": "a", "root": "/1"}, {"name": "a", "root": "/2"}]})",
       "the node's store: UNIQUE constraint failed: sites.name"},
      {R"({"qvserver_store": 1, "site_admins": [
          {"host": "h", "login": "l", "name": "n", "password_hash": "p", "created": "t"},
          {"host": "h", "login": "l", "name": "m", "password_hash": "q", "created": "u"}]})",
       "the node's store: UNIQUE constraint failed: site_admins.host, site_admins.login"},
      // Documents stored before the damage are rolled back with it.
      {R"({"qvserver_store": 1, "documents": {"settings": {"a": 1}},
           "node_admins": [{"name": "a", "password_hash": "p", "created": "t"}],
           "sites": [{"name": "a"}]})",
       "the export is damaged: an entry has no root"},
      // Accepted forms (each undone below so the next case meets an empty store).
      {R"({"qvserver_store": 0})", ""},
      {R"({"qvserver_store": -4, "sites": "ignored", "documents": [1]})", ""},
  };
  // All cases share one store, so each depends on the ones before it having left no rows.
  for (const auto& c : cases) {
    const Json value = Json::parse(c.json);
    auto r = import_node_store(s, value);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().one_line();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    }
    // Holds for both outcomes. A refused import is rolled back whole, even when its first entry
    // was good, and the accepted cases bring no rows because lists of the wrong type are passed
    // over.
    EXPECT_EQ(contents(s), "") << c.json;
  }
}

TEST_F(StoreExportTest, ImportIgnoresUnknownMembersAndMissingLists) {
  const auto s = make("node.db");
  auto r = import_node_store(s, Json::parse(R"({
    "qvserver_store": 1, "extra": true,
    "documents": {"settings": "plain text", "n": 5, "site:x": {"b": [], "a": null}},
    "node_admins": [{"name": "a", "password_hash": "p", "created": "t", "role": "x"}],
    "site_admins": [{"id": 99, "host": "h", "login": "l", "name": "n", "password_hash": "p", "created": "t"}]})"));
  ASSERT_TRUE(r) << r.error().one_line();
  // A string document is stored as its bare text, while other values are stored as JSON: 5 as "5",
  // the object indented with its keys sorted. The missing sites list and the extra members cause
  // no error.
  EXPECT_EQ(contents(s),
            "n|5\nsettings|plain text\nsite:x|{\n  \"a\": null,\n  \"b\": []\n}\n"
            "a|p|t\nh|l|n|p|t\n");
  // The id in the export is ignored and the store gives its own; the comparison prints 1 when the
  // id isn't 99.
  EXPECT_EQ(cli(s, "SELECT id <> 99 FROM site_admins;"), "1\n");
}

TEST_F(StoreExportTest, ExportFileReplacesOnlyWhenWritten) {
  // The folder "out" doesn't exist yet, so the first write has to fail.
  const auto file = dir_ / "out" / "export.json";
  // A missing folder: nothing written, the error names the file with the system's reason.
  auto r = write_export_file(file, Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "writing " + file.string());
  ASSERT_EQ(r.error().causes.size(), 1u);
  EXPECT_EQ(r.error().causes[0], "No such file or directory");

  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(write_export_file(file, Json{{"first", 1}}));
  EXPECT_EQ(read_file(file), "{\n  \"first\": 1\n}\n");
  ASSERT_TRUE(write_export_file(file, Json{{"second", 2}}));
  // The whole text is compared, so anything left over from the first export would show.
  EXPECT_EQ(read_file(file), "{\n  \"second\": 2\n}\n");
  // Only the export is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  // A write that fails half-way (the file size limit of a child process) leaves the earlier
  // export whole and no temporary file behind.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is set in a child because it applies to the whole process, and an unprivileged
  // process can't raise a lowered hard limit again. SIGXFSZ is ignored since by default it kills
  // the process; then the write fails with an error that write_export_file can report.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 16 bytes is far less than the 1000 characters exported below, so the writing begins and then
    // fails part of the way.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto w = write_export_file(file, Json{{"third", std::string(1000, 'x')}});
    ::_exit(!w && w.error().causes == std::vector<std::string>{"File too large"} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 0 means that the write failed with exactly the expected cause. WIFEXITED also rules
  // out a child killed by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(file), "{\n  \"second\": 2\n}\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  // A target that isn't a plain file is written through, not replaced.
  const auto real = dir_ / "real.json";
  const auto link = dir_ / "link.json";
  // The link points to a file that doesn't exist yet; writing through it creates real.json.
  // Renaming a temporary file onto the link would replace the link and leave real.json missing.
  std::filesystem::create_symlink(real, link);
  ASSERT_TRUE(write_export_file(link, Json{{"via", "link"}}));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real), "{\n  \"via\": \"link\"\n}\n");
  ASSERT_TRUE(write_export_file("/dev/null", Json::object()));
  // Renaming a file onto this path would put a plain file in place of the device, so the test
  // checks that it's still a character device.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  // A folder is no export file.
  EXPECT_FALSE(write_export_file(dir_.path(), Json::object()));
}

}  // namespace
}  // namespace qv

/*
 * Runs the node's SQLite store on a real file in a temporary folder and checks many results a
 * second time with SQL sent through sqlite_cli, so that a mistake shared by the store's writer and
 * reader still shows. The fixture only names the path; a test has to call open() before it uses
 * the store's functions or the tables. Failures come back as error values, whose messages are
 * compared as text. Two tests fork child processes to compete for the file, and one holds the
 * write lock from a second connection in the same process.
 */
#include "qvserver/src/store/node_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "qvserver/tests/store/support/store_fixture.hpp"

namespace qv {
namespace {

using store_test::sqlite_cli;
using store_test::TempFolder;

// Opening is left to the tests and not done in a set-up step, because some need the path before
// anything exists there.
class NodeStoreTest : public ::testing::Test {
 protected:
  // A fatal assertion can't be used in a function that returns a value. A failed open is therefore
  // recorded, and a store on the same path is returned so that the test can go on.
  NodeStore open() {
    auto s = open_node_db(db_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().one_line());
    return s.value_or(NodeStore{db_});
  }
  // Returns the raw output: one line feed after each row and "|" between columns, which is why the
  // expected texts look like "layout|1\n".
  std::string cli(const std::string& sql) {
    auto r = sqlite_cli(db_, sql);
    EXPECT_EQ(r.status, 0) << sql;
    return r.out;
  }

  // Has to stay declared before db_, whose initializer uses it: members are initialized in the
  // order of their declaration.
  TempFolder dir_;
  // Two folder levels that don't exist yet, so that opening has to make both.
  std::filesystem::path db_ = dir_ / "data/admin/node.db";
};

TEST_F(NodeStoreTest, OpenMakesFolderOwnerOnlyFileTablesAndLayout) {
  open();
  struct stat st{};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  // SQLite by itself creates a file with 0644 less the umask. Under the usual umask, 0600 appears
  // only if the store sees to it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The list is complete. An AUTOINCREMENT column would add the table sqlite_sequence, so the ids
  // in api_tokens are plain row ids, and the highest one can be given out again after its row is
  // deleted.
  EXPECT_EQ(cli("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
            "api_tokens\ndocuments\nnode_admins\nsite_admins\nsites\nstore_info\n");
  // No index beyond the keys' own, no trigger, default journal mode.
  EXPECT_EQ(cli("SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view') OR "
                "(type = 'index' AND sql IS NOT NULL);"),
            "0\n");
  EXPECT_EQ(cli("PRAGMA journal_mode;"), "delete\n");
  EXPECT_EQ(cli("SELECT key, value FROM store_info;"), "layout|1\n");
  // A second open runs the schema again and adds no second layout row.
  open();
  EXPECT_EQ(cli("SELECT count(*) FROM store_info;"), "1\n");
  // The column layout other tools see.
  EXPECT_EQ(cli("SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ',') "
                "FROM pragma_table_info('api_tokens');"),
            "id:INTEGER:0:1,name:TEXT:1:0,token_hash:TEXT:1:0,created:TEXT:1:0,created_by:TEXT:1:0,"
            "last_used:TEXT:0:0\n");
}

// A layout is usable when its text is a whole number that fits 64 signed bits, with at most one
// sign, and is not above 1. So "-3" and the lowest 64-bit value pass, "2" is too new, and
// "9223372036854775808", one past the maximum, is refused. Text that is no such number gets the
// same message as a newer layout.
TEST_F(NodeStoreTest, LayoutValues) {
  open();
  struct Case {
    const char* value;
    bool usable;
  };
  const Case cases[] = {{"1", true},     {"0", true},     {"-3", true},  {"+1", true},
                        {"-9223372036854775808", true},   {"2", false},  {"", false},
                        {"1.0", false},  {"+", false},    {"abc", false}, {"+-1", false},
                        {" 1", false},   {"12345678901234567890", false}, {"9223372036854775808", false}};
  for (const auto& c : cases) {
    // Set from outside the store, so a value refused in one round doesn't stop the next round from
    // replacing it.
    cli(std::string("UPDATE store_info SET value = '") + c.value + "' WHERE key = 'layout';");
    auto s = open_node_db(db_);
    EXPECT_EQ(s.has_value(), c.usable) << "layout '" << c.value << "'";
    // The error may be read only when the open failed; a wrong success has already been reported
    // by the line above.
    if (!c.usable && !s) {
      EXPECT_EQ(s.error().message, db_.string() + " was made by a newer QvServer; this one can't use it");
    }
    // Never rewritten, whether accepted or refused.
    EXPECT_EQ(cli("SELECT value FROM store_info;"), std::string(c.value) + "\n");
  }
}

TEST_F(NodeStoreTest, OpenFailures) {
  // A parent "folder" that is a file.
  const auto blocker = dir_ / "file";
  // SQLite writes nothing to a new file until something is stored, so the table is what makes this
  // a file on disk.
  ASSERT_EQ(sqlite_cli(blocker, "CREATE TABLE t(x);").status, 0);
  auto s = open_node_db(blocker / "node.db");
  ASSERT_FALSE(s);
  // The message names the parent, since making the folder is the step that fails.
  EXPECT_TRUE(s.error().message.starts_with(blocker.string() + ": ")) << s.error().message;
  // A file that isn't a database: the schema batch fails with SQLite's message.
  const auto garbage = dir_ / "garbage.db";
  {
    FILE* f = std::fopen(garbage.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The text must not be empty, because SQLite takes an empty file for a new database. It reads
    // the file only at the first statement, so the error has the store's prefix and not the path.
    std::fputs("this is not an SQLite database, just some text that fills a page", f);
    std::fclose(f);
  }
  s = open_node_db(garbage);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "the node's store: file is not a database");
  // The folder exists but the path is a folder.
  s = open_node_db(dir_.path());
  ASSERT_FALSE(s);
  // Here the parent exists, so the message names the path itself.
  EXPECT_TRUE(s.error().message.starts_with(dir_.path().string() + ": ")) << s.error().message;
}

TEST_F(NodeStoreTest, NodeAdmins) {
  const auto store = open();
  EXPECT_EQ(get_node_admin(store, "ann").value(), std::nullopt);
  ASSERT_TRUE(put_node_admin(store, "ann", "h1", "2026-01-01T00:00:00.000Z"));
  ASSERT_TRUE(put_node_admin(store, "Ann", "h0", "2026-01-03T00:00:00.000Z"));
  ASSERT_TRUE(put_node_admin(store, "ann", "h2", "2026-01-02T00:00:00.000Z"));  // hash only
  // Traced: "ann" was put with h1 on 1 January and again with h2 on 2 January. The row has the new
  // hash and the first date.
  EXPECT_EQ(get_node_admin(store, "ann").value(), (NodeAdminRow{"ann", "h2", "2026-01-01T00:00:00.000Z"}));
  EXPECT_EQ(get_node_admin(store, "ANN").value(), std::nullopt);  // exact match
  auto all = list_node_admins(store).value();
  ASSERT_EQ(all.size(), 2u);
  // "A" (0x41) sorts before "a" (0x61), although "Ann" was added second.
  EXPECT_EQ(all[0].name, "Ann");  // byte order
  EXPECT_EQ(all[1].name, "ann");
  // The password hash is left out of what the console gets.
  EXPECT_EQ(json_dump(console_admin_json(all[1])), R"({"created":"2026-01-01T00:00:00.000Z","name":"ann"})");
}

// Deleting has three outcomes: true for a deleted row, false for an unknown name, and an error for
// the last account. The name is looked up before the guard applies, so an unknown name is never
// refused as the last one.
TEST_F(NodeStoreTest, DeleteNodeAdminKeepsTheLast) {
  const auto store = open();
  ASSERT_TRUE(put_node_admin(store, "ann", "h", "t"));
  EXPECT_EQ(delete_node_admin(store, "bob").value(), false);  // unknown, even with one left
  auto last = delete_node_admin(store, "ann");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message, "the last account can't be deleted");
  EXPECT_TRUE(get_node_admin(store, "ann").value().has_value());
  ASSERT_TRUE(put_node_admin(store, "bob", "h", "t"));
  EXPECT_EQ(delete_node_admin(store, "ann").value(), true);
  // Tests for an error, not for the value false: a result that holds false would itself count as
  // true here.
  EXPECT_FALSE(delete_node_admin(store, "bob"));
  EXPECT_EQ(cli("SELECT name FROM node_admins;"), "bob\n");
  // No transaction is left open: another connection can write at once.
  EXPECT_EQ(cli("INSERT INTO node_admins VALUES ('cy', 'h', 't'); SELECT count(*) FROM node_admins;"), "2\n");
}

// Two processes each delete a different one of two administrators at the same moment; exactly
// one may win, whatever the interleaving.
TEST_F(NodeStoreTest, LastAdministratorGuardHoldsAcrossProcesses) {
  // Opened before the forks and used in both children. SQLite connections must not be carried
  // across a fork, so this relies on NodeStore not holding one open.
  const auto store = open();
  // One round might happen to run the two deletes one after the other; ten give them more chances
  // to overlap.
  for (int round = 0; round < 10; ++round) {
    // Each round leaves one row behind, so both are put back first.
    cli("DELETE FROM node_admins; INSERT INTO node_admins VALUES ('a', 'h', 't'), ('b', 'h', 't');");
    // Nothing is ever written to this pipe. Each child blocks in read until every write end is
    // closed, which is why a child first closes its own copy; otherwise it would wait for itself.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
      kids[k] = ::fork();
      ASSERT_GE(kids[k], 0);
      // The child leaves through _exit, so neither the fixture's destructors nor the test runner's
      // reporting run a second time in it.
      if (kids[k] == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // released together when the pipe closes
        auto r = delete_node_admin(store, k == 0 ? "a" : "b");
        // Exit codes: 0 for a delete, 1 for the refusal of the last account, and 3 for anything
        // else, such as a lock error or a name not found.
        int code = 3;
        if (r && *r) code = 0;
        else if (!r && r.error().message == "the last account can't be deleted") code = 1;
        ::_exit(code);
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    int codes[2];
    for (int k = 0; k < 2; ++k) {
      int status = 0;
      // Both children have to be finished before the rows are counted and the next round resets
      // the table.
      ASSERT_EQ(::waitpid(kids[k], &status, 0), kids[k]);
      ASSERT_TRUE(WIFEXITED(status));
      codes[k] = WEXITSTATUS(status);
    }
    // Only one delete and one refusal add up to 1. Two deletes give 0, two refusals 2, and any
    // other failure at least 3.
    EXPECT_EQ(codes[0] + codes[1], 1) << "round " << round << ": " << codes[0] << ", " << codes[1];
    EXPECT_EQ(cli("SELECT count(*) FROM node_admins;"), "1\n");
  }
}

TEST_F(NodeStoreTest, SiteAdmins) {
  const auto store = open();
  EXPECT_EQ(get_site_admin(store, "a.test", "ann").value(), std::nullopt);
  const auto id = put_site_admin(store, "b.test", "ann", "Ann", "h1", "t1").value();
  const auto other = put_site_admin(store, "a.test", "zed", "Zed", "hz", "t0").value();
  EXPECT_NE(id, other);
  // Host and login together are the key. Putting the same pair again keeps the id and the first
  // creation time, t1 and not t9, and replaces the name and the hash.
  EXPECT_EQ(put_site_admin(store, "b.test", "ann", "Ann B", "h2", "t9").value(), id);
  EXPECT_EQ(get_site_admin(store, "b.test", "ann").value(), (SiteAdminRow{id, "b.test", "ann", "Ann B", "h2", "t1"}));
  EXPECT_EQ(get_site_admin(store, "b.test", "Ann").value(), std::nullopt);
  ASSERT_TRUE(put_site_admin(store, "a.test", "bob", "Bob", "hb", "t2"));
  std::vector<std::string> order;
  // Kept in a variable: looping straight over value() of a temporary result would, before C++23,
  // read rows that are already destroyed.
  const auto rows = list_site_admins(store).value();
  for (const auto& r : rows) order.push_back(r.host + "/" + r.login);
  // Sorted by host and then login; they were added as b.test/ann, a.test/zed, a.test/bob.
  EXPECT_EQ(order, (std::vector<std::string>{"a.test/bob", "a.test/zed", "b.test/ann"}));
}

TEST_F(NodeStoreTest, Sites) {
  const auto store = open();
  ASSERT_TRUE(add_site_row(store, "late.test", "/srv/late", "2026-02-01T00:00:00.000Z"));
  ASSERT_TRUE(add_site_row(store, "b.test", "/srv/b", "2026-01-01T00:00:00.000Z"));
  ASSERT_TRUE(add_site_row(store, "a.test", "/srv/a", "2026-01-01T00:00:00.000Z"));
  ASSERT_TRUE(add_site_row(store, "imp.test", "/srv/i", "imported"));
  // Sorted by the creation text, then by name. The two sites of 1 January tie and fall back to
  // a.test before b.test, and "imported" comes after every date because letters sort after digits.
  EXPECT_EQ(list_sites(store).value(), (std::vector<SitePair>{{"a.test", "/srv/a"},
                                                              {"b.test", "/srv/b"},
                                                              {"late.test", "/srv/late"},
                                                              {"imp.test", "/srv/i"}}));
  // Unlike the put functions for administrators, this one doesn't replace: a name already there is
  // an error.
  auto dup = add_site_row(store, "a.test", "/elsewhere", "t");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "the node's store: UNIQUE constraint failed: sites.name");
  EXPECT_EQ(delete_site_row(store, "a.test").value(), true);
  EXPECT_EQ(delete_site_row(store, "a.test").value(), false);
  EXPECT_EQ(list_sites(store).value().size(), 3u);
}

TEST_F(NodeStoreTest, ApiTokens) {
  const auto store = open();
  // Two tokens may share a name; only the hash has to be unique.
  const auto first = add_api_token_row(store, "ci", "hash-1", "2026-01-01T10:00:00.000Z", "ann").value();
  const auto second = add_api_token_row(store, "ci", "hash-2", "2026-01-01T11:00:00.000Z", "bob").value();
  EXPECT_GT(second, first);
  auto dup = add_api_token_row(store, "again", "hash-1", "t", "ann");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "the node's store: UNIQUE constraint failed: api_tokens.token_hash");

  auto rows = list_api_tokens(store).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (ApiTokenRow{first, "ci", "2026-01-01T10:00:00.000Z", "ann", std::nullopt}));
  // The id is spliced in, so the test doesn't depend on which number the store gives. The token's
  // hash is not in the output.
  EXPECT_EQ(json_dump(api_token_json(rows[0])),
            R"({"created":"2026-01-01T10:00:00.000Z","created_by":"ann","id":)" + std::to_string(first) +
                R"(,"last_used":null,"name":"ci"})");

  // An unknown hash is an empty result and not an error, and it marks no row as used.
  EXPECT_EQ(check_api_token(store, "no-such-hash", "2026-01-02T00:00").value(), std::nullopt);
  EXPECT_EQ(cli("SELECT count(*) FROM api_tokens WHERE last_used IS NOT NULL;"), "0\n");
  // The second check within the same minute writes nothing: a trigger counts the writes.
  cli("CREATE TABLE writes (n INTEGER); INSERT INTO writes VALUES (0);"
      "CREATE TRIGGER count_writes AFTER UPDATE ON api_tokens BEGIN UPDATE writes SET n = n + 1; END;");
  // The time is passed cut to the minute. The first check stores 00:00 and the second finds the
  // same text, so the count stays at 1; 00:01 differs and makes it 2. The trigger also fires for
  // an update that stores an equal value, so a needless write would show.
  EXPECT_EQ(check_api_token(store, "hash-2", "2026-01-02T00:00").value(), "ci");
  EXPECT_EQ(check_api_token(store, "hash-2", "2026-01-02T00:00").value(), "ci");
  EXPECT_EQ(cli("SELECT n FROM writes;"), "1\n");
  EXPECT_EQ(check_api_token(store, "hash-2", "2026-01-02T00:01").value(), "ci");
  // ifnull makes the unused token visible, since the command line prints NULL as nothing.
  EXPECT_EQ(cli("SELECT n FROM writes; SELECT id || '|' || ifnull(last_used, 'NULL') FROM api_tokens ORDER BY id;"),
            "2\n" + std::to_string(first) + "|NULL\n" + std::to_string(second) + "|2026-01-02T00:01\n");

  EXPECT_EQ(delete_api_token(store, first).value(), true);
  EXPECT_EQ(delete_api_token(store, first).value(), false);
  EXPECT_EQ(list_api_tokens(store).value().size(), 1u);
}

// A program's call within the minute its token was last used only reads: another writer holding
// the store's write lock doesn't hold it up.
TEST_F(NodeStoreTest, TokenCheckWithinItsMinuteTakesNoWriteLock) {
  const auto store = open();
  ASSERT_TRUE(add_api_token_row(store, "ci", "hash", "2026-01-01T10:00:00.000Z", "ann"));
  // This first check stores the minute, so that the one under the lock has nothing to write.
  ASSERT_EQ(check_api_token(store, "hash", "2026-01-02T00:00").value(), "ci");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without a change being made. Other connections
  // can still read, but not write.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  auto found = check_api_token(store, "hash", "2026-01-02T00:00");
  // Far below the busy time-out of about 5 s, so a check that tried to write would overrun it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(found) << found.error().one_line();
  EXPECT_EQ(*found, "ci");
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

TEST_F(NodeStoreTest, DocumentsKeepTheirBytes) {
  const auto store = open();
  EXPECT_EQ(get_document(store, "settings").value(), std::nullopt);
  ASSERT_TRUE(put_document(store, "settings", "{\"a\": 1}"));
  // The length is given because a plain C string would end at the zero byte: 39 characters, the
  // zero and "tail" make 44. The quotes would break SQL put together from text, and the zero byte
  // would cut a value handled as a C string.
  const std::string odd("quote ' and \"; DROP TABLE documents; --\0tail", 44);
  ASSERT_TRUE(put_document(store, "site:a.test", odd));
  ASSERT_TRUE(put_document(store, "settings", "{}"));
  EXPECT_EQ(get_document(store, "settings").value(), "{}");
  EXPECT_EQ(get_document(store, "site:a.test").value(), odd);
  // The second "settings" replaced the first.
  EXPECT_EQ(cli("SELECT count(*) FROM documents;"), "2\n");
}

// These readers take the path of the file and answer with nothing where open_node_db would report
// an error or create the store. The missing-file checks have to come before open(), which makes
// the folder.
TEST_F(NodeStoreTest, FolderReadersNeverCreateOrFail) {
  // Missing file, a folder, a file that isn't a store, an empty file: nothing, and nothing made.
  EXPECT_EQ(read_document_in_folder(db_, "settings"), std::nullopt);
  EXPECT_TRUE(list_sites_in_folder(db_).empty());
  EXPECT_FALSE(std::filesystem::exists(db_.parent_path()));
  EXPECT_EQ(read_document_in_folder(dir_.path(), "settings"), std::nullopt);
  EXPECT_TRUE(list_sites_in_folder(dir_.path()).empty());
  const auto empty = dir_ / "empty.db";
  { FILE* f = std::fopen(empty.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  EXPECT_EQ(read_document_in_folder(empty, "settings"), std::nullopt);
  EXPECT_TRUE(list_sites_in_folder(empty).empty());
  // SQLite accepts an empty file as a database without tables, so a reader that ran the schema
  // would succeed and leave a larger file.
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);  // no schema was run on it

  const auto store = open();
  ASSERT_TRUE(put_document(store, "settings", "{\"node_name\": \"n\"}"));
  ASSERT_TRUE(add_site_row(store, "a.test", "/srv/a", "t"));
  EXPECT_EQ(read_document_in_folder(db_, "settings"), "{\"node_name\": \"n\"}");
  // A name missing from a good store looks the same to the caller as a missing file.
  EXPECT_EQ(read_document_in_folder(db_, "site:none"), std::nullopt);
  EXPECT_EQ(list_sites_in_folder(db_), (std::vector<SitePair>{{"a.test", "/srv/a"}}));
}

// A writer that holds the lock longer than the busy time-out makes the operation fail with
// SQLite's own message, after waiting about 5 s. The writer keeps the lock until the operation
// has failed (its pipe closes), so that nothing waits past the time-out itself.
TEST_F(NodeStoreTest, LockedStoreFailsAfterTheBusyTimeout) {
  const auto store = open();
  // "ready" tells the test that the lock is held, and "release" tells the child to let go. Each
  // side closes the ends it doesn't use, so that a closed pipe is seen as its end.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // Another connection takes the write lock and keeps it until the test closes its pipe.
    sqlite3* db = nullptr;
    if (sqlite3_open(db_.c_str(), &db) != SQLITE_OK) ::_exit(2);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(2);
    (void)!::write(ready[1], "L", 1);
    char end = 0;
    // Nothing is sent here: read returns 0 once the test's end is closed, which also happens if
    // the test process dies, so the holder can't outlive it for long.
    while (::read(release[0], &end, 1) > 0) {
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // Waits until the lock is held. A child that failed exits without writing, so read returns 0 and
  // the test stops here.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  auto r = put_document(store, "k", "v");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the node's store: database is locked");
  // Only a lower bound, slightly under 5 s, since a busy machine may take longer.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  ::close(ready[0]);
  ::close(release[1]);
  // Collects the child, so that it has let go of the database before the fixture is destroyed.
  int status = 0;
  ::waitpid(holder, &status, 0);
}

}  // namespace
}  // namespace qv

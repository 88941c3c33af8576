/*
 * Loads model, query and object definition files from a host root in the temp folder and checks
 * both what comes back and what is reported. Each test asks for a path relative to the root; the
 * loader either returns a definition of the requested kind or nothing, with the reasons pushed
 * into a shared problem list. A path can fail because of where it leads, and a file that is
 * reached can still fail on its encoding or its content, with a different key for content faults.
 * The tests compare the reported keys and messages in order, so the order of loads within a test
 * matters.
 */
#include "qvserver/src/config/definition_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

// A valid model, used inside and outside the root alike, so that a refusal of the outer or hidden
// file comes from its place and not from its content.
const std::string model_text = R"({"model": "M", "table": "t", "fields": ["a"]})";
const std::string give_path = "give the definition file's path, e.g. \"private/models/members.json\"";

// The unnamed stream is closed at the end of its statement, so the text is on disk before a loader
// opens the file.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A host root with definition files, links and a file outside the root.
class DefinitionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test runs side by side out of each other's folders.
    base_ = fs::temp_directory_path() /
            ("qv-defs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an earlier run must go first: creating the links and the pipe fails when the
    // name is already taken.
    fs::remove_all(base_);
    root_ = base_ / "site";
    write(root_ / "private/models/members.json", model_text);
    write(root_ / "private/.hidden.json", model_text);
    write(root_ / "objects/t.json", R"({"object": "T", "methods": {"m": {"sql": "select 1"}}})");
    write(root_ / "queries/q.json", R"({"query": "Q", "table": "t", "columns": ["a"]})");
    // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 can't continue it.
    write(root_ / "bad-utf8.json", "{\"model\": \"\xC3\x28\"}");
    // Three faults in one file: a hyphen in the table name, a field listed twice and an unknown
    // key.
    write(root_ / "faults.json", R"({"model": "M", "table": "a-b", "fields": ["a", "a"], "x": 1})");
    write(root_ / "array.json", "[]");
    write(base_ / "outside.json", model_text);
    fs::create_symlink(base_ / "outside.json", root_ / "out-link.json");
    fs::create_symlink(root_ / "private/models/members.json", root_ / "in-link.json");
    fs::create_directory_symlink(root_, base_ / "site-link");
    // A plain read-only open of a FIFO without a writer blocks, so a loader that did so would hang
    // the test instead of failing it.
    ASSERT_EQ(::mkfifo((root_ / "pipe.json").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(base_); }

  std::optional<Definition> load(std::optional<std::string_view> path,
                                 DefinitionKind kind = DefinitionKind::model) {
    auto loaded = load_definition_file(sink_, "resources.members", root_, path, kind);
    // The sink's error count must match the whole list, so a warning among the problems would show
    // here. Both grow over several loads in one test.
    EXPECT_EQ(sink_.errors(), problems_.size());
    return loaded;
  }

  // The (key, message) pairs pushed so far.
  std::vector<std::pair<std::string, std::string>> reported() const {
    // Checks severity and file on the way, which leaves the tests just key and message to compare.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : problems_) {
      EXPECT_EQ(p.severity, Severity::error);
      EXPECT_EQ(p.file, "sites/a/host.json");
      out.emplace_back(p.key, p.message);
    }
    return out;
  }

  fs::path base_;
  fs::path root_;
  std::vector<Problem> problems_;
  // Writes into problems_, which is declared before it and so is built first.
  ProblemSink sink_{"sites/a/host.json", problems_};
};

TEST_F(DefinitionFiles, LoadsEachKindFromInsideTheRoot) {
  auto model = load("private/models/members.json");
  ASSERT_TRUE(model.has_value());
  // The definition is a variant with one shared pointer type per kind, and the requested kind
  // settles which one is held.
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const ModelDef>>(*model));
  EXPECT_EQ(std::get<std::shared_ptr<const ModelDef>>(*model)->table, "t");

  auto object = load("objects/t.json", DefinitionKind::object);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(std::get<std::shared_ptr<const ObjectTypeDef>>(*object)->name, "T");

  auto query = load("queries/q.json", DefinitionKind::query);
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(std::get<std::shared_ptr<const QueryDef>>(*query)->query, "Q");
  EXPECT_TRUE(problems_.empty());
}

// Leading slashes are dropped, so "/private/..." means a path below the host root and not one from
// the file system's root.
TEST_F(DefinitionFiles, LeadingSlashesAndLinksInsideTheRootAreFine) {
  EXPECT_TRUE(load("/private/models/members.json").has_value());
  EXPECT_TRUE(load("///private//models/members.json").has_value());
  EXPECT_TRUE(load("in-link.json").has_value());
  // The message is evaluated just when the check fails, so front() isn't called on an empty list.
  EXPECT_TRUE(problems_.empty()) << problems_.front().message;
}

TEST_F(DefinitionFiles, ARootReachedThroughALinkStillHoldsItsFiles) {
  ProblemSink sink("host.json", problems_);
  // The file really lies under "site" while the root is given as "site-link", so comparing a
  // resolved file with an unresolved root would refuse it. load() always passes root_, hence the
  // direct call.
  EXPECT_TRUE(load_definition_file(sink, "resources.m", base_ / "site-link",
                                   "private/models/members.json", DefinitionKind::model)
                  .has_value());
  EXPECT_TRUE(problems_.empty());
}

TEST_F(DefinitionFiles, RefusesWhatIsNoFileInsideTheRoot) {
  EXPECT_FALSE(load(std::nullopt).has_value());
  // "private/../faults.json" ends inside the root and is refused all the same, for its "..". The
  // loader doesn't read it, or the three faults of that file would be reported instead.
  for (const std::string path :
       {"", "/", "private/models", "missing.json", "../outside.json", "private/../faults.json",
        "private/.hidden.json", "out-link.json", "pipe.json", "con.json", "a\"b.json",
        "private\\models\\members.json"}) {
    EXPECT_FALSE(load(path).has_value()) << path;
  }
  // One problem for the absent path and one for each of the twelve others, in call order. Quotes
  // and backslashes in a path are escaped in the message.
  EXPECT_EQ(reported(),
            (std::vector<std::pair<std::string, std::string>>{
                {"resources.members.path", give_path},
                {"resources.members.path", "\"\" is not a file inside the host root"},
                {"resources.members.path", "\"/\" is not a file inside the host root"},
                {"resources.members.path", "\"private/models\" is not a file inside the host root"},
                {"resources.members.path", "\"missing.json\" is not a file inside the host root"},
                {"resources.members.path", "\"../outside.json\" is not a file inside the host root"},
                {"resources.members.path",
                 "\"private/../faults.json\" is not a file inside the host root"},
                {"resources.members.path",
                 "\"private/.hidden.json\" is not a file inside the host root"},
                {"resources.members.path", "\"out-link.json\" is not a file inside the host root"},
                {"resources.members.path", "\"pipe.json\" is not a file inside the host root"},
                {"resources.members.path", "\"con.json\" is not a file inside the host root"},
                {"resources.members.path", "\"a\\\"b.json\" is not a file inside the host root"},
                {"resources.members.path",
                 "\"private\\\\models\\\\members.json\" is not a file inside the host root"},
            }));
}

TEST_F(DefinitionFiles, RefusesAFileThatIsNotUtf8) {
  EXPECT_FALSE(load("bad-utf8.json").has_value());
  // The path itself was accepted, so the message speaks of reading, yet the key is still that of
  // the path.
  EXPECT_EQ(reported(), (std::vector<std::pair<std::string, std::string>>{
                            {"resources.members.path",
                             "can't read \"bad-utf8.json\": the file is not valid UTF-8 text"}}));
}

TEST_F(DefinitionFiles, EachFaultOfTheReaderBecomesAnErrorUnderTheEntry) {
  EXPECT_FALSE(load("/faults.json").has_value());
  EXPECT_FALSE(load("array.json").has_value());
  const std::string plain =
      "a plain column or table name: letters, digits and _, starting with a letter or _";
  // The key carries the path as the entry wrote it, leading slash included, then the place in the
  // file. fields[1] is the second "a"; a fault of the whole document, as in array.json, has no
  // place after the path.
  EXPECT_EQ(reported(), (std::vector<std::pair<std::string, std::string>>{
                            {"resources.members (/faults.json): x", "unknown key"},
                            {"resources.members (/faults.json): table", plain},
                            {"resources.members (/faults.json): fields[1]", "listed twice"},
                            {"resources.members (array.json)", "a model is a JSON object"}}));
}

// Nothing in the path or the file overrides the requested kind: a good model read as a query fails
// at "fields", which a query doesn't know.
TEST_F(DefinitionFiles, TheKindChoosesTheReader) {
  EXPECT_FALSE(load("private/models/members.json", DefinitionKind::query).has_value());
  ASSERT_FALSE(problems_.empty());
  EXPECT_EQ(problems_.front().key, "resources.members (private/models/members.json): fields");
  EXPECT_EQ(problems_.front().message, "unknown key");
}

}  // namespace
}  // namespace qv

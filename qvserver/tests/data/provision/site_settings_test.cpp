/*
 * Checks how set_site_setting changes one key of a site's stored document and what becomes of a
 * settings file in the old place. Each test prepares the temporary folder with a document, a file,
 * both or neither, makes the change, then reads the result back from node.db. An existing document
 * takes precedence over the file, and content that isn't a JSON object is refused without being
 * altered.
 */
#include "qvserver/src/data/provision/site_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qvserver/src/pg/site_settings_path.hpp"
#include "qvserver/src/store/node_store.hpp"
#include "qvserver/tests/store/support/store_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct SiteSettingsTest : testing::Test {
  store_test::TempFolder dir;
  fs::path old_file = site_settings_file_path(dir.path(), "shop");
  fs::path imported = dir / "site-settings/shop.json.imported";

  void write_old_file(const std::string& text, const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void write_old_file(const std::string& text) { write_old_file(text, old_file); }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Opens the database anew for each use, so a check reads what the call under test left on disk.
  NodeStore store() { return *open_node_db(dir / "node.db"); }
  std::optional<std::string> document() { return *get_document(store(), "site:shop"); }
};

TEST_F(SiteSettingsTest, ImportsTheOldFileOnceAndMovesItAside) {
  write_old_file(R"({"data": true, "accounts": true})");
  ASSERT_TRUE(set_site_setting(dir.path(), "shop", "accounts", false));
  // Sorted members, two spaces a level, no line end.
  EXPECT_EQ(document(), "{\n  \"accounts\": false,\n  \"data\": true\n}");
  EXPECT_FALSE(fs::exists(old_file));
  // The moved file keeps its original text, with accounts still true: the change goes into the
  // document alone.
  EXPECT_EQ(read(imported), R"({"data": true, "accounts": true})");

  // The next change finds no file and starts from the document.
  ASSERT_TRUE(set_site_setting(dir.path(), "shop", "connection", Json{{"pool", 4}}));
  EXPECT_EQ(document(), "{\n  \"accounts\": false,\n  \"connection\": {\n    \"pool\": 4\n  },\n  \"data\": true\n}");
}

TEST_F(SiteSettingsTest, AnExistingDocumentWinsAndTheFileIsMovedAllTheSame) {
  ASSERT_TRUE(put_document(store(), "site:shop", R"({"data": false})"));
  write_old_file(R"({"data": true, "accounts": false})");
  ASSERT_TRUE(set_site_setting(dir.path(), "shop", "accounts", true));
  // data stays false, as in the document; merging the file would have made it true. accounts comes
  // from the call.
  EXPECT_EQ(document(), "{\n  \"accounts\": true,\n  \"data\": false\n}");
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(imported));
}

TEST_F(SiteSettingsTest, WithNeitherDocumentNorFileTheSettingsStartEmpty) {
  // A folder in the old file's place counts as no file.
  fs::create_directories(old_file);
  ASSERT_TRUE(set_site_setting(dir.path(), "shop", "data", true));
  EXPECT_TRUE(fs::is_directory(old_file));
  EXPECT_EQ(document(), "{\n  \"data\": true\n}");
  // Other sites' documents are their own.
  EXPECT_EQ(*get_document(store(), "site:other"), std::nullopt);
}

TEST_F(SiteSettingsTest, SettingsThatAreNotAnObjectAreRefusedUntilReplaced) {
  ASSERT_TRUE(put_document(store(), "site:shop", "[1, 2]"));
  // The second try must fail like the first, so a refusal doesn't clear the way for the next
  // change.
  for (int i = 0; i < 2; ++i) {
    auto r = set_site_setting(dir.path(), "shop", "data", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the chosen settings of shop are not a JSON object");
  }
  EXPECT_EQ(document(), "[1, 2]");
  ASSERT_TRUE(put_document(store(), "site:shop", "{}"));
  EXPECT_TRUE(set_site_setting(dir.path(), "shop", "data", true));

  // An old file that isn't JSON is refused too, and stays where it is.
  const fs::path cafe_file = site_settings_file_path(dir.path(), "cafe");
  // The cafe site has no document, so the file is the only source and its bad text decides the
  // outcome.
  write_old_file("{not json", cafe_file);
  auto r = set_site_setting(dir.path(), "cafe", "data", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the chosen settings of cafe are not a JSON object");
  EXPECT_TRUE(fs::exists(cafe_file));
}

TEST_F(SiteSettingsTest, StoreFailuresCarryTheirCauses) {
  // node.db is a folder here, so the store can't be opened.
  fs::create_directories(dir / "node.db");
  auto expected = open_node_db(dir / "node.db");
  ASSERT_FALSE(expected);
  auto r = set_site_setting(dir.path(), "shop", "data", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), expected.error().one_line());
  // The separator shows that the error text has more than one part, so a cause follows the
  // heading.
  EXPECT_NE(r.error().find(": "), std::string::npos) << r.error();
}

}  // namespace
}  // namespace qv

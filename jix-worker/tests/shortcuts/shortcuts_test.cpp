/*
 * Tests login links being set aside and reattached, the query plan of the shortcut list, and the
 * removal of a site so thorough that its text is gone from the database file. The cases run on a
 * fresh in-memory database with the schema migrated in, except the one that reads the raw bytes
 * back and so needs a real file. Where a failure is wanted, a trigger raises ABORT, so the error
 * paths meet a genuine SQLite error.
 */
#include "jix-worker/src/shortcuts/shortcuts.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jix-worker/src/shortcuts/site_logins.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"

namespace jix {
namespace {

using test::text_of;

// Aborts the run instead of failing a test, because gtest's ASSERT macros can't be used in a
// function that returns a value.
Database memory_db() {
  auto db = open_memory_database();
  if (!db || !migrate(*db)) std::abort();
  return std::move(*db);
}

ShortcutInput input(std::string name, std::string url, std::string notes = "") {
  ShortcutInput in;
  in.name = std::move(name);
  in.url = std::move(url);
  in.notes = std::move(notes);
  return in;
}

TEST(SiteLogins, ReattachMovesTheMappedPairsAndDropsTheOthers) {
  Database db = memory_db();
  ASSERT_TRUE(
      db.execute("INSERT INTO shortcut (id, name, url, created, updated) VALUES (1, 'a', '', '', ''), (2, "
                 "'b', '', '', ''),"
                 " (3, 'c', '', '', '');"
                 "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (1, 4, 0), (1, 7, 0), (2, 4, "
                 "0), (2, 5, 0),"
                 " (3, 4, 0)"));
  // All five links go out of sight: neither the shortcut's own logins nor the search by entry may
  // show one that is set aside.
  ASSERT_TRUE(set_aside_all_site_logins(db));
  auto hidden = get_shortcut(db, 1);
  ASSERT_TRUE(hidden && *hidden);
  EXPECT_EQ((**hidden)["logins"], qv::Json::array());
  auto none = list_sites_where(db, SitesOf::entry, 4);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Site 3 already holds a live link to entry 9: the re-insert meets it and is ignored.
  ASSERT_TRUE(db.execute("INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (3, 9, 0)"));
  // Entry 4 becomes 9 for sites 1, 2 and 3. Links 1-7 and 2-5 have no mapping and are dropped, and
  // the mapping 6 to 10 matches no link, so it adds nothing.
  ASSERT_TRUE(reattach_set_aside_logins(db, {{4, 9}, {6, 10}}));
  EXPECT_EQ(
      text_of(db,
              "SELECT group_concat(site_id || ':' || entry_id || ':' || set_aside, ' ') FROM (SELECT * FROM "
              "site_login ORDER BY site_id, entry_id)"),
      "1:9:0 2:9:0 3:9:0");
  auto sites = list_sites_where(db, SitesOf::entry, 9);
  ASSERT_TRUE(sites);
  EXPECT_EQ(sites->size(), 3u);
  // With nothing set aside it changes nothing.
  ASSERT_TRUE(reattach_set_aside_logins(db, {}));
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM site_login"), "3");
}

TEST(SiteLogins, ReattachFailingLeavesTheLinksAsTheyWere) {
  Database db = memory_db();
  // The two links go in already set aside, before the trigger exists; from then on every insert
  // into the table is refused, including the one that reattaching makes.
  ASSERT_TRUE(db.execute(
      "INSERT INTO shortcut (id, name, url, created, updated) VALUES (1, 'a', '', '', '');"
      "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (1, 4, 1), (1, 5, 1);"
      "CREATE TRIGGER refuse BEFORE INSERT ON site_login BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(reattach_set_aside_logins(db, {{4, 9}}));
  // Link 5 has no mapping and would have been dropped on success, so finding it here shows that
  // the run is undone as a whole.
  EXPECT_EQ(text_of(db, "SELECT group_concat(entry_id || ':' || set_aside, ' ') FROM site_login"), "4:1 5:1");
}

TEST(Shortcuts, TheListStatementSearchesTheLinkTablesByKey) {
  Database db = memory_db();
  auto st = Statement::prepare(db, "EXPLAIN QUERY PLAN " + std::string(shortcut_list_statement()));
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_int(1, 0));
  std::vector<std::string> details;
  while (st->step().value_or(false)) details.push_back(st->column_text(3));
  for (const char* alias : {"st", "l", "v"}) {
    bool searched = false;
    for (const std::string& d : details) {
      // A plan line reads "SCAN st" alone or with more words after it, so both forms are checked.
      // The space after the alias keeps "l" from matching a longer alias that starts with the same
      // letter.
      EXPECT_NE(d.rfind(std::string("SCAN ") + alias + " ", 0), 0u) << d;
      EXPECT_NE(d, std::string("SCAN ") + alias);
      if (d.rfind(std::string("SEARCH ") + alias + " ", 0) == 0) searched = true;
    }
    // Without this, a plan that never mentions the alias would pass the checks above.
    EXPECT_TRUE(searched) << alias;
  }
}

TEST(Shortcuts, PurgeSiteSecurelyLeavesNoneOfTheTextInTheFile) {
  std::string folder = (std::filesystem::temp_directory_path() / "jix-shortcuts-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string path = folder + "/jix.db";
  const std::string name = "Zebulon-Quartz-7781";
  const std::string url = "https://distinctive-host-4417.example/";
  const std::string notes = "Notes-Marker-9934";
  {
    // The connection lives only in this block and is closed before the file's bytes are read.
    auto db = create_database(path, "id-1");
    ASSERT_TRUE(db);
    ASSERT_TRUE(migrate(*db));
    // Debian's SQLite has secure deletion on by default; off, the test shows what the purge does.
    ASSERT_TRUE(db->execute("PRAGMA secure_delete = OFF"));
    ShortcutInput doomed = input(name, url, notes);
    // The tag and the login give the purge dependent rows to clear as well as the shortcut itself.
    doomed.tags = {"doomed-tag"};
    doomed.logins = std::vector<std::int64_t>{3};
    auto id = write_shortcut(*db, doomed);
    ASSERT_TRUE(id && *id);
    auto kept = write_shortcut(*db, input("kept", "https://10.1.2.3/"));
    ASSERT_TRUE(kept && *kept);
    {
      // Inside the caller's transaction, as the vault runs it.
      auto tx = Transaction::begin(*db);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(purge_site_securely(*db, **id));
      ASSERT_TRUE(tx->commit());
    }
    // The connection must come back with the setting it had before the purge.
    EXPECT_EQ(text_of(*db, "PRAGMA secure_delete"), "0");
    EXPECT_EQ(text_of(*db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(text_of(*db, "SELECT count(*) FROM shortcut"), "1");
    EXPECT_EQ(text_of(*db, "SELECT count(*) FROM site_login"), "0");
    // No other shortcut carried the tag, so the tag itself goes too, not just its link.
    EXPECT_EQ(text_of(*db, "SELECT count(*) FROM tag"), "0");
    // A live shortcut and one in the trash both go.
    ASSERT_TRUE(purge_site_securely(*db, **kept));
    EXPECT_EQ(text_of(*db, "SELECT count(*) FROM shortcut"), "0");
  }
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // An empty read would let every search below succeed without proving anything.
  ASSERT_FALSE(bytes.empty());
  for (const std::string& text : {name, url, notes, std::string("doomed-tag")}) {
    EXPECT_EQ(bytes.find(text), std::string::npos) << text;
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

TEST(Shortcuts, PurgeSiteSecurelyStopsAtTheFirstFailure) {
  Database db = memory_db();
  auto id = write_shortcut(db, input("a", "https://10.1.2.3/"));
  ASSERT_TRUE(id && *id);
  ASSERT_TRUE(db.execute(
      "CREATE TRIGGER refuse BEFORE DELETE ON shortcut BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = purge_site_securely(db, **id);
  ASSERT_FALSE(r);
  // The refused delete comes back as SQLite's error, and the row is still there.
  EXPECT_EQ(r.error().kind, DbError::Kind::sqlite);
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM shortcut"), "1");
}

}  // namespace
}  // namespace jix

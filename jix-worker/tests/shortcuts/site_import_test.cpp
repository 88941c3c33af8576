// Sites brought in at once (the import, its keys and its transaction), the gather on a signed-in
// App, and shortcuts carried from one database to another through the export's two pieces.
#include <gtest/gtest.h>

#include <unordered_map>
#include <string>
#include <vector>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/shortcuts/shortcut_export.hpp"
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "jix-worker/src/shortcuts/site_import.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"

namespace jix {
namespace {

using qv::Json;

// Ends the whole run if the schema can't be set up. The export fixture calls this from its member
// initializers, where no ASSERT could be used.
Database schema_db() {
  auto db = open_memory_database();
  if (!db || !migrate(*db)) std::abort();
  return std::move(*db);
}

using test::text_of;

// Puts the row counts of five tables into one string, so a single comparison of before and after
// shows whether a refused record left anything behind.
std::string counts_of(const Database& db) {
  return text_of(db,
                 "SELECT (SELECT count(*) FROM contact) || ' ' || (SELECT count(*) FROM category) || ' ' || "
                 "(SELECT count(*) FROM shortcut) || ' ' || (SELECT count(*) FROM tag) || ' ' || "
                 "(SELECT count(*) FROM site_login)");
}

// Passing an `entry` makes the import write a site_login row too; the failure test below depends
// on that.
SiteImportItem item(std::string url, std::string name = "", std::optional<std::int64_t> entry = std::nullopt) {
  return SiteImportItem{std::move(name), std::move(url), "", entry};
}

TEST(SiteImport, KeysOfStoredTextsThatArentAddressesAreFullyLowerCased) {
  EXPECT_EQ(stored_address_key("HTTP://WWW.Example.COM/Path/"), "example.com/Path");
  EXPECT_EQ(stored_address_key("https://example.com:8443"), "example.com:8443");
  // Not an address: the whole text, lower-cased beyond ASCII (final sigma included).
  EXPECT_EQ(stored_address_key("ÉCOLE ΟΔΟΣ"), "école οδος");
  EXPECT_EQ(stored_address_key("example.com"), "example.com");
}

TEST(SiteImport, KnownSitesCountTrashedShortcutsAndSkipEmptyAddresses) {
  Database db = schema_db();
  // One row is in the trash, one has no address, and one holds text that isn't an address.
  ASSERT_TRUE(db.execute(
      "INSERT INTO shortcut (name, url, created, updated, deleted_at) VALUES ('a', 'https://www.a.example/', '', "
      "'', '2026-01-01T00:00:00Z'), ('b', '', '', '', NULL), ('c', 'Intranet Ä', '', '', NULL)"));
  auto keys = known_site_keys(db);
  ASSERT_TRUE(keys);
  // The trashed row still counts as known, so an import doesn't bring back a site the user has
  // removed. The empty address gives no key at all.
  EXPECT_EQ(*keys, (std::unordered_set<std::string>{"a.example", "intranet ä"}));
  auto counts = import_sites(db, {item("http://a.example"), item("b.example")});
  ASSERT_TRUE(counts);
  EXPECT_EQ(site_import_answer(*counts), (Json{{"added", 1}, {"already_there", 1}, {"not_addresses", 0}}));
}

TEST(SiteImport, AFailureInsideAnOuterTransactionTakesBackOnlyTheRun) {
  Database db = schema_db();
  // Only items with an entry write to site_login, so this trigger lets plain items through and
  // fails the others.
  ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE INSERT ON site_login BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto outer = Transaction::begin(db);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(import_sites(db, {item("kept.example")}));
  // The first item is fine and the second fails on its login link. Both must go, while
  // "kept.example", from the earlier run in the same outer transaction, must survive the commit.
  EXPECT_FALSE(import_sites(db, {item("one.example"), item("two.example", "", 7)}));
  ASSERT_TRUE(outer->commit());
  EXPECT_EQ(text_of(db, "SELECT group_concat(url, ' ') FROM shortcut"), "https://kept.example/");
}

TEST(SiteImport, ACardWithoutALabelIsNamedByItsSiteAndOneThatDoesntOpenFailsTheGather) {
  Database db = schema_db();
  const DataKey key{1, 2, 3};
  for (std::int64_t id : {1, 2}) {
    // Card 1 has neither a label nor an issuer to be named by; card 2 has an issuer, which becomes
    // the name of its site.
    const Json record = id == 1 ? Json{{"url", "http://www.nolabel.example:8080/cards"}, {"number", "4111111111111111"}}
                                : Json{{"issuer", "Acme"}, {"url", "acme.example"}};
    const Sealed sealed = seal_record(key, RecordKind::card, id, record);
    auto st = Statement::prepare(db, "INSERT INTO card (id, payload, nonce, created, updated) VALUES (?1, ?2, ?3, '', '')");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_int(1, id) && st->bind_blob(2, as_text(sealed.sealed)) && st->bind_blob(3, as_text(sealed.nonce)));
    ASSERT_TRUE(st->run());
  }
  auto items = gather_sites(db, &key);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].name, "");
  ASSERT_TRUE(import_sites(db, *items));
  EXPECT_EQ(text_of(db, "SELECT group_concat(name, ' ') FROM shortcut"), "nolabel.example:8080 Acme");
  // Closed, the cards aren't read at all; with another key, the gather fails.
  ASSERT_TRUE(db.execute("DELETE FROM shortcut"));
  // The fallback has one element, so a size of 0 can only come from a gather that succeeded and
  // found nothing.
  EXPECT_EQ(gather_sites(db, nullptr).value_or(std::vector<SiteImportItem>(1)).size(), 0u);
  // A card that can't be opened fails the whole gather; it isn't passed over in silence.
  const DataKey other{9};
  EXPECT_FALSE(gather_sites(db, &other));
}

// A signed-in App on a test drive whose contacts hold web addresses.
class Gather : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The rows go into the drive's file, and this connection closes at the end of the block,
      // before load() gives the app its copy.
      auto db = open_drive_database(drive_.native());
      ASSERT_TRUE(db);
      ASSERT_TRUE(migrate(*db));
      ASSERT_TRUE(db->execute(
          "INSERT INTO contact (id, display_name, created, updated, deleted_at) VALUES (1, 'zed', '', '', NULL), "
          "(2, 'Anna', '', '', NULL), (3, 'gone', '', '', '2026-01-01T00:00:00Z');"
          "INSERT INTO contact_point (contact_id, kind, value, position) VALUES (1, 'url', 'anna.example', 0), "
          "(2, 'url', 'http://www.anna.example/', 1), (2, 'url', '   ', 0), (2, 'url', 'not an address', 2), "
          "(2, 'phone', 'phone.example', 3), (3, 'url', 'gone.example', 0)"));
    }
    drive_.load();
    token_ = test::sign_in(drive_.app);
  }

  // A failed call is reported here and then returned as a null value, so the caller's comparison
  // fails as well.
  Json gather() {
    auto answer = shortcuts_gather_function(drive_.app, Json{{"token", token_}}, qv::worker::FunctionCall{});
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return answer.value_or(Json());
  }

  std::string sites() {
    return text_of(*drive_.app.memory, "SELECT group_concat(name || '=' || url, ' ') FROM shortcut");
  }

  test::DriveApp drive_;
  std::string token_;
};

TEST_F(Gather, WithTheAreaClosedReadsTheContactsAlone) {
  // Without a data key the secure area is closed, which the answer reports as "secure": false.
  ASSERT_FALSE(drive_.app.data_key);
  // Of the six contact points, three are counted: Anna's address is added, zed's has the same key
  // and is already there, and "not an address" is rejected. The phone point is of another kind,
  // and contact 3 is in the trash.
  EXPECT_EQ(gather(), (Json{{"added", 1}, {"already_there", 1}, {"not_addresses", 1}, {"secure", false}}));
  // Anna sorts first and names the site that zed shares; the blank point is counted nowhere.
  EXPECT_EQ(sites(), "Anna=http://www.anna.example/");
  // On a second run both spellings meet the stored site, so nothing is added and two are already
  // there.
  EXPECT_EQ(gather(), (Json{{"added", 0}, {"already_there", 2}, {"not_addresses", 1}, {"secure", false}}));
}

TEST_F(Gather, WithTheAreaOpenLeavesItsTimeAndItsKeyAsTheyWere) {
  const DataKey key{7, 7, 7};
  drive_.app.data_key = key;
  // A time in the past shows whether the gather counts as use of the secure area: if it did, this
  // would move to the present and keep the area open longer.
  const Clock::time_point long_ago = Clock::now() - std::chrono::minutes(3);
  drive_.app.secure_activity = long_ago;
  EXPECT_EQ(gather(), (Json{{"added", 1}, {"already_there", 1}, {"not_addresses", 1}, {"secure", true}}));
  EXPECT_EQ(drive_.app.secure_activity, long_ago);
  EXPECT_EQ(drive_.app.data_key, key);
  // The change went to the drive's file too.
  auto file = open_drive_database(drive_.native());
  ASSERT_TRUE(file);
  EXPECT_EQ(text_of(*file, "SELECT count(*) FROM shortcut"), "1");
}

// Two schema databases: shortcuts saved in one, exported and imported into the other.
class ExportPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shortcut 1 fills nearly every column, to show which ones travel. Organization 6 and shortcut
    // 3 are in the trash, and link 1-4 is set aside, to show what stays behind.
    ASSERT_TRUE(from_.execute(
        "INSERT INTO contact (id, kind, display_name, created, updated, deleted_at) VALUES "
        "(5, 'organization', 'Acme', '', '', NULL), (6, 'organization', 'Old Co', '', '', '2026-01-01T00:00:00Z'), "
        "(7, 'organization', 'New Org', '', '', NULL);"
        "INSERT INTO category (id, name) VALUES (40, 'Hobbies');"
        "INSERT INTO shortcut (id, name, url, folder, notes, favorite, opens, opened_at, icon, icon_type, "
        "checked_at, result, detail, moved_to, category_id, organization_id, created, updated, deleted_at) VALUES "
        "(1, 'beta', 'https://b.example/', 'F', 'N', 1, 9, '2026-02-02T00:00:00Z', X'89504E47', 'image/png', "
        "'2026-03-03T00:00:00Z', 'ok', 'fine', 'https://c.example/', 40, 5, '2020-01-01T00:00:00Z', "
        "'2020-01-02T00:00:00Z', NULL), "
        "(2, 'Alpha', 'https://a.example/', '', '', 0, 0, NULL, NULL, '', NULL, '', '', '', NULL, 6, '', '', NULL), "
        "(3, 'alpha', 'https://trash.example/', '', '', 0, 0, NULL, NULL, '', NULL, '', '', '', NULL, NULL, '', "
        "'', '2026-01-01T00:00:00Z'), "
        "(4, 'gamma', 'https://g.example/', '', '', 0, 0, NULL, NULL, '', NULL, '', '', '', NULL, 7, '', '', NULL);"
        "INSERT INTO tag (id, name) VALUES (1, 'work');"
        "INSERT INTO shortcut_tag (shortcut_id, tag_id) VALUES (1, 1);"
        "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (1, 8, 0), (1, 3, 0), (1, 4, 1)"));
    // The name differs from "Acme" only in its capitals, so contact 20 is reused only if the
    // lookup ignores case.
    ASSERT_TRUE(to_.execute("INSERT INTO contact (id, kind, display_name, created, updated) VALUES "
                            "(20, 'organization', 'ACME', '', '')"));
  }

  Json exported() {
    auto list = export_shortcuts(from_);
    EXPECT_TRUE(list);
    return list.value_or(Json::array());
  }

  Database from_ = schema_db();
  Database to_ = schema_db();
};

TEST_F(ExportPieces, TheLiveShortcutsGoOutWithTheirLinksByName) {
  Json list = exported();
  // Three of the four go out, since shortcut 3 is in the trash.
  ASSERT_EQ(list.size(), 3u);
  // A missing category is written as an empty text, but a missing organization has no key at all.
  // Comparing the whole object checks both.
  EXPECT_EQ(list[0], (Json{{"name", "Alpha"}, {"url", "https://a.example/"}, {"folder", ""}, {"notes", ""},
                           {"favorite", false}, {"opens", 0}, {"opened_at", nullptr}, {"created", ""},
                           {"updated", ""}, {"category", ""}, {"tags", Json::array()}, {"logins", Json::array()}}))
      << "a trashed organization isn't named: " << list[0].dump();
  // The logins come out in ascending order although 8 was inserted before 3, and the set-aside 4
  // is left out. The icon and the results of the last check have no keys, so they aren't exported.
  EXPECT_EQ(list[1], (Json{{"name", "beta"},
                           {"url", "https://b.example/"},
                           {"folder", "F"},
                           {"notes", "N"},
                           {"favorite", true},
                           {"opens", 9},
                           {"opened_at", "2026-02-02T00:00:00Z"},
                           {"created", "2020-01-01T00:00:00Z"},
                           {"updated", "2020-01-02T00:00:00Z"},
                           {"category", "Hobbies"},
                           {"tags", Json::array({"work"})},
                           {"logins", Json::array({3, 8})},
                           {"organization", "Acme"}}));
  EXPECT_EQ(list[2]["organization"], "New Org");
}

TEST_F(ExportPieces, ImportedShortcutsFindTheirOrganizationsCategoriesAndLogins) {
  for (const Json& record : exported()) {
    // Only entry 3 has a counterpart here; entry 8 has none, so its link can't be made.
    auto done = import_shortcut(to_, record, {{3, 41}});
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
  }
  // Each shortcut reads name:organization:category:opens:opened_at:favorite, then the icon, the
  // check time, the result and moved_to run together. A final "--" therefore means no icon and no
  // check time, followed by two empty texts: none of these were carried over.
  EXPECT_EQ(text_of(to_,
                    "SELECT group_concat(name || ':' || ifnull(organization_id, '-') || ':' || ifnull((SELECT name "
                    "FROM category g WHERE g.id = s.category_id), '-') || ':' || opens || ':' || "
                    "ifnull(opened_at, '-') || ':' || favorite || ':' || ifnull(icon, '-') || ifnull(checked_at, '-') "
                    "|| result || moved_to, ' ') FROM shortcut s"),
            "Alpha:-:-:0:-:0:-- beta:20:Hobbies:9:2026-02-02T00:00:00Z:1:-- gamma:21:-:0:-:0:--")
      << "the live organization reused ignoring case, a missing one made, the category made by name";
  EXPECT_EQ(text_of(to_, "SELECT display_name || kind FROM contact WHERE id = 21"), "New Orgorganization");
  // "beta" is the second record imported and so has id 2, and its entry 3 has become 41.
  EXPECT_EQ(text_of(to_, "SELECT group_concat(site_id || ':' || entry_id || ':' || set_aside) FROM site_login"),
            "2:41:0") << "entry 8 had no mapping; the set-aside link stayed behind";
  // The record's own creation time isn't taken over.
  EXPECT_NE(text_of(to_, "SELECT created FROM shortcut WHERE name = 'beta'"), "2020-01-01T00:00:00Z");
  EXPECT_EQ(text_of(to_, "SELECT group_concat(t.name) FROM shortcut_tag st JOIN tag t ON t.id = st.tag_id"),
            "work");
}

TEST_F(ExportPieces, TheLoginsTheOpeningsAndWhatCantBeRead) {
  const std::unordered_map<std::int64_t, std::int64_t> entries{{5, 50}, {6, 60}};
  // `row` describes the shortcut just stored, with "-" for what is absent; it isn't looked at when
  // the record is refused.
  struct Case {
    Json record;
    bool brought_in;
    std::string row;  // opens:opened_at:logins
  };
  // A "logins" list takes the place of "password_entry": in the second case 6 maps to 60, 9 has no
  // mapping, the text "5" isn't a number, and the mapped password_entry 5 is ignored. An entry
  // written as 5.0 isn't accepted as 5. Openings that are negative, fractional, text or, like
  // 18446744073709551615, beyond a signed 64-bit integer become 0, while the shortcut still comes
  // in. Only an unusable address, a tag that isn't text, or a record that isn't an object refuses
  // the whole.
  const std::vector<Case> cases{
      {Json{{"url", "p.example"}, {"password_entry", 5}}, true, "0:-:50"},
      {Json{{"url", "q.example"}, {"password_entry", 5}, {"logins", {6, 9, "5"}}}, true, "0:-:60"},
      {Json{{"url", "r.example"}, {"password_entry", 9}}, true, "0:-:-"},
      {Json{{"url", "s.example"}, {"password_entry", 5.0}}, true, "0:-:-"},
      {Json{{"url", "t.example"}, {"opens", 17}, {"opened_at", "when"}}, true, "17:when:-"},
      {Json{{"url", "u.example"}, {"opens", -4}, {"opened_at", 5}}, true, "0:-:-"},
      {Json{{"url", "v.example"}, {"opens", 2.5}}, true, "0:-:-"},
      {Json{{"url", "w.example"}, {"opens", 18446744073709551615ull}}, true, "0:-:-"},
      {Json{{"url", "x.example"}, {"opens", "3"}, {"id", 99}}, true, "0:-:-"},
      {Json{{"url", "ftp://y.example"}}, false, ""},
      {Json{{"url", "z.example"}, {"tags", {5}}}, false, ""},
      {Json::array({"a.example"}), false, ""},
  };
  for (const Case& c : cases) {
    auto done = import_shortcut(to_, c.record, entries);
    // A refused record is an answer of false, not an error, so the call has to succeed in every
    // case.
    ASSERT_TRUE(done) << c.record.dump();
    EXPECT_EQ(*done, c.brought_in) << c.record.dump();
    if (!c.brought_in) continue;
    // The highest id is the row just added. After a refusal it would be the row of an earlier
    // case, which is why those cases stop above.
    EXPECT_EQ(text_of(to_,
                      "SELECT opens || ':' || ifnull(opened_at, '-') || ':' || ifnull((SELECT group_concat(entry_id) "
                      "FROM site_login WHERE site_id = s.id), '-') FROM shortcut s WHERE id = (SELECT max(id) FROM "
                      "shortcut)"),
              c.row)
        << c.record.dump();
  }
  EXPECT_EQ(text_of(to_, "SELECT count(*) FROM shortcut WHERE id = 99"), "0") << "the file's id isn't kept";
}

TEST_F(ExportPieces, ARefusedRecordLeavesNeitherItsOrganizationNorItsCategory) {
  // Only the address is bad; the organization and the category could both be made, so any trace of
  // them would come from work that wasn't undone.
  const Json refused{{"url", "not an address"}, {"organization", " Brand New "}, {"category", "Brand New Category"}};
  const std::string before = counts_of(to_);
  auto done = import_shortcut(to_, refused, {});
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_EQ(counts_of(to_), before) << "at the top level";

  // Within an outer transaction the undoing has to be partial: taking back too much would lose
  // "Kept", and taking back nothing would commit "Brand New".
  auto outer = Transaction::begin(to_);
  ASSERT_TRUE(outer);
  // value_or(false) makes an error and a refusal fail the assertion alike.
  ASSERT_TRUE(import_shortcut(to_, Json{{"url", "kept.example"}, {"organization", "Kept"}}, {}).value_or(false));
  done = import_shortcut(to_, refused, {});
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  ASSERT_TRUE(outer->commit());
  // The three parts are the leftover contacts, the leftover categories and the stored addresses.
  EXPECT_EQ(text_of(to_, "SELECT count(*) FROM contact WHERE display_name LIKE 'Brand%'") + " " +
                text_of(to_, "SELECT count(*) FROM category WHERE name LIKE 'Brand%'") + " " +
                text_of(to_, "SELECT group_concat(url) FROM shortcut"),
            "0 0 https://kept.example/")
      << "inside an outer transaction that commits";
  // The name is trimmed before it is looked up.
  EXPECT_EQ(text_of(to_, "SELECT display_name FROM contact WHERE id = (SELECT organization_id FROM shortcut)"),
            "Kept");
}

}  // namespace
}  // namespace jix

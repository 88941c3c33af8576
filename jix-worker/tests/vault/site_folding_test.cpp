// Folding a site into the vault (vault.hide) and showing an entry as a site (vault.unhide), on
// schema databases with sealed entries and shortcut rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/store/id_mark.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/store/try.hpp"
#include "jix-worker/src/vault/vault.hpp"
#include "jix-worker/tests/store/memory_database.hpp"
#include "jix-worker/tests/vault/support/vault_fixture.hpp"

namespace jix {
namespace {

using qv::Json;
using test::audit_lines;
using test::run_sql;
using test::sql_text;
using test::test_key;

// The stored record of the entry, null when it doesn't open.
Json opened(const Database& db, std::int64_t id) { return test::entry_record(db, test_key(), id).value_or(Json()); }

// A time no save could produce now, so a changed "updated" shows that a row was written and an
// unchanged one that it was left alone.
constexpr const char* kOld = "2001-01-01T00:00:00Z";
// The whole answer a caller gets when a hide fails inside; the cause, such as a trigger's text,
// must not show in it.
const std::string kInternal = "internal: Ondrel couldn't save that. The details are in its log file.";

// Organizations 7 (live), 8 (in the trash) and 9 (live), a person 6, and categories 40 and 41.
constexpr const char* kContactsAndCategories =
    "INSERT INTO contact (id, kind, display_name, created, updated, deleted_at) VALUES"
    " (6, 'person', 'Ann', '', '', NULL), (7, 'organization', 'Acme', '', '', NULL),"
    " (8, 'organization', 'Binned', '', '', 'x'), (9, 'organization', 'Other', '', '', NULL);"
    "INSERT INTO category (id, name, position) VALUES (40, 'Money', 20), (41, 'Work', 21);";

// An entry row holding exactly this record, created and updated long ago.
void put_entry(const Database& db, std::int64_t id, const Json& record, bool trashed = false) {
  // The row goes in first with empty blobs, because the sealed record is written by an UPDATE for
  // an id that must exist. Any deleted_at that isn't NULL counts as being in the trash, hence the
  // plain 'x'.
  run_sql(db, "INSERT INTO vault_entry (id, payload, nonce, created, updated, deleted_at) VALUES (" +
                  std::to_string(id) + ", x'', x'', '" + kOld + "', '" + kOld + "', " + (trashed ? "'x'" : "NULL") + ")");
  // Writes only payload and nonce, so "updated" stays at kOld, and the record may hold values the
  // entry check would refuse, such as a number as the title.
  auto st = prepare_sealed_entry_write(db, test_key(), id, record,
                                       "UPDATE vault_entry SET payload = ?1, nonce = ?2 WHERE id = ?3");
  ASSERT_TRUE(st && st->run());
}

// A shortcut row with its name, address, notes, organization and category; `links` are its
// log-in entries.
void put_site(const Database& db, std::int64_t id, const Json& site, const std::vector<std::int64_t>& links = {},
              bool trashed = false) {
  // Callers may give a site with only a name; the other members are then simply absent from the
  // Json.
  auto st = prepare_with(db,
                         "INSERT INTO shortcut (id, name, url, notes, organization_id, category_id, created, updated,"
                         " deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', '', ?7)",
                         {id, std::string(member_text(site, "name")), std::string(member_text(site, "url")),
                          std::string(member_text(site, "notes")), whole_number_member(site, "organization_id"),
                          whole_number_member(site, "category_id"),
                          trashed ? SqlParam("x") : SqlParam(nullptr)});
  ASSERT_TRUE(st && st->run());
  for (std::int64_t entry : links)
    run_sql(db, "INSERT INTO site_login (site_id, entry_id) VALUES (" + std::to_string(id) + ", " +
                    std::to_string(entry) + ")");
}

// Every byte the hide could touch: the sites, their tags and links, the entries, the marks and
// the audit table.
std::string dump(const Database& db) {
  // quote() keeps NULL and '' apart, and keeps a NULL column from turning the whole joined row
  // into NULL, which group_concat would leave out unseen. The inner ORDER BY fixes the row order,
  // so two dumps can be compared as text. The audit table goes in only as a row count.
  std::string out;
  for (const char* sql :
       {"SELECT group_concat(x, char(10)) FROM (SELECT quote(id) || quote(name) || quote(url) || quote(notes) || "
        "quote(organization_id) || quote(category_id) || quote(deleted_at) || quote(updated) AS x FROM shortcut ORDER BY id)",
        "SELECT group_concat(x, ' ') FROM (SELECT shortcut_id || ':' || tag_id AS x FROM shortcut_tag ORDER BY 1)",
        "SELECT group_concat(x, ' ') FROM (SELECT id || ':' || name AS x FROM tag ORDER BY id)",
        "SELECT group_concat(x, ' ') FROM (SELECT site_id || ':' || entry_id || ':' || set_aside AS x FROM site_login "
        "ORDER BY 1)",
        "SELECT group_concat(x, char(10)) FROM (SELECT id || hex(payload) || hex(nonce) || quote(updated) || "
        "quote(deleted_at) || quote(expires) AS x FROM vault_entry ORDER BY id)",
        "SELECT group_concat(key || '=' || value, ' ') FROM meta WHERE key LIKE '%mark%'",
        "SELECT count(*) FROM audit"}) {
    out += sql_text(db, sql);
    out += '\n';
  }
  return out;
}

// Runs the fold the way a caller must, inside a transaction, and commits only when a list of ids
// came back. There are two levels of failure: an error in the outer result, and an empty optional
// when there is no live site with that id.
DbResult<std::optional<std::vector<std::int64_t>>> hide(const Database& db, std::int64_t site) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto ids = hide_site_in_entry(db, test_key(), site);
  if (ids && *ids) JIX_TRY(tx->commit());
  return ids;
}

// Replaces top-level members only. A null in the patch is stored as null and doesn't remove the
// member, which is why the folding cases need a marker of their own to drop a key. An empty patch
// changes nothing.
Json merged(Json base, const Json& patch) {
  for (const auto& [k, v] : patch.items()) base[k] = v;
  return base;
}

// A record with every member in the form the view gives it, so a fold has nothing to normalise
// unless a case puts something odd in.
const Json kBaseEntry{{"title", "Online banking"},
                      {"kind", "password"},
                      {"url", "https://old.example/"},
                      {"username", "ann"},
                      {"password", "pw"},
                      {"expires", ""},
                      {"expiry_remind", nullptr},
                      {"notes", "Call Ann.\nPIN hint: cat"},
                      {"tags", Json::array({"t"})},
                      {"category_id", nullptr},
                      {"organization_id", nullptr}};
// Without an address, notes, organization or category, so on its own this site can change only an
// entry's title.
const Json kBaseSite{{"name", "Example Bank"}, {"url", ""}, {"notes", ""}};

// `n` counts pieces, not bytes: a two-byte character repeated 150 times is 150 characters and 300
// bytes.
std::string repeated(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Each case folds site 5 into its single entry 1 in a new database and compares the whole record,
// so a member that should have stayed is checked as well as one that should have changed.
TEST(SiteFolding, EachEntryTakesTheSitesTextsAsTheRulesSay) {
  struct Case {
    const char* what;
    Json site;    // over kBaseSite
    Json entry;   // over kBaseEntry, as stored
    Json folded;  // over the stored record: what the entry holds afterwards
  };
  // The title in that case has U+0130 itself, as the bytes C4 B0. Lower-casing it to a plain "i"
  // would lose the U+0307, the name would not be found in the title, and it would be added a
  // second time.
  const std::string dotted_i = "i\xCC\x87";  // "i" and U+0307: the full lower case of U+0130
  // An empty last member means that the record stays as stored. In the cutting case, 150
  // characters of the name, 2 for " (" and 48 of the old title make 200, so the closing bracket is
  // lost too; the limit counts characters, as each letter here takes two bytes. The title is
  // compared without regard to case, but the notes exactly. An organization or category already in
  // the entry wins over the site's, unless that category no longer exists.
  const std::vector<Case> cases = {
      {"a title without the name", {}, {}, {{"title", "Example Bank (Online banking)"}}},
      {"the name in the title in another case", {}, {{"title", "my example bank login"}}, {}},
      {"an empty title", {}, {{"title", ""}}, {{"title", "Example Bank"}}},
      {"a title that isn't text", {}, {{"title", 5}}, {{"title", "Example Bank"}}},
      {"the full lower-case mapping", {{"name", dotted_i + "stanbul office"}}, {{"title", "\xC4\xB0STANBUL OFFICE portal"}}, {}},
      {"an empty site name", {{"name", ""}}, {}, {}},
      {"cut to 200 characters",
       {{"name", repeated("\xC3\xA9", 150)}},
       {{"title", repeated("\xC3\x9F", 100)}},
       {{"title", repeated("\xC3\xA9", 150) + " (" + repeated("\xC3\x9F", 48)}}},
      {"an address replaces the entry's", {{"url", "https://new.example/login"}}, {{"title", "Example Bank"}},
       {{"url", "https://new.example/login"}}},
      {"an address into an entry without one", {{"url", "https://new.example/"}}, {{"title", "Example Bank"}, {"url", ""}},
       {{"url", "https://new.example/"}}},
      {"notes the entry holds already", {{"notes", "PIN hint: cat"}}, {{"title", "Example Bank"}}, {}},
      {"the same notes in another case", {{"notes", "pin hint: CAT"}}, {{"title", "Example Bank"}},
       {{"notes", "Call Ann.\nPIN hint: cat\n\npin hint: CAT"}}},
      {"notes into an entry without any", {{"notes", "desk 4"}}, {{"title", "Example Bank"}, {"notes", ""}},
       {{"notes", "desk 4"}}},
      {"the entry's organization stays", {{"organization_id", 7}}, {{"title", "Example Bank"}, {"organization_id", 9}},
       {}},
      {"a live organization goes in", {{"organization_id", 7}}, {{"title", "Example Bank"}}, {{"organization_id", 7}}},
      {"into an entry without the key", {{"organization_id", 7}},
       {{"title", "Example Bank"}, {"organization_id", "drop"}}, {{"organization_id", 7}}},
      {"an organization in the trash doesn't", {{"organization_id", 8}}, {{"title", "Example Bank"}}, {}},
      {"nor one that is gone", {{"organization_id", 55}}, {{"title", "Example Bank"}}, {}},
      {"the site's category goes in", {{"category_id", 40}}, {{"title", "Example Bank"}}, {{"category_id", 40}}},
      {"the entry's category stays", {{"category_id", 40}}, {{"title", "Example Bank"}, {"category_id", 41}}, {}},
      {"a category that no longer exists is replaced", {{"category_id", 40}},
       {{"title", "Example Bank"}, {"category_id", 99}}, {{"category_id", 40}}},
      {"and cleared when the site has none", {}, {{"title", "Example Bank"}, {"category_id", 99}},
       {{"category_id", nullptr}}},
      {"the view's normalising is written back", {}, {{"title", "Example Bank"}, {"kind", "odd"}, {"expires", 3}},
       {{"kind", "password"}, {"expires", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database db = test::migrated_memory_database();
    run_sql(db, kContactsAndCategories);
    Json stored = merged(kBaseEntry, c.entry);
    // "drop" is only a marker: it stands for a stored record that has no "organization_id" at all,
    // as opposed to one that holds null.
    if (stored["organization_id"] == "drop") stored.erase("organization_id");
    put_entry(db, 1, stored);
    put_site(db, 5, merged(kBaseSite, c.site), {1});
    auto ids = hide(db, 5);
    ASSERT_TRUE(ids) << ids.error().display();
    ASSERT_TRUE(*ids);
    EXPECT_EQ(**ids, std::vector<std::int64_t>{1});
    // Compared with the stored record, not with kBaseEntry, so the case's own changes to the entry
    // count as the starting point.
    EXPECT_EQ(opened(db, 1), merged(stored, c.folded));
    // Holds for the cases that change no text too: the entry is written again and gets an audit
    // row whenever a site is folded into it.
    EXPECT_NE(sql_text(db, "SELECT updated FROM vault_entry WHERE id = 1"), kOld);
    EXPECT_EQ(sql_text(db, "SELECT created FROM vault_entry WHERE id = 1"), kOld);
    EXPECT_EQ(audit_lines(db), std::vector<std::string>{"entry hidden|entry 1"});
    // Both the site and its links are gone from the tables; a hidden site isn't moved to the
    // trash.
    EXPECT_EQ(sql_text(db, "SELECT (SELECT count(*) FROM shortcut) + (SELECT count(*) FROM site_login)"), "0");
  }
}

TEST(SiteFolding, SharedEntriesAreSkippedAndASiteWithNoEntryOfItsOwnBecomesOne) {
  Database db = test::migrated_memory_database();
  run_sql(db, kContactsAndCategories);
  for (std::int64_t id : {1, 2, 3}) put_entry(db, id, kBaseEntry);
  put_entry(db, 4, kBaseEntry, true);
  // Site 5 shares entry 1 with the live site 6, entry 2 only with site 7 in the trash, and has
  // entry 3 set aside.
  put_site(db, 5, kBaseSite, {1, 2, 3});
  // Site 6 is live, so its link makes entry 1 shared. Site 7 is in the trash, so its link to entry
  // 2 doesn't count, and 2 is the only entry that takes the fold.
  put_site(db, 6, Json{{"name", "Other"}}, {1, 4});
  put_site(db, 7, Json{{"name", "Binned"}}, {2}, true);
  run_sql(db, "UPDATE site_login SET set_aside = 1 WHERE site_id = 5 AND entry_id = 3");
  // The sealed bytes are compared, so even a rewrite of entry 1 with the same contents and time
  // would show if it sealed to other bytes.
  const std::string one_before = sql_text(db, "SELECT hex(payload) || updated FROM vault_entry WHERE id = 1");
  auto ids = hide(db, 5);
  ASSERT_TRUE(ids && *ids);
  EXPECT_EQ(**ids, std::vector<std::int64_t>{2});
  EXPECT_EQ(sql_text(db, "SELECT hex(payload) || updated FROM vault_entry WHERE id = 1"), one_before);
  // A link that is set aside doesn't make the entry one of the site's own, even though no other
  // site has it.
  EXPECT_EQ(sql_text(db, "SELECT updated FROM vault_entry WHERE id = 3"), kOld);
  EXPECT_EQ(opened(db, 2)["title"], "Example Bank (Online banking)");

  // Site 10's entries are both shared with the live site 11, and its third is in the trash: it
  // becomes a new entry, under the id the mark gives.
  put_site(db, 10,
           Json{{"name", "Zed Loans"}, {"url", "https://zed.example/"}, {"notes", "branch 9"}, {"organization_id", 7},
                {"category_id", 40}},
           {1, 2, 4});
  put_site(db, 11, Json{{"name", "Zed App"}}, {1, 2});
  // Tag 71 is also on the live site 11, while 70 and 72 are only on site 10. Their ids run against
  // the order of their names, so the new entry's tag list shows that it is sorted by name.
  run_sql(db,
          "INSERT INTO tag (id, name) VALUES (70, 'only-here'), (71, 'kept'), (72, 'Also');"
          "INSERT INTO shortcut_tag (shortcut_id, tag_id) VALUES (10, 70), (10, 71), (10, 72), (11, 71)");
  // With the mark at 50 the next id is 51, although the highest entry in the table is 4. Taking
  // the highest id plus one would give 5.
  ASSERT_TRUE(raise_id_mark(db, IdTable::vault_entry, 50));
  ids = hide(db, 10);
  ASSERT_TRUE(ids && *ids);
  EXPECT_EQ(**ids, std::vector<std::int64_t>{51});
  // The site's name, address, notes, organization, category and tags move over; the members a site
  // doesn't have are filled in empty, so the record has the same shape as any other.
  EXPECT_EQ(opened(db, 51),
            (Json{{"title", "Zed Loans"},
                  {"kind", "password"},
                  {"url", "https://zed.example/"},
                  {"username", ""},
                  {"password", ""},
                  {"expires", ""},
                  {"expiry_remind", nullptr},
                  {"notes", "branch 9"},
                  {"tags", Json::array({"Also", "kept", "only-here"})},
                  {"category_id", 40},
                  {"organization_id", 7}}));
  // The record holds "" for "expires" but the column is NULL, so the new entry has no date and no
  // lead. The two 1s say that created equals updated and that the entry isn't in the trash.
  EXPECT_EQ(sql_text(db, "SELECT quote(expires) || quote(expiry_remind) || (created = updated) || (deleted_at IS NULL)"
                         " FROM vault_entry WHERE id = 51"),
            "NULLNULL11");
  // The two tags that lost their last site are deleted; "kept" stays because site 11 still has it.
  EXPECT_EQ(sql_text(db, "SELECT group_concat(name, ' ') FROM (SELECT name FROM tag WHERE id >= 70 ORDER BY id)"),
            "kept");
  // All links of sites 5 and 10 are gone, including the one set aside, while those of the other
  // sites stay, even for site 7 in the trash.
  EXPECT_EQ(sql_text(db, "SELECT group_concat(site_id || ':' || entry_id, ' ') FROM (SELECT * FROM site_login ORDER BY 1, 2)"),
            "6:1 6:4 7:2 11:1 11:2");
  EXPECT_EQ(sql_text(db, "SELECT group_concat(id, ' ') FROM (SELECT id FROM shortcut ORDER BY id)"), "6 7 11");
  // One row for each entry written. The shared, set-aside and trashed entries that were passed
  // over have none.
  EXPECT_EQ(audit_lines(db), (std::vector<std::string>{"entry hidden|entry 2", "entry added|entry 51"}));

  // A site in the trash, or none at all, changes nothing.
  const std::string before = dump(db);
  // Site 7 is in the trash and 99 never existed. Both give an empty answer and not an error.
  for (std::int64_t site : {7, 99}) {
    ids = hide(db, site);
    ASSERT_TRUE(ids);
    EXPECT_FALSE(*ids) << site;
  }
  EXPECT_EQ(dump(db), before);
}

// These go through the function and not through hide() above, so it is the function's own
// transaction that has to undo the work.
TEST(SiteFolding, AHideThatFailsInsideItsTransactionLeavesEveryByteAsItWas) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> links;  // of site 5; entries 1 and 2 exist, entry 3 is shared with site 6
    const char* damage;
  };
  // RAISE(ABORT) undoes only the statement that fired the trigger; what the transaction wrote
  // before it stays until a rollback. The first two cases fail at entry 2, when entry 1 may
  // already be folded. In the third, entry 3 is shared with the live site 6, so site 5 has to
  // become a new entry, and it is that entry's audit row that fails.
  const std::vector<Case> cases = {
      {"the audit row of the second entry is refused", {1, 2},
       "CREATE TRIGGER refuse BEFORE INSERT ON audit WHEN NEW.action = 'entry hidden' AND NEW.detail = 'entry 2' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
      {"the second entry doesn't open", {1, 2}, "UPDATE vault_entry SET nonce = x'00' WHERE id = 2"},
      {"the new entry's audit row is refused", {3},
       "CREATE TRIGGER refuse BEFORE INSERT ON audit WHEN NEW.action = 'entry added' BEGIN SELECT RAISE(ABORT, "
       "'refused'); END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::VaultApp v;
    run_sql(v.db(), kContactsAndCategories);
    for (std::int64_t id : {1, 2, 3}) put_entry(v.db(), id, kBaseEntry);
    // With an address and notes a fold changes more than the title, so a half-done one would show
    // in the dump.
    put_site(v.db(), 5, merged(kBaseSite, Json{{"url", "https://x.example/"}, {"notes", "n"}}), c.links);
    put_site(v.db(), 6, Json{{"name", "Other"}}, {3});
    // A tag only this site has: a hide that goes through would delete it, so the dump also shows
    // whether that was undone.
    run_sql(v.db(),
            "INSERT INTO tag (id, name) VALUES (70, 'only-here');"
            "INSERT INTO shortcut_tag (shortcut_id, tag_id) VALUES (5, 70)");
    run_sql(v.db(), c.damage);
    // Taken after the damage, since a spoiled nonce is itself part of the dump.
    const std::string before = dump(v.db());
    EXPECT_EQ(v.refusal("vault.hide", Json{{"site", 5}}), kInternal);
    EXPECT_EQ(dump(v.db()), before);
    EXPECT_EQ(v.app.pending, 0u);
  }
}

TEST(SiteFolding, TheFunctionsAnswersAndRefusals) {
  test::VaultApp v;
  run_sql(v.db(), kContactsAndCategories);
  const std::string locked =
      "forbidden: Passwords, Cards, Bank and Settings are locked. Unlock them with the master password or your "
      "security key.";
  // The entries differ in what vault.unhide can use: 1 has a title but no usable address, 2 has an
  // address without a scheme, 3 has neither, and 4 is in the trash.
  put_entry(v.db(), 1, merged(kBaseEntry, Json{{"organization_id", 7}, {"category_id", 40}, {"url", "not an address"}}));
  put_entry(v.db(), 2, merged(kBaseEntry, Json{{"title", "Quarry Gate"}, {"url", "quarry.example/in"}}));
  put_entry(v.db(), 3, merged(kBaseEntry, Json{{"title", ""}, {"url", "not an address"}}));
  put_entry(v.db(), 4, kBaseEntry, true);
  put_site(v.db(), 5, kBaseSite, {2});
  put_site(v.db(), 6, kBaseSite, {1}, true);
  forget_data_key(v.app);
  // Both arguments are wrong as well, so getting the locked answer shows that the key is checked
  // before the arguments.
  for (const char* f : {"vault.hide", "vault.unhide"}) EXPECT_EQ(v.refusal(f, Json{{"id", "x"}, {"site", "x"}}), locked);
  v.app.data_key = test_key();
  // Missing, text, a fraction type and 2^63, which is one more than a signed 64-bit number holds.
  // The other function's argument is given with a good value each time, so reading the wrong
  // member would be noticed.
  for (const Json& bad : {Json(), Json("5"), Json(5.0), Json(9223372036854775808ull)}) {
    EXPECT_EQ(v.refusal("vault.hide", Json{{"site", bad}, {"id", 5}}), "bad_argument: give the \"site\"");
    EXPECT_EQ(v.refusal("vault.unhide", Json{{"id", bad}, {"site", 5}}), "bad_argument: give the entry's \"id\"");
  }
  EXPECT_EQ(v.refusal("vault.hide", Json{{"site", 6}}), "not_found: That site no longer exists.");
  // A negative number passes as an id and is then simply not found.
  EXPECT_EQ(v.refusal("vault.hide", Json{{"site", -1}}), "not_found: That site no longer exists.");
  for (int gone : {4, 99}) EXPECT_EQ(v.refusal("vault.unhide", Json{{"id", gone}}), "not_found: That log-in no longer exists.");

  // An entry with a live site answers it and writes nothing.
  EXPECT_EQ(v.ok("vault.unhide", Json{{"id", 2}}), (Json{{"site", 5}}));
  // No audit row, because the site was already there and nothing was created.
  EXPECT_TRUE(audit_lines(v.db()).empty());
  // An entry whose only site is in the trash gets a new one: its address isn't one, so it is
  // left out; the organization and category come along.
  const Json shown = v.ok("vault.unhide", Json{{"id", 1}});
  ASSERT_TRUE(shown["site"].is_number_integer());
  const std::string site = std::to_string(shown["site"].get<std::int64_t>());
  // The address is an empty text and not NULL: a NULL would make the whole joined text NULL.
  EXPECT_EQ(sql_text(v.db(), "SELECT name || '|' || url || '|' || organization_id || '|' || category_id FROM shortcut"
                             " WHERE id = " + site),
            "Online banking||7|40");
  EXPECT_EQ(sql_text(v.db(), "SELECT group_concat(entry_id) FROM site_login WHERE site_id = " + site), "1");
  EXPECT_EQ(audit_lines(v.db()), std::vector<std::string>{"entry shown as a site|entry 1"});
  // Without a title and an address there is nothing to name the site by.
  EXPECT_EQ(v.refusal("vault.unhide", Json{{"id", 3}}), "bad_argument: Enter a web address, such as example.com.");
  // Still the one row from entry 1, so the refused call left no audit row behind.
  EXPECT_EQ(audit_lines(v.db()).size(), 1u);

  // Hiding site 5 folds it into entry 2, which then shows as a site again with the site's address.
  EXPECT_EQ(v.ok("vault.hide", Json{{"site", 5}}), (Json{{"ids", Json::array({2})}}));
  // Site 5 has no address of its own, so the entry keeps "quarry.example/in".
  EXPECT_EQ(opened(v.db(), 2)["title"], "Example Bank (Quarry Gate)");
  const Json again = v.ok("vault.unhide", Json{{"id", 2}});
  EXPECT_EQ(sql_text(v.db(), "SELECT name || '|' || url FROM shortcut WHERE id = " +
                                 std::to_string(again["site"].get<std::int64_t>())),
            "Example Bank (Quarry Gate)|https://quarry.example/in");
}

}  // namespace
}  // namespace jix

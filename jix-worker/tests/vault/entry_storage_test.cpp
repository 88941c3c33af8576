/*
 * Tests the whole life of a stored vault entry: saving, changing, trashing, restoring and purging,
 * with the ids, links and audit rows that go along. Most tests act through the fixture's database
 * and key, then compare the opened record with what plain SQL finds in the tables. They count on a
 * fresh database each time, where the first entry gets id 1. The last test needs no database and
 * checks directly when a sealed record opens.
 */
#include <gtest/gtest.h>

#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/vault/vault.hpp"
#include "jix-worker/tests/store/memory_database.hpp"
#include "jix-worker/tests/vault/support/vault_fixture.hpp"

namespace jix {
namespace {

using qv::Json;
using test::audit_lines;
using test::checked;
using test::run_sql;
using test::sql_text;

using Storage = test::VaultDb;

TEST_F(Storage, NewEntriesGetOneTwoThreeWithTheElevenKeysAndTheirAuditRows) {
  EXPECT_EQ(save(Json{{"title", "A"}, {"password", "p1"}}), 1);
  EXPECT_EQ(save(Json{{"title", "B"}}), 2);
  EXPECT_EQ(save(Json{{"title", "C"}, {"expires", "2030-01-02"}, {"expiry_remind", 3}}), 3);
  const Json r = record(1);
  // The whole record is compared, so a key too many fails as well as one missing. Keys that
  // weren't given are stored with an empty value.
  EXPECT_EQ(r, (Json{{"title", "A"}, {"kind", "password"}, {"url", ""}, {"username", ""}, {"password", "p1"},
                     {"expires", ""}, {"expiry_remind", nullptr}, {"notes", ""}, {"tags", Json::array()},
                     {"category_id", nullptr}, {"organization_id", nullptr}}));
  EXPECT_EQ(record(2)["password"], "");
  // quote() turns NULL into the word NULL; joining a bare NULL would make the whole result NULL.
  // The columns hold NULL where the record has "" and null.
  EXPECT_EQ(sql_text(db, "SELECT quote(expires) || quote(expiry_remind) FROM vault_entry WHERE id = 1"), "NULLNULL");
  EXPECT_EQ(sql_text(db, "SELECT expires || ' ' || expiry_remind FROM vault_entry WHERE id = 3"), "2030-01-02 3");
  EXPECT_EQ(sql_text(db, "SELECT created = updated AND length(nonce) = 12 FROM vault_entry WHERE id = 3"), "1");
  EXPECT_EQ(audit_lines(db), (std::vector<std::string>{"entry added|entry 1", "entry added|entry 2", "entry added|entry 3"}));
}

TEST_F(Storage, ChangingKeepsOrClearsThePasswordOrganizationAndCategoryAsAsked) {
  run_sql(db,
          "INSERT INTO contact (id, kind, display_name, created, updated) VALUES (7, 'organization', 'Org', '', ''),"
          " (8, 'person', 'Ann', '', ''), (9, 'organization', 'Gone', '', '');"
          "UPDATE contact SET deleted_at = 'x' WHERE id = 9;"
          "INSERT INTO category (id, name, position) VALUES (40, 'Live', 1), (50, 'Merged', 2);"
          "UPDATE category SET merged_into = 40 WHERE id = 50");
  // Category 50 was merged into 40, so 40 is what the record gets.
  const std::int64_t id = save(Json{{"title", "A"}, {"password", "secret"}, {"organization_id", 7}, {"category_id", 50}});
  EXPECT_EQ(record(id)["organization_id"], 7);
  EXPECT_EQ(record(id)["category_id"], 40);  // the live category a merged one went into
  // Leaving out a key doesn't mean the same for all of them: the password and the organization are
  // kept, but the category is cleared. A caller has to send category_id with each change to keep
  // it.
  save(Json{{"id", id}, {"title", "A2"}});
  EXPECT_EQ(record(id)["password"], "secret");
  EXPECT_EQ(record(id)["organization_id"], 7);
  EXPECT_EQ(record(id)["category_id"], nullptr);  // no category_id clears it
  // An id that can't be used doesn't fail the save. It stores null, and the earlier organization 7
  // isn't kept either.
  save(Json{{"id", id}, {"title", "A2"}, {"organization_id", 8}});
  EXPECT_EQ(record(id)["organization_id"], nullptr);  // a person isn't an organization
  save(Json{{"id", id}, {"title", "A2"}, {"organization_id", 9}});
  EXPECT_EQ(record(id)["organization_id"], 9);  // one in the trash is stored
  save(Json{{"id", id}, {"title", "A2"}, {"organization_id", nullptr}, {"password", ""}});
  EXPECT_EQ(record(id)["organization_id"], nullptr);
  EXPECT_EQ(record(id)["password"], "");
  EXPECT_EQ(audit_lines(db).back(), "entry changed|entry 1");
}

TEST_F(Storage, ExpiryRemindedSurvivesOnlyWhileTheDateAndTheLeadStay) {
  const std::int64_t id = save(Json{{"title", "A"}, {"expires", "2030-01-02"}, {"expiry_remind", 3}});
  // Writes the mark straight into the table, as there is just one row. Each save after it shows
  // whether the mark is kept.
  auto dismiss = [&] { run_sql(db, "UPDATE vault_entry SET expiry_reminded = '2030-01-02T00:00'"); };
  auto reminded = [&] { return sql_text(db, "SELECT quote(expiry_reminded) FROM vault_entry"); };
  dismiss();
  save(Json{{"id", id}, {"title", "B"}, {"expires", "2030-01-02"}, {"expiry_remind", 3}});
  EXPECT_EQ(reminded(), "'2030-01-02T00:00'");
  // Only the lead changes here, from 3 to 4, and that alone clears the mark. The next save changes
  // only the date, by one day.
  save(Json{{"id", id}, {"title", "B"}, {"expires", "2030-01-02"}, {"expiry_remind", 4}});
  EXPECT_EQ(reminded(), "NULL");
  dismiss();
  save(Json{{"id", id}, {"title", "B"}, {"expires", "2030-01-03"}, {"expiry_remind", 4}});
  EXPECT_EQ(reminded(), "NULL");
  // Without a date both plain columns are NULL, and NULL counts as equal to NULL.
  save(Json{{"id", id}, {"title", "B"}, {"expires", ""}});
  dismiss();
  // In SQL a plain = between two NULLs isn't true, so comparing that way would take the missing
  // date for a changed one and clear the mark.
  save(Json{{"id", id}, {"title", "C"}});
  EXPECT_EQ(reminded(), "'2030-01-02T00:00'");
  EXPECT_EQ(sql_text(db, "SELECT quote(expires) FROM vault_entry"), "NULL");
  EXPECT_EQ(record(id)["expires"], "");
}

TEST_F(Storage, SavingAMissingOrTrashedEntryWritesNothing) {
  const std::int64_t id = save(Json{{"title", "A"}});
  ASSERT_TRUE(*trash_or_restore_vault_entry(db, id, true));
  const auto before = audit_lines(db);
  // One entry in the trash, one that never existed and a negative id.
  for (std::int64_t target : {id, std::int64_t{99}, std::int64_t{-1}}) {
    auto r = save_vault_entry(db, key, checked(Json{{"id", target}, {"title", "B"}}));
    // The call must succeed and answer that nothing was saved; a missing entry isn't a database
    // error.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(audit_lines(db), before);
  EXPECT_EQ(record(id)["title"], "A");
}

TEST_F(Storage, TrashRestoreAndPurgeChangeOnlyFromTheirOwnState) {
  const std::int64_t id = save(Json{{"title", "A"}});
  run_sql(db,
          "INSERT INTO shortcut (id, name, url, created, updated) VALUES (3, 's', '', '', '');"
          "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (3, 1, 0)");
  // The star reads the answer of a call that succeeded: false means the entry wasn't in the state
  // this step starts from. A live entry has to go to the trash before it can be purged.
  EXPECT_FALSE(*purge_vault_entry(db, key, id));  // live
  EXPECT_FALSE(*trash_or_restore_vault_entry(db, id, false));
  EXPECT_TRUE(*trash_or_restore_vault_entry(db, id, true));
  EXPECT_FALSE(*trash_or_restore_vault_entry(db, id, true));
  EXPECT_TRUE(*trash_or_restore_vault_entry(db, id, false));
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM site_login"), "1");  // restoring keeps the links
  EXPECT_TRUE(*trash_or_restore_vault_entry(db, id, true));
  EXPECT_TRUE(*purge_vault_entry(db, key, id));
  EXPECT_FALSE(*purge_vault_entry(db, key, id));
  // Two counts joined as text, so "00" means that the purge took the site link along with the
  // entry.
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM site_login") + sql_text(db, "SELECT count(*) FROM vault_entry"), "00");
  // Five lines for one save and the four steps that changed something. The refused steps left
  // none.
  EXPECT_EQ(audit_lines(db), (std::vector<std::string>{"entry added|entry 1", "entry trashed|entry 1",
                                                      "entry restored|entry 1", "entry trashed|entry 1",
                                                      "entry deleted|entry 1"}));
}

TEST_F(Storage, APurgedIdIsNeverHandedOutAgainAlsoWithoutAMark) {
  save(Json{{"title", "A"}});
  const std::int64_t newest = save(Json{{"title", "B"}});
  ASSERT_TRUE(*trash_or_restore_vault_entry(db, newest, true));
  ASSERT_TRUE(*purge_vault_entry(db, key, newest));
  // Entry 2 is gone, yet the new one gets 3 and not 2.
  EXPECT_EQ(save(Json{{"title", "C"}}), 3);
  // A database from before the mark: the purge itself raises it.
  run_sql(db, "DELETE FROM meta WHERE key = 'vault_entry_id_mark'");
  ASSERT_TRUE(*trash_or_restore_vault_entry(db, 3, true));
  ASSERT_TRUE(*purge_vault_entry(db, key, 3));
  // Without a mark, and with row 3 deleted, only row 1 would be left to count from and 2 would
  // come out again. The purge stores 3, so the next entry gets 4.
  EXPECT_EQ(sql_text(db, "SELECT value FROM meta WHERE key = 'vault_entry_id_mark'"), "3");
  EXPECT_EQ(save(Json{{"title", "D"}}), 4);
}

TEST_F(Storage, AFailingAuditInsertLeavesNoRowNoMarkAndNoEmptyPayload) {
  save(Json{{"title", "A"}});
  const std::string mark = sql_text(db, "SELECT value FROM meta WHERE key = 'vault_entry_id_mark'");
  // Refuses each audit row from here on, so anything a save or a trashing does to the entry has to
  // be undone with it.
  run_sql(db, "CREATE TRIGGER refuse BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(save_vault_entry(db, key, checked(Json{{"title", "B"}})));
  EXPECT_FALSE(save_vault_entry(db, key, checked(Json{{"id", 1}, {"title", "B"}})));
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM vault_entry"), "1");
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM vault_entry WHERE length(payload) = 0"), "0");
  // The id taken for the failed save goes back too, as the mark is written in the same
  // transaction.
  EXPECT_EQ(sql_text(db, "SELECT value FROM meta WHERE key = 'vault_entry_id_mark'"), mark);
  EXPECT_EQ(record(1)["title"], "A");
  EXPECT_FALSE(trash_or_restore_vault_entry(db, 1, true));
  EXPECT_EQ(sql_text(db, "SELECT quote(deleted_at) FROM vault_entry"), "NULL");
  // Inside an outer transaction the body is a savepoint: its failure leaves the outer one open.
  auto outer = Transaction::begin(db);
  ASSERT_TRUE(outer);
  // Only the inner part is undone. The caller's transaction stays open, and the caller decides
  // what becomes of it.
  EXPECT_FALSE(save_vault_entry(db, key, checked(Json{{"title", "C"}})));
  EXPECT_TRUE(in_transaction(db));
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM vault_entry"), "1");
}

TEST_F(Storage, PurgingTakesTheIdOutOfEveryAccountTrashedOnesTooAndLeavesTheirTimes) {
  // The accounts cover the cases in turn: 1 names entry 2 among others, 2 is in the trash and
  // names nothing else, 3 has no list of logins, and 4 doesn't name it at all. Row 5 holds a
  // payload that can't be opened.
  test::put_bank_account(db, key, 1, Json{{"nickname", "One"}, {"logins", {5, 2, 5}}, {"password_entry", 5}});
  test::put_bank_account(db, key, 2, Json{{"nickname", "Two"}, {"logins", {2}}, {"password_entry", 2}}, true);
  test::put_bank_account(db, key, 3, Json{{"nickname", "Legacy"}, {"password_entry", 2}});
  test::put_bank_account(db, key, 4, Json{{"nickname", "Other"}, {"logins", {7}}});
  run_sql(db, "INSERT INTO bank (id, payload, nonce, created, updated) VALUES (5, x'00', x'00', '', '')");
  save(Json{{"title", "A"}});
  // The accounts above already name entry 2, so one entry has to be saved before this one for it
  // to get that id.
  const std::int64_t id = save(Json{{"title", "B"}});
  ASSERT_EQ(id, 2);
  const std::string other_nonce = sql_text(db, "SELECT hex(nonce) FROM bank WHERE id = 4");
  ASSERT_TRUE(*trash_or_restore_vault_entry(db, id, true));
  ASSERT_TRUE(*purge_vault_entry(db, key, id));
  const Json one = *test::bank_payload(db, key, 1);
  // Taking 2 out of 5, 2, 5 leaves both fives: repeats of other ids aren't tidied up.
  EXPECT_EQ(one["logins"], Json({5, 5}));
  EXPECT_EQ(one["password_entry"], 5);
  EXPECT_EQ(one["nickname"], "One");
  const Json two = *test::bank_payload(db, key, 2);
  EXPECT_EQ(two["logins"], Json::array());
  EXPECT_EQ(two["password_entry"], nullptr);
  const Json legacy = *test::bank_payload(db, key, 3);
  // The account had no list before; rewriting it adds an empty one.
  EXPECT_EQ(legacy["logins"], Json::array());
  EXPECT_EQ(legacy["password_entry"], nullptr);
  // The same nonce as before shows that an account without the id isn't sealed again.
  EXPECT_EQ(sql_text(db, "SELECT hex(nonce) FROM bank WHERE id = 4"), other_nonce);
  EXPECT_EQ(sql_text(db, "SELECT group_concat(updated, ',') FROM bank WHERE id < 5"),
            "2001-01-01T00:00:00Z,2001-01-01T00:00:00Z,2001-01-01T00:00:00Z,2001-01-01T00:00:00Z");
  // A row that doesn't open is passed over unchanged and doesn't stop the purge.
  EXPECT_EQ(sql_text(db, "SELECT hex(payload) FROM bank WHERE id = 5"), "00");
}

TEST_F(Storage, TheOrganizationIsSetOnlyToALiveOrganizationAndTheRecordIsNormalised) {
  run_sql(db,
          "INSERT INTO contact (id, kind, display_name, created, updated) VALUES (7, 'organization', 'Org', '', ''),"
          " (8, 'person', 'Ann', '', ''), (9, 'organization', 'Gone', '', '');"
          "UPDATE contact SET deleted_at = 'x' WHERE id = 9");
  const std::int64_t id = save(Json{{"title", "A"}, {"password", "pw"}});
  // A record brought in from elsewhere with a kind outside the five.
  Json odd = record(id);
  // Saving would refuse this kind, so the record is put into the row directly.
  odd["kind"] = "PIN";
  odd["extra"] = 1;
  put_record(id, odd);
  const auto before = audit_lines(db).size();
  // A person, an organization in the trash and a missing entry are all answered with false and
  // leave no audit row. This is stricter than saving, which stores the id of a trashed
  // organization.
  EXPECT_FALSE(*set_entry_organization(db, key, id, 8));
  EXPECT_FALSE(*set_entry_organization(db, key, id, 9));
  EXPECT_FALSE(*set_entry_organization(db, key, 99, 7));
  EXPECT_EQ(audit_lines(db).size(), before);
  EXPECT_TRUE(*set_entry_organization(db, key, id, 7));
  const Json r = record(id);
  EXPECT_EQ(r["organization_id"], 7);
  // Writing the record back turns a kind outside the five into "password", but keeps the unknown
  // key and the password as they were.
  EXPECT_EQ(r["kind"], "password");
  EXPECT_EQ(r["extra"], 1);
  EXPECT_EQ(r["password"], "pw");
  EXPECT_FALSE(r.contains("kind_text") || r.contains("id") || r.contains("category") || r.contains("deleted_at"));
  EXPECT_TRUE(*set_entry_organization(db, key, id, std::nullopt));
  EXPECT_EQ(record(id)["organization_id"], nullptr);
  EXPECT_EQ(audit_lines(db).back(), "entry's organization changed|entry 1");
}

TEST_F(Storage, AnEntryThatDoesntOpenCantBeChangedButCanBeTrashedAndPurged) {
  const std::int64_t id = save(Json{{"title", "A"}});
  // These bytes weren't sealed with the key, so the record can't be opened. Changing an entry
  // needs its old record, for instance to keep the password; trashing and purging work without it.
  run_sql(db, "UPDATE vault_entry SET payload = x'00112233445566778899aabbccddeeff00'");
  auto changed = save_vault_entry(db, key, checked(Json{{"id", id}, {"title", "B"}}));
  ASSERT_FALSE(changed);
  // An error and not a plain false, so that an entry that can't be read isn't taken for a missing
  // one.
  EXPECT_EQ(changed.error().display(), kUnreadableEntry);
  EXPECT_FALSE(set_entry_organization(db, key, id, std::nullopt));
  EXPECT_TRUE(*trash_or_restore_vault_entry(db, id, true));
  EXPECT_TRUE(*purge_vault_entry(db, key, id));
}

TEST_F(Storage, ASiteLinkIsMadeOnlyToALiveSiteAndASetAsideLinkComesBack) {
  run_sql(db,
          "INSERT INTO shortcut (id, name, url, created, updated, deleted_at) VALUES (3, 'live', '', '', '', NULL),"
          " (4, 'trashed', '', '', '', 'x');"
          "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (3, 1, 1)");
  // The save goes through, but the trashed site 4 gets no link. The link to site 3, made ahead for
  // entry 1, stays set aside.
  EXPECT_EQ(save(Json{{"title", "A"}, {"site", 4}}), 1);
  EXPECT_EQ(sql_text(db, "SELECT group_concat(site_id || ':' || set_aside) FROM site_login"), "3:1");
  save(Json{{"id", 1}, {"title", "A"}, {"site", 3}});
  // The existing link is switched back on; a second row would show up as another pair in the
  // joined text.
  EXPECT_EQ(sql_text(db, "SELECT group_concat(site_id || ':' || set_aside) FROM site_login"), "3:0");
}

TEST(Sealing, ARecordOpensOnlyInItsOwnRowOfItsOwnTable) {
  const DataKey key = test::test_key();
  const Json record{{"title", "A"}};
  const Sealed s = seal_record(key, RecordKind::vault_entry, 5, record);
  EXPECT_EQ(open_vault_entry(key, 5, as_text(s.sealed), as_text(s.nonce)), record);
  // The same bytes under another row's id don't open, so a payload copied from one row to another
  // is refused.
  EXPECT_FALSE(open_vault_entry(key, 6, as_text(s.sealed), as_text(s.nonce)));
  // A nonce one byte short and a payload cut to 15 bytes must give a plain failure.
  EXPECT_FALSE(open_vault_entry(key, 5, as_text(s.sealed), as_text(s.nonce).substr(0, 11)));
  EXPECT_FALSE(open_vault_entry(key, 5, as_text(s.sealed).substr(0, 15), as_text(s.nonce)));
  DataKey other = key;
  // Changing a single bit of the key is enough to make opening fail.
  other[0] ^= 1;
  EXPECT_FALSE(open_vault_entry(other, 5, as_text(s.sealed), as_text(s.nonce)));
  const Sealed card = seal_record(key, RecordKind::card, 5, record);
  // The key and the id are the same; only the kind of record differs, and that alone keeps it
  // shut.
  EXPECT_FALSE(open_vault_entry(key, 5, as_text(card.sealed), as_text(card.nonce)));
  const Sealed list = seal_record(key, RecordKind::vault_entry, 5, Json::array({1}));
  // Key, id and kind all match here, but the content is a list, and an entry has to be an object.
  EXPECT_FALSE(open_vault_entry(key, 5, as_text(list.sealed), as_text(list.nonce)));
  EXPECT_EQ(record_label(RecordKind::vault_entry).size(), 19u);
}

}  // namespace
}  // namespace jix

// The bank-account bodies of the cards folder: saving against the stored columns, the cards
// that follow an account into the trash, out of it, out for good and into closing, the holders,
// failures in the middle of a change, and ids that never come back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/tests/cards/support/cards_fixture.hpp"
#include "jix-worker/tests/store/memory_database.hpp"

namespace jix {
namespace {

using qv::Json;
using test::audit_lines;
using test::bank_payload;
using test::card_payload;
using test::put_bank_account;
using test::put_card;
using test::run_sql;
using test::sql_text;

// GoogleTest builds a new fixture for each TEST_F, so each test starts with its own migrated
// in-memory database and key. The helpers below share both. Ids start low in each test, which is
// why fixed ids such as 90 or 99 don't collide with saved rows.
class AccountDb : public ::testing::Test {
 protected:
  // Takes the account by value because it may add a nickname to it. A failure is recorded without
  // stopping the test and answers -1, so the checks that follow run against an id that names no
  // account.
  std::int64_t save(Json account) {
    // The default goes into updates too: a save with an id and no nickname sets the nickname to
    // "n".
    if (!account.contains("nickname")) account["nickname"] = "n";
    auto args = account_arguments(account);
    EXPECT_TRUE(args) << account.dump() << ": " << (args ? "" : args.error().message);
    if (!args) return -1;
    // The answer has two layers: an error means that the save failed, an empty optional inside a
    // good result means that no account was changed.
    auto id = save_bank_account(db, key, *args);
    EXPECT_TRUE(id && *id) << (id ? "none" : id.error().display());
    return id && *id ? **id : -1;
  }
  // For saves that may rightly change nothing. An error fails the test here, so a returned nullopt
  // can be read as "no such live account". The arguments are dereferenced unchecked, so the
  // account given must be one that account_arguments accepts.
  std::optional<std::int64_t> save_result(const Json& account) {
    auto id = save_bank_account(db, key, *account_arguments(account));
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::nullopt;
  }
  // Works like save above, with an issuer as the filled-in member; the nickname is left as given.
  std::int64_t card(Json c) {
    if (!c.contains("issuer")) c["issuer"] = "i";
    auto id = save_card(db, key, *card_arguments(c));
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : -1;
  }
  // Gives one text such as "1:- 2:2000-01-01T00:00:00Z", where a dash marks a card outside the
  // trash. The coalesce is needed because joining a NULL makes the whole piece NULL, and
  // group_concat skips NULLs, so live cards would drop out of the text.
  std::string card_times() {
    return sql_text(db, "SELECT group_concat(id || ':' || coalesce(deleted_at, '-'), ' ') FROM card ORDER BY id");
  }

  Database db = test::migrated_memory_database();
  DataKey key = test::test_key();
};

TEST_F(AccountDb, ASaveWritesEveryKeyAndKeepsTheColumnsInStep) {
  // The holder comes without a role, there are two log-ins, and "extra" is a member the payload
  // doesn't have; the checks below follow each of these.
  const std::int64_t id = save(Json{{"bank", "First Bank"}, {"kind", "loan"}, {"number", "123456"}, {"due_day", 5},
                                    {"due_remind", 3}, {"holders", Json::array({Json{{"contact", 8}}})},
                                    {"logins", Json::array({4, 7})}, {"extra", 1}});
  Json p = bank_payload(db, key, id).value();
  // The size pins the full set of members: those left out of the input are written as well, and an
  // unknown one isn't.
  EXPECT_EQ(p.size(), 25u);
  EXPECT_EQ(p["holders"], Json::parse(R"([{"contact":8,"role":"owner"}])"));
  // The single members mirror the lists: holder_contact is the contact of the first holder, and
  // password_entry is the first log-in, 4 out of [4, 7].
  EXPECT_EQ(p["holder_contact"], 8);
  EXPECT_EQ(p["logins"], Json::array({4, 7}));
  EXPECT_EQ(p["password_entry"], 4);
  EXPECT_EQ(p["status"], "open");
  EXPECT_FALSE(p.contains("extra"));
  // The bank's organization was found or made.
  EXPECT_EQ(sql_text(db, "SELECT id || display_name || kind FROM contact"), std::to_string(p["bank_contact"].get<int>()) +
                                                                            "First Bankorganization");
  // The columns repeat what the sealed payload says: open gives closed 0, then come due day 5,
  // lead 3 and a nonce of 12 bytes.
  EXPECT_EQ(sql_text(db, "SELECT closed || '|' || due_day || '|' || due_remind || '|' || length(nonce) FROM bank"),
            "0|5|3|12");
  // The same due day and lead keep a dismissed reminder; a change of either clears it.
  run_sql(db, "UPDATE bank SET due_reminded = 'r'");
  // The day and the lead are the same as before and the phone is new, so this shows that a change
  // elsewhere in the record leaves the planted 'r' alone.
  save(Json{{"id", id}, {"bank", "First Bank"}, {"kind", "loan"}, {"due_day", 5}, {"due_remind", 3}, {"phone", "1"}});
  EXPECT_EQ(sql_text(db, "SELECT quote(due_reminded) FROM bank"), "'r'");
  p = bank_payload(db, key, id).value();
  EXPECT_EQ(p["number"], "123456");  // absent number, holders and log-ins stay
  EXPECT_EQ(p["holder_contact"], 8);
  EXPECT_EQ(p["logins"], Json::array({4, 7}));
  // A checking account has no due day, so the 5 sent here is stored as NULL, and that counts as a
  // change which clears the reminder. The empty number and the null holder_contact clear what was
  // stored, unlike absent members. Contact 77 is kept as given although no such contact exists.
  save(Json{{"id", id}, {"bank", "First Bank"}, {"kind", "checking"}, {"due_day", 5}, {"due_remind", 3},
            {"number", ""}, {"holder_contact", nullptr}, {"status", "closed"}, {"bank_contact", 77}});
  // quote() turns a NULL into the text "NULL"; without it one NULL would make the whole joined
  // value NULL.
  EXPECT_EQ(sql_text(db, "SELECT quote(due_reminded) || quote(due_day) || closed FROM bank"), "NULLNULL1");
  p = bank_payload(db, key, id).value();
  EXPECT_EQ(p["number"], "");
  EXPECT_EQ(p["holders"], Json::array());
  EXPECT_EQ(p["holder_contact"], nullptr);
  EXPECT_EQ(p["bank_contact"], 77);
  // The second save set the phone to "1". This one leaves it out, and for a phone, unlike a
  // number, absent means cleared.
  EXPECT_EQ(p["phone"], "");
  // One contact after three saves: the first made it, the second found it again by its name, and
  // the third brought its own contact id.
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM contact"), "1");
  const std::string d = "bank account " + std::to_string(id);
  // One audit row for each save that wrote something, with the first as "added".
  EXPECT_EQ(audit_lines(db), (std::vector<std::string>{"bank account added|" + d, "bank account changed|" + d,
                                                       "bank account changed|" + d}));
  // An account in the trash, or one that isn't there, isn't changed.
  run_sql(db, "UPDATE bank SET deleted_at = 'x'");
  // Both cases end in an empty optional, not in an error, and the audit count below stays at 3
  // because nothing was written.
  EXPECT_EQ(save_result(Json{{"id", id}, {"nickname", "x"}}), std::nullopt);
  EXPECT_EQ(save_result(Json{{"id", 99}, {"nickname", "x"}}), std::nullopt);
  EXPECT_EQ(audit_lines(db).size(), 3u);
}

TEST_F(AccountDb, NoOrganizationIsLookedForWithABankContactOrWithoutABank) {
  // Contact 5 doesn't exist, yet the id given is enough to skip the search by name, so no
  // organization is made for "Acme".
  save(Json{{"nickname", "a"}, {"bank", "Acme"}, {"bank_contact", 5}});
  save(Json{{"nickname", "b"}});
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM contact"), "0");
  // Neither name is spelled exactly like "Acme", so a match has to ignore case. Both rows then
  // fit, and the lower id, 2, is expected although its row is inserted second.
  run_sql(db, "INSERT INTO contact (id, kind, display_name, created, updated) VALUES (3, 'organization', 'ACME', '', ''),"
              " (2, 'organization', 'acme', '', '')");
  const std::int64_t id = save(Json{{"bank", "Acme"}});
  EXPECT_EQ(bank_payload(db, key, id).value()["bank_contact"], 2);
}

TEST_F(AccountDb, ClosingAnAccountClosesItsCardsTrashedOnesTooButNotTheUnreadable) {
  // Giving a bank_contact keeps the organization search out of this test; the other tests do the
  // same.
  const std::int64_t account = save(Json{{"bank", "B"}, {"bank_contact", 1}});
  const std::int64_t live = card(Json{{"bank_account", account}});
  const std::int64_t trashed = card(Json{{"bank_account", account}});
  // No account has this id. The card is saved all the same and serves as the one that must not be
  // touched.
  const std::int64_t other = card(Json{{"bank_account", account + 100}});
  ASSERT_TRUE(trash_or_restore_card(db, trashed, true).value());
  // Card 90 names the account inside its sealed payload. Once the nonce is zeroed the payload
  // doesn't open, so the link can't be seen and the card stays open. The 'kept' marker shows
  // whether closing a card touches its updated time.
  put_card(db, key, 90, Json{{"bank_account", account}, {"status", "active"}});
  run_sql(db, "UPDATE card SET nonce = zeroblob(12) WHERE id = 90; UPDATE card SET updated = 'kept'");
  save(Json{{"id", account}, {"bank", "B"}, {"bank_contact", 1}, {"status", "closed"}});
  // Live and trashed card read 1, the stranger and the unreadable card 0, and 'kept' is still
  // there on each of them.
  EXPECT_EQ(sql_text(db, "SELECT group_concat(id || ':' || closed || ':' || updated, ' ') FROM card ORDER BY id"),
            std::to_string(live) + ":1:kept " + std::to_string(trashed) + ":1:kept " + std::to_string(other) +
                ":0:kept 90:0:kept");
  // The status inside the payload has to change along with the closed column, or the card would
  // read as active while its column says closed.
  EXPECT_EQ(card_payload(db, key, live).value()["status"], "closed");
  EXPECT_EQ(card_payload(db, key, other).value()["status"], "active");
  // An already closed account closes a card that came back open on its next save.
  ASSERT_TRUE(save_card(db, key, *card_arguments(Json{{"id", live}, {"issuer", "i"}, {"bank_account", account}})));
  save(Json{{"id", account}, {"bank", "B"}, {"bank_contact", 1}, {"status", "closed"}});
  EXPECT_EQ(card_payload(db, key, live).value()["status"], "closed");
}

TEST_F(AccountDb, CardsFollowTheAccountIntoTheTrashBackAndOutForGood) {
  const std::int64_t account = save(Json{{"bank", "B"}, {"bank_contact", 1}});
  const std::int64_t live = card(Json{{"bank_account", account}});
  const std::int64_t early = card(Json{{"bank_account", account}});
  const std::int64_t stranger = card(Json{{"bank_account", account + 1}});
  // A fixed time long past can't equal the time the account is trashed at, so this card can be
  // told from one that went into the trash with its account.
  run_sql(db, "UPDATE card SET deleted_at = '2000-01-01T00:00:00Z' WHERE id = " + std::to_string(early));
  // In these calls a false inside a good result means that the account wasn't in the state needed,
  // while a failure would make the result itself an error.
  EXPECT_FALSE(trash_or_restore_bank_account(db, key, account, false).value());  // a live one isn't restored
  EXPECT_FALSE(purge_bank_account(db, key, account).value());                   // nor purged
  ASSERT_TRUE(trash_or_restore_bank_account(db, key, account, true).value());
  EXPECT_FALSE(trash_or_restore_bank_account(db, key, account, true).value());
  // The account's own time is the reference: a card trashed along with it must carry exactly the
  // same text.
  const std::string at = sql_text(db, "SELECT deleted_at FROM bank");
  EXPECT_EQ(card_times(), std::to_string(live) + ":" + at + " " + std::to_string(early) + ":2000-01-01T00:00:00Z " +
                              std::to_string(stranger) + ":-");
  ASSERT_TRUE(trash_or_restore_bank_account(db, key, account, false).value());
  // The live card is back, the one trashed in 2000 stays where it was. Restoring every card of the
  // account would wrongly bring back a card that was thrown away on its own.
  EXPECT_EQ(card_times(), std::to_string(live) + ":- " + std::to_string(early) + ":2000-01-01T00:00:00Z " +
                              std::to_string(stranger) + ":-");
  ASSERT_TRUE(trash_or_restore_bank_account(db, key, account, true).value());
  // A card restored on its own while its account stays in the trash goes with the purge.
  ASSERT_TRUE(trash_or_restore_card(db, live, false).value());
  // The purge goes by the link to the account and not by the time: the card restored a moment ago
  // and the one from 2000 both go, and the card of the other account is left.
  ASSERT_TRUE(purge_bank_account(db, key, account).value());
  EXPECT_EQ(card_times(), std::to_string(stranger) + ":-");
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM bank"), "0");
  const std::string d = "bank account " + std::to_string(account);
  std::vector<std::string> audit = audit_lines(db);
  // remove_if moves the kept lines to the front and erase cuts off the rest. rfind with position 0
  // tests for a prefix, so lines that begin with "card" go and those that begin with "bank
  // account" stay for the comparison.
  audit.erase(std::remove_if(audit.begin(), audit.end(),
                             [](const std::string& l) { return l.rfind("card", 0) == 0; }),
              audit.end());
  EXPECT_EQ(audit, (std::vector<std::string>{"bank account added|" + d, "bank account trashed|" + d,
                                             "bank account restored|" + d, "bank account trashed|" + d,
                                             "bank account deleted|" + d}));
}

TEST_F(AccountDb, HoldersOnAndOff) {
  run_sql(db, "INSERT INTO contact (id, kind, display_name, created, updated, deleted_at) VALUES"
              " (1, 'person', 'A', '', '', NULL), (2, 'person', 'B', '', '', 'x'), (3, 'person', 'C', '', '', NULL)");
  // Contact 2 is in the trash, yet a save takes it as a holder; the check for a trashed contact
  // belongs to set_account_holder.
  const std::int64_t id = save(Json{{"holders", Json::array({Json{{"contact", 2}, {"role", "joint"}}})}});
  auto holders = [&] { return bank_payload(db, key, id).value()["holders"].dump(); };
  // A new holder is put at the end of the list, and without a role becomes "owner".
  EXPECT_TRUE(set_account_holder(db, key, id, 1, std::nullopt, true).value());
  EXPECT_EQ(holders(), R"([{"contact":2,"role":"joint"},{"contact":1,"role":"owner"}])");
  // A trashed contact can't become a holder, but one that already is keeps changing.
  EXPECT_FALSE(set_account_holder(db, key, id, 4, std::nullopt, true).value());
  run_sql(db, "UPDATE contact SET deleted_at = 'x' WHERE id = 3");
  EXPECT_FALSE(set_account_holder(db, key, id, 3, "joint", true).value());
  EXPECT_TRUE(set_account_holder(db, key, id, 2, std::nullopt, true).value());
  EXPECT_TRUE(set_account_holder(db, key, id, 2, "beneficiary", true).value());
  // The role of contact 2 was replaced in place: it is still first and isn't listed twice.
  EXPECT_EQ(holders(), R"([{"contact":2,"role":"beneficiary"},{"contact":1,"role":"owner"}])");
  // A planted value that shows whether the next call writes the row even though the list of
  // holders doesn't change.
  run_sql(db, "UPDATE bank SET updated = 'old'");
  EXPECT_TRUE(set_account_holder(db, key, id, 9, std::nullopt, false).value());  // not a holder: still written
  EXPECT_NE(sql_text(db, "SELECT updated FROM bank"), "old");
  EXPECT_TRUE(set_account_holder(db, key, id, 2, std::nullopt, false).value());
  EXPECT_TRUE(set_account_holder(db, key, id, 1, std::nullopt, false).value());
  EXPECT_EQ(holders(), "[]");
  // Once the last holder is off, the mirrored single member goes back to null with the empty list.
  EXPECT_EQ(bank_payload(db, key, id).value()["holder_contact"], nullptr);
  // The three are contact 1 and twice contact 2; the refused contacts 4 and 3 left no row. Of the
  // three below, one is for contact 9, which was no holder.
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM audit WHERE action = 'holder set on a bank account'"), "3");
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM audit WHERE action = 'holder taken off a bank account'"), "3");
  ASSERT_TRUE(trash_or_restore_bank_account(db, key, id, true).value());
  // Contact 1 is live, so the refusal comes from the account being in the trash.
  EXPECT_FALSE(set_account_holder(db, key, id, 1, std::nullopt, true).value());
}

TEST_F(AccountDb, AFailedChangeLeavesTheAccountAndItsCardsAsTheyWere) {
  const std::int64_t account = save(Json{{"bank", "B"}, {"bank_contact", 1}});
  const std::int64_t one = card(Json{{"bank_account", account}});
  const std::int64_t two = card(Json{{"bank_account", account}});
  // The trigger makes the audit row the step that fails. RAISE(ABORT) undoes its own statement
  // alone, so the other writes of a change disappear only if they share a transaction with the
  // audit row that is rolled back.
  run_sql(db, "CREATE TRIGGER no_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'no audit'); END");
  auto args = account_arguments(Json{{"nickname", "new"}});
  EXPECT_FALSE(save_bank_account(db, key, *args));
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM bank"), "1");  // no x'' row
  // An empty payload would mean a row that was inserted but not yet filled with its sealed record.
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM bank WHERE length(payload) = 0"), "0");
  // Closing writes the account and its two cards. Both the column and the sealed status of the
  // cards must be back to what they were.
  EXPECT_FALSE(save_bank_account(db, key, *account_arguments(Json{{"id", account}, {"bank", "B"}, {"status", "closed"}})));
  EXPECT_EQ(sql_text(db, "SELECT sum(closed) FROM card"), "0");
  EXPECT_EQ(card_payload(db, key, one).value()["status"], "active");
  // Here the result itself is tested, without value(): the call must report an error, not the
  // plain false that means "nothing to do".
  EXPECT_FALSE(trash_or_restore_bank_account(db, key, account, true));
  EXPECT_EQ(card_times(), std::to_string(one) + ":- " + std::to_string(two) + ":-");
  // Purge and restore need an account in the trash, so the trigger is lifted for one successful
  // trashing and then put back.
  run_sql(db, "DROP TRIGGER no_audit");
  ASSERT_TRUE(trash_or_restore_bank_account(db, key, account, true).value());
  run_sql(db, "CREATE TRIGGER no_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'no audit'); END");
  // Both cards and the account must survive, since a purge that stopped halfway would leave an
  // account without its cards.
  EXPECT_FALSE(purge_bank_account(db, key, account));
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM card"), "2");
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM bank"), "1");
  EXPECT_FALSE(trash_or_restore_bank_account(db, key, account, false));
  // No card came out of the trash while the account stayed in it.
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM card WHERE deleted_at IS NULL"), "0");
}

TEST_F(AccountDb, APurgedAccountsIdIsNotHandedOutAgainSoOldCardsAttachToNoStranger) {
  const std::int64_t first = save(Json{{"bank", "B"}, {"bank_contact", 1}});
  // The highest id is the critical one: SQLite's default for a rowid table is the largest id
  // present plus one, so purging the newest row would free its id for the next insert.
  const std::int64_t newest = save(Json{{"bank", "B"}, {"bank_contact", 1}});
  // A card that names the newest account but can't be opened stays when the account goes.
  put_card(db, key, 30, Json{{"issuer", "x"}, {"bank_account", newest}});
  run_sql(db, "UPDATE card SET nonce = zeroblob(12) WHERE id = 30");
  const std::int64_t readable = card(Json{{"bank_account", newest}});
  ASSERT_TRUE(trash_or_restore_bank_account(db, key, newest, true).value());
  ASSERT_TRUE(purge_bank_account(db, key, newest).value());
  // Both marks outlive their rows: the account and its readable card are gone, yet their ids stay
  // on record as already used.
  EXPECT_EQ(sql_text(db, "SELECT group_concat(key || '=' || value, ' ') FROM meta WHERE key LIKE '%_id_mark' ORDER BY key"),
            "bank_id_mark=" + std::to_string(newest) + " card_id_mark=" + std::to_string(readable));
  const std::int64_t fresh = save(Json{{"bank", "B"}, {"bank_contact", 1}});
  EXPECT_GT(fresh, newest);
  EXPECT_GT(newest, first);
  // The new account starts without cards; with the old id it would have taken over the link still
  // held in card 30.
  EXPECT_EQ(account_card_summaries(db, key, fresh).value(), Json::array());
  // The readable card went with the purge, so its id is free in the table. The next one comes from
  // the mark.
  EXPECT_EQ(card(Json::object()), readable + 1);
  // A database made before the mark: the purge raises it to the purged id.
  run_sql(db, "DELETE FROM meta WHERE key LIKE '%_id_mark'");
  // The final true puts the account in the trash, which the purge below requires.
  put_bank_account(db, key, 80, Json{{"nickname", "old"}}, true);
  ASSERT_TRUE(purge_bank_account(db, key, 80).value());
  EXPECT_EQ(sql_text(db, "SELECT value FROM meta WHERE key = 'bank_id_mark'"), "80");
  // The accounts left have low ids, so 81 can only come from the mark of 80.
  EXPECT_EQ(save(Json{{"bank", "B"}, {"bank_contact", 1}}), 81);
}

TEST_F(AccountDb, EveryLiveRecordForTheExport) {
  const std::int64_t b = save(Json{{"nickname", "beta"}, {"number", "123"}});
  const std::int64_t a = save(Json{{"nickname", "Alpha"}});
  // "aaa" sorts ahead of "Alpha", so if the trashed account weren't filtered out it would be the
  // first entry below.
  const std::int64_t trashed = save(Json{{"nickname", "aaa"}});
  ASSERT_TRUE(trash_or_restore_bank_account(db, key, trashed, true).value());
  const Json accounts = all_bank_accounts(db, key).value();
  ASSERT_EQ(accounts.size(), 2u);
  // Sorted by name and not by id: "Alpha" was saved after "beta" but comes first.
  EXPECT_EQ(accounts[0]["id"], a);
  EXPECT_EQ(accounts[1]["number"], "123");
  EXPECT_FALSE(accounts[1].contains("deleted_at"));
  EXPECT_TRUE(accounts[1].contains("created"));
  // The two nicknames differ only in case, and the one saved first is expected first.
  card(Json{{"nickname", "Visa"}, {"number", "4111111111111111"}});
  card(Json{{"nickname", "visa"}});
  const Json cards = all_cards(db, key).value();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["nickname"], "Visa");
  EXPECT_EQ(cards[0]["number"], "4111111111111111");
  EXPECT_EQ(cards[1]["nickname"], "visa");
  // Exported cards carry no id, while accounts do.
  EXPECT_FALSE(cards[0].contains("id") || cards[1].contains("id"));
  // One unreadable account fails the whole export with an error, so an export can't silently come
  // out short.
  run_sql(db, "UPDATE bank SET nonce = zeroblob(12) WHERE id = " + std::to_string(b));
  auto damaged = all_bank_accounts(db, key);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().display(), "this bank account can't be read with the key in use");
}

TEST(BankAccountRecord, ReadersHoldersLinksAndTheLostCardContact) {
  Database db = test::migrated_memory_database();
  const DataKey key = test::test_key();
  EXPECT_EQ(holder_role_label("joint"), "Joint owner");
  EXPECT_EQ(holder_role_label("authorized"), "Authorized user");
  EXPECT_EQ(holder_role_label("beneficiary"), "Beneficiary");
  // Role and kind words are compared exactly. "Joint" with a capital isn't known and falls back to
  // "Owner", and "Loan" below isn't a kind with a due day.
  EXPECT_EQ(holder_role_label("Joint"), "Owner");
  EXPECT_TRUE(kind_has_due_day("mortgage"));
  EXPECT_FALSE(kind_has_due_day("Loan"));
  // Without a holders list the single holder_contact is read as an owner. In the next check a list
  // is there but empty, and it wins over holder_contact, so the account has no holders.
  EXPECT_EQ(account_holders(Json{{"holder_contact", 8}}), (std::vector<AccountHolder>{{8, "owner"}}));
  EXPECT_EQ(account_holders(Json{{"holders", Json::array()}, {"holder_contact", 8}}), std::vector<AccountHolder>{});
  // Contacts 7.0 and "7" aren't JSON integers and their entries are dropped. Any text is kept as a
  // role, even "" or "boss"; a role that isn't text, like the 3, becomes "owner".
  EXPECT_EQ(account_holders(Json{{"holders", Json::parse(R"([{"contact":7.0},{"contact":"7"},{"contact":5,"role":""},
             {"contact":6,"role":"boss"},{"contact":4,"role":3}])")}}),
            (std::vector<AccountHolder>{{5, ""}, {6, "boss"}, {4, "owner"}}));
  // Entries that aren't text are skipped, and tags that aren't a list give an empty text.
  EXPECT_EQ(account_tags_text(Json{{"tags", Json::array({"a", 5, "b"})}}), "a, b");
  EXPECT_EQ(account_tags_text(Json{{"tags", "a"}}), "");
  // The stored form is year, dash and two-digit month. "2027-03" has 7 bytes and is turned round
  // to "03/27"; "2027-3" has 6 and gives nothing.
  EXPECT_EQ(card_expiry_shown("2027-03"), "03/27");
  EXPECT_EQ(card_expiry_shown("2027-3"), "");
  EXPECT_EQ(card_expiry_shown("20\xC3\xA9-03"), "");  // 7 bytes, not all ASCII
  EXPECT_EQ(card_expiry_shown(""), "");
  // An empty nickname gives way to issuer and network. In the next check the issuer is a number
  // and is left out, without a stray space before "Visa".
  EXPECT_EQ(card_label(Json{{"nickname", ""}, {"issuer", "First Bank"}, {"network", "Visa"}}), "First Bank Visa");
  EXPECT_EQ(card_label(Json{{"network", "Visa"}, {"issuer", 3}}), "Visa");
  EXPECT_EQ(card_kind(Json{{"kind", "Debit"}}), "credit");
  // An id given as text is no link, and the answer is null before account 4 even exists.
  EXPECT_EQ(bank_account_link(db, key, Json("4")).value(), nullptr);
  put_bank_account(db, key, 4, Json{{"bank", "B"}, {"kind", "cd"}, {"number", "123"}});
  EXPECT_EQ(bank_account_link(db, key, Json(4)).value(),
            (Json{{"id", 4}, {"label", "B CD"}, {"last4", "123"}, {"trashed", false}}));
  // The bank's phone for a lost card: a point labelled lost or stolen first; none for a trashed contact.
  run_sql(db, "INSERT INTO contact (id, kind, display_name, created, updated) VALUES (5, 'organization', 'B', '', '');"
              "INSERT INTO contact_point (contact_id, kind, label, value, position) VALUES"
              " (5, 'phone', 'Main', '111', 0), (5, 'phone', 'Lost or stolen card', '222', 1),"
              " (5, 'url', 'Web', 'b.example', 2), (5, 'url', 'Other', 'c.example', 3)");
  // "Lost or stolen card" wins although "Main" has the earlier position. No web address has such a
  // label, so the first by position is taken.
  LostCardContact lost = lost_card_phone_and_web(db, 5).value();
  EXPECT_EQ(lost.phone, "222");
  EXPECT_EQ(lost.web, "b.example");
  run_sql(db, "UPDATE contact SET deleted_at = 'x'");
  lost = lost_card_phone_and_web(db, 5).value();
  EXPECT_EQ(lost.phone + lost.web, "");
}

}  // namespace
}  // namespace jix

/*
 * Exercises the change that brings old-shape records up to date, end to end and step by step.
 * Reshaping runs three steps in order: a card without an account gets one built from it, an
 * account gets linked to the organization with its bank name, and the account's phone and web
 * address become contact points of that organization. Each step reads what the one before wrote,
 * and a full run returns the sum of the three counts. The fixture tests seed sealed rows, run the
 * change, then check payloads, plain columns and audit rows together. Later tests cover the
 * exported lists, the importers that remap ids, and the change as it happens at unlock, on both
 * the in-memory database and the drive.
 */
#include "jix-worker/src/cards/reshaping.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "jix-worker/src/app/function_table.hpp"
#include "jix-worker/src/app/sign_in.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"
#include "jix-worker/tests/cards/support/cards_fixture.hpp"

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

// A failed read is recorded as a test failure and yields an empty list, so the caller's comparison
// still runs instead of dereferencing an error.
std::vector<std::string> texts(const Database& db, const std::string& sql) {
  auto rows = read_texts(db, sql, {});
  EXPECT_TRUE(rows) << rows.error().display();
  return rows ? *rows : std::vector<std::string>();
}

// Returns the id of the organization with this name, creating it if needed; -1 after a recorded
// failure.
std::int64_t org(const Database& db, std::string_view name) {
  auto id = find_or_create_organization(db, name);
  EXPECT_TRUE(id) << id.error().display();
  return id.value_or(-1);
}

// The members depend on their order: db refers into s, so s has to be declared first.
struct Reshape : ::testing::Test {
  test::SecureApp s;
  const Database& db = s.db();
  DataKey key = test::test_key();

  // Falls back to false on an error, but the error itself has already failed the test, so an
  // EXPECT_FALSE(needs()) can't hide it.
  bool needs() {
    auto r = records_need_reshaping(db, key);
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(false);
  }
  // Runs all three steps and returns their total; -1 stands for an error because no count can
  // equal it.
  std::int64_t reshape() {
    auto r = reshape_bank_accounts(db, key);
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(-1);
  }
  // Lists a contact's points as "kind|label|value|position". In SQL, || with a NULL operand gives
  // NULL, so these columns are expected to be filled.
  std::vector<std::string> points(std::int64_t contact) {
    return texts(db,
                 "SELECT kind || '|' || label || '|' || value || '|' || position FROM contact_point WHERE "
                 "contact_id = " +
                     std::to_string(contact) + " ORDER BY position");
  }
};

// A number is rewritten only if it comes down to ten digits, after dropping a leading 1 from
// eleven. "  +1 212.555.0100 " has the digits 12125550100, loses the 1 and becomes "(212)
// 555-0100". The cases that stay as given show that ten digits aren't enough: "+800 555 0199" has
// ten, but its "+" isn't followed by 1.
TEST(PhoneRule, FormatsTenDigitNumbersAndLeavesTheRestTrimmed) {
  const std::pair<const char*, const char*> cases[] = {
      {"1-800-555-0199", "(800) 555-0199"},
      {"  +1 212.555.0100 ", "(212) 555-0100"},
      {"(800)5550199", "(800) 555-0199"},
      {"+44 20 7946 0958", "+44 20 7946 0958"},  // twelve digits
      {"555-0199 ext 12", "555-0199 ext 12"},    // a letter
      {"+800 555 0199", "+800 555 0199"},        // "+" other than "+1"
      {"2-800-555-0199", "2-800-555-0199"},      // eleven digits not led by 1
      {"555 0199", "555 0199"},
      {"   ", ""},
  };
  for (auto [given, wanted] : cases) EXPECT_EQ(reshaped_phone(given), wanted) << given;
  // The keys are for comparing, not for display. phone_key keeps digits only and drops the leading
  // 1 of an eleven-digit number, so 18005550199 and 8005550199 meet; unlike the formatter it also
  // takes text with letters, and gives "" when there are no digits.
  EXPECT_EQ(phone_key("+1 (800) 555-0199"), "8005550199");
  EXPECT_EQ(phone_key("ext 12"), "12");
  EXPECT_EQ(phone_key("no digits"), "");
  // Outer spaces, letter case and trailing slashes don't count when two addresses are compared.
  EXPECT_EQ(web_address_key("  HTTPS://Bank.Example.com//  "), "https://bank.example.com");
}

// A run that changes nothing must leave the audit list as it was, or every later run would add
// rows to it.
TEST_F(Reshape, AnEmptyDatabaseNeedsNothingAndGetsNoAuditRow) {
  const auto before = audit_lines(db);
  EXPECT_FALSE(needs());
  EXPECT_EQ(reshape(), 0);
  EXPECT_EQ(audit_lines(db), before);
}

TEST_F(Reshape, ACardWithoutAnAccountGetsOneBuiltFromIt) {
  // New account ids continue above this mark: with 100 stored, the three accounts built below get
  // 101, 102 and 103.
  run_sql(db, "INSERT INTO meta (key, value) VALUES ('bank_id_mark', '100')");
  // A credit card with a reminder but no due day; its phone and web address go with the account.
  put_card(db, key, 1,
           {{"nickname", "Travel"},
            {"issuer", "Northwind"},
            {"kind", "credit"},
            {"holder", "Ann"},
            {"number", "4111111111111111"},
            {"limit", "5000.00"},
            {"balance", 12},
            {"balance_date", "2024-01-02"},
            {"statement_day", 14},
            {"due_remind", 3},
            {"phone", "1-800-555-0199"},
            {"url", "https://n.example"},
            {"status", "closed"},
            {"tags", {"trip"}},
            {"holder_contact", 9},
            {"notes", "kept"}});
  // The date of the last reminder isn't among the payload's keys, so it is set in the column, from
  // where the new account has to take it.
  run_sql(db, "UPDATE card SET due_remind = 3, due_reminded = '2024-01-01' WHERE id = 1");
  // A debit card with a due day, in the trash.
  put_card(db, key, 2,
           {{"issuer", "Harbour"},
            {"kind", "debit"},
            {"due_day", 5},
            {"due_remind", 2},
            {"limit", "9"},
            {"statement_day", 3},
            {"issuer_contact", 77},
            {"bank_account", "7"}},
           true);
  // The due day and reminder are filled in on purpose: since this is a debit card, none of the
  // three values may reach its account.
  run_sql(db, "UPDATE card SET due_day = 5, due_remind = 2, due_reminded = '2024-02-02' WHERE id = 2");
  // Neither 1.5 here nor the text "7" on card 2 is an integer id, so both cards count as having no
  // account. Card 4 holds the integer 42 and is left alone, although no such account row exists.
  // That makes three cards to move.
  put_card(db, key, 3, {{"issuer", "Cove"}, {"due_day", 10}, {"due_remind", 4}, {"bank_account", 1.5}});
  put_card(db, key, 4, {{"issuer", "Linked"}, {"bank_account", 42}});
  EXPECT_TRUE(needs());

  // Calls the first step alone. A full run would go on to link the accounts and empty their phone
  // and web address, hiding what this step writes.
  auto moved = move_card_reminders_to_accounts(db, key);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, 3);
  // Columns are id, closed, due day, reminder, last reminded, trash time, and whether created
  // equals updated; ifnull keeps one NULL from turning the whole line into NULL. Account 101 is
  // closed because its card's status is "closed", and has no reminder because there is no due day
  // to count from, yet keeps the reminded date. Account 102 goes to the trash along with its card.
  // Account 103 takes both due values.
  EXPECT_EQ(
      texts(db,
            "SELECT id || '|' || closed || '|' || ifnull(due_day, '-') || '|' || ifnull(due_remind, '-') || "
            "'|' || ifnull(due_reminded, '-') || '|' || ifnull(deleted_at, '-') || '|' || (created = "
            "updated) FROM bank ORDER BY id"),
      (std::vector<std::string>{"101|1|-|-|2024-01-01|-|1", "102|0|-|-|-|2002-02-02T00:00:00Z|1",
                                "103|0|10|4|-|-|1"}));
  // The whole payload is compared, so an extra or lost key fails too. The card's number and notes
  // stay on the card, the numeric balance 12 becomes "" because it isn't text, and the reminder is
  // null without a due day. Absent text becomes "", while absent links become null.
  EXPECT_EQ(*bank_payload(db, key, 101), (Json{{"nickname", "Travel"},
                                               {"bank", "Northwind"},
                                               {"kind", "credit_card"},
                                               {"holder", "Ann"},
                                               {"routing", ""},
                                               {"number", ""},
                                               {"swift", ""},
                                               {"iban", ""},
                                               {"registration", ""},
                                               {"limit", "5000.00"},
                                               {"balance", ""},
                                               {"balance_date", "2024-01-02"},
                                               {"statement_day", 14},
                                               {"due_day", nullptr},
                                               {"due_remind", nullptr},
                                               {"phone", "1-800-555-0199"},
                                               {"url", "https://n.example"},
                                               {"status", "closed"},
                                               {"notes", ""},
                                               {"tags", {"trip"}},
                                               {"holder_contact", 9},
                                               {"bank_contact", nullptr},
                                               {"password_entry", nullptr}}));
  // For a debit card the kind becomes "other", and the limit "9", statement day 3 and due day 5
  // are left behind. The issuer's contact still carries over as the bank's contact.
  const Json debit = *bank_payload(db, key, 102);
  EXPECT_EQ(debit["kind"], "other");
  EXPECT_EQ(debit["limit"], "");
  EXPECT_TRUE(debit["statement_day"].is_null());
  EXPECT_TRUE(debit["due_day"].is_null());
  EXPECT_TRUE(debit["tags"].is_null());
  EXPECT_EQ(debit["bank_contact"], 77);
  EXPECT_EQ(debit["status"], "open");
  EXPECT_EQ((*bank_payload(db, key, 103))["due_remind"], 4);

  // The cards name their accounts, keep their due day and lose their reminder.
  const Json card2 = *card_payload(db, key, 2);
  EXPECT_EQ(card2["bank_account"], 102);
  EXPECT_EQ(card2["due_day"], 5);
  EXPECT_TRUE(card2["due_remind"].is_null());
  EXPECT_EQ((*card_payload(db, key, 1))["number"], "4111111111111111");
  EXPECT_EQ((*card_payload(db, key, 3))["bank_account"], 103);
  EXPECT_EQ((*card_payload(db, key, 4))["bank_account"], 42);
  // The reminder columns are cleared as well as the payload, so a card and its account can't both
  // remind. Card 2 keeps its due day.
  EXPECT_EQ(texts(db,
                  "SELECT id || '|' || ifnull(due_day, '-') || '|' || ifnull(due_remind, '-') || '|' || "
                  "ifnull(due_reminded, '-') FROM card ORDER BY id"),
            (std::vector<std::string>{"1|-|-|-", "2|5|-|-", "3|-|-|-", "4|-|-|-"}));
  // The mark moves up to the last id given out, 100 + 3, so those ids won't be handed out again.
  EXPECT_EQ(sql_text(db, "SELECT value FROM meta WHERE key = 'bank_id_mark'"), "103");
  EXPECT_EQ(audit_lines(db).back(), "cards moved into accounts|3 cards");
}

// One card passes through all three steps: its issuer becomes the account's bank, that name finds
// or creates the organization, and the organization receives the phone and web address.
TEST_F(Reshape, TheStepsFeedEachOtherAndASecondRunChangesNothing) {
  put_card(db, key, 1,
           {{"issuer", "Northwind Bank"},
            {"kind", "credit"},
            {"phone", "+1 212.555.0100"},
            {"url", "https://northwind.example/"}});
  const auto before = audit_lines(db).size();
  // One card moved, one account linked and one account's details moved: 1 + 1 + 1.
  EXPECT_EQ(reshape(), 3);
  const std::string organization =
      sql_text(db, "SELECT id FROM contact WHERE display_name = 'Northwind Bank'");
  const Json account = *bank_payload(db, key, 1);
  EXPECT_EQ(account["bank_contact"].dump(), organization);
  EXPECT_EQ(account["phone"], "");
  EXPECT_EQ(account["url"], "");
  // The label comes from the account kind, here credit_card because the card was a credit card.
  // The phone is stored in its formatted form, while the web address keeps its trailing slash;
  // only the comparison ignores that.
  EXPECT_EQ(points(std::stoll(organization)),
            (std::vector<std::string>{"phone|Lost or stolen card|(212) 555-0100|0",
                                      "url||https://northwind.example/|1"}));
  const auto audit = audit_lines(db);
  // A fatal check, because the line after it steps back three entries from the end.
  ASSERT_EQ(audit.size(), before + 3);
  EXPECT_EQ(std::vector<std::string>(audit.end() - 3, audit.end()),
            (std::vector<std::string>{
                "cards moved into accounts|1 cards", "accounts linked to their organizations|1 accounts",
                "account phone numbers and web addresses moved to Contacts|1 accounts"}));
  // Each step leaves behind what makes the next run skip the row: an account id on the card, a
  // contact on the account, and empty phone and web address fields.
  EXPECT_FALSE(needs());
  EXPECT_EQ(reshape(), 0);
  EXPECT_EQ(audit_lines(db).size(), before + 3);
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM bank"), "1");
}

TEST_F(Reshape, AccountsAreLinkedByTheirBankNameOnlyOnce) {
  // Written in other letter case than account 1's bank name. The link must find this organization
  // rather than create a second one, as the contact count of 1 confirms further down.
  const std::int64_t harbour = org(db, "HARBOUR BANK");
  put_bank_account(db, key, 1, {{"bank", "Harbour Bank"}, {"kind", "checking"}});
  put_bank_account(db, key, 2, {{"bank", ""}, {"nickname", "No bank"}});
  put_bank_account(db, key, 3, {{"nickname", "Absent bank"}});
  // Contact 999 doesn't exist. The account already names a contact, so it isn't linked again by
  // its bank name, and its phone has nowhere to go, so it must stay where it is.
  put_bank_account(db, key, 4, {{"bank", "Gone Bank"}, {"bank_contact", 999}, {"phone", "800 555 0199"}});
  put_bank_account(db, key, 5, {{"bank", "Trashed Bank"}}, true);
  EXPECT_TRUE(needs());
  // Account 1 alone qualifies: 2 and 3 have no bank name, 4 already has a link and 5 is in the
  // trash.
  EXPECT_EQ(reshape(), 1);
  EXPECT_EQ((*bank_payload(db, key, 1))["bank_contact"], harbour);
  // Linking isn't an edit by the user, so the account's updated time stays as it was.
  EXPECT_EQ(sql_text(db, "SELECT updated FROM bank WHERE id = 1"), "2001-01-01T00:00:00Z");
  // The key must be absent, not null: rows that don't qualify aren't rewritten at all.
  for (std::int64_t id : {2, 3, 5}) EXPECT_FALSE(bank_payload(db, key, id)->contains("bank_contact")) << id;
  EXPECT_EQ((*bank_payload(db, key, 4))["bank_contact"], 999);
  EXPECT_EQ((*bank_payload(db, key, 4))["phone"], "800 555 0199");  // its contact is gone
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM contact"), "1");
  EXPECT_EQ(audit_lines(db).back(), "accounts linked to their organizations|1 accounts");
  EXPECT_FALSE(needs());
}

TEST_F(Reshape, PhonesAndWebAddressesBecomeContactPoints) {
  const std::int64_t a = org(db, "Alpha Bank");
  const std::int64_t b = org(db, "Beta Bank");
  const std::int64_t c = org(db, "Gamma Bank");
  // Set back to a known time, so that the count near the end can tell which contacts were touched.
  run_sql(db, "UPDATE contact SET updated = '2001-01-01T00:00:00Z'");
  // The positions 0 and 4 leave a gap, which must survive: existing points aren't renumbered.
  run_sql(db, "INSERT INTO contact_point (contact_id, kind, label, value, position) VALUES (" +
                  std::to_string(a) + ", 'phone', 'Desk', '800 555 0199', 0), (" + std::to_string(a) +
                  ", 'url', '', 'https://alpha.example/', 4)");
  // Already there: the same number in another form, the same address in other letters and slashes.
  put_bank_account(db, key, 1,
                   {{"bank", "Alpha Bank"},
                    {"kind", "credit_card"},
                    {"bank_contact", a},
                    {"phone", "1-800-555-0199"},
                    {"url", " HTTPS://Alpha.Example// "}});
  // Both values are new to Beta Bank, so they are added as positions 0 and 1, and account 3's
  // phone follows at 2. The outer spaces of the web address are dropped.
  put_bank_account(db, key, 2,
                   {{"bank", "Beta Bank"},
                    {"kind", "checking"},
                    {"bank_contact", b},
                    {"phone", "+1 212.555.0100"},
                    {"url", " https://beta.example "}});
  put_bank_account(db, key, 3,
                   {{"bank", "Beta Bank"}, {"kind", "savings"}, {"bank_contact", b}, {"phone", "call us"}});
  // A phone of spaces adds no point, but the field still has to be emptied, so this account counts
  // as changed.
  put_bank_account(db, key, 4, {{"bank", "Gamma Bank"}, {"bank_contact", c}, {"phone", "   "}});
  put_bank_account(db, key, 5,
                   {{"bank", "Gamma Bank"},
                    {"kind", "credit_card"},
                    {"bank_contact", c},
                    {"phone", " +44 20 7946 0958 "}});
  put_bank_account(db, key, 6, {{"bank", "Gamma Bank"}, {"bank_contact", c}, {"phone", ""}, {"url", ""}});
  EXPECT_TRUE(needs());
  // Accounts 1 to 5 count, including 1, whose details were already there, and 4, which held only
  // spaces. Account 6 has nothing to move.
  EXPECT_EQ(reshape(), 5);
  EXPECT_EQ(points(a),
            (std::vector<std::string>{"phone|Desk|800 555 0199|0", "url||https://alpha.example/|4"}));
  EXPECT_EQ(points(b), (std::vector<std::string>{"phone|Main|(212) 555-0100|0", "url||https://beta.example|1",
                                                 "phone||call us|2"}));
  EXPECT_EQ(points(c), (std::vector<std::string>{"phone|Lost or stolen card|+44 20 7946 0958|0"}));
  // All three contacts got a new time, even Alpha Bank, which gained no point.
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM contact WHERE updated = '2001-01-01T00:00:00Z'"), "0");
  for (std::int64_t id = 1; id <= 6; ++id) {
    const Json account = *bank_payload(db, key, id);
    EXPECT_EQ(account["phone"], "") << id;
    // Some of these accounts never had a web address, so an absent key is read as "".
    EXPECT_EQ(account.value("url", ""), "") << id;
  }
  // Unlike the contacts, the six accounts keep their updated time.
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM bank WHERE updated = '2001-01-01T00:00:00Z'"), "6");
  EXPECT_EQ(audit_lines(db).back(), "account phone numbers and web addresses moved to Contacts|5 accounts");
}

TEST_F(Reshape, TheQuestionAsksTheListsInOrder) {
  const std::int64_t live = org(db, "Live Bank");
  const std::int64_t gone = org(db, "Gone Bank");
  // A contact in the trash still has its row, but counts as gone for moving details.
  run_sql(db, "UPDATE contact SET deleted_at = '2003-03-03T00:00:00Z' WHERE id = " + std::to_string(gone));
  put_bank_account(db, key, 1, {{"bank", "Trashed"}}, true);
  put_bank_account(db, key, 2, {{"bank", "Gone Bank"}, {"bank_contact", gone}, {"phone", "800 555 0199"}});
  EXPECT_FALSE(needs());  // a trashed account, and details whose contact is gone
  // A web address alone is enough; no phone is needed for the account to qualify.
  put_bank_account(db, key, 3,
                   {{"bank", "Live Bank"}, {"bank_contact", live}, {"url", "https://live.example"}});
  EXPECT_TRUE(needs());
  EXPECT_EQ(reshape(), 1);
  EXPECT_FALSE(needs());
  put_card(db, key, 4, {{"issuer", "Trashed"}}, true);
  // A trashed account without a link doesn't ask for the change, but a trashed card without an
  // account does.
  EXPECT_TRUE(needs());  // trashed cards count
}

TEST_F(Reshape, RowsThatDontOpenAreNeverSelectedOrChanged) {
  DataKey other = key;
  // One flipped bit makes a different key, so rows sealed with it can't be opened with the
  // fixture's key.
  other[0] ^= 1;
  put_card(db, other, 1, {{"issuer", "Other key"}});
  put_bank_account(db, other, 2, {{"bank", "Other key"}});
  // A one-byte payload and nonce can't be opened under either key.
  run_sql(db, "INSERT INTO card (id, payload, nonce, created, updated) VALUES (3, x'00', x'00', 'x', 'x')");
  const std::string sealed = sql_text(db, "SELECT hex(payload) || hex(nonce) FROM card WHERE id = 1");
  // Rows that can't be read mustn't ask for the change: no run could alter them, so the answer
  // would stay true forever.
  EXPECT_FALSE(needs());
  EXPECT_EQ(reshape(), 0);
  // Compares the sealed bytes themselves, so even a rewrite with the same content under a new
  // nonce would show.
  EXPECT_EQ(sql_text(db, "SELECT hex(payload) || hex(nonce) FROM card WHERE id = 1"), sealed);
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM bank"), "1");
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM contact"), "0");
}

TEST_F(Reshape, AFailureInTheLastStepLeavesNothingOfTheFirstTwo) {
  put_card(db, key, 1, {{"issuer", "Northwind"}, {"phone", "800 555 0199"}});
  const auto before = audit_lines(db);
  // Lets the first two steps finish and stops the third at its first insert. RAISE(ABORT) undoes
  // only the failing statement and leaves the transaction open, so undoing the earlier steps is up
  // to the reshaping code.
  run_sql(
      db,
      "CREATE TRIGGER no_points BEFORE INSERT ON contact_point BEGIN SELECT RAISE(ABORT, 'no points'); END");
  auto failed = reshape_bank_accounts(db, key);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().primary(), 19)
      << failed.error().display();  // SQLITE_CONSTRAINT, as SQLite gave it
  // An error must not leave a transaction open on the connection, or later writes would land
  // inside it.
  EXPECT_FALSE(in_transaction(db));
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM bank"), "0");
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM contact"), "0");
  EXPECT_FALSE(card_payload(db, key, 1)->contains("bank_account"));
  // The audit rows of the first two steps have to vanish with their changes.
  EXPECT_EQ(audit_lines(db), before);
  run_sql(db, "DROP TRIGGER no_points");
  EXPECT_TRUE(needs());
  // The failed run left the card as it was, so with the trigger gone the same three changes go
  // through.
  EXPECT_EQ(reshape(), 3);
  EXPECT_EQ(audit_lines(db).size(), before.size() + 3);
}

// ---- the exported lists ----

TEST_F(Reshape, ExportedAccountsKeepTheirIdsCardsHaveNoneAndBothSortByLabelStably) {
  put_bank_account(db, key, 1, {{"nickname", "savings"}, {"number", "123"}});
  put_bank_account(db, key, 2, {{"nickname", "Savings"}});
  put_bank_account(db, key, 3, {{"nickname", "abc"}});
  put_bank_account(db, key, 4, {{"nickname", "Ab"}});
  put_bank_account(db, key, 5, {{"nickname", "Aa trashed"}}, true);
  put_card(db, key, 6, {{"nickname", "Zed"}, {"pin", "1234"}});
  put_card(db, key, 7, {{"issuer", "Ace"}, {"network", "Visa"}});
  put_card(db, key, 8, {{"nickname", "Aa trashed"}}, true);
  auto accounts = all_bank_accounts(db, key);
  ASSERT_TRUE(accounts) << accounts.error().display();
  std::vector<std::int64_t> ids;
  for (const Json& a : *accounts) {
    ids.push_back(a["id"]);
    EXPECT_EQ(a["created"], "2001-01-01T00:00:00Z");
    EXPECT_TRUE(a.contains("updated"));
    EXPECT_FALSE(a.contains("deleted_at"));
  }
  // Sorted without regard to case: "Ab", "abc", then "savings" and "Savings", which tie and so
  // stay in id order, 1 before 2. A plain byte comparison would put "Savings" ahead of "abc". The
  // trashed account 5 is left out.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 3, 1, 2}));
  EXPECT_EQ((*accounts)[2]["number"], "123");  // the plain file keeps the secrets
  auto cards = all_cards(db, key);
  ASSERT_TRUE(cards) << cards.error().display();
  ASSERT_EQ(cards->size(), 2u);
  // A card without a nickname sorts by its issuer, so "Ace" comes before "Zed".
  EXPECT_EQ((*cards)[0]["issuer"], "Ace");
  EXPECT_EQ((*cards)[1]["pin"], "1234");
  for (const Json& c : *cards) {
    // Accounts carry ids because a card's bank_account refers to them.
    EXPECT_FALSE(c.contains("id")) << c.dump();
    EXPECT_FALSE(c.contains("deleted_at"));
    EXPECT_TRUE(c.contains("created") && c.contains("updated")) << c.dump();
  }
  // Reshaping skips rows it can't open, but an export has to fail as a whole: a list with a record
  // silently missing would pass for complete.
  DataKey other = key;
  other[0] ^= 1;
  put_card(db, other, 9, {{"nickname", "Other key"}});
  put_bank_account(db, other, 10, {{"nickname", "Other key"}});
  auto broken = all_cards(db, key);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, kUnreadableCard);
  auto broken_accounts = all_bank_accounts(db, key);
  ASSERT_FALSE(broken_accounts);
  EXPECT_EQ(broken_accounts.error().message, kUnreadableAccount);
}

// ---- the importers ----

TEST_F(Reshape, AnImportedAccountKeepsTheLoginsBroughtInAndDropsItsLinks) {
  // Maps an entry's id in the imported file to the id it was given here. Entry 12 is left out on
  // purpose.
  const IdMap entries{{10, 110}, {11, 111}};
  // Three outcomes are kept apart: an id for a saved account, nullopt for an element that was
  // refused, and -1 for an error, which also fails the test.
  const auto one = [&](const Json& element) {
    auto r = import_bank_account(db, key, element, entries);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::optional<std::int64_t>(-1);
  };
  const auto a = one({{"id", 5},
                      {"nickname", "Main"},
                      {"bank", "Harbour"},
                      {"kind", "checking"},
                      {"number", nullptr},
                      {"logins", {10, 12, 11}},
                      {"password_entry", 10},
                      {"holders", {{{"contact", 3}}}},
                      {"holder_contact", 3},
                      {"bank_contact", 4},
                      {"created", "1999-01-01T00:00:00Z"}});
  ASSERT_TRUE(a);
  const Json stored = *bank_payload(db, key, *a);
  // Logins are mapped in their order and those without a mapping are dropped: 10, 12, 11 becomes
  // 110, 111.
  EXPECT_EQ(stored["logins"], Json({110, 111}));
  EXPECT_EQ(stored["password_entry"], 110);
  EXPECT_EQ(stored["number"], "");
  // The file's contact ids mean nothing here: the save links the bank's own organization.
  EXPECT_EQ(stored["bank_contact"].dump(),
            sql_text(db, "SELECT id FROM contact WHERE display_name = 'Harbour'"));
  EXPECT_EQ(stored.value("holders", Json::array()), Json::array());
  // An element with a password_entry but no logins list gets a list made from that one entry,
  // mapped from 11 to 111.
  const auto legacy = one({{"nickname", "Old"}, {"password_entry", 11}});
  ASSERT_TRUE(legacy);
  EXPECT_EQ((*bank_payload(db, key, *legacy))["logins"], Json({111}));
  const auto unmapped = one({{"nickname", "Unmapped"}, {"password_entry", 12}});
  ASSERT_TRUE(unmapped);
  EXPECT_EQ((*bank_payload(db, key, *unmapped))["logins"], Json::array());
  // Elements that aren't objects, or whose nickname is empty, are turned down without an error, so
  // one bad element needn't stop an import.
  for (const Json& refused : {Json("text"), Json({1, 2}), Json(nullptr), Json(7), Json{{"nickname", ""}}}) {
    EXPECT_EQ(one(refused), std::nullopt) << refused.dump();
  }
  // The three saved accounts; the refused elements wrote no row.
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM bank"), "3");
  EXPECT_THAT(audit_lines(db), ::testing::Contains("bank account added|bank account " + std::to_string(*a)));
}

TEST_F(Reshape, AnImportedCardNamesItsMappedAccountOrNone) {
  // Maps an account's id in the file to its id here, as produced by importing the accounts first.
  const IdMap accounts{{5, 105}};
  const auto one = [&](const Json& element) {
    auto r = import_card(db, key, element, accounts);
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(false);
  };
  EXPECT_TRUE(one({{"id", 1},
                   {"nickname", "Mapped"},
                   {"bank_account", 5},
                   {"number", nullptr},
                   {"holder_contact", 3},
                   {"issuer_contact", 4}}));
  // Repeats the file id 1 of the card above, and both are stored: the file's card ids don't decide
  // the rows. Account 6 isn't in the map, so the card ends up with no account.
  EXPECT_TRUE(one({{"id", 1}, {"nickname", "Not in the file"}, {"bank_account", 6}}));
  // The text "5" isn't converted to the number 5, so it finds no account although 5 is mapped.
  EXPECT_TRUE(one({{"nickname", "Text id"}, {"bank_account", "5"}}));
  for (const Json& refused : {Json("text"), Json({1, 2}), Json(nullptr), Json{{"nickname", ""}}}) {
    EXPECT_FALSE(one(refused)) << refused.dump();
  }
  // Cast to text because the helper reads text columns. Ordering by id gives the cards in the
  // order they were imported.
  const auto ids = texts(db, "SELECT CAST(id AS TEXT) FROM card ORDER BY id");
  ASSERT_EQ(ids.size(), 3u);
  const Json mapped = *card_payload(db, key, std::stoll(ids[0]));
  EXPECT_EQ(mapped["bank_account"], 105);
  // Covers both a null in the file (number) and absent keys (cvc, pin).
  for (const char* secret : {"number", "cvc", "pin"}) EXPECT_EQ(mapped[secret], "") << secret;
  EXPECT_TRUE(mapped["holder_contact"].is_null());
  EXPECT_TRUE(mapped["issuer_contact"].is_null());
  EXPECT_TRUE((*card_payload(db, key, std::stoll(ids[1])))["bank_account"].is_null());
  EXPECT_TRUE((*card_payload(db, key, std::stoll(ids[2])))["bank_account"].is_null());
}

TEST_F(Reshape, TheImportersNestInTheImportsTransaction) {
  {
    // Never committed, so leaving the block rolls back everything done inside it.
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    auto account = import_bank_account(db, key, {{"nickname", "Rolled back"}}, {});
    ASSERT_TRUE(account && *account);
    auto card = import_card(db, key, {{"nickname", "Rolled back"}}, {});
    ASSERT_TRUE(card && *card);
    auto reshaped = reshape_bank_accounts(db, key);
    ASSERT_TRUE(reshaped) << reshaped.error().display();
    // Neither record names a bank or issuer, so no account can be linked and the card's new
    // account is the only change.
    EXPECT_EQ(*reshaped, 1);  // the card gets an account
    // The nested calls must leave the outer transaction open; a commit by one of them would make
    // its rows outlast the block.
    EXPECT_TRUE(in_transaction(db));
  }
  // Two counts joined as text, so "00" means that both tables are empty.
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM bank") + sql_text(db, "SELECT count(*) FROM card"), "00");
}

// ---- at unlock ----

constexpr std::uint32_t kLowIterations = 1000;
constexpr const char* kPassword = "correct horse";

// Calls a handler directly. The data is moved into the call first, so both arguments see the same
// object and it lives until the handler returns.
qv::worker::FunctionResult run(App& app, LockedHandler handler, qv::Json data) {
  qv::worker::FunctionCall call;
  call.data = std::move(data);
  return handler(app, call.data, call);
}

// A drive whose file holds an old-shape card; the key record opens with kPassword.
struct OldShapeDrive {
  // Writes the key record and the card to the drive's file through a connection that closes when
  // the constructor ends; a test then calls load() itself. The key member is already set when this
  // body runs, although it is declared further down.
  OldShapeDrive() {
    // Kept low so that deriving the key from the password stays quick; the key record below is
    // made with the same count.
    d.app.kdf_iterations = kLowIterations;
    d.app.ready_wait = std::chrono::milliseconds(0);
    auto db = open_drive_database(d.path());
    EXPECT_TRUE(db && meta_set(*db, "key", qv::json_dump(make_key_record(key, kPassword, kLowIterations))));
    put_card(*db, key, 1, {{"issuer", "Northwind"}, {"kind", "credit"}, {"phone", "800 555 0199"}});
  }
  // What the drive's file holds, read by a fresh connection.
  std::string on_drive(const std::string& sql) {
    auto db = open_drive_database(d.path());
    return db ? sql_text(*db, sql) : "(no file)";
  }
  test::DriveApp d;
  DataKey key = test::test_key();
};

// Sums up the state in one line: accounts, contact points, and audit rows of the three steps.
// "0|0|0" is untouched and "1|1|3" is fully reshaped; anything between means a partial change.
constexpr const char* kShapeRows =
    "SELECT (SELECT count(*) FROM bank) || '|' || (SELECT count(*) FROM contact_point) || '|' || (SELECT "
    "count(*) "
    "FROM audit WHERE action IN ('cards moved into accounts', 'accounts linked to their organizations', "
    "'account phone numbers and web addresses moved to Contacts'))";

TEST(ReshapeAtUnlock, TheFirstUnlockReshapesOnTheDriveAndTheNextChangesNothing) {
  OldShapeDrive o;
  o.d.load();
  auto token = run(o.d.app, unlock_function, {{"password", kPassword}});
  ASSERT_TRUE(token) << token.error().message;
  // The drive and the copy in memory must agree, and nothing may be left pending.
  EXPECT_EQ(o.on_drive(kShapeRows), "1|1|3");
  EXPECT_EQ(sql_text(*o.d.app.memory, kShapeRows), "1|1|3");
  EXPECT_EQ(o.d.app.pending, 0u);
  const Json with_token{{"token", token->at("token")}, {"password", kPassword}};
  // Locks and unlocks again in the same session, which gives the change a second chance to run;
  // the counts must not grow.
  ASSERT_TRUE(run(o.d.app, secure_lock_function, with_token));
  ASSERT_TRUE(run(o.d.app, secure_unlock_function, with_token));
  EXPECT_TRUE(o.d.app.data_key);
  EXPECT_EQ(o.on_drive(kShapeRows), "1|1|3");
  EXPECT_EQ(o.on_drive("SELECT count(*) FROM card"), "1");
}

// Lets the drive fail after 0 writes, then 1, 2 and so on, with a fresh drive each time, so the
// fault falls at successive points of saving the change. Whatever the point, the file must hold
// all of the change or none of it.
TEST(ReshapeAtUnlock, ADriveThatFailsDuringTheChangeHoldsNoneOfIt) {
  test::FaultVfs vfs;
  int failed_runs = 0;
  for (int writes = 0; writes < 40; ++writes) {
    OldShapeDrive o;
    o.d.load();
    // Set directly, so the change can be run without going through an unlock.
    o.d.app.data_key = o.key;
    // Limited to this drive's folder, so that other files opened through SQLite aren't hit.
    vfs.set({.write = true, .writes_before_fault = writes, .prefix = o.d.folder()});
    testing::internal::CaptureStderr();
    bring_records_up_to_date(o.d.app);
    (void)testing::internal::GetCapturedStderr();
    // Cleared before the drive is read back, so that no fault is set during the checks.
    vfs.clear();
    // The change in memory is complete whether or not the drive took it.
    EXPECT_EQ(sql_text(*o.d.app.memory, kShapeRows), "1|1|3") << writes;
    if (o.d.app.pending == 0) {
      EXPECT_EQ(o.on_drive(kShapeRows), "1|1|3") << writes;
      break;  // enough writes went through for the whole change
    }
    ++failed_runs;
    // The whole change waits as one pending item, not as one for each step.
    EXPECT_EQ(o.d.app.pending, 1u) << writes;
    EXPECT_EQ(o.on_drive(kShapeRows), "0|0|0") << writes;
  }
  // Guards against an empty test: if the very first round had gone through, no failure would have
  // been checked at all.
  EXPECT_GE(failed_runs, 3);
}

}  // namespace
}  // namespace jix

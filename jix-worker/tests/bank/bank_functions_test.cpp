// The ten bank functions over a secure App: paths, answers, not-found texts, the list rows with
// their search texts and order, the details, holders, log-ins, the accounts of a contact,
// unreadable records, and a change made while the drive is away. One table covers the id
// arguments of all eighteen card and bank functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/src/app/function_table.hpp"
#include "jix-worker/src/bank/bank.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"
#include "jix-worker/tests/cards/support/cards_fixture.hpp"

namespace jix {
namespace {

using qv::Json;
using test::audit_lines;
using test::bank_payload;
using test::put_bank_account;
using test::run_sql;
using test::SecureApp;
using test::sql_text;

// The expected refusals are whole texts, the error code, a colon and the message, as the fixture's
// refusal gives them.
const std::string kGone = "not_found: That account no longer exists.";
const std::string kGiveId = "bad_argument: give the account's \"id\"";
// The general text for database errors. An account that can't be opened gives the same one, so the
// caller can't tell the two apart; the log holds the details.
const std::string kInternal = "internal: Ondrel couldn't save that. The details are in its log file.";
const std::string kRoles = "bad_argument: A holder's role is one of: owner, joint, authorized, beneficiary.";
const std::vector<std::string> kTen = {"bank.list",   "bank.get",    "bank.save",   "bank.delete", "bank.restore",
                                       "bank.purge",  "bank.reveal", "bank.holder", "bank.login",  "bank.for_contact"};

// Saves through the function table, not by SQL, so the account passes the checks and tidying of
// bank.save. Without an id in it a new account is made, and its id is returned.
std::int64_t save(SecureApp& a, Json account) { return a.id_of("bank.save", Json{{"account", std::move(account)}}); }
// A vault entry with nothing but a title, which is all that an account's log-in shows in the
// lists.
std::int64_t entry(SecureApp& a, const std::string& title) {
  return a.id_of("vault.save", Json{{"entry", Json{{"title", title}}}});
}

// Keeps the order of the rows, so one comparison checks both which accounts are listed and how
// they are sorted.
std::vector<std::int64_t> ids_of(const Json& rows) {
  std::vector<std::int64_t> out;
  for (const Json& r : rows) out.push_back(r["id"].get<std::int64_t>());
  return out;
}

TEST(BankFunctions, LockedEveryFunctionIsForbiddenEvenWithBadArguments) {
  SecureApp a;
  forget_data_key(a.app);
  for (const std::string& f : kTen) {
    // The second set of arguments is wrong in every member. Getting "forbidden" and not
    // "bad_argument" shows that the lock is checked before any argument is read.
    for (const Json& data : {Json::object(), Json{{"id", "x"}, {"account", 5}, {"role", "Owner"}, {"entry", 1.5}}})
      EXPECT_EQ(a.refusal(f, data),
                "forbidden: Passwords, Cards, Bank and Settings are locked. Unlock them with the master password or "
                "your security key.")
          << f;
  }
  a.app.session_digest.reset();
  // The data key is still missing here, so an answer of "unauthorized" shows that the session is
  // checked before the secure area.
  EXPECT_EQ(a.refusal("bank.list"), "unauthorized: You are not logged in to Ondrel.");
}

// Every id argument of the eighteen functions, with the other arguments made valid.
TEST(CardAndBankFunctions, EveryIdArgumentIsAJsonIntegerWithinSixtyFourBits) {
  // A key with a dot, such as card.id, means an id inside the nested object; rest holds the other
  // arguments.
  struct IdArgument {
    std::string function;
    std::string key;
    Json rest;
    std::string refusal;
  };
  const std::string card_id = "bad_argument: give the card's \"id\"";
  // The other arguments are valid, such as a field for cards.reveal, so a refusal can only be
  // about the id under test. The two functions with two ids have a row for each, with its own
  // text.
  const std::vector<IdArgument> table = {
      {"cards.get", "id", Json::object(), card_id},
      {"cards.reveal", "id", Json{{"field", "number"}}, card_id},
      {"cards.delete", "id", Json::object(), card_id},
      {"cards.restore", "id", Json::object(), card_id},
      {"cards.purge", "id", Json::object(), card_id},
      {"cards.for_contact", "id", Json::object(), card_id},
      {"cards.save", "card.id", Json{{"card", Json{{"issuer", "x"}}}}, "bad_argument: \"id\" must be a number"},
      {"bank.get", "id", Json::object(), kGiveId},
      {"bank.delete", "id", Json::object(), kGiveId},
      {"bank.restore", "id", Json::object(), kGiveId},
      {"bank.purge", "id", Json::object(), kGiveId},
      {"bank.reveal", "id", Json::object(), kGiveId},
      {"bank.for_contact", "id", Json::object(), kGiveId},
      {"bank.holder", "id", Json{{"contact", 1}}, kGiveId},
      {"bank.holder", "contact", Json{{"id", 1}}, "bad_argument: give the holder's \"contact\""},
      {"bank.login", "id", Json{{"entry", 1}}, kGiveId},
      {"bank.login", "entry", Json{{"id", 1}}, "bad_argument: give the log-in's \"entry\""},
      {"bank.save", "account.id", Json{{"account", Json{{"nickname", "x"}}}}, "bad_argument: \"id\" must be a number"},
  };
  SecureApp a;
  for (const IdArgument& arg : table) {
    // Null stands for leaving the argument out. 12.0 and 1e2 are whole in value but floating point
    // in type, so they are refused. 9223372036854775808 is 2 to the 63rd, one more than the
    // largest signed 64-bit integer.
    for (const Json& bad : {Json(), Json("12"), Json(12.0), Json(1e2), Json(9223372036854775808ull), Json(true),
                            Json::array({1})}) {
      Json data = arg.rest;
      const bool nested = arg.key.find('.') != std::string::npos;
      if (nested) {
        if (bad.is_null()) continue;  // a missing inner id asks for a new record
        // The nested rows have a single member in rest, the card or the account, so begin() is
        // that object and the id goes inside it.
        data.begin()->operator[]("id") = bad;
      } else if (!bad.is_null()) {
        data[arg.key] = bad;
      }
      EXPECT_EQ(a.refusal(arg.function, data), arg.refusal) << arg.function << " " << arg.key << " " << bad.dump();
    }
    // -1 passes the check and names nothing.
    Json data = arg.rest;
    if (arg.key.find('.') != std::string::npos) {
      data.begin()->operator[]("id") = -1;
    } else {
      data[arg.key] = -1;
    }
    const std::string answer = a.refusal(arg.function, data);
    // An unknown id mostly means "not_found", but a function that lists by contact may answer with
    // an empty list. The fixture's refusal marks a call that succeeded with "(answered)", so both
    // outcomes can be told from a "bad_argument".
    EXPECT_TRUE(answer.rfind("not_found: ", 0) == 0 || answer.rfind("(answered) {\"", 0) == 0)
        << arg.function << " " << arg.key << ": " << answer;
  }
  // Neither the refused calls nor those naming -1 may leave an audit line.
  EXPECT_TRUE(audit_lines(a.db()).empty());
}

TEST(BankFunctions, ListRowsTheirSearchTextsAndTheirOrder) {
  SecureApp a;
  const DataKey key = test::test_key();
  // The bank's contact is already in the trash, to show that its name is still used for the bank
  // column.
  run_sql(a.db(), "INSERT INTO contact (id, kind, display_name, created, updated, deleted_at) VALUES"
                  " (3, 'organization', 'Acme Bank', '', '', 'x')");
  const std::int64_t login = entry(a, "Online banking");
  const std::int64_t gone = entry(a, "Old login");
  // The entry is trashed before it is linked; saving accepts the link, and the list then leaves
  // the entry out.
  a.ok("vault.delete", Json{{"id", gone}});
  // This account combines several cases: a bank contact that doesn't exist, a trashed log-in, and
  // a live log-in named twice, which a save reduces to one.
  const std::int64_t bills = save(a, Json{{"nickname", "Bills"}, {"bank", "First"}, {"number", "12345678"},
                                          {"bank_contact", 99}, {"logins", Json::array({login, gone, login})},
                                          {"tags", Json::array({"home", "x"})}, {"routing", "12345"}, {"phone", "555"}});
  // Without a nickname the label is made from the bank and the kind, here "Z Other".
  const std::int64_t other = save(a, Json{{"bank", "Z"}, {"kind", "other"}, {"bank_contact", 3}, {"due_day", 4},
                                          {"holder", "Ann"}});
  // The next four names test the sorting: two that differ only in case, and two that start with
  // the same umlaut in different cases.
  const std::int64_t savings = save(a, Json{{"nickname", "Savings"}, {"bank_contact", 1}});
  const std::int64_t lower = save(a, Json{{"nickname", "savings"}, {"bank_contact", 1}});
  const std::int64_t umlaut_b = save(a, Json{{"nickname", "\xC3\x84" "B"}, {"bank_contact", 1}});  // ÄB
  const std::int64_t umlaut_a = save(a, Json{{"nickname", "\xC3\xA4" "a"}, {"bank_contact", 1}});  // äa
  // The card points at the account, not the other way round, so the list has to gather the cards
  // of each account.
  const std::int64_t card = a.id_of("cards.save", Json{{"card", Json{{"nickname", "Debit"}, {"number", "4111111111119876"},
                                                                     {"bank_account", bills}, {"expires", "2030-04"}}}});
  // This helper writes the record straight to the table, so it can hold shapes that bank.save
  // would tidy up. The high ids keep clear of those handed out above.
  put_bank_account(a.db(), key, 70, Json{{"nickname", "x"}});
  // The new nonce has the right length but isn't the one the record was sealed with, so the record
  // no longer opens.
  run_sql(a.db(), "UPDATE bank SET nonce = zeroblob(12) WHERE id = 70");
  // This record has only password_entry and no list of log-ins, and a kind that isn't known. The
  // entry must still show as its log-in, and the kind text must come out empty.
  put_bank_account(a.db(), key, 71, Json{{"password_entry", login}, {"bank", "Legacy"}, {"kind", "nonsense"}});
  put_bank_account(a.db(), key, 72, Json{{"nickname", "Dup"}, {"logins", Json::array({login, "x", login})}});
  const Json rows = a.ok("bank.list")["rows"];
  // Sorting ignores case beyond ASCII too: compared as raw bytes, the capital umlaut would put
  // "ÄB" before "äa". Both come after "Z Other", so letters aren't sorted by a language's rules.
  // "Savings" and "savings" are equal and fall back to the lower id.
  EXPECT_EQ(ids_of(rows), (std::vector<std::int64_t>{70, bills, 72, 71, savings, lower, other, umlaut_a, umlaut_b}));
  // An unreadable account keeps its place in the list with the same members as the others,
  // emptied, so a reader needs no special case. Its id and time of change are columns of their own
  // and survive.
  EXPECT_EQ(rows[0], (Json{{"id", 70}, {"label", "(this account can't be read)"}, {"bank", ""}, {"kind", ""},
                           {"kind_text", ""}, {"holder", ""}, {"routing", ""}, {"last4", ""}, {"phone", ""},
                           {"status", ""}, {"due_day", nullptr}, {"tags", ""}, {"cards", Json::array()},
                           {"logins", Json::array()}, {"search", ""}, {"updated", "2001-01-01T00:00:00Z"},
                           {"damaged", true}}));
  const Json& b = rows[1];
  EXPECT_FALSE(b.contains("damaged"));
  // Eight parts are joined by single spaces: label, bank, kind text, holder, last four digits,
  // tags, cards and log-ins. The holder is empty here, which leaves two spaces before 5678.
  EXPECT_EQ(b["search"], "Bills First Checking  5678 home, x Debit 9876 Online banking");
  EXPECT_EQ(b["bank"], "First");  // contact 99 doesn't exist
  EXPECT_EQ(b["kind"], "checking");
  EXPECT_EQ(b["kind_text"], "Checking");
  EXPECT_EQ(b["routing"], "12345");
  EXPECT_EQ(b["phone"], "555");
  EXPECT_EQ(b["status"], "open");
  EXPECT_EQ(b["due_day"], nullptr);
  EXPECT_EQ(b["logins"], Json::parse(R"([{"id":)" + std::to_string(login) + R"(,"title":"Online banking"}])"));
  EXPECT_EQ(rows[2]["logins"].size(), 2u);  // an id listed twice is shown twice
  // Between the label and the log-ins six parts are empty, so seven spaces stand there. Empty
  // parts aren't skipped.
  EXPECT_EQ(rows[2]["search"], "Dup       Online banking Online banking");
  EXPECT_EQ(b["cards"], Json::parse(R"([{"closed":false,"expires":"04/30","id":)" + std::to_string(card) +
                                    R"(,"kind":"credit","label":"Debit","last4":"9876"}])"));
  // The whole row is searched as text, so the full number can't slip in through any member; only
  // its last four digits are listed.
  EXPECT_EQ(b.dump().find("12345678"), std::string::npos);
  EXPECT_EQ(rows[3]["label"], "Legacy");
  EXPECT_EQ(rows[3]["search"], "Legacy Legacy      Online banking");
  const Json& o = rows[6];
  EXPECT_EQ(o["label"], "Z Other");
  EXPECT_EQ(o["bank"], "Acme Bank");  // the bank's contact, in the trash too
  EXPECT_EQ(o["due_day"], nullptr);   // a kind without a due day keeps none
  // The last four parts are empty, hence the four spaces at the end.
  EXPECT_EQ(o["search"], "Z Other Acme Bank Other Ann    ");
  // The trash lists the trashed; a text "true" lists the live ones.
  a.ok("bank.delete", Json{{"id", lower}});
  EXPECT_EQ(ids_of(a.ok("bank.list", Json{{"deleted", true}})["rows"]), std::vector<std::int64_t>{lower});
  // Nine accounts less the one just trashed.
  EXPECT_EQ(a.ok("bank.list", Json{{"deleted", "true"}})["rows"].size(), 8u);
  // A linked entry that went to the trash leaves the row without a change to the account.
  a.ok("vault.delete", Json{{"id", login}});
  EXPECT_EQ(a.ok("bank.list")["rows"][1]["logins"], Json::array());
  a.ok("vault.restore", Json{{"id", login}});
  EXPECT_EQ(a.ok("bank.list")["rows"][1]["logins"].size(), 1u);
  // A card in the trash is in neither the cards nor the search text.
  a.ok("cards.delete", Json{{"id", card}});
  const Json after = a.ok("bank.list")["rows"][1];
  EXPECT_EQ(after["cards"], Json::array());
  // The card's part is now empty, so two spaces stand between the tags and the log-in.
  EXPECT_EQ(after["search"], "Bills First Checking  5678 home, x  Online banking");
}

TEST(BankFunctions, DetailsWithHoldersBankLinkLogInsAndCards) {
  SecureApp a;
  // One live person, one trashed person and one organization. Contact 9, used below, has no row.
  run_sql(a.db(), "INSERT INTO contact (id, kind, display_name, created, updated, deleted_at) VALUES"
                  " (1, 'person', 'Ann', '', '', NULL), (2, 'person', 'Bob', '', '', 'x'),"
                  " (5, 'organization', 'Acme', '', '', NULL)");
  const std::int64_t login = entry(a, "Web");
  const std::int64_t trashed = entry(a, "Trashed");
  a.ok("vault.delete", Json{{"id", trashed}});
  // The holders cover a given role, a missing role and a contact that doesn't exist; the log-ins
  // cover a trashed entry, an unknown id and a live entry.
  const std::int64_t id = save(a, Json{{"nickname", "N"}, {"number", "1234"}, {"iban", "DE89"}, {"bank_contact", 5},
                                       {"holders", Json::parse(R"([{"contact":1,"role":"joint"},{"contact":2},{"contact":9}])")},
                                       {"logins", Json::array({trashed, 999, login})}});
  const std::int64_t card = a.id_of("cards.save", Json{{"card", Json{{"issuer", "V"}, {"bank_account", id}}}});
  const Json d = a.ok("bank.get", Json{{"id", id}});
  // The details leave out the account number and say only that there is one, with its last four
  // digits; the number itself comes from bank.reveal. The IBAN is given in full.
  EXPECT_FALSE(d.contains("number"));
  EXPECT_EQ(d["iban"], "DE89");
  EXPECT_EQ(d["has_number"], true);
  EXPECT_EQ(d["last4"], "1234");
  EXPECT_EQ(d["label"], "N");
  EXPECT_EQ(d["deleted_at"], nullptr);
  // A missing role reads as owner, a trashed contact stays and is flagged, and contact 9 is
  // dropped because it has no name to show.
  EXPECT_EQ(d["holders"], Json::parse(R"([{"id":1,"name":"Ann","role":"joint","role_text":"Joint owner","trashed":false},
      {"id":2,"name":"Bob","role":"owner","role_text":"Owner","trashed":true}])"));
  // The contact of the first holder in the list.
  EXPECT_EQ(d["holder_contact"], 1);
  EXPECT_EQ(d["bank_link"], (Json{{"id", 5}, {"name", "Acme"}, {"trashed", false}}));
  // Of three linked ids the unknown 999 is dropped. The trashed entry stays and is flagged, unlike
  // in bank.list, and the stored order is kept.
  ASSERT_EQ(d["logins"].size(), 2u);
  EXPECT_EQ(d["logins"][0]["id"], trashed);
  EXPECT_EQ(d["logins"][0]["trashed"], true);
  EXPECT_EQ(d["logins"][1]["title"], "Web");
  EXPECT_EQ(d["cards"][0]["id"], card);
  a.ok("bank.delete", Json{{"id", id}});
  // A trashed account can still be opened by id; deleted_at is what tells it from a live one.
  EXPECT_NE(a.ok("bank.get", Json{{"id", id}})["deleted_at"], nullptr);
  EXPECT_EQ(a.refusal("bank.get", Json{{"id", id + 50}}), kGone);
  const std::int64_t bare = save(a, Json{{"nickname", "bare"}, {"bank_contact", nullptr}});
  const Json b = a.ok("bank.get", Json{{"id", bare}});
  EXPECT_EQ(b["bank_link"], nullptr);
  EXPECT_EQ(b["has_number"], false);
  EXPECT_EQ(b["cards"], Json::array());
}

TEST(BankFunctions, RevealsAuditTheirNumberBeforeAnswering) {
  SecureApp a;
  const std::int64_t id = save(a, Json{{"nickname", "N"}, {"number", "123456"}});
  // Only the exact text "copy" is recorded as copied. "copied", "Copy" and a missing purpose are
  // all recorded as shown.
  EXPECT_EQ(a.ok("bank.reveal", Json{{"id", id}, {"purpose", "copy"}}), Json({{"value", "123456"}}));
  a.ok("bank.reveal", Json{{"id", id}, {"purpose", "copied"}});
  a.ok("bank.reveal", Json{{"id", id}, {"purpose", "Copy"}});
  a.ok("bank.delete", Json{{"id", id}});
  EXPECT_EQ(a.ok("bank.reveal", Json{{"id", id}})["value"], "123456");
  // A number stored as a JSON number and not as text counts as none, so the answer is an empty
  // value, and the reveal is audited all the same.
  put_bank_account(a.db(), test::test_key(), 40, Json{{"nickname", "no number"}, {"number", 5}});
  EXPECT_EQ(a.ok("bank.reveal", Json{{"id", 40}}), Json({{"value", ""}}));
  EXPECT_EQ(a.refusal("bank.reveal", Json{{"id", 41}}), kGone);
  const std::string d = "bank account " + std::to_string(id);
  // The lines are in the order of the calls, from adding to the last reveal. The refused reveal of
  // account 41 leaves none.
  EXPECT_EQ(audit_lines(a.db()), (std::vector<std::string>{"bank account added|" + d, "bank account number copied|" + d,
                                                           "bank account number shown|" + d,
                                                           "bank account number shown|" + d, "bank account trashed|" + d,
                                                           "bank account number shown|" + d,
                                                           "bank account number shown|bank account 40"}));
}

TEST(BankFunctions, HoldersThroughTheFunction) {
  SecureApp a;
  run_sql(a.db(), "INSERT INTO contact (id, kind, display_name, created, updated, deleted_at) VALUES"
                  " (1, 'person', 'Ann', '', '', NULL), (2, 'person', 'Bob', '', '', 'x')");
  const std::int64_t id = save(a, Json{{"nickname", "N"}});
  // The role is checked before "on" is read.
  EXPECT_EQ(a.refusal("bank.holder", Json{{"id", id}, {"contact", 1}, {"role", "Owner"}, {"on", false}}), kRoles);
  // With several arguments wrong the first check decides the answer: the account's id, then the
  // contact, then the role.
  EXPECT_EQ(a.refusal("bank.holder", Json{{"id", "x"}, {"contact", "y"}, {"role", "Owner"}}), kGiveId);
  EXPECT_EQ(a.refusal("bank.holder", Json{{"id", id}, {"contact", "y"}, {"role", "Owner"}}),
            "bad_argument: give the holder's \"contact\"");
  // A role that is empty or not text falls back to owner, while a wrong text is refused. An "on"
  // that isn't a boolean counts as on. Four calls for the same contact still leave one holder.
  for (const Json& no_role : {Json(""), Json(3), Json(nullptr), Json(true)})
    EXPECT_EQ(a.ok("bank.holder", Json{{"id", id}, {"contact", 1}, {"role", no_role}, {"on", "yes"}}), Json({{"id", id}}));
  EXPECT_EQ(bank_payload(a.db(), test::test_key(), id).value()["holders"], Json::parse(R"([{"contact":1,"role":"owner"}])"));
  // Naming a contact who is already a holder changes the role in place; no second holder is added.
  a.ok("bank.holder", Json{{"id", id}, {"contact", 1}, {"role", "authorized"}});
  EXPECT_EQ(bank_payload(a.db(), test::test_key(), id).value()["holders"][0]["role"], "authorized");
  // Contact 2 is in the trash and can't be made a holder, but the call below that takes it off is
  // accepted, although it wasn't a holder.
  EXPECT_EQ(a.refusal("bank.holder", Json{{"id", id}, {"contact", 2}}),
            "not_found: That account or contact no longer exists.");
  EXPECT_EQ(a.ok("bank.holder", Json{{"id", id}, {"contact", 2}, {"on", false}}), Json({{"id", id}}));
  EXPECT_EQ(a.refusal("bank.holder", Json{{"id", id + 1}, {"contact", 1}}),
            "not_found: That account or contact no longer exists.");
}

TEST(BankFunctions, LogInsMoveToTheEndAndTrashedEntriesMayBeLinked) {
  SecureApp a;
  const DataKey key = test::test_key();
  const std::int64_t one = entry(a, "one");
  const std::int64_t two = entry(a, "two");
  a.ok("vault.delete", Json{{"id", two}});
  // The account starts with one log-in given in the save, so the calls below both add to a list
  // and reorder it.
  const std::int64_t id = save(a, Json{{"nickname", "N"}, {"logins", Json::array({one})}});
  EXPECT_EQ(a.ok("bank.login", Json{{"id", id}, {"entry", two}}), Json({{"id", id}}));
  a.ok("bank.login", Json{{"id", id}, {"entry", one}, {"on", 1}});  // not a boolean: on
  Json p = bank_payload(a.db(), key, id).value();
  // Linking an entry that is already there moves it to the end: from [one], adding two gives [one,
  // two], and adding one again gives [two, one].
  EXPECT_EQ(p["logins"], Json::array({two, one}));
  // password_entry follows the first log-in of the list, and becomes null once the list is empty.
  EXPECT_EQ(p["password_entry"], two);
  const std::string gone = "not_found: That account or log-in no longer exists.";
  EXPECT_EQ(a.refusal("bank.login", Json{{"id", id}, {"entry", 999}}), gone);
  // An entry that doesn't open can't be linked.
  run_sql(a.db(), "UPDATE vault_entry SET nonce = zeroblob(12) WHERE id = " + std::to_string(one));
  EXPECT_EQ(a.refusal("bank.login", Json{{"id", id}, {"entry", one}}), gone);
  // A marker in the time column shows whether the next call writes the row.
  run_sql(a.db(), "UPDATE bank SET updated = 'old'");
  // Taking off an entry that isn't linked succeeds and still renews the time of change.
  EXPECT_EQ(a.ok("bank.login", Json{{"id", id}, {"entry", 999}, {"on", false}}), Json({{"id", id}}));
  EXPECT_NE(sql_text(a.db(), "SELECT updated FROM bank"), "old");
  a.ok("bank.login", Json{{"id", id}, {"entry", two}, {"on", false}});
  // This entry no longer opens, which stops it from being linked but not from being taken off.
  a.ok("bank.login", Json{{"id", id}, {"entry", one}, {"on", false}});
  p = bank_payload(a.db(), key, id).value();
  EXPECT_EQ(p["logins"], Json::array());
  EXPECT_EQ(p["password_entry"], nullptr);
  const std::string d = "|bank account " + std::to_string(id);
  EXPECT_EQ(audit_lines(a.db()).back(), "log-in taken off a bank account" + d);
  // Two links were made by bank.login. The one that came with the save and the refused ones aren't
  // counted.
  EXPECT_EQ(sql_text(a.db(), "SELECT count(*) FROM audit WHERE action = 'log-in added to a bank account'"), "2");
  a.ok("bank.delete", Json{{"id", id}});
  // A trashed account takes no log-in changes, not even a removal, and gives the same text as a
  // missing one.
  EXPECT_EQ(a.refusal("bank.login", Json{{"id", id}, {"entry", two}, {"on", false}}), gone);
}

TEST(BankFunctions, AccountsOfAContact) {
  SecureApp a;
  run_sql(a.db(), "INSERT INTO contact (id, kind, display_name, created, updated) VALUES (3, 'person', 'C', '', '')");
  const std::int64_t login = entry(a, "site");
  // The contact is both a holder, listed twice, and the bank's contact of this account. Log-in 5
  // doesn't exist.
  const std::int64_t both = save(a, Json{{"nickname", "b"}, {"bank_contact", 3}, {"logins", Json::array({login, 5})},
                                         {"holders", Json::parse(R"([{"contact":3,"role":"joint"},{"contact":3}])")}});
  const std::int64_t bank_only = save(a, Json{{"nickname", "A"}, {"bank_contact", 3}, {"status", "closed"}});
  const std::int64_t trashed = save(a, Json{{"nickname", "c"}, {"bank_contact", 3}});
  a.ok("bank.delete", Json{{"id", trashed}});
  // This account can't be read once its nonce is replaced, so it isn't in the answer, though it
  // names the contact. The trashed one is left out as well.
  put_bank_account(a.db(), test::test_key(), 60, Json{{"bank_contact", 3}});
  run_sql(a.db(), "UPDATE bank SET nonce = zeroblob(12) WHERE id = 60");
  const std::string s = std::to_string(both);
  // Rows are sorted by label without regard to case, "A" before "b". The account with both ties
  // gives two rows, the holder first and then the bank; the doubled holder gives only one, with
  // the joint role. A closed account is listed and flagged.
  EXPECT_EQ(a.ok("bank.for_contact", Json{{"id", 3}})["accounts"],
            Json::parse(R"([{"closed":true,"id":)" + std::to_string(bank_only) +
                        R"(,"label":"A","last4":"","logins":[],"role":"bank"},
                        {"closed":false,"holder_role":"joint","holder_role_text":"Joint owner","id":)" + s +
                        R"(,"label":"b","last4":"","logins":[{"id":)" + std::to_string(login) +
                        R"(,"title":"site"}],"role":"holder"},
                        {"closed":false,"id":)" + s + R"(,"label":"b","last4":"","logins":[{"id":)" +
                        std::to_string(login) + R"(,"title":"site"}],"role":"bank"}])"));
  // A contact that doesn't exist gives an empty list and no refusal.
  EXPECT_EQ(a.ok("bank.for_contact", Json{{"id", 4}}), Json({{"accounts", Json::array()}}));
}

TEST(BankFunctions, UnreadableAccountsAnswerInternalAndAreStillMovedAndPurged) {
  SecureApp a;
  // The contact and the log-in exist, so the refusals of bank.holder and bank.login below can only
  // come from the account.
  run_sql(a.db(), "INSERT INTO contact (id, kind, display_name, created, updated) VALUES (1, 'person', 'C', '', '')");
  const std::int64_t login = entry(a, "e");
  put_bank_account(a.db(), test::test_key(), 9, Json{{"nickname", "x"}});
  run_sql(a.db(), "UPDATE bank SET nonce = zeroblob(12)");
  EXPECT_EQ(a.refusal("bank.get", Json{{"id", 9}}), kInternal);
  EXPECT_EQ(a.refusal("bank.reveal", Json{{"id", 9}}), kInternal);
  // A save over a record that can't be opened is refused, so the old contents aren't replaced.
  EXPECT_EQ(a.refusal("bank.save", Json{{"account", Json{{"id", 9}, {"nickname", "y"}}}}), kInternal);
  EXPECT_EQ(a.refusal("bank.holder", Json{{"id", 9}, {"contact", 1}}), kInternal);
  EXPECT_EQ(a.refusal("bank.login", Json{{"id", 9}, {"entry", login}}), kInternal);
  // The two patterns cover actions that start with "bank" and those that end in "bank account",
  // such as a log-in being added. No refused call may have left a line.
  EXPECT_EQ(sql_text(a.db(), "SELECT count(*) FROM audit WHERE action LIKE 'bank%' OR action LIKE '%bank account'"), "0");
  EXPECT_EQ(a.ok("bank.list")["rows"][0]["damaged"], true);
  run_sql(a.db(), "UPDATE bank SET nonce = 'text'");  // a column of another type fails the whole list
  EXPECT_EQ(a.refusal("bank.list"), kInternal);
  // Trashing, restoring and purging don't need the record opened, so a damaged account can still
  // be got rid of, even with this nonce.
  a.ok("bank.delete", Json{{"id", 9}});
  a.ok("bank.restore", Json{{"id", 9}});
  // Only an account in the trash can be purged. This one was just restored, so the answer is the
  // same as for a missing account, and it has to be trashed again first.
  EXPECT_EQ(a.refusal("bank.purge", Json{{"id", 9}}), kGone);
  a.ok("bank.delete", Json{{"id", 9}});
  a.ok("bank.purge", Json{{"id", 9}});
  EXPECT_EQ(sql_text(a.db(), "SELECT count(*) FROM bank"), "0");
}

TEST(BankFunctions, ASaveWhileTheDriveIsAwayIsListedAtOnceAndCountedPending) {
  // A DriveApp is used here because the drive has to be pulled between two saves; the session, the
  // data key and the time of use are therefore set by hand.
  test::DriveApp d;
  d.load();
  const std::string token = test::sign_in(d.app);
  d.app.data_key = test::test_key();
  d.app.secure_activity = Clock::now();
  // Finds the function by name in the table and calls its handler with the session token added, so
  // each call passes the same gates as a request. An unknown name gives an error, which the
  // assertions below report.
  auto call = [&](std::string_view name, Json data) {
    data["token"] = token;
    for (const FunctionEntry& e : function_table()) {
      if (e.name == name) return e.handler(d.app, data, qv::worker::FunctionCall{});
    }
    return qv::worker::FunctionResult(std::unexpected(worker_error("internal", "none")));
  };
  auto first = call("bank.save", Json{{"account", Json{{"nickname", "On the drive"}, {"bank_contact", 1}}}});
  ASSERT_TRUE(first) << first.error().message;
  // With the drive in place the save went to the file, so nothing waits to be written back.
  EXPECT_EQ(d.app.pending, 0u);
  d.pull();
  auto saved = call("bank.save", Json{{"account", Json{{"nickname", "Away"}, {"bank_contact", 1}}}});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE((*saved)["id"].is_number_integer());
  // The second save succeeds without the drive and counts as one change still to be written.
  EXPECT_EQ(d.app.pending, 1u);
  auto listed = call("bank.list", Json::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["rows"].size(), 2u);
  // Both accounts are listed with the drive gone, so the list comes from memory. "Away" sorts
  // before "On the drive", which puts the newer account first.
  EXPECT_EQ((*listed)["rows"][0]["label"], "Away");
}

}  // namespace
}  // namespace jix

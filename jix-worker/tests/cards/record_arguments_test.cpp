// The "account" and "card" checks: their messages in their order, the filters and the amounts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/src/cards/cards.hpp"

namespace jix {
namespace {

using qv::Json;

// Folds the outcome into one string, so a table row pins the code and the message together. An
// accepted value gives "(accepted)", which matches no expected refusal, so a check that stops
// refusing shows up as a plain text mismatch.
std::string account_refusal(const Json& value) {
  auto r = account_arguments(value);
  return r ? "(accepted)" : r.error().code + ": " + r.error().message;
}

// The same folding for cards, so both refusal tables read alike.
std::string card_refusal(const Json& value) {
  auto r = card_arguments(value);
  return r ? "(accepted)" : r.error().code + ": " + r.error().message;
}

// Fills in a nickname when the case gives none, because an account with neither nickname nor bank
// is refused and the case would never reach the member it is about. A refusal is recorded as a
// failure, and an empty record is returned so that the rest of the test can run without reading a
// missing value.
AccountArguments account(Json value) {
  if (!value.contains("nickname")) value["nickname"] = "n";
  auto r = account_arguments(value);
  EXPECT_TRUE(r) << value.dump() << ": " << (r ? "" : r.error().message);
  return r ? *r : AccountArguments{};
}

// Here the filler is the issuer, which meets the card's own rule that it has an issuer or a
// nickname. A case that sets "issuer" itself keeps its value.
CardInput card(Json value) {
  if (!value.contains("issuer")) value["issuer"] = "i";
  auto r = card_arguments(value);
  EXPECT_TRUE(r) << value.dump() << ": " << (r ? "" : r.error().message);
  return r ? *r : CardInput{};
}

// Pins the stored form of an amount: no currency sign or commas, no needless leading zeros, and
// exactly two decimals.
TEST(Amounts, TheNormalFormAndWhatIsRefused) {
  // "$1,234.5" loses its punctuation and gains a zero to become "1234.50"; "12." gains both
  // decimals. "-0" keeps its sign. A lone " $ " has nothing left once stripped, so it counts as
  // empty and not as an error. The last pair holds the longest whole part taken here, twelve
  // digits.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"$1,234.5", "1234.50"}, {"1500", "1500.00"}, {"007", "7.00"}, {"12.", "12.00"},   {"-0.5", "-0.50"},
      {"-0", "-0.00"},         {"", ""},            {" $ ", ""},     {"000", "0.00"},    {"999999999999.99", "999999999999.99"}};
  for (const auto& [in, out] : accepted) EXPECT_EQ(normalize_amount(in), out) << in;
  // Each entry breaks one rule: a third decimal, no digit before the point, a second point,
  // letters, a plus sign, an exponent, a sign with no digits, or a doubled sign. "1234567890123"
  // has thirteen digits, one more than the longest accepted amount above.
  for (const char* bad : {"12.345", ".5", "1.2.3", "12a", "+5", "1e5", "12 USD", "-", "1234567890123", "--1"})
    EXPECT_FALSE(normalize_amount(bad)) << bad;
  EXPECT_EQ(strip_spaces_and_hyphens(" 12-34 5 "), "12345");
  // Unlike the helper for numbers, this one leaves the hyphen in place, since in an amount it can
  // be a minus sign.
  EXPECT_EQ(strip_money_punctuation("$ 1,2-"), "12-");
}

// The user sees only the first refusal, so the order of the checks is part of the behaviour.
// Moving a check can change the message for a value with two faults, even though the same values
// are still refused.
TEST(AccountArguments, RefusalsInTheirOrder) {
  // Shared text for the role case below, where "Owner" with a capital is refused: roles are
  // matched by exact case.
  const std::string roles = "bad_argument: A holder's role is one of: owner, joint, authorized, beneficiary.";
  // Two rows carry two faults to pin the order: a fractional "id" is reported before a numeric
  // nickname, and a reminder of 15 before a due day of 40. Lengths are taken before trimming, so
  // 100 letters plus a space is too long for a nickname, and 19999 letters plus two spaces is too
  // long for notes. The number's 40-character limit likewise comes before its digit rule. A row
  // without "kind" is judged as a checking account, hence the digits-only message for "12AB".
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(), "bad_argument: give the \"account\""},
      {Json::array(), "bad_argument: give the \"account\""},
      {Json{{"id", "5"}}, "bad_argument: \"id\" must be a number"},
      {Json{{"id", 5.0}, {"nickname", 7}}, "bad_argument: \"id\" must be a number"},
      {Json{{"nickname", 7}}, "bad_argument: \"nickname\" must be text"},
      {Json{{"nickname", std::string(100, 'a') + " "}},
       "bad_argument: The nickname is too long. Please keep it to 100 characters or fewer."},
      {Json{{"nickname", " \u3000"}, {"bank", "\t"}},
       "bad_argument: Pick the institution or enter an account name, so the account has a name in the list."},
      {Json{{"bank", "B"}, {"kind", "Checking"}},
       "bad_argument: The account type is one of: checking, savings, money_market, cd, credit_card, brokerage, "
       "retirement, loan, mortgage, online, other."},
      {Json{{"bank", "B"}, {"number", "12AB"}},
       "bad_argument: The account number should be 3 to 20 digits, with no letters."},
      {Json{{"bank", "B"}, {"number", "12"}},
       "bad_argument: The account number should be 3 to 20 digits, with no letters."},
      {Json{{"bank", "B"}, {"kind", "brokerage"}, {"number", "ab"}},
       "bad_argument: The account number should be 3 to 24 letters and digits."},
      {Json{{"bank", "B"}, {"number", std::string(41, '1')}},
       "bad_argument: The number is too long. Please keep it to 40 characters or fewer."},
      {Json{{"bank", "B"}, {"balance_date", "2024-02-30"}},
       "bad_argument: Enter the date of the balance, or leave it empty."},
      {Json{{"bank", "B"}, {"kind", "loan"}, {"due_day", 40}},
       "bad_argument: The payment due day should be a day of the month, from 1 to 31."},
      {Json{{"bank", "B"}, {"kind", "loan"}, {"due_remind", 15}, {"due_day", 40}},
       "bad_argument: A reminder is from 0 to 14 days before."},
      {Json{{"bank", "B"}, {"kind", "mortgage"}, {"due_remind", -1}},
       "bad_argument: A reminder is from 0 to 14 days before."},
      {Json{{"bank", "B"}, {"kind", "credit_card"}, {"due_remind", 3}},
       "bad_argument: To get a payment reminder, first enter the payment due day."},
      {Json{{"bank", "B"}, {"logins", "4"}}, "bad_argument: \"logins\" is a list of password entries' ids"},
      {Json{{"bank", "B"}, {"logins", Json::array({4, 4.5})}},
       "bad_argument: a log-in is named by a password entry's id"},
      {Json{{"bank", "B"}, {"password_entry", "9"}}, "bad_argument: a log-in is named by a password entry's id"},
      {Json{{"bank", "B"}, {"holders", Json::object()}},
       "bad_argument: \"holders\" is a list, each with a \"contact\" and a \"role\""},
      {Json{{"bank", "B"}, {"holders", Json::array({3})}}, "bad_argument: a holder is named by a \"contact\"'s id"},
      {Json{{"bank", "B"}, {"holders", Json::array({Json{{"contact", 3}, {"role", "Owner"}}})}}, roles},
      {Json{{"bank", "B"}, {"holder_contact", "3"}}, "bad_argument: \"holder_contact\" is a contact's id"},
      {Json{{"bank", "B"}, {"holder", std::string(101, 'h')}},
       "bad_argument: The holder is too long. Please keep it to 100 characters or fewer."},
      {Json{{"bank", "B"}, {"routing", "1234"}},
       "bad_argument: The routing number should be 5 to 12 digits, with no letters."},
      {Json{{"bank", "B"}, {"swift", "ABCDEFGHIJKL"}},
       "bad_argument: A SWIFT code is made of letters and digits, up to 11 of them."},
      {Json{{"bank", "B"}, {"iban", "DE89 3704.0044"}},
       "bad_argument: An IBAN is made of letters and digits, up to 34 of them."},
      {Json{{"bank", "B"}, {"registration", std::string(61, 'r')}},
       "bad_argument: The registration is too long. Please keep it to 60 characters or fewer."},
      {Json{{"bank", "B"}, {"limit", 1500}}, "bad_argument: \"limit\" must be text"},
      {Json{{"bank", "B"}, {"limit", "1.234"}},
       "bad_argument: Enter the credit limit as an amount, such as 1500 or 1,234.56."},
      {Json{{"bank", "B"}, {"balance", "ten"}},
       "bad_argument: Enter the balance as an amount, such as 1500 or 1,234.56."},
      {Json{{"bank", "B"}, {"statement_day", "5"}},
       "bad_argument: The statement day should be a day of the month, from 1 to 31."},
      {Json{{"bank", "B"}, {"phone", std::string(61, '1')}},
       "bad_argument: The phone is too long. Please keep it to 60 characters or fewer."},
      {Json{{"bank", "B"}, {"notes", std::string(19999, 'n') + "  "}},
       "bad_argument: The notes is too long. Please keep it to 20000 characters or fewer."},
      {Json{{"bank", "B"}, {"tags", Json::array({1})}}, "bad_argument: tags are text"},
      {Json{{"bank", "B"}, {"bank_contact", 2.5}}, "bad_argument: \"bank_contact\" is a contact's id"},
  };
  // Expectations, not assertions, so one wrong message doesn't hide the others; the dumped JSON
  // tells which row failed.
  for (const auto& [value, message] : cases) EXPECT_EQ(account_refusal(value), message) << value.dump();
}

// Covers accepted values: what is defaulted, trimmed, upper-cased, dropped or left unset. The
// unset and empty results differ in meaning, so the comparisons below keep them apart.
TEST(AccountArguments, WhatTheChecksMakeOfTheValues) {
  // The due members are not looked at for kinds without a due day.
  AccountArguments a = account(Json{{"kind", "savings"}, {"due_day", "x"}, {"due_remind", 99}});
  EXPECT_EQ(a.kind, "savings");
  // "x" is no day and 99 is over the limit of 14, so either would be refused for a loan. Getting
  // an accepted account with both unset shows they were skipped, not checked.
  EXPECT_FALSE(a.due_day);
  EXPECT_FALSE(a.due_remind);
  // A kind that isn't text falls back to checking, whereas unknown text such as "Checking" is
  // refused. The status is more lenient: "Closed" with a capital is accepted but doesn't close the
  // account.
  a = account(Json{{"kind", 5}, {"number", "12-34 56"}, {"swift", "deut de ff"}, {"status", "Closed"}});
  EXPECT_EQ(a.kind, "checking");
  EXPECT_EQ(a.number, "123456");
  EXPECT_EQ(a.swift, "DEUTDEFF");
  EXPECT_FALSE(a.closed);
  // The same clean-up as for digits, but this kind allows letters, which are upper-cased. The
  // notes hold one line break of each sort to show which is rewritten.
  a = account(Json{{"kind", "brokerage"}, {"number", "ab-12 3"}, {"status", "closed"}, {"notes", " a\r\nb\rc \r\n"}});
  EXPECT_EQ(a.number, "AB123");
  EXPECT_TRUE(a.closed);
  // The outer white space is trimmed and the inner pair becomes a single newline, but the lone
  // carriage return before "c" stays.
  EXPECT_EQ(a.notes, "a\nb\rc");
  // Zero is a real setting, a reminder on the due day itself, so it must stay distinct from no
  // reminder at all.
  a = account(Json{{"kind", "loan"}, {"due_day", 5}, {"due_remind", 0}, {"limit", " $2,500 "}});
  EXPECT_EQ(a.due_day, 5);
  EXPECT_EQ(a.due_remind, 0);
  EXPECT_EQ(a.limit, "2500.00");
  // Absent number, holders and log-ins keep what is stored; empty ones clear it.
  a = account(Json::object());
  // Compared as unset, not as empty: turning an absent member into an empty one here would make an
  // ordinary edit wipe stored data.
  EXPECT_FALSE(a.number);
  EXPECT_FALSE(a.holders);
  EXPECT_FALSE(a.logins);
  // " - " holds only a space and a hyphen characters that are stripped, so the number ends up
  // present but empty, just as if the user had cleared it.
  a = account(Json{{"number", " - "}, {"holders", Json::array()}, {"logins", Json::array()}});
  EXPECT_EQ(a.number, "");
  EXPECT_EQ(a.holders, std::vector<AccountHolder>{});
  EXPECT_EQ(a.logins, std::vector<std::int64_t>{});
  // Repeats are dropped and the order of first appearance is kept.
  EXPECT_EQ(account(Json{{"logins", Json::array({4, 4, 7})}}).logins, (std::vector<std::int64_t>{4, 7}));
  // With "logins" null, the single "password_entry" is used instead and becomes a list of one.
  EXPECT_EQ(account(Json{{"logins", nullptr}, {"password_entry", 9}}).logins, std::vector<std::int64_t>{9});
  // A repeated holder is skipped before its role is read; a missing or empty role is an owner.
  a = account(Json{{"holders", Json::array({Json{{"contact", 3}}, Json{{"contact", 3}, {"role", "bad"}},
                                            Json{{"contact", -4}, {"role", ""}}, Json{{"contact", 5}, {"role", "joint"}}})}});
  // The second entry's role "bad" would have refused the whole account had it been read, so its
  // acceptance proves the repeat is skipped first. Negative contact ids are taken as they are.
  EXPECT_EQ(a.holders, (std::vector<AccountHolder>{{3, "owner"}, {-4, "owner"}, {5, "joint"}}));
  // A null single contact gives an empty list, which clears the holders; leaving the member out
  // gives no list at all.
  EXPECT_EQ(account(Json{{"holder_contact", nullptr}}).holders, std::vector<AccountHolder>{});
  EXPECT_EQ(account(Json{{"holder_contact", 8}}).holders, (std::vector<AccountHolder>{{8, "owner"}}));
  EXPECT_EQ(account(Json{{"id", -3}}).id, -3);
  // Tags are compared without regard to case and the first spelling wins, so "a" gives way to "A";
  // " b " is trimmed.
  EXPECT_EQ(account(Json{{"tags", Json::array({"A", "a", " b "})}}).tags, (std::vector<std::string>{"A", "b"}));
}

// As for accounts, the first failing check decides the message, so these rows also guard the order
// in which a card's members are read.
TEST(CardArguments, RefusalsInTheirOrder) {
  // "2024-001" has eight characters and fails on length before its form is looked at, while
  // "2100-01" is a well-formed month outside the accepted century. "1234 5678 901" is 13
  // characters but only 11 digits once the spaces go, one short of the minimum. The
  // sixteen-character number ends in a letter O, not a zero. A statement day of 12.0 is refused
  // because only whole-number JSON values count as days. Both ends of the due day, 0 and 32, are
  // tried just outside the range.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(), "bad_argument: give the \"card\""},
      {Json("x"), "bad_argument: give the \"card\""},
      {Json{{"id", 3.0}}, "bad_argument: \"id\" must be a number"},
      {Json::object(), "bad_argument: Enter the issuer or a nickname, so the card has a name in the list."},
      {Json{{"issuer", "  "}}, "bad_argument: Enter the issuer or a nickname, so the card has a name in the list."},
      {Json{{"issuer", "I"}, {"expires", "2024-001"}},
       "bad_argument: The expires is too long. Please keep it to 7 characters or fewer."},
      {Json{{"issuer", "I"}, {"expires", "2100-01"}}, "bad_argument: Give the month the card expires, or leave it empty."},
      {Json{{"issuer", "I"}, {"expires", "2024-13"}}, "bad_argument: Give the month the card expires, or leave it empty."},
      {Json{{"issuer", "I"}, {"expires", "2024-1"}}, "bad_argument: Give the month the card expires, or leave it empty."},
      {Json{{"issuer", "I"}, {"expires", "24-01"}}, "bad_argument: Give the month the card expires, or leave it empty."},
      {Json{{"issuer", "I"}, {"balance_date", "2024-02-30x"}},
       "bad_argument: The balance_date is too long. Please keep it to 10 characters or fewer."},
      {Json{{"issuer", "I"}, {"bank_account", "4"}}, "bad_argument: \"bank_account\" is an account's id"},
      {Json{{"issuer", "I"}, {"due_day", 0}},
       "bad_argument: The payment due day should be a day of the month, from 1 to 31."},
      {Json{{"issuer", "I"}, {"due_day", 32}},
       "bad_argument: The payment due day should be a day of the month, from 1 to 31."},
      {Json{{"issuer", "I"}, {"due_remind", 15}}, "bad_argument: A reminder is from 0 to 14 days before."},
      {Json{{"issuer", "I"}, {"due_remind", -1}}, "bad_argument: A reminder is from 0 to 14 days before."},
      {Json{{"issuer", "I"}, {"expiry_remind", 121}}, "bad_argument: A reminder is from 0 to 120 days before."},
      {Json{{"issuer", "I"}, {"due_remind", 3}},
       "bad_argument: To get a payment reminder, first enter the payment due day."},
      {Json{{"issuer", "I"}, {"expiry_remind", 30}},
       "bad_argument: To get an expiration reminder, first choose when the card expires."},
      {Json{{"issuer", "I"}, {"network", std::string(41, 'v')}},
       "bad_argument: The network is too long. Please keep it to 40 characters or fewer."},
      {Json{{"issuer", "I"}, {"number", "1234 5678 901"}},
       "bad_argument: The card number should be 12 to 19 digits, with no letters."},
      {Json{{"issuer", "I"}, {"number", "4111 1111 1111 111O"}},
       "bad_argument: The card number should be 12 to 19 digits, with no letters."},
      {Json{{"issuer", "I"}, {"number", std::string(41, '1')}},
       "bad_argument: The number is too long. Please keep it to 40 characters or fewer."},
      {Json{{"issuer", "I"}, {"cvc", "12"}}, "bad_argument: The CVC should be 3 to 4 digits, with no letters."},
      {Json{{"issuer", "I"}, {"pin", "1234567890123"}},
       "bad_argument: The PIN should be 3 to 12 digits, with no letters."},
      {Json{{"issuer", "I"}, {"limit", 5}}, "bad_argument: \"limit\" must be text"},
      {Json{{"issuer", "I"}, {"balance", "1e5"}},
       "bad_argument: Enter the balance as an amount, such as 1500 or 1,234.56."},
      {Json{{"issuer", "I"}, {"statement_day", 12.0}},
       "bad_argument: The statement day should be a day of the month, from 1 to 31."},
      {Json{{"issuer", "I"}, {"url", std::string(2001, 'u')}},
       "bad_argument: The url is too long. Please keep it to 2000 characters or fewer."},
      {Json{{"issuer", "I"}, {"notes", std::string(20000, 'n') + " "}},
       "bad_argument: The notes is too long. Please keep it to 20000 characters or fewer."},
      {Json{{"issuer", "I"}, {"tags", Json::array({"a,b"})}},
       "bad_argument: A tag can be up to 40 characters and can't contain a comma."},
      {Json{{"issuer", "I"}, {"holder_contact", "12"}}, "bad_argument: \"holder_contact\" is a contact's id"},
      {Json{{"issuer", "I"}, {"issuer_contact", true}}, "bad_argument: \"issuer_contact\" is a contact's id"},
  };
  // Every row runs even after a mismatch, and the dump names the value concerned.
  for (const auto& [value, message] : cases) EXPECT_EQ(card_refusal(value), message) << value.dump();
}

TEST(CardArguments, WhatTheChecksMakeOfTheValues) {
  // "Debit" and "Closed" differ from the accepted words only by their capital; they aren't
  // refused, they just leave the card an open credit card. The number mixes spaces and a hyphen,
  // and both are stripped before the digits are counted.
  CardInput c = card(Json{{"number", "4111 1111-1111 1111"}, {"expires", "2099-12"}, {"kind", "Debit"},
                          {"status", "Closed"}, {"limit", "$2,500"}, {"balance", "-12.3"}, {"holder_contact", -3}});
  EXPECT_EQ(c.number, "4111111111111111");
  EXPECT_EQ(c.expires, "2099-12");
  EXPECT_FALSE(c.is_debit);
  EXPECT_FALSE(c.is_closed);
  EXPECT_EQ(c.limit, "2500.00");
  EXPECT_EQ(c.balance, "-12.30");
  EXPECT_EQ(c.holder_contact, -3);
  // An absent CVC stays unset while an empty one is kept as empty text, so the two can be told
  // apart when the card is saved.
  EXPECT_FALSE(c.cvc);
  EXPECT_EQ(card(Json{{"cvc", ""}}).cvc, "");
  // The payment reminder is not read for a card of an account or a debit card.
  c = card(Json{{"due_remind", 3}, {"bank_account", 4}});
  // No due day was given, so a reminder of 3 would normally be refused. Acceptance shows the
  // member is ignored once a bank account is named.
  EXPECT_FALSE(c.due_remind);
  EXPECT_EQ(c.bank_account, 4);
  // "x" is not even a number, yet a debit card with it is accepted, because the reminder is passed
  // over and not validated.
  c = card(Json{{"due_remind", "x"}, {"kind", "debit"}, {"status", "closed"}, {"notes", "a\r\nb\r"}});
  EXPECT_FALSE(c.due_remind);
  EXPECT_TRUE(c.is_debit);
  EXPECT_TRUE(c.is_closed);
  // The pair becomes one newline, and the trailing carriage return goes with the trimming at the
  // end.
  EXPECT_EQ(c.notes, "a\nb");
  // Null counts as absent, so it isn't measured against the range 1 to 31.
  EXPECT_EQ(card(Json{{"due_day", nullptr}}).due_day, std::nullopt);
  // A "tags" value that isn't a list gives no tags, unlike a list holding something other than
  // text, which is refused.
  EXPECT_EQ(card(Json{{"tags", "x"}}).tags, std::vector<std::string>{});
}

}  // namespace
}  // namespace jix

// The payment due date near today against a day-by-day search, and the card and bank-account
// reminder scans over a memory copy: windows, titles with and without the key, dismissals,
// closed and trashed records, and rows that can't be read.
#include "jix-worker/src/cards/reminders.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/tests/cards/support/cards_fixture.hpp"

namespace jix {
namespace {

using qv::Json;
using test::put_bank_account;
using test::put_card;
using test::run_sql;
using test::SecureApp;
using test::sql_text;
using test::test_key;

// Dereferences the parse result unchecked, so pass only valid dates written as literals.
std::int64_t day(const char* text) {
  return *parse_date(text);
}
// Scans take the current time in minutes. Midday puts it 720 minutes into the date, so a reminder
// at midnight of the same day has already begun, yet the day itself isn't over.
std::int64_t noon(const char* text) {
  return day(text) * kMinutesPerDay + 12 * 60;
}

// The latest day from today + lead down to today - 10 that is the due day (clamped) of a month
// within one month of today's.
std::optional<std::int64_t> searched_due_date(std::int64_t today, std::int64_t due_day, std::int64_t lead) {
  const CivilDate now = civil_from_days(today);
  // Going from the latest day down makes the first match the latest one, which is the answer
  // wanted when two months both have a due date in the window.
  for (std::int64_t d = today + lead; d >= today - 10; --d) {
    const CivilDate c = civil_from_days(d);
    // Counts months across a year's end: from December 2024 to January 2025 is 12 + (1 - 12) = 1.
    const std::int64_t months = (c.year - now.year) * 12 + (c.month - now.month);
    // Needed because a long lead can reach further: 31 January plus 45 days falls in March, two
    // months on, which the rule excludes.
    if (months < -1 || months > 1) continue;
    // The clamp makes due day 31 fall on 30 April, and on 29 February in a leap year.
    if (c.day == std::min<std::int64_t>(due_day, month_length(c.year, c.month))) return d;
  }
  return std::nullopt;
}

TEST(MonthlyDueDate, MatchesADayByDaySearch) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 random(20240427);
  // Four centuries of dates take in 1900 and 2100, which aren't leap years, as well as 2000, which
  // is.
  std::uniform_int_distribution<std::int64_t> days(day("1800-01-01"), day("2200-12-31"));
  std::uniform_int_distribution<std::int64_t> due_days(1, 31);
  // Goes well past the 14 days that a record may ask for, so the limit of one month either way is
  // exercised too.
  std::uniform_int_distribution<std::int64_t> leads(0, 45);
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t today = days(random);
    const std::int64_t due_day = due_days(random);
    const std::int64_t lead = leads(random);
    // Stops at the first mismatch, since a broken rule would otherwise repeat its message
    // thousands of times.
    ASSERT_EQ(monthly_due_date(today, due_day, lead), searched_due_date(today, due_day, lead))
        << format_date(today) << " due day " << due_day << " lead " << lead;
  }
}

TEST(MonthlyDueDate, NamedDates) {
  struct Case {
    const char* today;
    std::int64_t due_day, lead;
    const char* due;  // nullptr: none
  };
  // A past due date is kept for ten days: on 20 May the 15th is five days gone and still given, on
  // 26 May it is eleven days gone and dropped. Ahead, the lead decides: from 25 May, 14 days reach
  // 8 June, so 5 June is found. On 5 March due day 31 gives 29 February, as March's own 31st is
  // still out of reach.
  const Case cases[] = {
      {"2024-04-27", 31, 3, "2024-04-30"}, {"2024-04-26", 31, 3, nullptr},
      {"2024-05-20", 15, 2, "2024-05-15"}, {"2024-05-26", 15, 2, nullptr},
      {"2024-05-25", 5, 14, "2024-06-05"}, {"2024-01-01", 1, 0, "2024-01-01"},
      {"2024-03-05", 31, 0, "2024-02-29"}, {"2023-03-15", 31, 0, nullptr},
      {"2024-12-20", 5, 20, "2025-01-05"}, {"2025-01-10", 15, 0, nullptr},
      {"2025-01-10", 15, 5, "2025-01-15"}, {"2024-01-03", 31, 0, "2023-12-31"},
      {"2023-02-28", 29, 0, "2023-02-28"}, {"2023-02-27", 30, 0, nullptr},
      {"2024-02-29", 31, 0, "2024-02-29"}, {"2024-06-30", 31, 0, "2024-06-30"},
      {"2100-02-28", 29, 0, "2100-02-28"},
  };
  for (const Case& c : cases) {
    const auto got = monthly_due_date(day(c.today), c.due_day, c.lead);
    // Comparing text makes a failure print dates, not day numbers, and lets "none" stand for no
    // result.
    EXPECT_EQ(got ? format_date(*got) : "none", c.due ? c.due : "none")
        << c.today << " due day " << c.due_day << " lead " << c.lead;
  }
}

TEST(MonthlyDueDate, TheWalkGoesOnAfterTheFirstQualifyingMonth) {
  // The walk starts at the month before the given day, so the first qualifying date is 5 April.
  // The offset of 0 then points at May, and the second call must carry on from there through 5
  // June, which lies within 14 days of 25 May.
  MonthWalk walk = start_month_walk(day("2024-05-25"), 5);
  EXPECT_EQ(first_monthly_due(walk, day("2024-05-25"), 14), day("2024-04-05"));
  EXPECT_EQ(walk.next_offset, 0);
  EXPECT_EQ(latest_monthly_due(walk, day("2024-04-05"), day("2024-05-25"), 14), day("2024-06-05"));
  // The walk is set up in May but asked about 1 January, so even its earliest date, 30 April, is
  // still ahead.
  MonthWalk none = start_month_walk(day("2024-05-25"), 31);
  EXPECT_EQ(first_monthly_due(none, day("2024-01-01"), 0), std::nullopt);  // nothing has come yet
}

// "kind/what/id/occurrence/title/past" of each reminder.
std::vector<std::string> shown(const DbResult<std::vector<DueReminder>>& list) {
  std::vector<std::string> out;
  // A failed scan becomes a single entry with the error's text, so the caller's comparison fails
  // and shows the cause.
  if (!list) return {"(error) " + list.error().display()};
  for (const DueReminder& r : *list) {
    const Json& i = r.item;
    out.push_back(i["kind"].get<std::string>() + "/" + i["what"].get<std::string>() + "/" +
                  std::to_string(i["id"].get<std::int64_t>()) + "/" + i["occurrence"].get<std::string>() +
                  "/" + i["title"].get<std::string>() + "/" + (i["past"].get<bool>() ? "past" : "ahead"));
    // The key must agree with the occurrence text, as both describe the same moment; the checks
    // after it hold each item to an all-day entry with equal start and end.
    EXPECT_EQ(r.key, *parse_date_time(i["occurrence"].get<std::string>()));
    EXPECT_EQ(i["start"], i["occurrence"]);
    EXPECT_EQ(i["end"], i["occurrence"]);
    EXPECT_EQ(i["all_day"], true);
    EXPECT_EQ(i["location"], "");
  }
  return out;
}

TEST(CardReminders, PaymentBeforeExpiryTitledByTheKeyOnly) {
  SecureApp a;
  put_card(a.db(), test_key(), 1, Json{{"nickname", "Blue"}});
  // Due day 31 is clamped to 30 April, and a card expiring in 2024-04 expires on that month's last
  // day, so both reminders share one date and the order between them is put to the test.
  run_sql(
      a.db(),
      "UPDATE card SET due_day = 31, due_remind = 3, expires = '2024-04', expiry_remind = 10 WHERE id = 1");
  // Exactly three days before the 30th, the first day on which the payment reminder shows; the
  // expiry one has been showing since the 20th.
  const std::int64_t now = noon("2024-04-27");
  EXPECT_EQ(shown(card_due_reminders(a.db(), now, test_key())),
            (std::vector<std::string>{"card/due/1/2024-04-30T00:00/Blue: payment due/ahead",
                                      "card/expiry/1/2024-04-30T00:00/Blue: expires 04/24/ahead"}));
  const std::vector<std::string> general{"card/due/1/2024-04-30T00:00/A card payment is due/ahead",
                                         "card/expiry/1/2024-04-30T00:00/A card expires soon/ahead"};
  EXPECT_EQ(shown(card_due_reminders(a.db(), now, std::nullopt)), general);
  DataKey other = test_key();
  // One flipped bit is enough to make a wrong key.
  other[0] ^= 1;
  EXPECT_EQ(shown(card_due_reminders(a.db(), now, other)),
            general);  // a payload that doesn't open isn't left out

  // Dismissals hide one occurrence each; closed and trashed cards give nothing.
  ASSERT_EQ(mark_card_reminded(a.db(), 1, "2024-04-30T00:00", "expiry"), true);
  EXPECT_EQ(shown(card_due_reminders(a.db(), now, std::nullopt)), std::vector<std::string>{general[0]});
  // With a capital, "Expiry" isn't taken as the expiry reminder and marks the payment instead, as
  // the two columns read next confirm.
  ASSERT_EQ(mark_card_reminded(a.db(), 1, "2024-04-30T00:00", "Expiry"), true);
  EXPECT_EQ(sql_text(a.db(), "SELECT due_reminded || '|' || expiry_reminded FROM card WHERE id = 1"),
            "2024-04-30T00:00|2024-04-30T00:00");
  EXPECT_TRUE(shown(card_due_reminders(a.db(), now, std::nullopt)).empty());
  // The mark stores one occurrence, 30 April, so May's payment on the 31st appears again. The
  // expiry is still within its days after the date but stays hidden by its own mark.
  EXPECT_EQ(shown(card_due_reminders(a.db(), noon("2024-05-28"), std::nullopt)),
            std::vector<std::string>{"card/due/1/2024-05-31T00:00/A card payment is due/ahead"});
  run_sql(a.db(), "UPDATE card SET closed = 1 WHERE id = 1");
  EXPECT_TRUE(shown(card_due_reminders(a.db(), noon("2024-05-28"), std::nullopt)).empty());
  EXPECT_EQ(mark_card_reminded(a.db(), 1, "2024-05-31T00:00", "due"), true);  // a closed card can be marked
  run_sql(a.db(), "UPDATE card SET closed = 0, deleted_at = '2024-05-01T00:00:00Z' WHERE id = 1");
  EXPECT_TRUE(shown(card_due_reminders(a.db(), noon("2024-05-28"), std::nullopt)).empty());
  // Marking reports false for a card in the trash, and likewise for an id that doesn't exist.
  EXPECT_EQ(mark_card_reminded(a.db(), 1, "2024-05-31T00:00", "due"), false);
  EXPECT_EQ(mark_card_reminded(a.db(), 99, "2024-05-31T00:00", "due"), false);
}

TEST(CardReminders, ExpiryWindowAndSettingsThatGiveNothing) {
  SecureApp a;
  put_card(a.db(), test_key(), 1, Json{{"issuer", "Bank"}, {"network", "Visa"}});
  // The month ends on 29 February, so the window opens 30 days earlier, on 30 January, and closes
  // 30 days after, on 30 March. The cases below sit on both edges and one day outside each.
  run_sql(a.db(), "UPDATE card SET expires = '2024-02', expiry_remind = 30 WHERE id = 1");
  put_card(a.db(), test_key(), 2, Json::object());
  // A reminder without a due day and a month numbered 13 must both give nothing, without failing
  // the scan for the other cards.
  run_sql(a.db(), "UPDATE card SET due_remind = 3, expires = '2024-13', expiry_remind = 30 WHERE id = 2");
  put_card(a.db(), test_key(), 3, Json::object());
  run_sql(a.db(), "UPDATE card SET expires = '1999-12', expiry_remind = 9999 WHERE id = 3");
  struct Case {
    const char* today;
    bool shown;
  };
  for (const Case c : {Case{"2024-01-29", false}, Case{"2024-01-30", true}, Case{"2024-02-29", true},
                       Case{"2024-03-30", true}, Case{"2024-03-31", false}}) {
    const auto list = card_due_reminders(a.db(), noon(c.today), test_key());
    ASSERT_TRUE(list);
    // The count covers all three cards, so it also proves that cards 2 and 3 never show.
    ASSERT_EQ(list->size(), c.shown ? 1U : 0U) << c.today;
    if (c.shown) {
      EXPECT_EQ((*list)[0].item["title"], "Bank Visa: expires 02/24");
      // Dates in this form sort as text in calendar order. The expiry day itself isn't past yet.
      EXPECT_EQ((*list)[0].item["past"], std::string(c.today) > "2024-02-29") << c.today;
    }
  }
}

TEST(BankReminders, PaymentsOfLiveOpenAccounts) {
  SecureApp a;
  put_bank_account(a.db(), test_key(), 1, Json{{"nickname", "House"}});
  put_bank_account(a.db(), test_key(), 2, Json{{"bank", "Acme"}, {"kind", "loan"}});
  put_bank_account(a.db(), test_key(), 3, Json::object());
  put_bank_account(a.db(), test_key(), 4, Json::object(), /*trashed=*/true);
  // All four accounts get the same settings, so only being closed or trashed can explain why 3 and
  // 4 are missing.
  run_sql(a.db(), "UPDATE bank SET due_day = 15, due_remind = 2");
  run_sql(a.db(), "UPDATE bank SET closed = 1 WHERE id = 3");
  // Without a nickname the title is built from the bank and the kind, giving "Acme Loan". The 15th
  // is five days gone, hence "past".
  EXPECT_EQ(shown(bank_due_reminders(a.db(), noon("2024-05-20"), test_key())),
            (std::vector<std::string>{"account/due/1/2024-05-15T00:00/House: payment due/past",
                                      "account/due/2/2024-05-15T00:00/Acme Loan: payment due/past"}));
  EXPECT_EQ(shown(bank_due_reminders(a.db(), noon("2024-05-13"), std::nullopt)),
            (std::vector<std::string>{"account/due/1/2024-05-15T00:00/A payment is due/ahead",
                                      "account/due/2/2024-05-15T00:00/A payment is due/ahead"}));
  // Eleven days after the due date, one more than the ten for which it stays listed.
  EXPECT_TRUE(shown(bank_due_reminders(a.db(), noon("2024-05-26"), std::nullopt)).empty());
  run_sql(a.db(), "UPDATE bank SET due_reminded = '2024-05-15T00:00' WHERE id = 1");
  // Account 1's mark hides its own reminder only; account 2 is still listed.
  EXPECT_EQ(bank_due_reminders(a.db(), noon("2024-05-20"), std::nullopt)->size(), 1U);
}

TEST(Reminders, ARowThatCantBeReadFailsTheScan) {
  SecureApp a;
  put_card(a.db(), test_key(), 1, Json::object());
  put_bank_account(a.db(), test_key(), 1, Json::object());
  // Text where a day number belongs. The whole scan must return an error, not quietly skip the
  // row, and that holds for cards read without the key and for accounts read with it.
  run_sql(a.db(), "UPDATE card SET due_day = 'x', due_remind = 3");
  run_sql(a.db(), "UPDATE bank SET due_day = 'fifteen', due_remind = 3");
  EXPECT_FALSE(card_due_reminders(a.db(), noon("2024-05-20"), std::nullopt));
  EXPECT_FALSE(bank_due_reminders(a.db(), noon("2024-05-20"), test_key()));
}

}  // namespace
}  // namespace jix

/*
 * Checks the conversions between civil dates, day numbers counted from 1970-01-01 and minute
 * numbers counted from that day's midnight, along with their text forms. The day numbers are
 * tested first because later expected values are built from days_from_civil and parse_date.
 * Birthdays and month steps follow as tables of cases. The last tests read the local minute
 * through an open database while the TZ variable is changed, and the fixture puts it back
 * afterwards.
 */
#include "jix-worker/src/events/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace jix {
namespace {

// The fixed day numbers pin the origin: the round trip alone would still pass if both conversions
// were off by the same shift.
TEST(DayNumbers, CivilConversionsRoundTripAcrossTheEpochAndLeapRules) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1600, 1, 1), -135140);
  // This spans about 547 years either side of 1970, so century years of both sorts are crossed. A
  // step of 97 days lets the samples drift through the months.
  for (std::int64_t day = -200'000; day <= 200'000; day += 97) {
    const CivilDate c = civil_from_days(day);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), day) << day;
    ASSERT_GE(c.day, 1);
    ASSERT_LE(c.day, month_length(c.year, c.month));
  }
  EXPECT_EQ(month_length(2024, 2), 29);
  EXPECT_EQ(month_length(2023, 2), 28);
  // 2000 divides by 400 and keeps its leap day, while 2100 divides by 100 but not by 400 and loses
  // it.
  EXPECT_EQ(month_length(2000, 2), 29);
  EXPECT_EQ(month_length(2100, 2), 28);
  EXPECT_EQ(month_length(2023, 4), 30);
  EXPECT_EQ(month_length(2023, 12), 31);
}

TEST(DateTexts, ParseDateAcceptsOnlyRealDatesInItsYears) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> day;
  };
  // Refusals cover days that don't exist, years outside 1800 to 2200, and texts that aren't
  // exactly four, two and two digits joined by hyphens. Nothing is trimmed or padded first.
  const Case cases[] = {
      {"1970-01-01", 0},
      {"1969-12-31", -1},
      {"2024-02-29", days_from_civil(2024, 2, 29)},
      {"2000-02-29", days_from_civil(2000, 2, 29)},
      {"1800-01-01", days_from_civil(1800, 1, 1)},
      {"2200-12-31", days_from_civil(2200, 12, 31)},
      {"2023-02-29", std::nullopt},
      {"2100-02-29", std::nullopt},
      {"1799-12-31", std::nullopt},
      {"2201-01-01", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"2024/01/01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-13-10", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-01-00", std::nullopt},
      {" 2024-01-01", std::nullopt},
      {"2024-01-01 ", std::nullopt},
      {"+024-01-01", std::nullopt},
      {"2024-0\xC3\xA9-1", std::nullopt},  // a two-byte character where digits belong
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_date(c.text), c.day) << c.text;
}

TEST(DateTexts, FormatDateKeepsFourDigitYears) {
  EXPECT_EQ(format_date(0), "1970-01-01");
  EXPECT_EQ(format_date(-1), "1969-12-31");
  // Year 999 is below what parse_date accepts, so formatting has to cope with days that parsing
  // refuses.
  EXPECT_EQ(format_date(days_from_civil(999, 12, 31)), "0999-12-31");
  EXPECT_EQ(format_date(days_from_civil(2024, 2, 29)), "2024-02-29");
}

TEST(DateTimeTexts, ParseAndFormatMinutes) {
  const std::int64_t day = days_from_civil(2024, 1, 1);
  EXPECT_EQ(parse_date_time("2024-01-01T00:00"), day * 1440);
  EXPECT_EQ(parse_date_time("2024-01-01T23:59"), day * 1440 + 23 * 60 + 59);
  // Day -1 times 1440 plus 1439 minutes gives -1, the minute just before the origin.
  EXPECT_EQ(parse_date_time("1969-12-31T23:59"), -1);
  for (const char* bad : {"2024-01-01T24:00", "2024-01-01T23:60", "2024-01-01 10:00", "2024-01-01t10:00",
                          "2024-01-01T1:00", "2024-01-01T10:0", "2024-02-30T10:00", "2024-01-01T10:00Z",
                          "2024-01-01"}) {
    EXPECT_EQ(parse_date_time(bad), std::nullopt) << bad;
  }
  // Negative minutes need a division that rounds down: -1 belongs to day -1 at minute 1439, and
  // -1440 is exactly that day's midnight.
  EXPECT_EQ(format_date_time(-1), "1969-12-31T23:59");
  EXPECT_EQ(format_date_time(0), "1970-01-01T00:00");
  EXPECT_EQ(format_date_time(-1440), "1969-12-31T00:00");
  EXPECT_EQ(format_date_time(day * 1440 + 9 * 60 + 5), "2024-01-01T09:05");
  for (const char* text : {"1800-01-01T00:00", "2024-02-29T12:34", "2200-12-31T23:59"}) {
    EXPECT_EQ(format_date_time(*parse_date_time(text)), text);
  }
}

TEST(BirthdayTexts, MonthDayFullDateAndInvalid) {
  using K = Birthday::Kind;
  // A birthday without a year stores 0 for it, and February 29 is accepted because no year rules
  // it out.
  EXPECT_EQ(parse_birthday("--02-29"), (Birthday{K::month_day, 0, 2, 29}));
  EXPECT_EQ(parse_birthday("--12-31"), (Birthday{K::month_day, 0, 12, 31}));
  EXPECT_EQ(parse_birthday("1990-06-15"), (Birthday{K::full_date, 1990, 6, 15}));
  for (const char* bad : {"--02-30", "--04-31", "--00-10", "--13-01", "--1-01", "--01-1", "--01-010", "--",
                          "-", "2023-02-29", "", "--ab-cd"}) {
    EXPECT_EQ(parse_birthday(bad).kind, K::invalid) << bad;
  }
}

TEST(MonthArithmetic, ClampsTheDayAndCrossesYears) {
  auto d = [](const char* text) { return *parse_date(text); };
  struct Case {
    const char* from;
    std::int64_t months;
    const char* to;
  };
  // A day past the end of the target month becomes its last day: 31 October plus 4 months is 28
  // February 2025.
  const Case cases[] = {
      {"2024-01-31", 1, "2024-02-29"},  {"2023-01-31", 1, "2023-02-28"}, {"2024-02-29", 12, "2025-02-28"},
      {"2024-01-15", -1, "2023-12-15"}, {"2024-05-17", 0, "2024-05-17"}, {"2024-03-31", -1, "2024-02-29"},
      {"2024-01-31", -25, "2021-12-31"}, {"2024-10-31", 4, "2025-02-28"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_date(add_months(d(c.from), c.months)), c.to) << c.from;
}

// The local minute comes from the database engine's clock and time zone.
class LocalNow : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied because a later setenv may invalidate the pointer from getenv.
    if (tz != nullptr) saved_ = tz;
  }
  void TearDown() override {
    // An empty saved_ means TZ wasn't set, so it is removed again.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // TZ stays changed after the return, which is what puts the following local_now call in the same
  // zone.
  static std::int64_t minute_now_in(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    return days_from_civil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) * 1440 + local.tm_hour * 60 +
           local.tm_min;
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalNow, FollowsTheTimeZone) {
  auto db = open_memory_database();
  ASSERT_TRUE(db.has_value());
  // POSIX zone texts count westward: XST-5:30 is five and a half hours ahead of UTC, and YST10 is
  // ten hours behind.
  for (const char* tz : {"UTC0", "XST-5:30", "YST10"}) {
    // Readings on both sides of the call allow for the minute turning over in between.
    const std::int64_t before = minute_now_in(tz);
    auto now = local_now(*db);
    const std::int64_t after = minute_now_in(tz);
    ASSERT_TRUE(now.has_value()) << tz;
    EXPECT_GE(*now, before) << tz;
    EXPECT_LE(*now, after) << tz;
  }
}

TEST_F(LocalNow, AClosedConnectionGivesTheDatabaseError) {
  Database closed;
  EXPECT_FALSE(local_now(closed).has_value());
}

}  // namespace
}  // namespace jix

// Local calendar times as the worker keeps them: wall-clock texts without a time zone, and
// the two integer forms it computes with.
//
//   day number     days since 1970-01-01 (day 0), proleptic Gregorian, negative before it
//   minute number  day * 1440 + hour * 60 + minute; no zone, no seconds, compared as integers
//
// The texts are "YYYY-MM-DD" (date), "YYYY-MM-DDTHH:MM" (date-time) and "--MM-DD" (a birthday
// without a year). The parsers are total: malformed text gives none (or an invalid birthday),
// and each caller words its own refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jix-worker/src/store/database.hpp"

namespace jix {

inline constexpr std::int64_t kMinutesPerDay = 1440;

// a / b rounded towards minus infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b);

struct CivilDate {
  std::int64_t year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  bool operator==(const CivilDate&) const = default;
};

bool is_leap_year(std::int64_t year);
// Days in the month (1-12) of the year.
int month_length(std::int64_t year, int month);

// The day number of a civil date. The day of month is added as it is; callers pass a day that
// is valid for the month (or clamped with month_length).
std::int64_t days_from_civil(std::int64_t year, int month, int day);
CivilDate civil_from_days(std::int64_t day);

// "YYYY-MM-DD" with a year 1800-2200 and a real day of the month.
std::optional<std::int64_t> parse_date(std::string_view text);
// The year zero-padded to at least four digits.
std::string format_date(std::int64_t day);

// "YYYY-MM-DDTHH:MM" (capital T, 24-hour clock) whose date passes parse_date.
std::optional<std::int64_t> parse_date_time(std::string_view text);
std::string format_date_time(std::int64_t minute);

struct Birthday {
  enum class Kind { invalid, month_day, full_date };
  Kind kind = Kind::invalid;
  std::int64_t year = 0;  // full_date only
  int month = 0;
  int day = 0;
  bool operator==(const Birthday&) const = default;
};

// "--MM-DD" (February 29 allowed, no year being known) or a date text.
Birthday parse_birthday(std::string_view text);

// The day n months later (earlier for negative n), the day of month clamped to the target
// month's length: 2024-01-31 + 1 month is 2024-02-29. Callers stepping repeatedly add k * n
// to the first date so that one clamp doesn't shorten the later months.
std::int64_t add_months(std::int64_t day, std::int64_t months);

// The current local wall-clock minute, taken from the database engine's local time on the
// given connection; a text the engine gives that doesn't parse counts as minute 0.
DbResult<std::int64_t> local_now(const Database& db);

}  // namespace jix

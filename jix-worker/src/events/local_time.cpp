/*
 * Converts between calendar texts, day numbers and minute numbers. The parsers check length,
 * separators and digits before they compute, and full dates end in days_from_civil; the formatters
 * go back through civil_from_days, so the two have to stay exact inverses. Apart from local_now,
 * which asks the database engine for the time, it is plain arithmetic without shared state.
 */
#include "jix-worker/src/events/local_time.hpp"

#include <cstdio>

namespace jix {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the ASCII digits text[from, from + count); the caller has checked them.
int digits(std::string_view text, std::size_t from, std::size_t count) {
  int v = 0;
  for (std::size_t i = from; i < from + count; ++i) v = v * 10 + (text[i] - '0');
  return v;
}

bool all_digits(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

// C++ division cuts towards zero, so a negative quotient with a remainder comes out one too high:
// -1 / 1440 is 0 and is corrected to -1. b must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int month_length(std::int64_t year, int month) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return is_leap_year(year) ? 29 : 28;
    default:
      return 31;
  }
}

// Years are counted from March, which puts the leap day last, and grouped into 400-year eras of
// 146097 days. 719468 is the count from 0000-03-01 to 1970-01-01. For that date y is 1969, era 4,
// yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Undoes days_from_civil step by step. The terms in yoe take the leap days out before dividing by
// 365. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is January 1; January and
// February add the year back.
CivilDate civil_from_days(std::int64_t day) {
  const std::int64_t z = day + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::optional<std::int64_t> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!all_digits(text, 0, 4) || !all_digits(text, 5, 2) || !all_digits(text, 8, 2)) return std::nullopt;
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  if (year < 1800 || year > 2200) return std::nullopt;
  if (month < 1 || month > 12) return std::nullopt;
  // The month has to be checked by now, because month_length answers 31 for a number that is no
  // month.
  if (day < 1 || day > month_length(year, month)) return std::nullopt;
  return days_from_civil(year, month, day);
}

std::string format_date(std::int64_t day) {
  const CivilDate c = civil_from_days(day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month, c.day);
  return buf;
}

std::optional<std::int64_t> parse_date_time(std::string_view text) {
  if (text.size() != 16 || text[10] != 'T' || text[13] != ':') return std::nullopt;
  if (!all_digits(text, 11, 2) || !all_digits(text, 14, 2)) return std::nullopt;
  auto day = parse_date(text.substr(0, 10));
  if (!day) return std::nullopt;
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  if (hour > 23 || minute > 59) return std::nullopt;
  return *day * kMinutesPerDay + hour * 60 + minute;
}

// floor_div keeps the rest within 0 to 1439 before 1970 too: minute -1 is day -1 with rest 1439,
// written 1969-12-31T23:59.
std::string format_date_time(std::int64_t minute) {
  const std::int64_t day = floor_div(minute, kMinutesPerDay);
  const std::int64_t r = minute - day * kMinutesPerDay;
  char buf[16];
  std::snprintf(buf, sizeof buf, "T%02d:%02d", static_cast<int>(r / 60), static_cast<int>(r % 60));
  return format_date(day) + buf;
}

Birthday parse_birthday(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "--") {
    if (text.size() != 7 || text[4] != '-' || !all_digits(text, 2, 2) || !all_digits(text, 5, 2)) return {};
    const int month = digits(text, 2, 2);
    const int day = digits(text, 5, 2);
    if (month < 1 || month > 12) return {};
    // No year is known, so February 29 stands.
    const int longest = month == 2 ? 29 : month_length(2001, month);
    if (day < 1 || day > longest) return {};
    return Birthday{Birthday::Kind::month_day, 0, month, day};
  }
  auto day = parse_date(text);
  if (!day) return {};
  const CivilDate c = civil_from_days(*day);
  return Birthday{Birthday::Kind::full_date, c.year, c.month, c.day};
}

// Counting in months since year 0 makes the carry over year ends work both ways: January 2024 is
// 24288, one month earlier is 24287, and that splits into year 2023 and rest 11, December.
std::int64_t add_months(std::int64_t day, std::int64_t months) {
  const CivilDate c = civil_from_days(day);
  const std::int64_t t = c.year * 12 + (c.month - 1) + months;
  const std::int64_t year = floor_div(t, 12);
  const int month = static_cast<int>(t - year * 12) + 1;
  const int last = month_length(year, month);
  return days_from_civil(year, month, c.day < last ? c.day : last);
}

// The format stops at the minute because parse_date_time accepts exactly 16 characters.
DbResult<std::int64_t> local_now(const Database& db) {
  auto stmt = Statement::prepare(db, "SELECT strftime('%Y-%m-%dT%H:%M', 'now', 'localtime')");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(DbError::no_row());
  return parse_date_time(stmt->column_text(0)).value_or(0);
}

}  // namespace jix

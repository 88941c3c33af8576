// The one place where a point in time becomes UTC text: the date (2024-05-01) and the
// timestamp with milliseconds (2024-05-01T13:45:07.042Z).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qv {

// A date of the proleptic Gregorian calendar.
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// The date `days` days after 1970-01-01 (400-year eras of 146,097 days, years from March).
CivilDate civil_from_days(std::int64_t days);

// Appends the last two decimal digits of `v` (07 for 7).
void two_digits(std::string& out, unsigned v);

struct UtcTime {
  std::string date;       // 2024-05-01
  std::string timestamp;  // 2024-05-01T13:45:07.042Z
};

// A time before 1970-01-01T00:00:00Z counts as exactly that instant. Milliseconds are
// truncated; the year has at least four digits.
UtcTime format_utc_time(std::chrono::system_clock::time_point time);

}  // namespace qv

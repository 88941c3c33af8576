/*
 * Turns a time point into UTC date and timestamp text by integer arithmetic alone, without the C
 * library's calendar functions.
 */
#include "qvserver/src/lib/utc_time.hpp"

#include <cstdint>

namespace qv {

CivilDate civil_from_days(std::int64_t z) {
  // Counting from a first of March puts the leap day last in its year. Day 0 becomes 719468: era
  // 4, year 369 of it, day 306, which comes out as 1 January 1970.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted to round down: -1 gives era -1
  // and day 146,096 of it.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

void two_digits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

UtcTime format_utc_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since = duration_cast<milliseconds>(time.time_since_epoch());
  // Without this a negative remainder would be cast to unsigned below.
  if (since.count() < 0) since = milliseconds(0);
  const std::int64_t total_ms = since.count();
  const std::int64_t secs = total_ms / 1000;
  const auto millis = static_cast<unsigned>(total_ms % 1000);
  const std::int64_t days = secs / 86400;
  const auto sod = static_cast<unsigned>(secs % 86400);
  const CivilDate c = civil_from_days(days);

  UtcTime out;
  std::string& d = out.date;
  if (c.year < 10000) {
    d.resize(4);
    auto y = static_cast<unsigned>(c.year);
    for (int i = 3; i >= 0; --i, y /= 10) d[static_cast<std::size_t>(i)] = static_cast<char>('0' + y % 10);
  } else {
    d = std::to_string(c.year);
  }
  d += '-';
  two_digits(d, c.month);
  d += '-';
  two_digits(d, c.day);
  std::string& t = out.timestamp;
  // The 14 characters after the date are T, hh:mm:ss, the point, three digits and Z.
  t.reserve(d.size() + 14);
  t = d;
  t += 'T';
  two_digits(t, sod / 3600);
  t += ':';
  two_digits(t, sod / 60 % 60);
  t += ':';
  two_digits(t, sod % 60);
  t += '.';
  t += static_cast<char>('0' + millis / 100);
  two_digits(t, millis % 100);
  t += 'Z';
  return out;
}

}  // namespace qv

/*
 * Reads a time from the environment, with the caller's value as the fallback.
 */
#include "qvserver/src/lib/test_setting.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace qv {

std::chrono::milliseconds test_milliseconds(const char* name, std::chrono::milliseconds otherwise) {
  const char* text = std::getenv(name);
  std::uint64_t ms = 0;
  const std::string_view v = text != nullptr ? text : "";
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  // The end test refuses trailing text: "50ms" parses as 50 but stops early. A minus sign fails to
  // parse.
  if (!v.empty() && ec == std::errc{} && end == v.data() + v.size() && ms > 0 && ms <= 3'600'000)
    return std::chrono::milliseconds(ms);
  return otherwise;
}

}  // namespace qv

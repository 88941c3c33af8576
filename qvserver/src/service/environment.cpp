/*
 * Reads environment variables as checked UTF-8 text and cuts comma lists into trimmed items.
 * env_or goes through env_var and so keeps its check, while env_present looks only at whether the
 * variable exists.
 */
#include "qvserver/src/service/environment.hpp"

#include <cstdlib>

#include "qvserver/src/lib/ascii_text.hpp"
#include "qvserver/src/lib/utf8.hpp"

namespace qv {

Result<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fail("the environment variable is not set");
  std::string text(value);
  if (!is_valid_utf8(text)) return fail("the environment variable's value is not valid UTF-8");
  return text;
}

bool env_present(const char* name) {
  return std::getenv(name) != nullptr;
}

std::string env_or(const char* name, std::string_view fallback) {
  auto value = env_var(name);
  return value ? std::move(*value) : std::string(fallback);
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma, substr gets npos as its length and takes the whole rest, so "a, ,b" gives
    // "a" and "b".
    const auto item = trim_ascii_space(text.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace qv

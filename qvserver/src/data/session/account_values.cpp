/*
 * Checks and normalizes account values before they are stored or compared, and converts role lists
 * to and from JSON. Lengths are counted in characters, not bytes, and logins and names are
 * measured after trimming.
 */
#include "qvserver/src/data/session/account_values.hpp"

#include <unicode/utf8.h>

#include "qv-worker/src/lib/unicode_text.hpp"
#include "qvserver/src/lib/utf8.hpp"

namespace qv {

std::optional<std::string> normalize_login(std::string_view login) {
  std::string lowered = lower_text(trim_white(login));
  const auto len = static_cast<std::int32_t>(lowered.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(lowered.data());
  std::size_t chars = 0;
  // U8_NEXT moves `i` past a whole character, so the loop header only counts. Counting comes after
  // lower-casing because that can lengthen text: U+0130 becomes two characters.
  for (std::int32_t i = 0; i < len; ++chars) {
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;  // a negative c is no text
  }
  if (chars < 1 || chars > kMaxLoginChars) return std::nullopt;
  return lowered;
}

std::optional<std::string> bad_role_message(const std::vector<std::string>& roles) {
  for (const std::string& role : roles) {
    if (!is_role_name(role)) return role + " is not a role name (lower-case letters, digits, _ and -)";
  }
  return std::nullopt;
}

bool password_long_enough(std::string_view password) {
  // The password is measured as given, with spaces at its ends counted.
  return utf8_char_count(password) >= kMinAccountPasswordChars;
}

std::optional<std::string> checked_account_name(std::string_view name) {
  std::string_view trimmed = trim_white(name);
  const std::size_t chars = utf8_char_count(trimmed);
  if (chars < 1 || chars > kMaxAccountNameChars) return std::nullopt;
  return std::string(trimmed);
}

// An empty list gives [], which the statements turn into an empty array and not NULL, as the NOT
// NULL roles columns need.
std::string roles_json(const std::vector<std::string>& roles) {
  Json array = Json::array();
  for (const std::string& role : roles) array.push_back(role);
  return json_dump(array);
}

std::vector<std::string> json_text_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& element : value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace qv

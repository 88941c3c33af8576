/*
 * Judges a token name by its trimmed characters, not bytes: 60 two-byte letters pass, spaces alone
 * fail.
 */
#include "qvserver/src/console/api_token_name.hpp"

#include "qvserver/src/config/text_rules.hpp"
#include "qvserver/src/lib/utf8.hpp"

namespace qv {

bool is_api_token_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode_space(name);
  const std::size_t n = utf8_char_count(trimmed);
  return n >= 1 && n <= 60 && !has_control_char(trimmed);
}

}  // namespace qv

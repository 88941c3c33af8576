/*
 * Trims by decoding whole UTF-8 characters inward from each end and returns a view into the
 * caller's bytes, without copying.
 */
#include "src/lib/white_space.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace qv {

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t at = begin;
    UChar32 c;
    U8_NEXT(s, at, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = at;
  }
  std::int32_t end = n;
  while (end > begin) {
    // `at` moves ahead alone and is committed only after the test, so the character that stops the
    // loop stays whole.
    std::int32_t at = end;
    UChar32 c;
    U8_PREV(s, begin, at, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = at;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace qv

/*
 * Steps through the bytes with ICU's U8_NEXT, copies well-formed sequences as they stand and
 * writes one U+FFFD per ill-formed one: the bytes 61 FF 62 give a, U+FFFD, b.
 */
#include "jix-worker/src/web/utf8_lossy.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace jix {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto len = static_cast<int32_t>(bytes.size());
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace jix

/*
 * Checks, repairs and writes UTF-8. is_utf8 and utf8_lossy step over plain ASCII themselves and
 * leave other bytes to utf8_step, whose strict ranges decide what is well formed;
 * append_code_point goes the other way. A step over non-empty text consumes at least one byte, so
 * both loops end.
 */
#include "src/model/tokenizer/utf8_text.hpp"

#include <cstdint>

namespace qv {

Utf8Step utf8_step(std::string_view text) {
  if (text.empty()) return {};
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  if (b0 < 0x80) return {b0, 1, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    // The second byte's range is narrowed to refuse overlong forms after E0 and F0, surrogates
    // after ED and values above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or anything from F5 up starts no sequence and is stepped
    // over alone.
    return {0, 0, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= text.size()) return {0, 0, i};
    const auto b = static_cast<std::uint8_t>(text[i]);
    const std::uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    // The offending byte is not consumed: E2 82 41 gives 2, so 41 is read afresh.
    if (b < min || b > max) return {0, 0, i};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i, i};
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step s = utf8_step(text.substr(i));
    if (s.length == 0) return false;
    i += s.length;
  }
  return true;
}

// `cp` is not checked. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      out += bytes[i++];
      continue;
    }
    const Utf8Step s = utf8_step(bytes.substr(i));
    if (s.length != 0)
      out.append(bytes.substr(i, s.length));
    else
      out += "\xEF\xBF\xBD";
    i += s.consumed;
  }
  return out;
}

}  // namespace qv

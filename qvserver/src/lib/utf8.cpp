/*
 * Checks, repairs and counts UTF-8 text. Everything rests on one function that measures the
 * sequence at the start of a text and answers 0 for an invalid one; checking and repairing share a
 * scan for the valid prefix.
 */
#include "qvserver/src/lib/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qv {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto d = static_cast<unsigned char>(text[i]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses overlong forms (C0 80 would decode to 0), surrogates (ED A0 80 gives D800) and values
  // past the last code point.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

namespace {

// How many bytes from the start of `text` form valid UTF-8. ASCII, the common case, is passed
// eight bytes at a time.
std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (text.size() - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, 8);
      // A set top bit in some byte means it isn't ASCII; the mask is the same for each byte, so
      // byte order doesn't matter.
      if (word & 0x8080808080808080ull) break;
      at += 8;
    }
    // The eight-byte steps may end exactly at the end, where reading `text[at]` would run past it.
    if (at == text.size()) break;
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text.substr(at));
    if (len == 0) break;
    at += len;
  }
  return at;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

std::string utf8_replacing(std::string_view in) {
  std::size_t valid = valid_utf8_prefix(in);
  if (valid == in.size()) return std::string(in);
  // Each byte that starts no valid sequence becomes U+FFFD.
  std::string out;
  out.reserve(in.size() + 8);
  for (;;) {
    out.append(in.substr(0, valid));
    in.remove_prefix(valid);
    if (in.empty()) return out;
    out += "\xEF\xBF\xBD";
    // Only one byte is skipped, so E2 82 before an "A" becomes two replacement characters and the
    // "A" survives.
    in.remove_prefix(1);
    valid = valid_utf8_prefix(in);
  }
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    // An invalid byte counts as one character, which matches the length of the text
    // `utf8_replacing` makes.
    text.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

}  // namespace qv

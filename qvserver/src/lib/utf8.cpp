#include "qvserver/src/lib/utf8.hpp"

#include <cstdint>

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
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = utf8_sequence_length(text);
    if (len == 0) return false;
    text.remove_prefix(len);
  }
  return true;
}

std::string utf8_replacing(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    const std::size_t len = utf8_sequence_length(in);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      in.remove_prefix(1);
    } else {
      out.append(in.substr(0, len));
      in.remove_prefix(len);
    }
  }
  return out;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    text.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

}  // namespace qv

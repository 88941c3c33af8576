/*
 * Builds a two-way table between bytes and printable code points once, then translates strings
 * through it in either direction.
 */
#include "src/model/tokenizer/byte_level.hpp"

#include "src/model/tokenizer/utf8_text.hpp"

namespace qv {

ByteLevel::ByteLevel() {
  bytes_.fill(-1);
  char32_t next = 256;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    // 68 bytes are not printable here, so `next` ends at 324, the size of bytes_. The space, 0x20,
    // is the 33rd of them and becomes U+0120.
    const char32_t cp = printable ? static_cast<char32_t>(b) : next++;
    append_code_point(symbols_[b], cp);
    bytes_[cp] = static_cast<std::int16_t>(b);
  }
}

const ByteLevel& ByteLevel::table() {
  static const ByteLevel instance;
  return instance;
}

void ByteLevel::append_symbols(std::string& out, std::string_view text) const {
  for (const char c : text) out += symbols_[static_cast<std::uint8_t>(c)];
}

bool ByteLevel::bytes_of(std::string_view symbols, std::string& out) const {
  std::size_t i = 0;
  while (i < symbols.size()) {
    const Utf8Step s = utf8_step(symbols.substr(i));
    // Symbols decoded before a failure remain in `out`.
    if (s.length == 0) return false;
    const int b = byte_of(s.code_point);
    if (b < 0) return false;
    out += static_cast<char>(b);
    i += s.length;
  }
  return true;
}

}  // namespace qv

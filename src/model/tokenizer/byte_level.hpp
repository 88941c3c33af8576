// The byte-level alphabet: each of the 256 byte values stands for one printable code point, so
// that any byte string is written as text in the vocabulary. Printable Latin-1 bytes stand for
// themselves; the others take the code points from U+0100 on, in byte order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

class ByteLevel {
 public:
  static const ByteLevel& table();

  // The UTF-8 text of the code point that stands for `byte`.
  [[nodiscard]] std::string_view symbol(std::uint8_t byte) const { return symbols_[byte]; }
  // The byte that code point `cp` stands for, or -1 when it stands for none.
  [[nodiscard]] int byte_of(char32_t cp) const { return cp < bytes_.size() ? bytes_[cp] : -1; }
  // `text` written in the alphabet (each byte's symbol in turn), appended to `out`.
  void append_symbols(std::string& out, std::string_view text) const;
  // The bytes that the UTF-8 `symbols` stand for, or nothing when some code point stands for
  // no byte (or `symbols` is not UTF-8).
  [[nodiscard]] bool bytes_of(std::string_view symbols, std::string& out) const;

 private:
  ByteLevel();
  std::array<std::string, 256> symbols_;
  std::array<std::int16_t, 324> bytes_{};
};

}  // namespace qv

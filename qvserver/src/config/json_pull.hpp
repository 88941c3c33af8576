// A one-pass pull reader over JSON text, the ground of the typed settings readers: it reads
// one value at a time with one byte of look-ahead and stops at the first fault with its
// message, line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qv-worker/src/lib/json_text.hpp"

namespace qv {

// The one failure of a typed settings reader.
struct SettingsReadError {
  std::string message;
  std::uint64_t line = 1;    // from 1
  std::uint64_t column = 0;  // bytes of that line up to the stopping point

  // "{message} at line {line} column {column}"
  [[nodiscard]] std::string text() const;
  friend bool operator==(const SettingsReadError&, const SettingsReadError&) = default;
};

// A number as written: a whole number that fits 64 bits (unsigned when not negative), else a
// floating value.
using JsonNumber = std::variant<std::uint64_t, std::int64_t, double>;

// The shortest decimal form of `value` that reads back to it, in positional form, with ".0"
// added to a whole value: 1e3 shows as 1000.0, 2^64 as 18446744073709552000.0.
std::string float_text(double value);

class JsonPull {
 public:
  // One nesting level for every array or object entered; the 128th fails.
  static constexpr int kDepthLimit = 128;

  explicit JsonPull(std::string_view text) : text_(text) {}

  // Thrown inside the reader only; the entry points turn it into their result.
  struct Failure {
    SettingsReadError error;
  };

  // Skips white space (space, tab, LF, CR) and gives the next byte without taking it.
  std::optional<char> skip_ws();
  // Fails with "trailing characters" unless only white space is left.
  void expect_end();

  // The failure points: at `index` bytes of the text read.
  [[noreturn]] void fail_at(std::size_t index, std::string message) const;
  // Just past what has been read.
  [[noreturn]] void fail_here(std::string message) const { fail_at(pos_, std::move(message)); }
  // At the byte looked at (counted as read), or at the end of the text.
  [[noreturn]] void fail_peek(std::string message) const;
  // "invalid type: {what is here}, expected {expected}"; reads a scalar to show it.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // Typed values. Each skips white space first.
  std::string read_string(std::string_view expected = "a string");
  bool read_bool();
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view word);
  // True (and `null` read) when the next value is `null`; otherwise nothing is read.
  bool take_null();
  // Any JSON value, objects with members sorted by name and a repeated member keeping its
  // last value.
  Json read_value();
  // Any JSON value, read over and dropped.
  void skip_value() { (void)read_value(); }
  // An object whose member values are strings.
  std::map<std::string, std::string> read_string_map();

  // Lists: `begin_list` takes "[" (or fails naming "a sequence"); `next_element` gives
  // whether another element follows (positioned at it), checking commas.
  void begin_list(std::string_view expected = "a sequence");
  bool next_element(bool first);
  void end_list();  // takes the "]" that `next_element` saw

  // Objects, used by the record reader: `enter` takes "{" or "[" and counts a level.
  void enter();
  void leave() { ++depth_left_; }
  // Reads the next member name of an open object; none at its closing "}" (not taken).
  std::optional<std::string> next_key(bool first);
  void take_colon();
  void take_byte() { ++pos_; }
  [[nodiscard]] std::size_t pos() const { return pos_; }

 private:
  std::string parse_string_body();  // after the opening quote
  JsonNumber parse_number();
  void parse_ident(std::string_view rest);  // after its first letter
  char32_t parse_hex4();
  [[noreturn]] void fail_invalid_type_found(std::string found, std::string_view expected,
                                            std::size_t at) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = kDepthLimit;
};

}  // namespace qv

/*
 * Reads JSON on demand: the caller asks for the value it expects next, and a single cursor, pos_,
 * moves forward through text_. The reading methods skip white space, look at one byte and pass on
 * to the shared string, number and literal parsers. A mismatch or syntax error throws Failure with
 * a line and column, so callers have no error result to check. Containers follow a fixed order:
 * enter, then next_key and take_colon before each value of an object, or next_element before each
 * item of a list, and at the end the closing bracket is stepped over and the level given back with
 * leave.
 */
#include "qvserver/src/config/json_pull.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "qvserver/src/lib/utf8.hpp"
#include "qvserver/src/pg/quoted_text.hpp"

namespace qv {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that isn't a hex digit, which parse_hex4 turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a valid code point and doesn't check for surrogates; parse_string_body has already ruled
// them out. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string found_number(const JsonNumber& n) {
  if (const auto* u = std::get_if<std::uint64_t>(&n)) return "integer `" + std::to_string(*u) + "`";
  if (const auto* i = std::get_if<std::int64_t>(&n)) return "integer `" + std::to_string(*i) + "`";
  return "floating point `" + float_text(std::get<double>(n)) + "`";
}

}  // namespace

std::string SettingsReadError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Writes the shortest digits that read back as the same double, then places the decimal point by
// hand, so the result has no exponent and does have a point. The value must be finite, since an
// infinity has no digits to place.
std::string float_text(double value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::string digits;
  while (i < sci.size() && sci[i] != 'e') {
    if (sci[i] != '.') digits.push_back(sci[i]);
    ++i;
  }
  int exp = 0;
  if (i < sci.size()) {
    std::string_view e = sci.substr(i + 1);
    // from_chars doesn't accept a leading plus sign, so the "+03" of 1.5e+03 has to lose it first.
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp);
  }
  const int n = static_cast<int>(digits.size());
  // The point falls after the last digit, so zeros fill the gap: 1.5e+03 has digits "15" and
  // exponent 3, which gives "15", two zeros and ".0", or 1500.0.
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
    out += ".0";
  } else if (exp < 0) {
    // 2.5e-03 has exponent -3, so two zeros go in before the digits: 0.0025.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // The point falls among the digits: 1.234e+01 splits "1234" after two digits into 12.34. Here
    // exp is below n - 1, so at least one digit is left for the fraction.
    out += digits.substr(0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(exp + 1));
  }
  return out;
}

// Line and column are worked out here by scanning the text again, so the parsers needn't count
// lines as they go. The column is the number of bytes between the last newline and `index`: for
// "ab\ncd" and index 5 the line goes up by one and the column is 2.
void JsonPull::fail_at(std::size_t index, std::string message) const {
  SettingsReadError e;
  e.message = std::move(message);
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = index - line_start;
  throw Failure{std::move(e)};
}

// For errors about a byte that has been looked at but not consumed: the + 1 makes the column count
// that byte. At the end of the text there is none to count. The parsers use fail_here once they
// have stepped over the byte.
void JsonPull::fail_peek(std::string message) const {
  fail_at(pos_ < text_.size() ? pos_ + 1 : text_.size(), std::move(message));
}

// Returns the next significant byte without consuming it, or nothing at the end of the text.
std::optional<char> JsonPull::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

// Call it after the outermost value. White space may follow that value, anything else is an error.
void JsonPull::expect_end() {
  if (skip_ws()) fail_peek("trailing characters");
}

void JsonPull::fail_invalid_type_found(std::string found, std::string_view expected,
                                       std::size_t at) const {
  fail_at(at, "invalid type: " + found + ", expected " + std::string(expected));
}

// Reads the unexpected value in order to name it, so a malformed one is reported by its own syntax
// error first. read_bool on 12 ends in "invalid type: integer `12`, expected a boolean". Lists and
// objects are named by their opening bracket and not read. Control doesn't come back from here.
void JsonPull::fail_invalid_type(std::string_view expected) {
  const auto c = skip_ws();
  if (!c) fail_peek("EOF while parsing a value");
  std::string found;
  switch (*c) {
    case 'n':
      ++pos_;
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      ++pos_;
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '"':
      ++pos_;
      found = "string " + quote_text(parse_string_body());
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (*c == '-' || is_digit(*c)) {
        found = found_number(parse_number());
      } else {
        fail_peek("expected value");
      }
  }
  fail_invalid_type_found(std::move(found), expected, pos_);
}

// The caller has already consumed the first letter. What follows the word isn't checked here: in
// "nullx" the x is left for whoever reads next.
void JsonPull::parse_ident(std::string_view rest) {
  for (const char want : rest) {
    if (pos_ >= text_.size()) fail_here("EOF while parsing a value");
    if (text_[pos_++] != want) fail_here("expected ident");
  }
}

// The cursor must be on a minus sign or a digit, as the first byte is read without a bounds check.
// The kind of result depends on the spelling: whole numbers become unsigned, or signed when
// negative, and anything with a fraction or an exponent is a double, so 1e2 is 100.0 and not an
// integer.
JsonNumber JsonPull::parse_number() {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n) fail_here("EOF while parsing a value");
  const char first = text_[pos_++];
  if (first == '0') {
    // A leading zero must stand alone, so 0 and 0.5 are fine and 01 is an error.
    if (pos_ < n && is_digit(text_[pos_])) fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  } else {
    fail_here("invalid number");
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) fail_peek("EOF while parsing a value");
    if (!is_digit(text_[pos_])) fail_peek("invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_++])) fail_here("invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (!is_float) {
    const std::size_t digits_at = start + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(text_.data() + digits_at, text_.data() + int_end, magnitude);
    if (r.ec == std::errc()) {
      // -0 comes back as the unsigned 0, so read_unsigned accepts it.
      if (!negative || magnitude == 0) return magnitude;
      if (magnitude <= (std::uint64_t{1} << 63)) {
        // Negating in unsigned arithmetic lets the smallest value through: a magnitude of 2^63
        // maps to itself and converts to -9223372036854775808, where negating it as a signed
        // number would overflow.
        return static_cast<std::int64_t>(~magnitude + 1);
      }
    }
  }
  // Integers too large for 64 bits also arrive here and become doubles, for example
  // 18446744073709551616. The copy is needed because strtod wants a terminated string.
  const std::string token(text_.substr(start, pos_ - start));
  const double value = std::strtod(token.c_str(), nullptr);
  if (std::isinf(value)) fail_here("number out of range");
  return value;
}

char32_t JsonPull::parse_hex4() {
  char32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
    const int h = hex_value(text_[pos_++]);
    if (h < 0) fail_here("invalid escape");
    v = (v << 4) | static_cast<char32_t>(h);
  }
  return v;
}

// Starts just after the opening quote and ends just after the closing one. The result has its
// escapes decoded and is UTF-8.
std::string JsonPull::parse_string_body() {
  std::string out;
  const std::size_t n = text_.size();
  for (;;) {
    if (pos_ >= n) fail_here("EOF while parsing a string");
    const char c = text_[pos_];
    // char may be signed, so without this cast bytes from 0x80 up could be negative and be taken
    // for control characters below.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= n) fail_here("EOF while parsing a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = parse_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ >= n) fail_here("EOF while parsing a string");
            if (text_[pos_++] != '\\') fail_here("unexpected end of hex escape");
            if (pos_ >= n) fail_here("EOF while parsing a string");
            if (text_[pos_++] != 'u') fail_here("unexpected end of hex escape");
            const char32_t low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail_here("invalid escape");
      }
      continue;
    }
    if (u < 0x20) {
      ++pos_;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (u < 0x80) {
      out.push_back(c);
      ++pos_;
      continue;
    }
    // A valid multi-byte sequence is copied whole and unchanged; a length of 0 marks an invalid
    // one.
    const std::size_t len = utf8_sequence_length(text_.substr(pos_));
    if (len == 0) {
      ++pos_;
      fail_here("invalid unicode code point");
    }
    out.append(text_.substr(pos_, len));
    pos_ += len;
  }
}

std::string JsonPull::read_string(std::string_view expected) {
  const auto c = skip_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '"') fail_invalid_type(expected);
  ++pos_;
  return parse_string_body();
}

bool JsonPull::read_bool() {
  const auto c = skip_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c == 't') {
    ++pos_;
    parse_ident("rue");
    return true;
  }
  if (*c == 'f') {
    ++pos_;
    parse_ident("alse");
    return false;
  }
  fail_invalid_type("a boolean");
}

// An integer outside the range is an "invalid value", a number of another kind an "invalid type".
// With a max of 100, both 101 and -1 are the former and 1.5 is the latter. An integer beyond 64
// bits has become a double by then, so it counts as a wrong type.
std::uint64_t JsonPull::read_unsigned(std::uint64_t max, std::string_view word) {
  const auto c = skip_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '-' && !is_digit(*c)) fail_invalid_type(word);
  const JsonNumber n = parse_number();
  if (const auto* u = std::get_if<std::uint64_t>(&n)) {
    if (*u <= max) return *u;
    fail_here("invalid value: " + found_number(n) + ", expected " + std::string(word));
  }
  if (std::holds_alternative<std::int64_t>(n)) {
    fail_here("invalid value: " + found_number(n) + ", expected " + std::string(word));
  }
  fail_invalid_type_found(found_number(n), word, pos_);
}

// Consumes the value when it begins like null. Otherwise the cursor stays at its start, so a typed
// read can follow.
bool JsonPull::take_null() {
  const auto c = skip_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != 'n') return false;
  ++pos_;
  parse_ident("ull");
  return true;
}

void JsonPull::enter() {
  // The count drops before the test, so a budget of 3 allows two open levels and fails on the
  // third. This bounds the recursion of read_value, which deeply nested input could otherwise
  // drive until the stack ran out.
  if (--depth_left_ == 0) fail_peek("recursion limit exceeded");
  ++pos_;
}

// Nothing means the closing brace was reached; it isn't consumed, so the caller steps over it and
// calls leave. Pass `first` as true just for the first key, as it decides whether a comma is
// required.
std::optional<std::string> JsonPull::next_key(bool first) {
  auto c = skip_ws();
  if (!c) fail_peek("EOF while parsing an object");
  if (*c == '}') return std::nullopt;
  if (!first) {
    if (*c != ',') fail_peek("expected `,` or `}`");
    ++pos_;
    c = skip_ws();
    if (!c) fail_peek("EOF while parsing a value");
    if (*c == '}') fail_peek("trailing comma");
  }
  if (*c != '"') fail_peek("key must be a string");
  ++pos_;
  return parse_string_body();
}

void JsonPull::take_colon() {
  const auto c = skip_ws();
  if (!c) fail_peek("EOF while parsing an object");
  if (*c != ':') fail_peek("expected `:`");
  ++pos_;
}

void JsonPull::begin_list(std::string_view expected) {
  const auto c = skip_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '[') fail_invalid_type(expected);
  enter();
}

// True leaves the cursor at the start of an element, which the caller must read before asking
// again. False leaves it on the closing bracket for end_list.
bool JsonPull::next_element(bool first) {
  auto c = skip_ws();
  if (!c) fail_peek("EOF while parsing a list");
  if (*c == ']') return false;
  if (!first) {
    if (*c != ',') fail_peek("expected `,` or `]`");
    ++pos_;
    c = skip_ws();
    if (!c) fail_peek("EOF while parsing a value");
    if (*c == ']') fail_peek("trailing comma");
  }
  return true;
}

// Steps over one byte without looking at it, so it's valid just after next_element has returned
// false.
void JsonPull::end_list() {
  ++pos_;
  leave();
}

std::map<std::string, std::string> JsonPull::read_string_map() {
  const auto c = skip_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '{') fail_invalid_type("a map");
  enter();
  std::map<std::string, std::string> out;
  for (bool first = true;; first = false) {
    auto key = next_key(first);
    if (!key) break;
    take_colon();
    // A repeated key replaces the earlier value: {"a":"1","a":"2"} gives "2". A value that isn't a
    // string is an error.
    out.insert_or_assign(std::move(*key), read_string());
  }
  ++pos_;
  leave();
  return out;
}

Json JsonPull::read_value() {
  const auto c = skip_ws();
  if (!c) fail_peek("EOF while parsing a value");
  switch (*c) {
    case 'n':
      ++pos_;
      parse_ident("ull");
      return Json(nullptr);
    case 't':
      ++pos_;
      parse_ident("rue");
      return Json(true);
    case 'f':
      ++pos_;
      parse_ident("alse");
      return Json(false);
    case '"':
      ++pos_;
      return Json(parse_string_body());
    case '[': {
      enter();
      Json out = Json::array();
      // Each nested value is a recursive call, and enter has already charged the level against the
      // depth budget.
      for (bool first = true; next_element(first); first = false) out.push_back(read_value());
      end_list();
      return out;
    }
    case '{': {
      enter();
      Json out = Json::object();
      for (bool first = true;; first = false) {
        auto key = next_key(first);
        if (!key) break;
        take_colon();
        // As in read_string_map, the last of several equal keys wins.
        out[std::move(*key)] = read_value();
      }
      ++pos_;
      leave();
      return out;
    }
    default:
      break;
  }
  if (*c != '-' && !is_digit(*c)) fail_peek("expected value");
  const JsonNumber n = parse_number();
  // The number's kind is kept in the Json value, so later checks can tell an unsigned integer from
  // a signed one or a double.
  if (const auto* u = std::get_if<std::uint64_t>(&n)) return Json(*u);
  if (const auto* i = std::get_if<std::int64_t>(&n)) return Json(*i);
  return Json(std::get<double>(n));
}

}  // namespace qv

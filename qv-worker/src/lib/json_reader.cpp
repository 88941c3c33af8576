#include "qv-worker/src/lib/json_reader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <unicode/utf8.h>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QV_JSON_SSE2 1
#endif

namespace qv {
namespace {

using Byte = unsigned char;

// A byte that ends a plain run of a string: the closing quote, a backslash, a control
// character (refused in a string), or the first byte of a multi-byte sequence (checked).
bool ends_run(Byte c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }

// The first byte at or after `p` that ends a plain run, or `end`.
const char* plain_run_end(const char* p, const char* end) {
#ifdef QV_JSON_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Compared as signed bytes, 0x80 and above are below the space too.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                      _mm_cmplt_epi8(block, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p < end && !ends_run(static_cast<Byte>(*p))) ++p;
  return p;
}

// The length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_sequence(const char* p, const char* end) {
  const auto at = [&](std::size_t i) { return static_cast<Byte>(p[i]); };
  const auto left = static_cast<std::size_t>(end - p);
  const auto tail = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if ((at(i) & 0xC0) != 0x80) return false;
    }
    return true;
  };
  const Byte lead = at(0);
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && tail(1, 2) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3) return 0;
    const Byte low = lead == 0xE0 ? 0xA0 : 0x80;
    const Byte high = lead == 0xED ? 0x9F : 0xBF;
    return at(1) >= low && at(1) <= high && tail(2, 3) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4) return 0;
    const Byte low = lead == 0xF0 ? 0x90 : 0x80;
    const Byte high = lead == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= low && at(1) <= high && tail(2, 4) ? 4 : 0;
  }
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  char bytes[U8_MAX_LENGTH];
  std::size_t n = 0;
  U8_APPEND_UNSAFE(bytes, n, cp);
  out.append(bytes, n);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  bool document(Json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Every path sets `out` whole, so a member named twice keeps the later value only.
  bool value(Json& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return word("true", out, true);
      case 'f':
        return word("false", out, false);
      case 'n':
        return word("null", out, nullptr);
      default:
        return number(out);
    }
  }

  template <typename V>
  bool word(std::string_view w, Json& out, V v) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    out = v;
    return true;
  }

  bool object(Json& out, std::size_t depth) {
    if (depth > max_depth_) return false;
    ++p_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string name;
      if (!string(name)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!value(members[std::move(name)], depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth > max_depth_) return false;
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(items.emplace_back(), depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  // At the opening quote. Plain runs and well-formed UTF-8 are copied as they stand, in one
  // piece when the string has no escape.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    const char* q = p_;
    for (;;) {
      q = plain_run_end(q, end_);
      if (q == end_) return false;
      const auto c = static_cast<Byte>(*q);
      if (c == '"') {
        out.append(run, q);
        p_ = q + 1;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(q, end_);
        if (n == 0) return false;
        q += n;
        continue;
      }
      if (c != '\\') return false;  // a control character
      out.append(run, q);
      p_ = q;
      if (!escape(out)) return false;
      run = q = p_;
    }
  }

  // At a backslash: appends what the escape stands for.
  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    const char kind = p_[1];
    p_ += 2;
    switch (kind) {
      case '"':
      case '\\':
      case '/':
        out += kind;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return false;
      cp = (cp << 4) | static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  bool digits() {
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    return true;
  }

  // The library's kinds: a whole number without a sign is unsigned, with a minus signed, each
  // while it fits 64 bits; any other number is a double, read with correct rounding as the
  // library's strtod reads it.
  bool number(Json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    bool whole = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      whole = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      whole = false;
    }
    if (whole) {
      std::uint64_t magnitude = 0;
      const auto [end, error] = std::from_chars(start + (negative ? 1 : 0), p_, magnitude);
      if (error == std::errc() && end == p_) {
        constexpr auto most_negative = std::uint64_t{1} << 63;
        if (!negative) {
          out = static_cast<Json::number_unsigned_t>(magnitude);
          return true;
        }
        if (magnitude <= most_negative) {
          out = magnitude == most_negative ? std::numeric_limits<Json::number_integer_t>::min()
                                           : -static_cast<Json::number_integer_t>(magnitude);
          return true;
        }
      }
    }
    double d = 0;
    const auto [end, error] = std::from_chars(start, p_, d);
    // Out of range either way: the library refuses an overflow and keeps an underflow, so
    // both are left to it.
    if (error != std::errc() || end != p_ || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* const end_;
  const std::size_t max_depth_;
};

}  // namespace

std::optional<Json> read_json_fast(std::string_view text, std::size_t max_depth) {
  Json value;
  try {
    if (!Reader(text, max_depth).document(value)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory: the library's parser decides
  }
  return value;
}

}  // namespace qv

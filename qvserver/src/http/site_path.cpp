/*
 * Turns the path of a request into forms that the server can compare or look up. Both entry points
 * begin with the same single pass of percent-decoding and a UTF-8 check, so every later rule sees
 * decoded text. From there `resolve_site_path` is strict: one segment that fails
 * `is_accepted_path_segment` refuses the whole path. `normalised_request_path` is lenient: it
 * folds dot segments and repeated separators into one canonical string and fails only when the
 * decoding does. Nothing is kept between calls.
 */
#include "qvserver/src/http/site_path.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "qvserver/src/lib/utf8.hpp"

namespace qv {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one UTF-8 sequence at `at`; the code point, or -1 for an invalid sequence (overlong
// forms, surrogates and values above U+10FFFF included). Advances `at` past it.
std::int32_t next_code_point(std::string_view s, std::size_t& at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) {
    ++at;
    return b0;
  }
  int len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  // C0 and C1 could only begin overlong forms, and bytes from F5 up only values above U+10FFFF, so
  // they fall to the -1 along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() - at < static_cast<std::size_t>(len)) return -1;
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone doesn't rule out every overlong form: E0 9F BF decodes to 0x7FF, below the
  // 0x800 that three bytes must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  at += static_cast<std::size_t>(len);
  return static_cast<std::int32_t>(cp);
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// What separates the segments of a path that the access rules see.
constexpr std::string_view kSeparators = "/\\";

// Compares what stands before the first dot, in lower case: "NUL.tar.gz" is reserved through
// "nul", while "console" and "com0" are not.
bool is_reserved_stem(std::string_view segment) {
  const auto dot = segment.find('.');
  const std::string_view raw_stem = segment.substr(0, dot);
  std::string stem;
  stem.reserve(raw_stem.size());
  for (char c : raw_stem) stem.push_back(ascii_lower(c));
  static constexpr std::array<std::string_view, 6> fixed = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (auto name : fixed) {
    if (stem == name) return true;
  }
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

// Calls `f` with each segment between `separators`, skipping empty ones, until `f` answers
// false; answers false when it did.
template <class F>
bool for_each_segment(std::string_view text, F&& f, std::string_view separators = "/") {
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start && !f(text.substr(start, end - start))) return false;
    // Steps over the separator, so `start` ends at size + 1. "/a//b" yields "a" and "b"; the empty
    // stretches have `end == start`.
    start = end + 1;
  }
  return true;
}

}  // namespace

// Decodes once only: "%2541" becomes "%41", not "A". A '+' stays as it is.
std::expected<std::string, PathError> decode_path_segments(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (path.size() - i < 3) return std::unexpected(PathError::BadRequest);
    const int hi = hex_value(path[i + 1]);
    const int lo = hex_value(path[i + 2]);
    if (hi < 0 || lo < 0) return std::unexpected(PathError::BadRequest);
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  // Checked on the result, since one character may be spread over several escapes, as in "%C3%A9".
  if (!is_valid_utf8(out)) return std::unexpected(PathError::BadRequest);
  return out;
}

bool is_accepted_path_segment(std::string_view segment) {
  if (segment.empty()) return false;
  // Refuses "." and ".." along with every other name that begins with a dot.
  if (segment.front() == '.') return false;
  // Windows drops trailing spaces and dots from names, so "a.txt." would open "a.txt" under
  // another spelling.
  if (segment.back() == ' ' || segment.back() == '.') return false;
  if (is_reserved_stem(segment)) return false;
  std::size_t at = 0;
  while (at < segment.size()) {
    const std::int32_t cp = next_code_point(segment, at);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;  // also an invalid sequence (-1)
    switch (cp) {
      case '<':
      case '>':
      case '"':
      case '|':
      case '?':
      case '*':
      case '/':
      case '\\':
      case ':':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Splitting comes after decoding, so "/a%2Fb" gives "a" and "b". "/" gives an empty list, which is
// a success.
std::expected<std::vector<std::string>, PathError> resolve_site_path(std::string_view path) {
  auto decoded = decode_path_segments(path);
  if (!decoded) return std::unexpected(decoded.error());
  const std::string& text = *decoded;
  if (text.empty() || text.front() != '/') return std::unexpected(PathError::NotFound);
  // The explicit length keeps the leading NUL in the set; without it the literal would end there.
  if (text.find_first_of(std::string_view("\0\\:", 3)) != std::string::npos) {
    return std::unexpected(PathError::NotFound);
  }
  // Every segment follows a '/', so their count is room enough, made once.
  std::vector<std::string> segments;
  segments.reserve(static_cast<std::size_t>(std::ranges::count(text, '/')));
  const bool accepted = for_each_segment(text, [&](std::string_view seg) {
    if (!is_accepted_path_segment(seg)) return false;
    segments.emplace_back(seg);
    return true;
  });
  if (!accepted) return std::unexpected(PathError::NotFound);
  return segments;
}

// For example "/a/./b/../c%5C" becomes "/a/c/". A path without a leading slash gains one, and an
// empty path becomes "/".
std::optional<std::string> normalised_request_path(std::string_view path) {
  auto decoded = decode_path_segments(path);
  if (!decoded) return std::nullopt;
  // These views point into `decoded`, which must stay unchanged until `out` is built.
  std::vector<std::string_view> kept;
  bool ends_in_dot_segment = false;
  // A "\" separates as "/" does: many back ends read it so in a path.
  for_each_segment(
      *decoded,
      [&](std::string_view seg) {
        // Overwritten by each segment, so the last one decides: "/a/b/.." names a directory and
        // becomes "/a/".
        ends_in_dot_segment = seg == "." || seg == "..";
        if (seg == "..") {
          // A ".." at the root has nothing to remove and is dropped, so the result can't climb
          // above "/".
          if (!kept.empty()) kept.pop_back();
        } else if (seg != ".") {
          kept.push_back(seg);
        }
        return true;
      },
      kSeparators);
  std::string out = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  const bool final_slash =
      (!decoded->empty() && kSeparators.find(decoded->back()) != std::string_view::npos) || ends_in_dot_segment;
  // With nothing kept, `out` is already "/", and another slash would make it "//".
  if (final_slash && !kept.empty()) out.push_back('/');
  return out;
}

}  // namespace qv

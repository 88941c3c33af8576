/*
 * Answers small questions about UTF-8 text by looking at its bytes, without decoding it first.
 * Trimming and the search for white space both rest on space_front, so its list of encoded spaces
 * decides what they count as one. No state is kept between calls.
 */
#include "qvserver/src/config/text_rules.hpp"

#include <algorithm>

namespace qv {

namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t space_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0")) return 2;
  for (std::string_view sp : {"\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                              "\xE3\x80\x80"}) {
    if (s.starts_with(sp)) return 3;
  }
  // U+2000 to U+200A share their first two bytes, so a range on the third covers them.
  if (s.size() >= 3 && s.starts_with("\xE2\x80") && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

// Tries suffixes of one to three bytes and takes one that is wholly a space. For a no-break space
// at the end, A0 alone doesn't match but C2 A0 does, giving 2.
std::size_t space_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_control_char(std::string_view s, bool allow_tab) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && !(allow_tab && c == '\t')) || c == 0x7F) return true;
    // C2 80 to C2 9F encode U+0080 to U+009F; C2 A0, the no-break space, lies just outside and
    // isn't a control character.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (const auto n = space_front(s)) s.remove_prefix(n);
  while (const auto n = space_back(s)) s.remove_suffix(n);
  return s;
}

bool has_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (space_front(s.substr(i))) return true;
  }
  return false;
}

bool is_resource_key(std::string_view key) {
  if (key.empty() || key.size() > 128 || key.front() == '.') return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

}  // namespace qv

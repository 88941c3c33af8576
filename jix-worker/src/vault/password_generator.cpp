/*
 * Makes random passwords from chosen character classes. chosen_character_classes reads the choice
 * from the request, and both forms of generate_password pass it to draw_until_complete, which
 * filters the look-alikes, joins the rest into one pool and draws until each class occurs. The two
 * forms differ in their source of randomness: the caller's next_byte or push_random_chars. The
 * length must be at least the number of classes, because a shorter password can't hold them all
 * and the drawing would not end.
 */
#include "jix-worker/src/vault/password_generator.hpp"

#include <array>

#include "jix-worker/src/crypto/crypto.hpp"

namespace jix {
namespace {

constexpr std::array<CharacterClass, 4> kClasses{{
    {"lower", "abcdefghijklmnopqrstuvwxyz"},
    {"upper", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    {"digits", "0123456789"},
    {"symbols", "!@#$%^&*()-_=+[]{};:,.?/"},
}};

constexpr std::string_view kLookAlikes = "O0oIl1|";

std::string filtered(std::string_view characters, bool alike) {
  std::string out;
  for (char c : characters) {
    if (generator_keeps_char(alike, c)) out += c;
  }
  return out;
}

// Draws until every class is present; `draw` appends `length` pool characters.
template <class Draw>
std::string draw_until_complete(std::size_t length, const std::vector<CharacterClass>& classes, bool alike,
                                Draw&& draw) {
  std::vector<std::string> kept;
  std::u32string pool;
  for (const CharacterClass& c : classes) {
    kept.push_back(filtered(c.characters, alike));
    for (char ch : kept.back()) pool += static_cast<char32_t>(ch);
  }
  // An incomplete password is thrown away whole, not patched, so no position is tied to a class.
  // With lower and digits, "abcd" is drawn again and "ab3d" is returned.
  for (;;) {
    std::string password;
    draw(password, std::u32string_view(pool), length);
    bool complete = true;
    for (const std::string& k : kept) {
      if (password.find_first_of(k) == std::string::npos) complete = false;
    }
    if (complete) return password;
    wipe_text(password);
  }
}

}  // namespace

std::vector<CharacterClass> chosen_character_classes(const qv::Json& data) {
  std::vector<CharacterClass> chosen;
  for (const CharacterClass& c : kClasses) {
    // Just an explicit false turns a class off; a missing member, null or 0 leaves it on.
    const bool off = data.is_object() && data.contains(c.key) && data[std::string(c.key)].is_boolean() &&
                     !data[std::string(c.key)].get<bool>();
    if (!off) chosen.push_back(c);
  }
  return chosen;
}

// With alike false the digits shrink to "23456789"; with alike true nothing is dropped.
bool generator_keeps_char(bool alike, char c) { return alike || kLookAlikes.find(c) == std::string_view::npos; }

std::string generate_password(std::size_t length, const std::vector<CharacterClass>& classes, bool alike,
                              const std::function<std::uint8_t()>& next_byte) {
  return draw_until_complete(length, classes, alike,
                             [&](std::string& out, std::u32string_view pool, std::size_t count) {
                               push_random_chars_from(out, pool, count, next_byte);
                             });
}

std::string generate_password(std::size_t length, const std::vector<CharacterClass>& classes, bool alike) {
  return draw_until_complete(length, classes, alike, [](std::string& out, std::u32string_view pool, std::size_t count) {
    push_random_chars(out, pool, count);
  });
}

}  // namespace jix

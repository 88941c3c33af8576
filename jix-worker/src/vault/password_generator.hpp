// The password generator of vault.generate: a length, the character classes to use and whether
// look-alike characters may occur. Keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

struct CharacterClass {
  std::string_view key;
  std::string_view characters;
};

// The classes whose key isn't the JSON value false in `data`, in their fixed order.
std::vector<CharacterClass> chosen_character_classes(const qv::Json& data);
// False exactly for the look-alikes "O0oIl1|", unless they are allowed.
bool generator_keeps_char(bool alike, char c);
// `length` characters of the pool of the chosen classes, each class present at least once;
// `next_byte` is the random source (one byte a draw).
std::string generate_password(std::size_t length, const std::vector<CharacterClass>& classes, bool alike,
                              const std::function<std::uint8_t()>& next_byte);
// The same from the system's random source.
std::string generate_password(std::size_t length, const std::vector<CharacterClass>& classes, bool alike);

}  // namespace jix

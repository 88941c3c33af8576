// UTF-8 as the site checker reads pages and heads: invalid sequences replaced, byte for byte
// otherwise.
#pragma once

#include <string>
#include <string_view>

namespace jix {

// The text with each invalid sequence (a maximal ill-formed part) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace jix

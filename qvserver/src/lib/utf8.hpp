// UTF-8 checks shared by the server's modules.
#pragma once

#include <string_view>

namespace qv {

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace qv

// UTF-8 checks shared by the server's modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The length of the well-formed UTF-8 sequence at the start of `text` (1 for an ASCII byte),
// or 0 when it doesn't start with one (empty, a stray byte, overlong, surrogate, too large).
std::size_t utf8_sequence_length(std::string_view text);

// The number of characters (Unicode scalar values) in `text`; a byte that starts no
// well-formed sequence counts as one.
std::size_t utf8_char_count(std::string_view text);

// Bytes as text: every byte that doesn't start a well-formed sequence becomes one U+FFFD.
std::string utf8_replacing(std::string_view bytes);

}  // namespace qv

// Unicode operations on UTF-8 texts that both programs share: trimming White_Space, the full
// lower-case mapping and counting scalar values (ICU's tables).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The text with White_Space code points (ICU's property: tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) taken off both ends.
std::string_view trim_white(std::string_view s);
// The pieces of the text between runs of White_Space, empty pieces dropped.
std::vector<std::string_view> white_separated_words(std::string_view s);
// Scalar values of the text (each invalid byte counts as one).
std::size_t scalar_count(std::string_view s);
// The first `n` scalar values of the text (all of it when shorter); invalid bytes count as one.
std::string_view first_scalars(std::string_view s, std::size_t n);
// The full lower-case mapping of the root locale (final sigma included); invalid UTF-8 becomes
// U+FFFD first.
std::string lower_text(std::string_view s);

}  // namespace qv

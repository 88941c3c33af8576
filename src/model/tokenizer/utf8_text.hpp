// UTF-8 as the tokenizer needs it: checking a text, stepping over code points, and turning
// arbitrary bytes into text with U+FFFD for each maximal ill-formed subsequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// The code point at the start of `text` and its length in bytes; length 0 when `text` doesn't
// start with a well-formed sequence (then `len` is the length of the maximal ill-formed
// subsequence there, at least 1).
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 0;    // of the well-formed sequence, 0 when ill-formed
  std::size_t consumed = 0;  // bytes to step over either way (at least 1 for non-empty text)
};
Utf8Step utf8_step(std::string_view text);

bool is_utf8(std::string_view text);

void append_code_point(std::string& out, char32_t cp);

// `bytes` as text: well-formed sequences kept, each maximal ill-formed subsequence replaced by
// one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qv

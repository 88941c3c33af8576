// Secrets drawn from the system random source (password salts, setup codes, session and
// forgery tokens, API tokens) and their comparison. A failure of the random source ends the
// process with "system randomness": no caller can go on safely without the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// Fills `out` from the system random source, or stops the process ("fatal: system randomness").
void draw_secret_bytes(std::span<std::uint8_t> out);

// `bytes` random bytes as 2 * `bytes` lower-case hexadecimal digits.
std::string random_hex_secret(std::size_t bytes);

// `count` characters of `alphabet` (1 to 256 of them), each from one byte of `next_byte`
// without bias: a byte at or above the largest multiple of the alphabet's size that 256 holds
// is drawn again, so every character is as likely as every other.
std::string unbiased_chars(std::string_view alphabet, std::size_t count,
                           const std::function<std::uint8_t()>& next_byte);

// `count` characters of `alphabet` drawn so from the system random source.
std::string random_chars(std::string_view alphabet, std::size_t count);

// Equal length first, then every byte compared in constant time.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace qv

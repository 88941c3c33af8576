// Secrets drawn from the system random source (password salts, setup codes, session and
// forgery tokens, API tokens) and their comparison. A failure of the random source ends the
// process with "system randomness": no caller can go on safely without the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// Fills `out` from the system random source, or stops the process ("fatal: system randomness").
void draw_secret_bytes(std::span<std::uint8_t> out);

// `bytes` random bytes as 2 * `bytes` lower-case hexadecimal digits.
std::string random_hex_secret(std::size_t bytes);

// Equal length first, then every byte compared in constant time.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace qv

// Base64 in the standard and the URL-safe alphabets (RFC 4648).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class Base64Alphabet { standard, url };

// Encodes with padding for the standard alphabet, without padding for the URL-safe one
// (unless `pad` says otherwise).
std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::standard);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard);
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool pad);

// Strict decoding: only the alphabet's characters, canonical trailing bits (the unused bits of
// the last character are zero), and for the standard alphabet the padding that makes the
// length a multiple of four. The URL-safe alphabet is read with or without padding.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace qv

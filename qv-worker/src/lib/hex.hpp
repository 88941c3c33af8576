// Hexadecimal text: two lower-case digits a byte, high nibble first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Appends two lower-case hexadecimal digits per byte of `bytes` to `out`.
void hex_encode(std::span<const std::uint8_t> bytes, std::string& out);
inline void hex_encode(std::string_view bytes, std::string& out) {
  hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
}
std::string to_hex(std::span<const std::uint8_t> bytes);

// Decodes hexadecimal text (either case); none for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace qv

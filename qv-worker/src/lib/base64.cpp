/*
 * Converts bytes to Base64 text and back. The encoding overloads all end in the one that takes
 * `pad`, which turns each 3 bytes into 4 characters and then handles a tail of 1 or 2 bytes.
 * Decoding settles padding and length first, then maps characters through a reverse table built at
 * compile time from the same alphabet string, so the two directions can't disagree.
 */
#include "qv-worker/src/lib/base64.hpp"

#include <array>

namespace qv {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Entries outside the alphabet stay -1. That includes '=', so padding anywhere but at the end is
// refused by the lookup.
constexpr std::array<std::int8_t, 256> reverse_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStandardRev = reverse_table(kStandard);
constexpr auto kUrlRev = reverse_table(kUrl);

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool pad) {
  const char* chars = alphabet == Base64Alphabet::standard ? kStandard : kUrl;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.push_back(chars[v >> 18 & 63]);
    out.push_back(chars[v >> 12 & 63]);
    out.push_back(chars[v >> 6 & 63]);
    out.push_back(chars[v & 63]);
  }
  // One byte left needs 2 characters, two need 3; the missing low bits are zero. The byte 0x4d
  // gives 19 and 16, "TQ", or "TQ==" with padding.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out.push_back(chars[v >> 18 & 63]);
    out.push_back(chars[v >> 12 & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out.push_back(chars[v >> 18 & 63]);
    out.push_back(chars[v >> 12 & 63]);
    out.push_back(chars[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet) {
  return base64_encode(bytes, alphabet, alphabet == Base64Alphabet::standard);
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       alphabet);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  const auto& rev = alphabet == Base64Alphabet::standard ? kStandardRev : kUrlRev;
  std::size_t padding = 0;
  if (alphabet == Base64Alphabet::standard) {
    if (text.size() % 4 != 0) return std::nullopt;
  }
  // Removes two '=' at most: "T===" becomes "T=", which then fails in the lookup.
  while (!text.empty() && text.back() == '=' && padding < 2) {
    text.remove_suffix(1);
    ++padding;
  }
  if (alphabet == Base64Alphabet::url && padding != 0 && (text.size() + padding) % 4 != 0) return std::nullopt;
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  if (padding != 0 && (text.size() + padding) % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Here acc keeps just the bits not yet written. For "TQ", 19 << 6 | 16 is 1232 with 12 bits:
    // 1232 >> 4 writes 77, and the 4 bits left are 0. "TR" would leave 1 and be refused below.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // non-canonical trailing bits
  return out;
}

}  // namespace qv

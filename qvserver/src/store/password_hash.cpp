/*
 * Turns a password into a salted PBKDF2 text and checks a password against such a text. Both
 * directions go through `derive`, so a match means repeating the stored salt, count and key length
 * and comparing the bytes. Checking parses and bounds every stored field first, because the text
 * decides how much work the derivation does. The decoy is an ordinary hash made by the same
 * hasher, so it passes through the checker like a real one.
 */
#include "qvserver/src/store/password_hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "qv-worker/src/lib/base64.hpp"
#include "qvserver/src/lib/secret_random.hpp"

namespace qv {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// 26 characters; no account's password.
constexpr std::string_view kDecoyPhrase = "nobody signs in with this!";
static_assert(kDecoyPhrase.size() == 26);

bool derive(std::string_view password, const std::uint8_t* salt, std::size_t salt_len, std::uint32_t iterations,
            std::uint8_t* out, std::size_t out_len) {
  // OpenSSL takes these lengths and the count as int, so larger values are refused before the
  // casts could turn them negative.
  if (password.size() > static_cast<std::size_t>(INT_MAX) || salt_len > static_cast<std::size_t>(INT_MAX) ||
      out_len > static_cast<std::size_t>(INT_MAX) || iterations > static_cast<std::uint32_t>(INT_MAX)) {
    return false;
  }
  // An empty vector's data pointer may be null, so a zero-length salt is given a real address
  // instead.
  static const std::uint8_t empty = 0;
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           salt_len == 0 ? &empty : salt, static_cast<int>(salt_len),
                           static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out_len), out) == 1;
}

// Decimal digits with an optional single leading "+", leading zeros allowed, within 32 bits.
std::optional<std::uint32_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The range test after each digit keeps n below 2^32 here, so the 64-bit product can't
    // overflow: "4294967296" reaches 429496729, then 4294967296, and is refused.
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::string hash_password(std::string_view password) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  draw_secret_bytes(salt);
  std::array<std::uint8_t, kKeyBytes> key{};
  if (!derive(password, salt.data(), salt.size(), kPasswordHashIterations, key.data(), key.size())) {
    // Only a password beyond 2 GiB or a broken crypto library get here.
    std::fputs("fatal: the password could not be hashed\n", stderr);
    std::abort();
  }
  // The lengths add up to 13 + 1 + 6 + 1 + 24 + 1 + 44 = 90 characters, as base64 makes 24 of 16
  // bytes and 44 of 32.
  std::string out(kScheme);
  out += '$';
  out += std::to_string(kPasswordHashIterations);
  out += '$';
  out += base64_encode(salt);
  out += '$';
  out += base64_encode(key);
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

bool verify_password(std::string_view stored, std::string_view password) {
  std::array<std::string_view, 4> pieces;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dollar = stored.find('$', start);
    // A fifth piece is refused before it could be written past the array; too few pieces are
    // caught after the loop, where an empty text counts as one.
    if (count == pieces.size()) return false;
    pieces[count++] = stored.substr(start, dollar == std::string_view::npos ? std::string_view::npos : dollar - start);
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  if (count != pieces.size()) return false;
  const auto iterations = parse_count(pieces[1]);
  if (!iterations || *iterations == 0 || *iterations > kPasswordHashMaxIterations) return false;
  const auto salt = base64_decode(pieces[2], Base64Alphabet::standard);
  const auto key = base64_decode(pieces[3], Base64Alphabet::standard);
  if (!salt || !key) return false;
  if (pieces[0] != kScheme) return false;
  // An empty key must not reach the comparison: comparing zero bytes gives equality, so every
  // password would match.
  if (key->empty() || key->size() > kPasswordHashMaxKeyBytes) return false;
  std::vector<std::uint8_t> derived(key->size());
  if (!derive(password, salt->data(), salt->size(), *iterations, derived.data(), derived.size())) return false;
  const bool same = CRYPTO_memcmp(derived.data(), key->data(), derived.size()) == 0;
  OPENSSL_cleanse(derived.data(), derived.size());
  return same;
}

const std::string& decoy_password_hash() {
  // The first call pays for a full derivation, and the reference stays valid until the process
  // ends its statics.
  static const std::string decoy = hash_password(kDecoyPhrase);  // made once; later callers wait
  return decoy;
}

}  // namespace qv

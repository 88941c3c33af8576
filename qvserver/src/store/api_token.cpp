#include "qvserver/src/store/api_token.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "qv-worker/src/lib/base64.hpp"
#include "qv-worker/src/lib/hex.hpp"
#include "qvserver/src/lib/secret_random.hpp"

namespace qv {

namespace {

// SHA-256 looked up in the default provider once: SHA256() looks the digest up again, under
// the provider store's lock, on every call, and each page call hashes its session token.
const EVP_MD* sha256_digest() {
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return digest;
}

}  // namespace

std::string token_hash(std::string_view token) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  if (sha256_digest() == nullptr ||
      EVP_Digest(token.data(), token.size(), digest.data(), &length, sha256_digest(), nullptr) != 1)
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return to_hex(digest);
}

NewApiToken new_api_token() {
  std::array<std::uint8_t, 32> bytes{};
  draw_secret_bytes(bytes);
  NewApiToken made;
  made.token = "qv_" + base64_encode(bytes, Base64Alphabet::url, false);
  made.token_hash = api_token_hash(made.token);
  return made;
}

}  // namespace qv

#include "qvserver/src/store/api_token.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "qv-worker/src/lib/base64.hpp"
#include "qv-worker/src/lib/hex.hpp"
#include "qvserver/src/lib/secret_random.hpp"

namespace qv {

std::string token_hash(std::string_view token) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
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

// Bearer tokens of the port for programs: "qv_" and 32 random bytes in URL-safe base64 without
// padding (46 characters). Only the lower-case hexadecimal SHA-256 of the whole text is stored.
#pragma once

#include <string>
#include <string_view>

namespace qv {

struct NewApiToken {
  std::string token;
  std::string token_hash;
};

// A fresh token from the system random source, with its hash.
NewApiToken new_api_token();

// The stored form of a secret token (the port's tokens and visitors' session tokens alike): the
// lower-case hexadecimal SHA-256 of its text.
std::string token_hash(std::string_view token);
inline std::string api_token_hash(std::string_view token) { return token_hash(token); }

}  // namespace qv

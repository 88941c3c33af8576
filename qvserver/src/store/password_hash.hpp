// Password hash texts: "pbkdf2-sha256$<iterations>$<salt>$<key>" with the salt and the derived
// key in padded standard base64. One hasher and one checker for the console, the site
// administration and the sites' accounts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::uint32_t kPasswordHashIterations = 600000;
// Stored counts above this are refused by the checker instead of being derived, so a tampered
// or imported hash cannot hold a sign-in for hours.
inline constexpr std::uint32_t kPasswordHashMaxIterations = 10000000;
// Stored keys longer than this are refused for the same reason (each 32 bytes of key costs one
// more full derivation).
inline constexpr std::size_t kPasswordHashMaxKeyBytes = 64;

// A new hash of the password's exact bytes: 16 random salt bytes, 600,000 iterations, a 32-byte
// key (90 characters in all). The only failure, of the system random source, ends the process.
std::string hash_password(std::string_view password);

// True when `password` matches the stored hash text; every malformed text is plain false,
// answered without a derivation. The key comparison takes constant time.
bool verify_password(std::string_view stored, std::string_view password);

// The process's decoy hash (of a fixed phrase that is no account's password), made on the first
// call; verifying against it makes an unknown login cost as much as a known one.
const std::string& decoy_password_hash();

}  // namespace qv

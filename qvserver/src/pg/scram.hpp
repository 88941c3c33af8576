// SCRAM-SHA-256 sign-in (without channel binding, also inside TLS): the key derivation, the
// client's three steps and the parsing of the server's two messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvserver/src/pg/connection.hpp"
#include "qvserver/src/pg/pg_error.hpp"

namespace qv {

using ScramDigest = std::array<std::uint8_t, 32>;

// The ceiling on a server's iteration count: the one the store's password checker uses. A
// higher count is a malformed challenge rather than hours of key derivation.
inline constexpr std::uint32_t kScramMaxIterations = 10000000;

// The keys of one password, salt and iteration count (RFC 5802). Site provisioning computes a
// role's stored verifier from them.
struct ScramKeys {
  ScramDigest salted_password;
  ScramDigest client_key;
  ScramDigest stored_key;
  ScramDigest server_key;
};
// `password` is used as given (already prepared, see scram_password).
ScramKeys scram_keys(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations);

// SASLprep (RFC 4013, unassigned code points allowed); none when the profile refuses the text.
std::optional<std::string> saslprep(std::string_view password);
// The bytes PBKDF2 takes: the SASLprep form, or the raw bytes when SASLprep refuses the text
// (as the server does when it stores a verifier).
std::string scram_password(std::string_view password);

struct ScramState {
  std::string password;
  std::string client_first_bare;
  std::string nonce;
  std::optional<ScramDigest> server_signature;  // set by the second step
};

// The server-first message's attributes.
struct ScramChallenge {
  std::string server_nonce;
  std::vector<std::uint8_t> salt;
  std::uint32_t iterations = 0;
};
PgResult<ScramChallenge> parse_server_first(std::string_view server_first, std::string_view client_nonce);

// The state for a fresh exchange with the given nonce (24 base64 characters in use).
ScramState scram_begin(std::string password, std::string nonce);
// The SASLInitialResponse body of a state: the mechanism, its NUL, the length and client-first.
std::string sasl_initial_response_body(const ScramState& state);
// The client-final message for the server-first message; records the expected signature.
PgResult<std::string> scram_client_final(ScramState& state, std::string_view server_first);
// Checks the server-final message against the recorded signature.
PgResult<void> scram_check_final(const ScramState& state, std::string_view server_final);

// The three steps of the sign-in loop; each sends its answer on the connection.
PgResult<ScramState> sasl_start(std::string_view body, PgConnection& connection,
                                const std::optional<std::string>& password);
PgResult<void> sasl_continue(ScramState* state, std::string_view body, PgConnection& connection);
PgResult<void> sasl_final(const ScramState* state, std::string_view body);

}  // namespace qv

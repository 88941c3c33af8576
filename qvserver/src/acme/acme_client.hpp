// The ACME account and signed requests: the account key and URL files of a state folder, the
// JWK and its thumbprint, one JWS-signed POST with its nonce handling, and the account's
// creation. Requests go through an `AcmeTransport`, which the order run makes once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/acme/acme_config.hpp"
#include "qvserver/src/acme/acme_http.hpp"
#include "qvserver/src/acme/acme_keys.hpp"
#include "qvserver/src/lib/event_log.hpp"

namespace qv {

// One HTTPS exchange with the certificate authority (a fresh connection each time).
class AcmeTransport {
 public:
  virtual ~AcmeTransport() = default;
  virtual Result<AcmeResponse> request(std::string_view method, std::string_view url,
                                       const std::optional<std::string>& body, std::string_view accept) = 0;
};

// Where the order run reads the time and waits between polls; tests give their own.
class AcmeClock {
 public:
  virtual ~AcmeClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::seconds wait) = 0;
  // Seconds since 1970 (the days left of a new certificate).
  virtual std::int64_t unix_now() = 0;
};
// The real clock.
AcmeClock& system_acme_clock();

inline constexpr std::string_view account_key_file = "account-key.pem";
inline constexpr std::string_view account_url_file = "account-url.txt";

struct AcmeAccount {
  EcKey key;
  Json jwk;  // {"crv","kty","x","y"}
  std::string thumbprint;
  std::optional<std::string> url;
};

// The account of a state folder; a folder without a key file gets a new key.
Result<AcmeAccount> load_or_create_account_key(const std::filesystem::path& state_folder);

// RFC 7638 thumbprint of a P-256 JWK.
std::string jwk_thumbprint(std::string_view x, std::string_view y);

struct AcmeDirectory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
};

// The state of one order run, used by one thread.
struct AcmeClient {
  AcmeDirectory directory;
  AcmeAccount account;
  std::optional<std::string> nonce;
  AcmeTransport& transport;
  EventLog& log;
  AcmeClock& clock;
};

// One signed POST (a POST-as-GET without payload); the answer whatever its status. A stale
// nonce is retried once with the nonce its answer carried.
Result<AcmeResponse> post_jws(AcmeClient& client, std::string_view url, const std::optional<Json>& payload,
                              std::string_view accept);

// Creates the account when the state folder records none.
Result<void> ensure_account(AcmeClient& client, const AcmeConfig& config);

// The file system's error as an error record.
Error file_error(const std::error_code& ec);

}  // namespace qv

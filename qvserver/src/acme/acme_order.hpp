// The ACME order flow: one HTTP-01 order for a list of names, from the directory to the
// issued chain, with the challenge answers published in the shared challenge map while the
// authority checks them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "qvserver/src/acme/acme_client.hpp"
#include "qvserver/src/acme/acme_config.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/pipeline/acme_challenges.hpp"

namespace qv {

// What an order run talks through: the transport made from the settings (its trusted
// authorities), and the clock. The defaults are HTTPS and the system clock.
struct AcmeSeams {
  std::function<Result<std::unique_ptr<AcmeTransport>>(const AcmeConfig&)> make_transport;
  AcmeClock* clock = nullptr;
};

// The seconds since 1970 of the seams' clock, else of the system clock.
std::int64_t acme_unix_now(const AcmeSeams& seams);

struct AcmeOrderResult {
  std::string chain_pem;  // exactly as the authority sent it
  std::string key_pem;    // the certificate's new key, PKCS #8, CR LF line ends
};

Result<AcmeOrderResult> run_acme_order(const AcmeConfig& config, AcmeChallenges& challenges, EventLog& log,
                                       const AcmeSeams& seams = {});

// Polls an authorization or order until it is neither pending nor processing (or the
// authority stays busy); `label` is "authorization" or "order".
Result<Json> poll_until_done(AcmeClient& client, std::string_view url, std::string_view label);

// The wait a `retry-after` value asks for: plain seconds capped at 60 (0 waits 1), else 2.
std::chrono::seconds retry_after_wait(std::optional<std::string_view> value);

// The "detail" of the first challenge of the list that has an "error".
std::optional<std::string> first_challenge_error(const Json& challenges);

}  // namespace qv

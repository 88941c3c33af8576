// The stand-alone server's ACME certificate: the saved one used at start while it is good (or a
// new one requested before HTTPS opens), and the renewal thread "acme-renewal" that looks at it
// every check interval and puts each new certificate into the server's store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/error.hpp"
#include "qvserver/src/acme/acme_config.hpp"
#include "qvserver/src/acme/acme_order.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/stop_flag.hpp"
#include "qvserver/src/pipeline/acme_challenges.hpp"
#include "qvserver/src/tls/cert_store.hpp"

namespace qv {

// Whether a certificate is due at `now`: a third of its lifetime (a negative one counts as 0)
// or less is left. Whole seconds since 1970.
bool renewal_due(std::int64_t now, std::int64_t not_before, std::int64_t not_after);

// A wait of `wait` as the stop flag takes it: negative waits count as 0, and waits longer than
// nanoseconds hold (about 146 years) are cut to that.
std::chrono::nanoseconds stop_wait(std::chrono::seconds wait);

// What the renewal thread runs on; tests give their own.
struct RenewalSeams {
  AcmeSeams acme;
  // The wait between two looks; none: the stop flag's own wait. Answers whether to stop.
  std::function<bool(const StopFlag&, std::chrono::nanoseconds)> wait;
  // Starts the thread; none: platform::spawn_thread.
  std::function<Result<std::thread>(std::string, std::function<void()>)> spawn;
};

// The saved certificate of the (narrowed) settings while it covers every domain and is not due;
// otherwise what request_certificate gives.
Result<std::shared_ptr<const CertifiedKey>> use_saved_certificate(const AcmeConfig& config,
                                                                  AcmeChallenges& challenges, EventLog& log,
                                                                  const AcmeSeams& seams = {});

// Starts the detached thread "acme-renewal" running acme_renewal_loop; "failed to spawn thread"
// when the system can't make it.
Result<void> start_renewal_thread(AcmeConfig config, std::shared_ptr<AcmeChallenges> challenges,
                                  std::shared_ptr<CertResolver> store, std::shared_ptr<EventLog> log,
                                  std::shared_ptr<StopFlag> stop, RenewalSeams seams = {});

// Until the stop flag is raised: waits one check interval (at least a second), then renews the
// certificate when cert.pem is missing, due, lacks a domain or renewal is forced.
void acme_renewal_loop(const AcmeConfig& config, AcmeChallenges& challenges, CertResolver& store, EventLog& log,
                       const StopFlag& stop, const RenewalSeams& seams = {});

}  // namespace qv

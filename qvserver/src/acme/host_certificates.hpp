// One node-mode host's ACME certificates: the host's names in groups (one certificate each),
// what the state folder already holds loaded into the host's store, and the check thread
// "acme-{host}" that requests missing certificates at once, renews each at its one-third mark
// and backs off after failures, while the host keeps serving.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "qvserver/src/acme/acme_config.hpp"
#include "qvserver/src/acme/site_certificate.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/stop_flag.hpp"
#include "qvserver/src/pipeline/acme_challenges.hpp"
#include "qvserver/src/tls/cert_store.hpp"
#include "qvserver/src/tls/der_walk.hpp"

namespace qv {

// One group of names and its certificate.
struct ManagedCertificate {
  std::optional<CertificateValidity> validity;  // of the certificate it is served with
  AcmeConfig config;                            // domains = the group, certificate_folder = its folder
  std::optional<std::string> last_error;        // the full text of the last failed request
  std::uint64_t next_try = 0;                   // seconds since 1970; 0: no wait
  std::uint32_t failures = 0;                   // failed requests since the last success
  bool shared = false;                          // served with the host's shared certificate
};

struct ManagedCertificateStatus {
  std::vector<std::string> names;
  std::optional<CertificateValidity> validity;
  std::optional<std::string> last_error;
  bool shared = false;
};

struct AcmeCertificates {
  std::chrono::seconds check_interval{43200};
  std::shared_ptr<CertResolver> store;
  std::shared_ptr<AcmeChallenges> challenges;
  std::shared_ptr<EventLog> log;
  RenewalSeams seams;  // the order's transport and clock, the thread's start and wait

  std::mutex entries_mu;
  std::vector<ManagedCertificate> entries;  // in group order; fixed after load
  std::mutex check_mu;                      // held for a whole check
};

// The host's names in groups: lower-cased, grouped by the name without one leading "www.",
// a repeated name dropped, each group sorted; groups in the order they were started.
std::vector<std::vector<std::string>> group_host_names(const std::vector<std::string>& domains);

// Groups the names, loads each group's certificate (its own folder, else the host's shared
// one) into a new store, and starts the check thread "acme-{thread_name}" on `stop`. A folder
// name that is empty, "." or "..", or holds "/", or a thread that can't start, is an error.
Result<std::shared_ptr<AcmeCertificates>> load_host_certificates(const AcmeConfig& config,
                                                                 std::shared_ptr<AcmeChallenges> challenges,
                                                                 std::shared_ptr<EventLog> log,
                                                                 std::shared_ptr<StopFlag> stop,
                                                                 const std::string& thread_name,
                                                                 RenewalSeams seams = {});

// One check: requests every due group (all with `force`), one group at a time.
void check_host_certificates(AcmeCertificates& certs, bool force);

// The wait before the next check: the check interval, or the soonest retry of a failed group
// (at least a second) when that is sooner.
std::chrono::seconds seconds_to_next_renewal(AcmeCertificates& certs);

std::vector<ManagedCertificateStatus> certificate_status_list(AcmeCertificates& certs);

// The check thread's body: a check at once, then one after every wait, until `stop` is raised.
void run_certificate_checks(const std::shared_ptr<AcmeCertificates>& certs, const StopFlag& stop);

// A forced check, then the renewing flag goes down, whatever happened.
void run_forced_renewal(AcmeCertificates& certs, std::atomic<bool>& renewing);

}  // namespace qv

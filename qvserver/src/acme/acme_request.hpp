// Obtaining and storing one ACME certificate: the order, the certified key made from its
// result, and cert.pem and cert-key.pem in the certificate folder.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/error.hpp"
#include "qvserver/src/acme/acme_config.hpp"
#include "qvserver/src/acme/acme_order.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/pipeline/acme_challenges.hpp"
#include "qvserver/src/tls/cert_store.hpp"

namespace qv {

inline constexpr std::string_view certificate_file = "cert.pem";
inline constexpr std::string_view certificate_key_file = "cert-key.pem";

// Runs one order and stores its result. Requests for the same state folder within the process
// run one after another: each holds that folder's lock (keyed by its absolute, lexically normal
// path) from the order's start to the last file written. In the lock order it comes after a
// host's certificate check lock and before the challenge map's lock.
Result<std::shared_ptr<const CertifiedKey>> request_certificate(const AcmeConfig& config, AcmeChallenges& challenges,
                                                                EventLog& log, const AcmeSeams& seams = {});

}  // namespace qv

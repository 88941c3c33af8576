/*
 * Serves a stand-alone server's certificate in two stages: at start it reuses the saved files or
 * requests new ones, and later a detached thread looks at the certificate file again after each
 * wait. Both stages use the same folder, the same coverage test and the same due rule. The start
 * stage hands its key back to the caller, while the thread puts each renewed key straight into the
 * store. A failed renewal is logged, and the store is left as it was.
 */
#include "qvserver/src/acme/site_certificate.hpp"

#include <algorithm>

#include "platform/thread.hpp"
#include "qvserver/src/acme/acme_request.hpp"
#include "qvserver/src/config/settings_paths.hpp"
#include "qvserver/src/tls/der_walk.hpp"
#include "qvserver/src/tls/pem.hpp"

namespace qv {

namespace {

void log_certificate_info(EventLog& log, std::string event, std::string msg,
                          LogLevel level = LogLevel::info) {
  log.event(LogEvent{{}, std::move(event), {}, {}, std::move(msg), level});
}

// The optional folder wins when it is set; otherwise the files lie directly in the state folder.
std::filesystem::path certificate_folder_of(const AcmeConfig& config) {
  return config.certificate_folder.value_or(config.state_folder);
}

}  // namespace

bool renewal_due(std::int64_t now, std::int64_t not_before, std::int64_t not_after) {
  // Dates read from a certificate lie within four-digit years, so these sums can't overflow.
  const std::int64_t lifetime = std::max<std::int64_t>(not_after - not_before, 0);
  // For a 90-day certificate a third is 30 days, so it becomes due at day 60. With a lifetime of 0
  // it is due only once not_after is reached.
  return now + lifetime / 3 >= not_after;
}

std::chrono::nanoseconds stop_wait(std::chrono::seconds wait) {
  // 2^62 ns, about 146 years: a steady-clock deadline that far ahead still fits.
  constexpr std::int64_t longest = std::int64_t{1} << 62;
  if (wait.count() <= 0) return std::chrono::nanoseconds(0);
  // The comparison is made in seconds, before any conversion, because multiplying a larger wait
  // into nanoseconds could overflow. The limit works out at 4,611,686,018 seconds.
  if (wait.count() >= longest / 1'000'000'000) return std::chrono::nanoseconds(longest);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
}

Result<std::shared_ptr<const CertifiedKey>> use_saved_certificate(const AcmeConfig& config,
                                                                  AcmeChallenges& challenges, EventLog& log,
                                                                  const AcmeSeams& seams) {
  const auto folder = certificate_folder_of(config);
  auto chain = read_file_bytes(folder / certificate_file);
  auto key = read_file_bytes(folder / certificate_key_file);
  if (chain && key) {
    // A file that can't be read and a pair that can't be parsed both fall through to the request
    // at the end, so damaged files lead to a new certificate and not to a failed start.
    if (auto saved = certified_key_from_pem(*chain, *key)) {
      if (!certificate_covers_names(*chain, config.domains)) {
        log_certificate_info(log, "cert.names_changed",
                             "acme: the saved certificate doesn't cover all of " +
                                 join_names(config.domains) + "; requesting a new one");
      } else {
        const std::int64_t now = acme_unix_now(seams);
        // Being due counts as not usable here, even when the certificate hasn't expired yet, so
        // the start waits for a new one.
        if (!renewal_due(now, saved->not_before, saved->not_after)) {
          log_certificate_info(log, "cert.loaded",
                               "acme: using saved certificate, valid for " +
                                   std::to_string((saved->not_after - now) / 86400) + " more days");
          return saved->key;
        }
      }
    }
  }
  return request_certificate(config, challenges, log, seams);
}

Result<void> start_renewal_thread(AcmeConfig config, std::shared_ptr<AcmeChallenges> challenges,
                                  std::shared_ptr<CertResolver> store, std::shared_ptr<EventLog> log,
                                  std::shared_ptr<StopFlag> stop, RenewalSeams seams) {
  // Copied out first because seams is moved into the body below.
  auto spawn = seams.spawn ? seams.spawn : platform::spawn_thread;
  // The body owns its settings and shares ownership of the rest, since the detached thread goes on
  // after this function returns. The loop can therefore take plain references.
  auto body = [config = std::move(config), challenges = std::move(challenges), store = std::move(store),
               log = std::move(log), stop = std::move(stop), seams = std::move(seams)] {
    acme_renewal_loop(config, *challenges, *store, *log, *stop, seams);
  };
  auto thread = spawn("acme-renewal", std::move(body));
  if (!thread) return fail(std::move(thread.error()).wrap("failed to spawn thread"));
  thread->detach();
  return {};
}

void acme_renewal_loop(const AcmeConfig& config, AcmeChallenges& challenges, CertResolver& store, EventLog& log,
                       const StopFlag& stop, const RenewalSeams& seams) {
  // An interval of 0 still waits a second between looks.
  const auto wait = std::max(stop_wait(config.check_interval), std::chrono::nanoseconds(std::chrono::seconds(1)));
  const auto folder = certificate_folder_of(config);
  for (;;) {
    // The wait comes before the first look because the certificate was already dealt with at
    // start. The stop flag is looked at only here, so a request under way is finished first.
    const bool stopping = seams.wait ? seams.wait(stop, wait) : stop.wait(wait);
    if (stopping) return;
    // With forced renewal the file isn't consulted at all, and each round makes a request.
    if (!config.force_renewal) {
      // The file is read anew in each round, so a certificate replaced on disk counts. A missing
      // file, a missing name or unreadable dates all end in a request.
      if (auto pem = read_file_bytes(folder / certificate_file); pem && certificate_covers_names(*pem, config.domains)) {
        auto der = read_first_pem_certificate(*pem);
        std::optional<CertificateValidity> dates;
        if (der && *der)
          dates = certificate_validity(
              std::span(reinterpret_cast<const std::uint8_t*>((*der)->data()), (*der)->size()));
        if (dates && !renewal_due(acme_unix_now(seams.acme), dates->not_before, dates->not_after)) continue;
      }
    }
    auto renewed = request_certificate(config, challenges, log, seams.acme);
    if (renewed) {
      // Set for any name, not for a list of names as the host store does, because this server has
      // a single certificate.
      store.set_any_certificate(std::move(*renewed));
      log_certificate_info(log, "cert.renewed", "acme: renewed certificate is now in use");
    } else {
      // There is no growing delay here: the next try comes after the same wait as any other look.
      log_certificate_info(log, "cert.renew_failed",
                           "acme: renewal failed, will retry: " + renewed.error().one_line(),
                           LogLevel::error);
    }
  }
}

}  // namespace qv

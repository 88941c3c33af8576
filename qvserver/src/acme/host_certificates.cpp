/*
 * Puts a host's names into groups, loads a certificate for each group from disk into the host's
 * store, and keeps those certificates fresh from a detached thread. The entries are filled before
 * the thread starts, and their number then stays fixed, so a check can walk them by index while
 * status readers come and go. Each check copies an entry's settings under entries_mu, makes the
 * request without that lock, then takes it again to record the outcome. The outcome, success or
 * failure, sets when the entry is next due and how long the thread sleeps.
 */
#include "qvserver/src/acme/host_certificates.hpp"

#include <algorithm>
#include <atomic>

#include "platform/thread.hpp"
#include "qvserver/src/acme/acme_request.hpp"

namespace qv {

namespace {

void log_event(EventLog& log, std::string event, std::string msg, LogLevel level = LogLevel::info) {
  log.event(LogEvent{{}, std::move(event), {}, {}, std::move(msg), level});
}

// Changes only the bytes A to Z, so the result doesn't depend on the locale and other bytes pass
// through untouched.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return s;
}

std::string group_key(const std::string& name) {
  return name.starts_with("www.") ? name.substr(4) : name;
}

// Whole days from now to `not_after`, rounded down; 0 once past.
std::int64_t days_left(std::int64_t not_after, std::int64_t now) {
  // With 172,799 seconds left this gives 1, not 2. It only feeds log text; whether a renewal is
  // due is decided by renewal_due.
  return not_after > now ? (not_after - now) / 86400 : 0;
}

// The name becomes one path component below the state folder, so anything that would resolve to
// that folder itself, its parent or a nested path is refused.
bool safe_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::vector<std::vector<std::string>> group_host_names(const std::vector<std::string>& domains) {
  std::vector<std::vector<std::string>> groups;
  for (const auto& domain : domains) {
    std::string name = ascii_lower(domain);
    const std::string key = group_key(name);
    // Every member of a group has the same key, so comparing with the first one is enough. The
    // search is linear, which also keeps the groups in the order their first names appear.
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return group_key(g.front()) == key; });
    if (group == groups.end()) {
      groups.push_back({std::move(name)});
    } else if (std::find(group->begin(), group->end(), name) == group->end()) {
      group->push_back(std::move(name));
    }
  }
  for (auto& g : groups) std::sort(g.begin(), g.end());
  return groups;
}

Result<std::shared_ptr<AcmeCertificates>> load_host_certificates(const AcmeConfig& config,
                                                                 std::shared_ptr<AcmeChallenges> challenges,
                                                                 std::shared_ptr<EventLog> log,
                                                                 std::shared_ptr<StopFlag> stop,
                                                                 const std::string& thread_name,
                                                                 RenewalSeams seams) {
  const std::int64_t now = acme_unix_now(seams.acme);
  // Read once, before the loop, because each group without a usable certificate of its own may
  // fall back to it.
  const auto shared = read_certificate_folder(config.state_folder, now);
  auto certs = std::make_shared<AcmeCertificates>();
  certs->check_interval = config.check_interval;
  certs->store = new_cert_resolver();
  certs->challenges = std::move(challenges);
  certs->log = std::move(log);
  for (auto& names : group_host_names(config.domains)) {
    // Returning here happens before the thread is spawned, so a refused name leaves nothing
    // running.
    if (!safe_component(names.front())) return fail("the name " + names.front() + " can't name a folder");
    ManagedCertificate entry;
    entry.config = config;
    entry.config.certificate_folder = config.state_folder / names.front();
    entry.config.domains = names;
    std::string text;
    auto own = read_certificate_folder(*entry.config.certificate_folder, now);
    // The certificate must cover the whole group. After a name is added to a group, the one in its
    // folder no longer matches and the shared one is tried next.
    if (own && certificate_covers_names(own->cert_pem, names)) {
      certs->store->insert_certificate(names, own->key);
      entry.validity = CertificateValidity{own->not_before, own->not_after};
      text = "its own certificate, valid for " + std::to_string(days_left(own->not_after, now)) + " more days";
    } else if (shared && certificate_covers_names(shared->cert_pem, names)) {
      // Only this group's names are bound to the shared key; the other groups make their own
      // choice in their own round.
      certs->store->insert_certificate(names, shared->key);
      entry.validity = CertificateValidity{shared->not_before, shared->not_after};
      entry.shared = true;
      text = "the certificate the host's names shared, valid for " +
             std::to_string(days_left(shared->not_after, now)) + " more days";
    } else {
      // The validity stays empty, which makes the entry due in the thread's first check.
      text = "no certificate yet; requesting one";
    }
    log_event(*certs->log, "cert.loaded", "acme: " + join_names(names) + ": " + text);
    certs->entries.push_back(std::move(entry));
  }
  // Moved only after the clock was read through seams.acme above; from here on the seams are
  // reached through certs.
  certs->seams = std::move(seams);

  auto spawn = certs->seams.spawn ? certs->seams.spawn : platform::spawn_thread;
  // The lambda holds shared ownership of both objects, because the detached thread can outlive the
  // caller's copies. The entries must be complete by now, since the first check starts at once.
  auto thread = spawn("acme-" + thread_name, [certs, stop = std::move(stop)] { run_certificate_checks(certs, *stop); });
  if (!thread) return fail(std::move(thread.error()).wrap("failed to spawn thread"));
  thread->detach();
  return certs;
}

void check_host_certificates(AcmeCertificates& certs, bool force) {
  // Lets one check run at a time, so a forced renewal and the thread's own check can't request the
  // same group together. Lock order is check_mu first, then entries_mu.
  const std::lock_guard check(certs.check_mu);
  std::size_t count = 0;
  {
    const std::lock_guard lock(certs.entries_mu);
    count = certs.entries.size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    AcmeConfig config;
    {
      const std::lock_guard lock(certs.entries_mu);
      const ManagedCertificate& entry = certs.entries[i];
      const std::int64_t now = acme_unix_now(certs.seams.acme);
      // Force skips every condition, including the wait after a failure. Otherwise the entry needs
      // a reason (no dates, forced by the settings, or in its last third) and its next_try must
      // have passed. The test for a negative clock comes before the cast, which would turn it into
      // a huge number.
      const bool due = force || ((!entry.validity || entry.config.force_renewal ||
                                  renewal_due(now, entry.validity->not_before, entry.validity->not_after)) &&
                                 now >= 0 && static_cast<std::uint64_t>(now) >= entry.next_try);
      if (!due) continue;
      config = entry.config;
    }
    // Runs on the copied settings without entries_mu, so certificate_status_list can answer while
    // a slow request is under way.
    auto key = request_certificate(config, *certs.challenges, *certs.log, certs.seams.acme);
    const std::lock_guard lock(certs.entries_mu);
    ManagedCertificate& entry = certs.entries[i];
    const std::string names = join_names(entry.config.domains);
    if (key) {
      // Cleared first so that an empty chain can't leave the old certificate's dates on the new
      // one; an entry without dates is due again at the next check.
      entry.validity = std::nullopt;
      if (!(*key)->chain_der().empty()) {
        const std::string& der = (*key)->chain_der().front();
        entry.validity =
            certificate_validity(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
      }
      certs.store->insert_certificate(entry.config.domains, *key);
      entry.shared = false;
      entry.last_error.reset();
      entry.failures = 0;
      entry.next_try = 0;
      log_event(*certs.log, "cert.renewed", "acme: " + names + ": the new certificate is in use");
      continue;
    }
    entry.failures += 1;
    // With the default interval of 43200 seconds, failures in a row wait 15 minutes, 60 minutes
    // and then 720 minutes each time. A short check interval can't push the later waits below an
    // hour.
    const std::int64_t delay = entry.failures == 1   ? 900
                               : entry.failures == 2 ? 3600
                                                     : std::max<std::int64_t>(certs.check_interval.count(), 3600);
    const std::int64_t now = acme_unix_now(certs.seams.acme);
    // A clock before 1970 counts as 0, so the sum stays positive: a time of -5 after a first
    // failure gives 900.
    entry.next_try = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0) + delay);
    entry.last_error = key.error().one_line();
    const std::string state = entry.validity && entry.validity->not_after > now
                                  ? "its current certificate stays in use"
                                  : "it has no certificate, so it is not served over HTTPS";
    log_event(*certs.log, "cert.renew_failed",
              "acme: " + names + ": the request failed; " + state +
                  "; the host's other names are not affected; next try in " + std::to_string(delay / 60) +
                  " minutes: " + *entry.last_error,
              LogLevel::error);
  }
}

std::chrono::seconds seconds_to_next_renewal(AcmeCertificates& certs) {
  const std::lock_guard lock(certs.entries_mu);
  const std::int64_t now = acme_unix_now(certs.seams.acme);
  std::optional<std::int64_t> soonest;
  for (const auto& entry : certs.entries) {
    // Entries that haven't failed are left to the normal interval; only a retry can shorten the
    // wait.
    if (!entry.last_error) continue;
    // Capped before the cast so that a very large unsigned value doesn't turn negative and look
    // overdue.
    const std::int64_t next = static_cast<std::int64_t>(std::min<std::uint64_t>(entry.next_try, INT64_MAX));
    const std::int64_t left = next > now ? next - now : 0;
    soonest = soonest ? std::min(*soonest, left) : left;
  }
  if (!soonest) return certs.check_interval;
  // A retry 900 seconds ahead with an interval of 43200 gives 900. A retry that is already due
  // gives 1 second instead of 0, so the thread doesn't spin.
  return std::min(std::chrono::seconds(std::max<std::int64_t>(*soonest, 1)), certs.check_interval);
}

// Copies the entries under the lock, so the caller can use the list while a check changes them.
std::vector<ManagedCertificateStatus> certificate_status_list(AcmeCertificates& certs) {
  const std::lock_guard lock(certs.entries_mu);
  std::vector<ManagedCertificateStatus> out;
  out.reserve(certs.entries.size());
  for (const auto& entry : certs.entries)
    out.push_back({entry.config.domains, entry.validity, entry.last_error, entry.shared});
  return out;
}

void run_certificate_checks(const std::shared_ptr<AcmeCertificates>& certs, const StopFlag& stop) {
  for (;;) {
    check_host_certificates(*certs, false);
    const auto wait = stop_wait(seconds_to_next_renewal(*certs));
    // The wait is worked out anew after each check, so a failure just recorded shortens this very
    // sleep. Stopping is noticed here, between checks, not in the middle of one.
    const bool stopping = certs->seams.wait ? certs->seams.wait(stop, wait) : stop.wait(wait);
    if (stopping) return;
  }
}

void run_forced_renewal(AcmeCertificates& certs, std::atomic<bool>& renewing) {
  // Failed requests are recorded in their entries and not returned, so the flag drops after those
  // too.
  check_host_certificates(certs, true);
  renewing.store(false);
}

}  // namespace qv

/*
 * Turns the running node's state into the JSON that status readers get. `host_status_list` does
 * all its work inside `with_running`, so hosts, listeners and failures can't change between two
 * parts of one answer. It walks the hosts of the start's settings and looks each one up by name in
 * the running node's maps, which is how stopped and failed hosts are listed too. Values that don't
 * exist are written as null, so the keys stay the same whatever the host's state. Counters go on
 * changing while they are read, so figures of one answer may differ by a few requests.
 */
#include "qvserver/src/node/node_status.hpp"

#include <cmath>

#include "qvserver/src/lib/utc_time.hpp"
#include "qvserver/src/node/node.hpp"

namespace qv {

namespace {

// Null keeps "no measurement" apart from a real 0.
Json optional_json(const std::optional<std::uint64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json address_texts(const std::vector<platform::SocketAddress>& addresses) {
  Json out = Json::array();
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

Json text_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

std::string time_text(std::chrono::system_clock::time_point t) {
  return format_utc_time(t).timestamp;
}

Json seconds_text(std::int64_t seconds) {
  return time_text(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// The certificate record of a running host; null without HTTPS addresses.
// Signed whole days to `not_after`, rounded toward zero.
Json signed_days_left(std::int64_t not_after, std::int64_t now) {
  // With 36 hours left this is 1, with 12 hours left 0. Twelve hours past the end is 0 as well,
  // and 36 hours past is -1, so 0 alone doesn't tell whether the certificate has ended.
  return Json((not_after - now) / 86400);
}

// An ACME host's record: the dates of the group that ends first (the first on a tie), and one
// entry per group.
Json acme_certificate_status(const AcmeRuntimeCertificate& acme, std::int64_t now) {
  const auto groups = certificate_status_list(*acme.certificates);
  const ManagedCertificateStatus* earliest = nullptr;
  Json names = Json::array();
  for (const auto& g : groups) {
    // The strict comparison keeps the first of equal ends: for ends 900, 500 and 500 the second
    // group is chosen. Groups without a validity are passed over. The pointer stays valid because
    // `groups` isn't changed after this.
    if (g.validity && (earliest == nullptr || g.validity->not_after < earliest->validity->not_after)) earliest = &g;
    Json entry = Json::object();
    entry["names"] = text_array(g.names);
    entry["not_after"] = g.validity ? seconds_text(g.validity->not_after) : Json(nullptr);
    entry["days_left"] = g.validity ? signed_days_left(g.validity->not_after, now) : Json(nullptr);
    entry["shared"] = g.shared;
    entry["error"] = g.last_error ? Json(*g.last_error) : Json(nullptr);
    names.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["kind"] = "acme";
  // With no certificate in any group yet, `earliest` is still null and so are the three date
  // fields, while the groups and their errors are listed all the same.
  out["not_before"] = earliest ? seconds_text(earliest->validity->not_before) : Json(nullptr);
  out["not_after"] = earliest ? seconds_text(earliest->validity->not_after) : Json(nullptr);
  out["days_left"] = earliest ? signed_days_left(earliest->validity->not_after, now) : Json(nullptr);
  out["renewing"] = acme.renewing->load();
  out["names"] = std::move(names);
  return out;
}


// The supervisor's status, or none when the slot is empty.
std::optional<SupervisorStatus> program_status(ProgramSlot& slot) {
  // The lock covers the whole read, so the supervisor can't be exchanged under it by another
  // holder of the slot's lock. It is taken while the running lock is held; code that holds a
  // slot's lock must therefore not call `with_running`.
  std::lock_guard lock(slot.mu);
  return slot.supervisor ? std::optional(supervisor_status(*slot.supervisor)) : std::nullopt;
}

Json program_json(const std::optional<SupervisorStatus>& status) {
  return status ? serialize_supervisor_status(*status) : Json(nullptr);
}

// Why a program keeps its host from serving: waiting after a run of less than a minute, or
// after a start that failed.
std::optional<std::string> program_fault(const std::optional<SupervisorStatus>& status) {
  // A program that runs again is no fault, even if its last exit is still recorded, because its
  // state is no longer "waiting".
  if (!status || status->state != "waiting" || !status->short_run || !status->last_exit) return std::nullopt;
  return status->last_exit;
}

// The addresses of the list on whose listener the runtime is.
Json served_addresses(const RunningNode& running, const std::vector<platform::SocketAddress>& addresses, bool tls,
                      const HostRuntime& runtime) {
  Json out = Json::array();
  for (const auto& a : addresses)
    if (listener_serves(running, a, tls, runtime)) out.push_back(a.to_string());
  return out;
}

Json host_status(const RunningNode& running, const HostSettings& h, std::int64_t now) {
  Json out = Json::object();
  const auto host = running.hosts.find(h.name);
  const HostRuntime* runtime = host != running.hosts.end() ? host->second.get() : nullptr;
  out["name"] = h.name;
  // The runtime decides first: a host whose restart failed while its earlier version still serves
  // is "running" and carries the restart's error below. A host found in neither `hosts` nor
  // `stopped` counts as failed.
  out["state"] = runtime ? "running" : running.stopped.contains(h.name) ? "stopped" : "failed";
  const auto process = runtime ? program_status(*runtime->backend_slot) : std::nullopt;
  const auto worker = runtime ? program_status(*runtime->worker_slot) : std::nullopt;
  // A running host's error: an address it couldn't bind, else a program that keeps failing.
  std::optional<std::string> error;
  // One error is shown, the first in this order: failed start, address, database, backend program,
  // worker program. Each later test runs only while none was found.
  if (const auto failed = running.failed.find(h.name); failed != running.failed.end()) error = failed->second;
  if (!error && runtime && !runtime->listen_error.empty()) error = runtime->listen_error;
  if (!error && runtime && runtime->calls_database) error = database_not_ready(*runtime->calls_database);
  if (!error && runtime) error = program_fault(process);
  if (!error && runtime) error = program_fault(worker);
  out["error"] = error ? Json(*error) : Json(nullptr);
  out["domains"] = text_array(h.domains);
  // A running host lists the addresses it is served on, which after a failed restart are its
  // running version's.
  out["http"] = runtime ? served_addresses(running, runtime->settings.http, false, *runtime) : address_texts(h.http);
  out["https"] = runtime ? served_addresses(running, runtime->settings.https, true, *runtime) : address_texts(h.https);
  out["default"] = h.is_default;
  out["workers"] = h.workers;
  out["started"] = runtime ? Json(time_text(runtime->started)) : Json(nullptr);
  out["pool"] = runtime ? pool_status(runtime->pool) : Json(nullptr);
  out["certificate"] = runtime ? certificate_status(runtime->certificate, now) : Json(nullptr);
  out["process"] = runtime ? program_json(process) : Json(nullptr);
  out["worker"] = runtime ? program_json(worker) : Json(nullptr);
  // Looked up by name and not through the runtime, so a stopped or failed host still shows the
  // numbers it had gathered.
  const auto metrics = running.metrics.find(h.name);
  out["metrics"] = metrics != running.metrics.end() ? metrics_snapshot(*metrics->second) : Json(nullptr);
  return out;
}

}  // namespace

Json certificate_status(const RuntimeCertificate& certificate, std::int64_t now) {
  if (const auto* acme = std::get_if<AcmeRuntimeCertificate>(&certificate)) return acme_certificate_status(*acme, now);
  const auto* local = std::get_if<LocalCertificate>(&certificate);
  // Neither kind of certificate is held, so the record is null.
  if (local == nullptr) return nullptr;
  Json out = Json::object();
  out["kind"] = local->kind;
  out["not_before"] = local->dates ? seconds_text(local->dates->not_before) : Json(nullptr);
  out["not_after"] = local->dates ? seconds_text(local->dates->not_after) : Json(nullptr);
  out["days_left"] = local->dates ? signed_days_left(local->dates->not_after, now) : Json(nullptr);
  // Constant values that give a local certificate the same keys as an ACME one, so readers need no
  // special case.
  out["renewing"] = false;
  out["names"] = Json::array();
  return out;
}

// Buckets hold separate counts, not running sums. A percentile is the bound of the bucket in which
// the running sum first reaches its rank, so it is an upper limit and not an exact time. Counts 4,
// 5, 1 make a total of 10 and ranks 5, 9 and 10; the sums 4, 9, 10 put p50 and p90 in the second
// bucket and p99 in the third.
std::array<std::optional<std::uint64_t>, 3> latency_percentiles(const std::array<std::uint64_t, 14>& buckets) {
  std::array<std::optional<std::uint64_t>, 3> out{};
  std::uint64_t total = 0;
  for (auto b : buckets) total += b;
  // Without requests there is no rank to look for, and all three stay empty.
  if (total == 0) return out;
  constexpr double kQuantiles[] = {0.5, 0.9, 0.99};
  for (std::size_t q = 0; q < 3; ++q) {
    const double rank = std::max(1.0, std::ceil(kQuantiles[q] * static_cast<double>(total)));
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      sum += buckets[i];
      if (static_cast<double>(sum) >= rank) {
        // A bucket past the end of the bounds has no limit of its own and is reported as
        // `kLastLatencyBound`.
        out[q] = i < HostMetrics::kLatencyBounds.size() ? HostMetrics::kLatencyBounds[i] : kLastLatencyBound;
        break;
      }
    }
  }
  return out;
}

Json metrics_snapshot(const HostMetrics& m) {
  std::array<std::uint64_t, 14> buckets{};
  // Copied once, so that the total and all three percentiles come from the same numbers while
  // requests keep being counted.
  for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] = m.latency[i].load();
  const auto p = latency_percentiles(buckets);
  Json out = Json::object();
  out["requests"] = m.requests.load();
  out["status"] = Json{{"1xx", m.status_classes[0].load()}, {"2xx", m.status_classes[1].load()},
                       {"3xx", m.status_classes[2].load()}, {"4xx", m.status_classes[3].load()},
                       {"5xx", m.status_classes[4].load()}};
  out["bytes"] = m.bytes_sent.load();
  out["open_connections"] = m.open_connections.load();
  out["latency_ms"] = Json{{"p50", optional_json(p[0])}, {"p90", optional_json(p[1])}, {"p99", optional_json(p[2])}};
  return out;
}

Json pool_status(const ThreadPool& pool) {
  return Json{{"in_flight", pool.queued()}, {"capacity", pool.limit()}};
}

Json reload_result_json(const ReloadResult& result) {
  return Json{{"applied", result.applied}, {"actions", text_array(result.actions)},
              {"problems", text_array(result.problems)}};
}

std::optional<Json> host_status_list(Node& node) {
  // The running lock isn't recursive, so nothing called in here may use `with_running` again. The
  // answer is built as a value and holds no reference into the running node once the lock is
  // released.
  return node.with_running([](RunningNode* running) -> std::optional<Json> {
    if (!running) return std::nullopt;
    // Read once, so that every host's days left and the uptime refer to the same moment.
    const auto now = std::chrono::system_clock::now();
    Json out = Json::object();
    Json hosts = Json::array();
    const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    for (const auto& h : running->settings.hosts) hosts.push_back(host_status(*running, h, now_seconds));
    Json endpoints = Json::array();
    for (const auto& [key, listener] : running->listeners) endpoints.push_back(listener->endpoint_text());
    const NodeFront& front = *running->front;
    out["node_id"] = running->node_id;
    out["node_name"] = running->settings.node_name;
    out["config_file"] = running->settings.config_file.string();
    out["started"] = time_text(running->started);
    // The system clock can be set back. A start at 100 s and a clock at 95 s give 0 here; casting
    // the -5 to unsigned would show an enormous uptime.
    out["uptime_seconds"] =
        now > running->started
            ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - running->started).count())
            : std::uint64_t{0};
    out["endpoints"] = std::move(endpoints);
    out["hosts"] = std::move(hosts);
    out["inactive"] = text_array(running->settings.inactive);
    out["rejected"] = text_array(running->settings.rejected);
    out["front"] = pool_status(front.pool);
    out["connections"] = Json{{"accepted", front.accepted.load()},
                              {"refused_by_access", front.refused_by_access.load()},
                              {"refused_per_ip", front.refused_per_ip.load()},
                              {"busy", front.busy.load()},
                              {"slow_readers", front.slow_readers->count.load()}};
    return out;
  });
}

}  // namespace qv

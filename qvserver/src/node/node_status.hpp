// The node's state as JSON records: one `NodeStatus` snapshot of the running node with one
// `HostStatus` per configured host, the metrics snapshot with its latency percentiles, and the
// outcome of a reload. Every record's members are written sorted by key; absent values are null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/conn/shared_state.hpp"
#include "qvserver/src/node/host_runtime.hpp"

namespace qv {

class Node;
class ThreadPool;

// The bound of the last latency bucket: more than 10000 ms.
inline constexpr std::uint64_t kLastLatencyBound = 18446744073709551615ull;

// p50, p90 and p99 in milliseconds from the 14 bucket counts; none without any request.
std::array<std::optional<std::uint64_t>, 3> latency_percentiles(const std::array<std::uint64_t, 14>& buckets);

// The `metrics` record: every counter read once, without a lock.
Json metrics_snapshot(const HostMetrics& metrics);

// `in_flight` (running and queued jobs) and `capacity` (threads plus queue).
Json pool_status(const ThreadPool& pool);

struct ReloadResult {
  bool applied = false;
  std::vector<std::string> actions;
  std::vector<std::string> problems;
};
Json reload_result_json(const ReloadResult& result);

// The running node's status; none when the node isn't running. A running host's `error` is the
// first of its addresses that couldn't be bound, else the last exit of its back end or worker
// while that waits after a run of less than a minute or a start that failed; its `http` and
// `https` are the addresses it is served on (after a failed restart, its running version's).
std::optional<Json> host_status_list(Node& node);

// A running host's certificate record at `now` (seconds since 1970); null without HTTPS. An ACME
// host's dates are those of the group that ends first (the first of a tie), with one entry per
// group.
Json certificate_status(const RuntimeCertificate& certificate, std::int64_t now);

}  // namespace qv

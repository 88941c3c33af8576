// State shared between a server's accept threads and its connections: the per-client
// connection counts and the per-host counters (the stop flag is in lib/stop_flag.hpp).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/socket.hpp"
#include "qvserver/src/lib/stop_flag.hpp"

namespace qv {

class ClientCounts;

// One counted connection of a client address; dropping it gives the count back.
class ClientSlot {
 public:
  ClientSlot() = default;
  ClientSlot(std::shared_ptr<ClientCounts> counts, platform::IpAddress ip, std::uint64_t limit)
      : counts_(std::move(counts)), ip_(ip), limit_(limit) {}
  ClientSlot(ClientSlot&& o) noexcept
      : counts_(std::move(o.counts_)), ip_(o.ip_), limit_(o.limit_), closing_(o.closing_) {}
  ClientSlot& operator=(ClientSlot&& o) noexcept;
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;
  ~ClientSlot() { release(); }
  void release();
  // The connection is about to write its last answer and close: it stops counting against the
  // address's limit and counts among the address's closing connections instead, of which there
  // may be as many as the limit (so a client that opens the replacement of a connection closed
  // after its last answer at once is not refused for it, and an address holds at most twice its
  // limit). When that many are closing already, it goes on counting as open. Once only.
  void closing();

 private:
  std::shared_ptr<ClientCounts> counts_;
  platform::IpAddress ip_;
  std::uint64_t limit_ = 0;
  bool closing_ = false;
};

// Open connections per client IP address, across all listeners of one server, and apart from
// them the connections closing after their last answer.
class ClientCounts {
 public:
  // The connections that count against the address's limit.
  [[nodiscard]] std::uint64_t count(const platform::IpAddress& ip) const;
  // The connections closing after their last answer.
  [[nodiscard]] std::uint64_t closing(const platform::IpAddress& ip) const;
  [[nodiscard]] std::size_t addresses() const;

 private:
  friend std::optional<ClientSlot> client_count_up(const std::shared_ptr<ClientCounts>&,
                                                   const platform::IpAddress&, std::uint64_t);
  friend void client_count_down(ClientSlot& slot);
  friend class ClientSlot;
  struct Counts {
    std::uint64_t open = 0;
    std::uint64_t closing = 0;
  };
  void down(const platform::IpAddress& ip, bool closing);
  bool to_closing(const platform::IpAddress& ip, std::uint64_t limit);
  mutable std::mutex mu_;
  std::map<platform::IpAddress, Counts> counts_;
};

// A slot when the address has fewer than `limit` open connections, else none.
std::optional<ClientSlot> client_count_up(const std::shared_ptr<ClientCounts>& counts,
                                          const platform::IpAddress& ip, std::uint64_t limit);
inline void client_count_down(ClientSlot& slot) {
  slot.release();
}

// The client counts a connection holds while it is served: a server's count of its address, or
// the node's and its host's. Its loop moves them to closing just before the answer it closes
// after, and gives them back as it ends.
struct ConnectionSlots {
  ClientSlot outer;  // the server's, or the node's
  ClientSlot host;   // the host's; none for a server
  void closing() {
    outer.closing();
    host.closing();
  }
  void release() {
    host.release();
    outer.release();
  }
};

// A host's counters, shared with the node's status readers; only atomic additions.
struct HostMetrics {
  // Upper bounds in whole milliseconds of the first 13 latency buckets; the 14th takes the rest.
  static constexpr std::array<std::uint64_t, 13> kLatencyBounds = {1,   2,   5,    10,   25,   50,   100,
                                                                   250, 500, 1000, 2500, 5000, 10000};
  std::array<std::atomic<std::uint64_t>, 14> latency{};
  std::atomic<std::uint64_t> requests{0};
  std::array<std::atomic<std::uint64_t>, 5> status_classes{};  // 1xx .. 5xx
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> open_connections{0};

  // Counts one answered request.
  void count_request(std::uint16_t status, std::uint64_t body_bytes, std::chrono::nanoseconds elapsed);
  static std::size_t latency_bucket(std::uint64_t elapsed_ms);
};

}  // namespace qv

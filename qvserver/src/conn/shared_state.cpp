/*
 * Keeps the per-client connection counts behind one mutex, and a host's request counters as plain
 * atomics. client_count_up admits a connection and hands back a slot; the slot can move its count
 * once from open to closing, and on release gives it back to whichever of the two holds it. An
 * address with neither kind left has its entry removed, so the map holds current clients only.
 */
#include "qvserver/src/conn/shared_state.hpp"

namespace qv {

ClientSlot& ClientSlot::operator=(ClientSlot&& o) noexcept {
  if (this != &o) {
    // The count held so far is given back before the new one is taken over. The moved-from slot is
    // left with a null counts_, so its destructor gives nothing back.
    release();
    counts_ = std::move(o.counts_);
    ip_ = o.ip_;
    limit_ = o.limit_;
    closing_ = o.closing_;
  }
  return *this;
}

void ClientSlot::release() {
  if (!counts_) return;
  counts_->down(ip_, closing_);
  counts_.reset();
}

void ClientSlot::closing() {
  if (!counts_ || closing_) return;
  // On refusal closing_ stays false, so a later call tries again and release() still lowers the
  // open count.
  closing_ = counts_->to_closing(ip_, limit_);
}

std::uint64_t ClientCounts::count(const platform::IpAddress& ip) const {
  std::lock_guard g(mu_);
  const auto it = counts_.find(ip);
  return it == counts_.end() ? 0 : it->second.open;
}

std::uint64_t ClientCounts::closing(const platform::IpAddress& ip) const {
  std::lock_guard g(mu_);
  const auto it = counts_.find(ip);
  return it == counts_.end() ? 0 : it->second.closing;
}

std::size_t ClientCounts::addresses() const {
  std::lock_guard g(mu_);
  return counts_.size();
}

void ClientCounts::down(const platform::IpAddress& ip, bool closing) {
  std::lock_guard g(mu_);
  const auto it = counts_.find(ip);
  if (it == counts_.end()) return;
  auto& n = closing ? it->second.closing : it->second.open;
  if (n > 0) --n;
  if (it->second.open == 0 && it->second.closing == 0) counts_.erase(it);
}

bool ClientCounts::to_closing(const platform::IpAddress& ip, std::uint64_t limit) {
  std::lock_guard g(mu_);
  const auto it = counts_.find(ip);
  if (it == counts_.end() || it->second.open == 0 || it->second.closing >= limit) return false;
  --it->second.open;
  ++it->second.closing;
  return true;
}

std::optional<ClientSlot> client_count_up(const std::shared_ptr<ClientCounts>& counts,
                                          const platform::IpAddress& ip, std::uint64_t limit) {
  {
    std::lock_guard g(counts->mu_);
    auto& n = counts->counts_[ip];
    if (n.open >= limit) {
      // A limit of 0 leaves no empty entry behind.
      if (n.open == 0 && n.closing == 0) counts->counts_.erase(ip);
      return std::nullopt;
    }
    ++n.open;
  }
  // Made after the lock is dropped, since releasing a slot takes the same mutex.
  return ClientSlot(counts, ip, limit);
}

std::size_t HostMetrics::latency_bucket(std::uint64_t elapsed_ms) {
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i)
    if (elapsed_ms <= kLatencyBounds[i]) return i;
  return kLatencyBounds.size();
}

void HostMetrics::count_request(std::uint16_t status, std::uint64_t body_bytes,
                                std::chrono::nanoseconds elapsed) {
  requests.fetch_add(1, std::memory_order_relaxed);
  if (status >= 100 && status <= 599)
    status_classes[status / 100 - 1].fetch_add(1, std::memory_order_relaxed);
  bytes_sent.fetch_add(body_bytes, std::memory_order_relaxed);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Part milliseconds are cut off: 7.9 ms counts as 7 and lands in bucket 3 (up to 10 ms); more
  // than 10000 gives 13, the last bucket.
  latency[latency_bucket(ms > 0 ? static_cast<std::uint64_t>(ms) : 0)].fetch_add(1,
                                                                                 std::memory_order_relaxed);
}

}  // namespace qv

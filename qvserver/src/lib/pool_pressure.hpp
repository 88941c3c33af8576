// Whether a thread pool has jobs waiting for a thread, as the connections it serves see it:
// while it has, a connection that gives its thread nothing to do gives the thread up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace qv {

class PoolPressure {
 public:
  PoolPressure() = default;  // no pool: never under pressure
  explicit PoolPressure(std::shared_ptr<const std::atomic<std::uint64_t>> waiting)
      : waiting_(std::move(waiting)) {}
  // Whether there is a pool to watch at all.
  [[nodiscard]] bool watched() const { return waiting_ != nullptr; }
  [[nodiscard]] bool on() const { return waiting_ && waiting_->load(std::memory_order_relaxed) > 0; }

 private:
  std::shared_ptr<const std::atomic<std::uint64_t>> waiting_;
};

}  // namespace qv

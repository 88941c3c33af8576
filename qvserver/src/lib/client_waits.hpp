// Answers waiting on their clients. A pool thread whose answer's send would block gives its
// pool's place back while it waits (the pool may start another thread for the jobs queued), and
// takes one of a bounded count of places to wait in instead: a host's, within the node's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace qv {

// A bound on the answers waiting on their clients, within an outer bound (the node's) when given.
class ClientWaitPlaces {
 public:
  explicit ClientWaitPlaces(std::uint64_t limit, std::shared_ptr<ClientWaitPlaces> outer = {})
      : limit_(limit), outer_(std::move(outer)) {}
  [[nodiscard]] std::uint64_t limit() const { return limit_; }
  [[nodiscard]] std::uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }
  // One place, here and in the outer bound: false when either is full.
  bool take();
  void give_back();

 private:
  std::atomic<std::uint64_t> taken_{0};
  std::uint64_t limit_;
  std::shared_ptr<ClientWaitPlaces> outer_;
};

// The pool thread the caller runs on, as an answer waiting on its client sees it. A pool sets it
// for each of its threads.
class PoolSeat {
 public:
  virtual ~PoolSeat() = default;
  // The thread stops counting as one of its pool's working threads, and its job's place is free.
  virtual void step_aside() = 0;
  // It counts again (for a moment the pool may then run more than its threads).
  virtual void rejoin() = 0;
};
PoolSeat* current_pool_seat();
void set_current_pool_seat(PoolSeat* seat);

// One answer waiting on its client outside its pool's places: it holds a place to wait in and
// keeps its thread stepped aside until it ends (or is dropped).
class ClientWait {
 public:
  ClientWait() = default;
  // Empty when the caller is no pool's thread or no place is left.
  static ClientWait begin(const std::shared_ptr<ClientWaitPlaces>& places);
  ClientWait(ClientWait&& o) noexcept : places_(std::move(o.places_)), seat_(o.seat_) { o.seat_ = nullptr; }
  ClientWait& operator=(ClientWait&& o) noexcept;
  ClientWait(const ClientWait&) = delete;
  ClientWait& operator=(const ClientWait&) = delete;
  ~ClientWait() { end(); }
  explicit operator bool() const { return seat_ != nullptr; }
  void end();

 private:
  std::shared_ptr<ClientWaitPlaces> places_;
  PoolSeat* seat_ = nullptr;
};

}  // namespace qv

// Named threads fed by one bounded job queue. A pool starts with one thread and starts another,
// up to its `threads`, when a job comes and no thread is idle; a thread idle for the pool's idle
// time ends while others are left. A job is refused when the jobs running and waiting reach the
// threads plus the queue places (at once, or after a wait for a place to free); closing the queue
// lets the threads finish what was queued and end.
// A thread whose answer waits on its client may step aside (see `ClientWait`): it gives its job's
// place back and stops counting among the `threads`, so the pool may start another for the jobs
// queued; when they come back the pool may for a moment run more than its `threads`, and the
// first threads to finish a job then end.
// `LiveCount` counts live threads (of a pool, or a server's accept threads) so that a stop can
// wait for them with a time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/error.hpp"
#include "qvserver/src/lib/pool_pressure.hpp"

namespace qv {

// A count behind a mutex with a condition variable, shared by reference count.
class LiveCount {
 public:
  [[nodiscard]] std::uint64_t value() const;

 private:
  friend class LiveHandle;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
  friend bool wait_pool_idle(LiveCount& count, std::chrono::nanoseconds timeout);
};

// One taken count. Giving it back (`leave`, or dropping the handle) lowers the count once and
// wakes every waiter.
class LiveHandle {
 public:
  LiveHandle() = default;
  explicit LiveHandle(std::shared_ptr<LiveCount> count);
  LiveHandle(LiveHandle&& o) noexcept : count_(std::move(o.count_)) {}
  LiveHandle& operator=(LiveHandle&& o) noexcept;
  LiveHandle(const LiveHandle&) = delete;
  LiveHandle& operator=(const LiveHandle&) = delete;
  ~LiveHandle() { leave(); }
  void leave();

 private:
  std::shared_ptr<LiveCount> count_;
};

LiveHandle in_flight_enter(const std::shared_ptr<LiveCount>& count);
inline void in_flight_leave(LiveHandle& handle) {
  handle.leave();
}

// True when the count is zero within `timeout` (a time-out of 0 only looks).
bool wait_pool_idle(LiveCount& count, std::chrono::nanoseconds timeout);

// A one-shot job. Discarding it without running it releases what it owns.
using PoolJob = std::move_only_function<void()>;

// How the pool makes its threads (the platform's named threads unless a test gives another).
using ThreadSpawner = std::function<Result<std::thread>(std::string name, std::function<void()>)>;

class ThreadPool {
 public:
  struct Shared;
  ThreadPool() = default;
  explicit ThreadPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ThreadPool(ThreadPool&&) noexcept = default;
  ThreadPool& operator=(ThreadPool&&) noexcept;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Dropping the pool closes its queue; its threads finish what was queued.
  ~ThreadPool();

  // One count a thread that runs or is being started.
  [[nodiscard]] const std::shared_ptr<LiveCount>& live() const;
  [[nodiscard]] std::uint64_t limit() const;
  // Jobs running and waiting.
  [[nodiscard]] std::uint64_t queued() const;
  // Threads whose answers wait on their clients: they hold no place and don't count in `threads`.
  [[nodiscard]] std::uint64_t aside() const;
  // Jobs queued beyond the running ones that no thread being started will take: waiting for a
  // thread to finish.
  [[nodiscard]] std::uint64_t waiting() const;
  // The same count as the pool's connections watch it.
  [[nodiscard]] PoolPressure pressure() const;

 private:
  friend bool pool_execute(ThreadPool& pool, PoolJob job);
  friend bool pool_execute_within(ThreadPool& pool, PoolJob job, std::chrono::nanoseconds patience);
  friend bool pool_closed(const ThreadPool& pool);
  friend void close_pool_queue(ThreadPool& pool);
  friend bool wait_pool_idle(ThreadPool& pool, std::chrono::nanoseconds timeout);
  std::shared_ptr<Shared> shared_;
};

// How long a pool thread waits for a job before it ends, unless a test sets the milliseconds in
// the environment variable QV_TEST_POOL_IDLE_MS: 60 s.
std::chrono::nanoseconds default_pool_idle_time();

// A pool of at most `threads` threads (0 counts as 1) named "http-worker-0", "http-worker-1", ...
// (a new thread takes the lowest number free) with room for `queue` waiting jobs. Its first thread
// starts now; the error is "spawning a worker thread" when it can't be made. A later thread that
// can't be made leaves its job queued for the threads that run. A thread that waited `idle` for a
// job ends while another that runs is left.
Result<ThreadPool> new_thread_pool(std::uint64_t threads, std::uint64_t queue, const ThreadSpawner& spawner = {},
                                   std::chrono::nanoseconds idle = default_pool_idle_time());

// Queues `job`: false when queued; true when refused (full or closed), the job then already
// discarded.
[[nodiscard]] bool pool_execute(ThreadPool& pool, PoolJob job);
// The same, but a pool with every place taken is given `patience` for one to free: callers that
// wait in turn (an accept thread, the connections behind it in the listen queue) get the places
// in the order they come, rather than to whoever asks again first.
[[nodiscard]] bool pool_execute_within(ThreadPool& pool, PoolJob job, std::chrono::nanoseconds patience);
// True once the pool's queue is closed: it takes no more jobs.
bool pool_closed(const ThreadPool& pool);

// Closes the queue: later jobs are refused, queued ones still run.
void close_pool_queue(ThreadPool& pool);

// Waits for the pool's threads to end, those being started included.
bool wait_pool_idle(ThreadPool& pool, std::chrono::nanoseconds timeout);

}  // namespace qv

// The data-parallel pool: a fixed set of named threads that run the index range of one
// fork-join call at a time. The calling thread takes part; a call made from inside a task runs
// inline; two callers at once take turns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.hpp"

namespace qv::tensor {

// The number of processors in the calling thread's affinity mask (what `taskset` sets), at
// least 1.
std::size_t affinity_cpu_count();

class Pool {
 public:
  // A pool of `threads` threads in all, the caller counted (0: affinity_cpu_count()).
  static Result<std::shared_ptr<Pool>> make(std::size_t threads = 0);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  [[nodiscard]] std::size_t size() const { return workers_.size() + 1; }

  // Runs task(0) … task(n - 1), each once, on the pool, and returns when all have run. Which
  // thread runs an index is not fixed, so a task's result must depend on its index alone.
  // Indices are handed out in increasing order. At most `threads` threads take part, the caller
  // counted (0: all of them), so a small call doesn't pay for waking the whole pool.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task, std::size_t threads = 0);

  // The results of f(0) … f(n - 1), in index order.
  template <class T, class F>
  std::vector<T> map(std::size_t n, F f) {
    std::vector<T> out(n);
    parallel_for(n, [&](std::size_t i) { out[i] = f(i); });
    return out;
  }

 private:
  Pool() = default;
  void worker_loop();
  void run_tasks();
  // Returns when a call newer than `seen` has begun, or after a short while.
  void watch_for_call(std::uint64_t seen) const;

  std::vector<std::thread> workers_;
  std::mutex call_mutex_;  // one fork-join call at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  bool stop_ = false;
  std::uint64_t generation_ = 0;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t count_ = 0;
  std::size_t working_ = 0;  // workers inside the current call
  std::size_t seats_ = 0;    // workers that may still join the current call
  std::size_t started_ = 0;  // workers that have named themselves
  std::atomic<std::uint64_t> published_{0};  // generation_, for watch_for_call to read unlocked
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> completed_{0};
};

}  // namespace qv::tensor

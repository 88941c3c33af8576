#include "src/model/tensor/pool.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>

#include "platform/thread.hpp"
#include "src/model/tensor/intrinsics.hpp"
#include "src/model/tensor/text.hpp"

namespace qv::tensor {

namespace {
thread_local bool t_in_task = false;
// Waits re-check their condition at least this often.
constexpr auto kRecheck = std::chrono::seconds(1);
// Products come back to back (a layer's projections, then the next layer's): a worker that has
// finished a call watches for the next one this long before it sleeps, which spares the caller
// the cost of waking it.
constexpr auto kWatch = std::chrono::microseconds(50);
}  // namespace

std::size_t affinity_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

Result<std::shared_ptr<Pool>> Pool::make(std::size_t threads) {
  if (threads == 0) threads = affinity_cpu_count();
  std::shared_ptr<Pool> pool(new Pool());
  for (std::size_t i = 1; i < threads; ++i) {
    auto t = platform::spawn_thread(fmt("qvm-pool-{}", i), [p = pool.get()] { p->worker_loop(); });
    if (!t) return std::unexpected(t.error());
    pool->workers_.push_back(std::move(*t));
  }
  // Every worker has named itself and waits for work before the pool is handed out.
  std::unique_lock lk(pool->mutex_);
  while (!pool->finished_.wait_for(lk, kRecheck, [&] { return pool->started_ == pool->workers_.size(); })) {
  }
  return pool;
}

Pool::~Pool() {
  {
    std::lock_guard lk(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void Pool::run_tasks() {
  const bool outer = t_in_task;
  t_in_task = true;
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) break;
    (*task_)(i);
    completed_.fetch_add(1, std::memory_order_acq_rel);
  }
  t_in_task = outer;
}

void Pool::watch_for_call(std::uint64_t seen) const {
  const auto until = std::chrono::steady_clock::now() + kWatch;
  for (unsigned i = 1;; ++i) {
    if (published_.load(std::memory_order_acquire) != seen) return;
    _mm_pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
  }
}

void Pool::worker_loop() {
  std::uint64_t seen = 0;
  std::unique_lock lk(mutex_);
  ++started_;
  finished_.notify_all();
  for (;;) {
    if (!stop_ && generation_ == seen) {
      lk.unlock();
      watch_for_call(seen);
      lk.lock();
    }
    wake_.wait_for(lk, kRecheck, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    if (generation_ == seen) continue;
    seen = generation_;
    if (seats_ == 0) continue;
    --seats_;
    ++working_;
    lk.unlock();
    run_tasks();
    lk.lock();
    if (--working_ == 0) finished_.notify_all();
  }
}

void Pool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& task, std::size_t threads) {
  if (n == 0) return;
  const std::size_t helpers = std::min({threads == 0 ? workers_.size() : threads - 1, workers_.size(), n - 1});
  if (t_in_task || helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  std::lock_guard call(call_mutex_);
  {
    // A worker still leaving the previous call must be gone before its fields change.
    std::unique_lock lk(mutex_);
    while (!finished_.wait_for(lk, kRecheck, [&] { return working_ == 0; })) {
    }
    task_ = &task;
    count_ = n;
    next_.store(0, std::memory_order_relaxed);
    completed_.store(0, std::memory_order_relaxed);
    seats_ = helpers;
    ++generation_;
    published_.store(generation_, std::memory_order_release);
  }
  // Watching workers take their seats first; a woken one that finds none goes back to sleep.
  if (helpers == workers_.size()) {
    wake_.notify_all();
  } else {
    for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
  }
  run_tasks();
  // The last tasks are usually a moment from done: watch for them before sleeping.
  const auto until = std::chrono::steady_clock::now() + kWatch;
  for (unsigned i = 1; completed_.load(std::memory_order_acquire) != n; ++i) {
    _mm_pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  std::unique_lock lk(mutex_);
  while (!finished_.wait_for(lk, kRecheck, [&] {
    return working_ == 0 && completed_.load(std::memory_order_acquire) == count_;
  })) {
  }
  task_ = nullptr;
}

}  // namespace qv::tensor

#include "qvserver/src/pool/thread_pool.hpp"

#include <openssl/crypto.h>

#include <limits>
#include <optional>
#include <vector>

#include "platform/thread.hpp"

namespace qv {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

std::uint64_t LiveCount::value() const {
  std::lock_guard g(mu_);
  return count_;
}

LiveHandle::LiveHandle(std::shared_ptr<LiveCount> count) : count_(std::move(count)) {
  std::lock_guard g(count_->mu_);
  ++count_->count_;
}

LiveHandle& LiveHandle::operator=(LiveHandle&& o) noexcept {
  if (this != &o) {
    leave();
    count_ = std::move(o.count_);
  }
  return *this;
}

void LiveHandle::leave() {
  if (!count_) return;
  {
    std::lock_guard g(count_->mu_);
    if (count_->count_ > 0) --count_->count_;
  }
  count_->cv_.notify_all();
  count_.reset();
}

LiveHandle in_flight_enter(const std::shared_ptr<LiveCount>& count) {
  return LiveHandle(count);
}

bool wait_pool_idle(LiveCount& count, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(count.mu_);
  for (;;) {
    if (count.count_ == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    count.cv_.wait_until(lock, deadline);
  }
}

namespace {

// The places of the pool: the jobs running and waiting, and whoever waits for a place to free.
struct Places {
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> waiters{0};
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable freed;

  void wake() {
    { std::lock_guard g(mu); }
    freed.notify_all();
  }
  void give_back() {
    taken.fetch_sub(1);
    if (waiters.load() > 0) wake();
  }
};

// Gives a job's place back exactly once, when the job is run or discarded.
class QueuedPlace {
 public:
  explicit QueuedPlace(std::shared_ptr<Places> places) : places_(std::move(places)) {}
  QueuedPlace(QueuedPlace&&) noexcept = default;
  QueuedPlace& operator=(QueuedPlace&&) = delete;
  QueuedPlace(const QueuedPlace&) = delete;
  ~QueuedPlace() {
    if (places_) places_->give_back();
  }

 private:
  std::shared_ptr<Places> places_;
};

struct QueuedJob {
  PoolJob job;
  QueuedPlace place;  // after `job`, so the job's own resources go first
};

// A worker waiting for a job: a job is handed to it directly, under its own lock, so that one
// job wakes one thread, and the queue's lock is never held across a wake-up.
struct Parked {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<QueuedJob> job;
  bool woken = false;  // a job, or the pool's close (no job)

  void hand(std::optional<QueuedJob> given) {
    {
      std::lock_guard g(mu);
      if (given) job.emplace(std::move(*given));
      woken = true;
    }
    cv.notify_one();
  }
};

}  // namespace

// The job channel: a FIFO that grows as jobs come (never allocated ahead); `places` keeps it
// within the limit. A job goes to the worker that waited last, when one waits (the queue is then
// empty); otherwise it waits in the queue for the next worker that finishes.
struct ThreadPool::Shared {
  std::mutex mu;
  std::deque<QueuedJob> jobs;
  std::vector<std::shared_ptr<Parked>> idle;
  // The length of `jobs`, readable without the lock.
  std::shared_ptr<std::atomic<std::uint64_t>> waiting = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool closed = false;
  std::shared_ptr<Places> places = std::make_shared<Places>();
  std::uint64_t limit = 0;
  std::shared_ptr<LiveCount> live = std::make_shared<LiveCount>();
};

namespace {

void close_shared(ThreadPool::Shared& s) {
  std::vector<std::shared_ptr<Parked>> idle;
  {
    std::lock_guard g(s.mu);
    s.closed = true;
    idle.swap(s.idle);
  }
  for (const auto& worker : idle) worker->hand(std::nullopt);
  s.places->closed.store(true);
  s.places->wake();
}

// Takes a place for one job: false when every place is taken.
bool take_place(ThreadPool::Shared& s) {
  const std::uint64_t before = s.places->taken.fetch_add(1);
  if (before < s.limit) return true;
  // Only a place given back by a job frees one; this one was never anybody's.
  s.places->taken.fetch_sub(1);
  return false;
}

// Takes a place, waiting until `deadline` for one to free: false when none did or the pool closed.
bool take_place_by(ThreadPool::Shared& s, Clock::time_point deadline) {
  if (take_place(s)) return true;
  Places& p = *s.places;
  p.waiters.fetch_add(1);
  bool taken = false;
  {
    std::unique_lock lock(p.mu);
    for (;;) {
      if (p.closed.load()) break;
      if (take_place(s)) {
        taken = true;
        break;
      }
      if (p.freed.wait_until(lock, deadline) == std::cv_status::timeout) {
        taken = !p.closed.load() && take_place(s);
        break;
      }
    }
  }
  p.waiters.fetch_sub(1);
  return taken;
}

// Queues a job whose place is taken: false when queued; true when the pool is closed.
bool queue_taken(ThreadPool::Shared& s, PoolJob job) {
  QueuedJob q{std::move(job), QueuedPlace(s.places)};
  std::shared_ptr<Parked> worker;
  {
    std::lock_guard g(s.mu);
    if (s.closed) return true;  // q, and the job in it, is discarded once the lock is let go
    if (s.idle.empty()) {
      s.jobs.push_back(std::move(q));
      s.waiting->fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    worker = std::move(s.idle.back());
    s.idle.pop_back();
  }
  worker->hand(std::move(q));
  return false;
}

void worker_loop(const std::shared_ptr<ThreadPool::Shared>& s) {
  const auto parked = std::make_shared<Parked>();
  for (;;) {
    std::optional<QueuedJob> next;
    {
      std::lock_guard g(s->mu);
      if (!s->jobs.empty()) {
        next.emplace(std::move(s->jobs.front()));
        s->jobs.pop_front();
        s->waiting->fetch_sub(1, std::memory_order_relaxed);
      } else if (s->closed) {
        return;  // closed and empty
      } else {
        s->idle.push_back(parked);
      }
    }
    if (!next) {
      std::unique_lock lock(parked->mu);
      parked->cv.wait(lock, [&] { return parked->woken; });
      parked->woken = false;
      if (!parked->job) return;  // closed while this worker waited
      next.emplace(std::move(*parked->job));
      parked->job.reset();
    }
    next->job();
  }  // the job ends here, outside every lock
}

}  // namespace

ThreadPool& ThreadPool::operator=(ThreadPool&& o) noexcept {
  if (this != &o) {
    if (shared_) close_shared(*shared_);
    shared_ = std::move(o.shared_);
  }
  return *this;
}

ThreadPool::~ThreadPool() {
  if (shared_) close_shared(*shared_);
}

const std::shared_ptr<LiveCount>& ThreadPool::live() const {
  return shared_->live;
}
std::uint64_t ThreadPool::limit() const {
  return shared_->limit;
}
std::uint64_t ThreadPool::queued() const {
  return shared_->places->taken.load();
}
std::uint64_t ThreadPool::waiting() const {
  return shared_->waiting->load(std::memory_order_relaxed);
}
PoolPressure ThreadPool::pressure() const {
  return PoolPressure(shared_->waiting);
}

Result<ThreadPool> new_thread_pool(std::uint64_t threads, std::uint64_t queue, const ThreadSpawner& spawner) {
  if (threads == 0) threads = 1;
  auto shared = std::make_shared<ThreadPool::Shared>();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  shared->limit = queue > kMax - threads ? kMax : threads + queue;
  for (std::uint64_t i = 0; i < threads; ++i) {
    auto handle = std::make_shared<LiveHandle>(in_flight_enter(shared->live));
    std::function<void()> body = [shared, handle] {
      worker_loop(shared);
      // The TLS library's state of this thread goes now rather than at the thread's very end, so
      // nothing of it is left once a stop has seen every worker leave and the program exits.
      OPENSSL_thread_stop();
      handle->leave();
    };
    std::string name = "http-worker-" + std::to_string(i);
    auto t = spawner ? spawner(std::move(name), std::move(body))
                     : platform::spawn_thread(std::move(name), std::move(body));
    if (!t) {
      // The body never ran: give its count back, and let the threads made so far end.
      handle->leave();
      close_shared(*shared);
      return fail(std::move(t.error()).wrap("spawning a worker thread"));
    }
    t->detach();
  }
  return ThreadPool(std::move(shared));
}

bool pool_execute(ThreadPool& pool, PoolJob job) {
  auto& s = *pool.shared_;
  if (!take_place(s)) return true;  // `job` is discarded on return
  return queue_taken(s, std::move(job));
}

bool pool_execute_within(ThreadPool& pool, PoolJob job, std::chrono::nanoseconds patience) {
  auto& s = *pool.shared_;
  if (!take_place_by(s, Clock::now() + patience)) return true;
  return queue_taken(s, std::move(job));
}

bool pool_closed(const ThreadPool& pool) {
  std::lock_guard g(pool.shared_->mu);
  return pool.shared_->closed;
}

void close_pool_queue(ThreadPool& pool) {
  close_shared(*pool.shared_);
}

bool wait_pool_idle(ThreadPool& pool, std::chrono::nanoseconds timeout) {
  return wait_pool_idle(*pool.shared_->live, timeout);
}

}  // namespace qv

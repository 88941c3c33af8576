#include "qvserver/src/pool/thread_pool.hpp"

#include <openssl/crypto.h>

#include <limits>

#include "platform/thread.hpp"

namespace qv {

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

// Gives a job's place back exactly once, when the job is run or discarded.
class QueuedPlace {
 public:
  explicit QueuedPlace(std::shared_ptr<std::atomic<std::uint64_t>> queued) : queued_(std::move(queued)) {}
  QueuedPlace(QueuedPlace&&) noexcept = default;
  QueuedPlace& operator=(QueuedPlace&&) = delete;
  QueuedPlace(const QueuedPlace&) = delete;
  ~QueuedPlace() {
    if (queued_) queued_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> queued_;
};

struct QueuedJob {
  PoolJob job;
  QueuedPlace place;  // after `job`, so the job's own resources go first
};

}  // namespace

// The job channel: a FIFO that grows as jobs come (never allocated ahead); `queued` keeps it
// within the limit, so a send never waits.
struct ThreadPool::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<QueuedJob> jobs;
  bool closed = false;
  std::shared_ptr<std::atomic<std::uint64_t>> queued = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t limit = 0;
  std::shared_ptr<LiveCount> live = std::make_shared<LiveCount>();
};

namespace {

void close_shared(ThreadPool::Shared& s) {
  {
    std::lock_guard g(s.mu);
    s.closed = true;
  }
  s.cv.notify_all();
}

void worker_loop(const std::shared_ptr<ThreadPool::Shared>& s) {
  for (;;) {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->closed || !s->jobs.empty(); });
    if (s->jobs.empty()) return;  // closed and empty
    QueuedJob next = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    next.job();
  }  // the job ends here, outside the lock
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
  return shared_->queued->load();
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
  const std::uint64_t before = s.queued->fetch_add(1);
  if (before >= s.limit) {
    s.queued->fetch_sub(1);
    return true;  // `job` is discarded on return
  }
  QueuedJob q{std::move(job), QueuedPlace(s.queued)};
  {
    std::lock_guard g(s.mu);
    if (s.closed) return true;  // q, and the job in it, is discarded once the lock is let go
    s.jobs.push_back(std::move(q));
  }
  s.cv.notify_one();
  return false;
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

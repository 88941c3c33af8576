#include "qvserver/src/pool/thread_pool.hpp"

#include <malloc.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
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
// empty); otherwise it waits in the queue for a thread being started or the next worker that
// finishes. A job that no thread being started will take, in a pool of fewer than `threads`,
// starts one more, so that a job waits on one thread's start at most.
struct ThreadPool::Shared {
  std::mutex mu;
  std::deque<QueuedJob> jobs;
  std::vector<std::shared_ptr<Parked>> idle;
  // The jobs in `jobs` that no thread being started will take, readable without the lock.
  std::shared_ptr<std::atomic<std::uint64_t>> waiting = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool closed = false;
  std::shared_ptr<Places> places = std::make_shared<Places>();
  std::uint64_t limit = 0;
  std::uint64_t threads = 1;   // the most that run at once
  std::uint64_t running = 0;   // the threads that run or are being started
  std::uint64_t starting = 0;  // of those, the ones that haven't looked at the queue yet
  std::vector<bool> numbers;   // the numbers of the threads' names in use
  std::chrono::nanoseconds idle_time{};
  ThreadSpawner spawner;
  std::shared_ptr<LiveCount> live = std::make_shared<LiveCount>();
};

namespace {

using SharedPtr = std::shared_ptr<ThreadPool::Shared>;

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

// The pool's counts, kept under its lock by the four helpers that follow.

void publish_waiting(ThreadPool::Shared& s) {
  const std::uint64_t queued = s.jobs.size();
  s.waiting->store(queued > s.starting ? queued - s.starting : 0, std::memory_order_relaxed);
}

// A thread counted in the pool (and in its live count) and numbered, to be made outside the lock.
struct Start {
  std::uint64_t number = 0;
  LiveHandle live;
};

Start count_start(ThreadPool::Shared& s) {
  ++s.running;
  ++s.starting;
  const auto free = std::find(s.numbers.begin(), s.numbers.end(), false);
  const auto number = static_cast<std::uint64_t>(free - s.numbers.begin());
  if (free == s.numbers.end())
    s.numbers.push_back(true);
  else
    *free = true;
  publish_waiting(s);
  return Start{number, in_flight_enter(s.live)};
}

// A queued job that no thread being started will take, in a pool that may have one more.
bool wants_start(const ThreadPool::Shared& s) {
  return !s.closed && s.running < s.threads && s.jobs.size() > s.starting;
}

void forget_thread(ThreadPool::Shared& s, std::uint64_t number) {
  --s.running;
  s.numbers[number] = false;
}

// Whether a worker that waited the idle time left the pool, and whether the pool is back at its
// one thread.
enum class Left : std::uint8_t { no, yes, at_floor };

// A worker that waited the idle time leaves the pool when it is still parked (no job or close is
// being handed to it) and another thread that runs is left. Takes the lock itself.
Left leave_when_idle(ThreadPool::Shared& s, const Parked& parked, std::uint64_t number) {
  std::lock_guard g(s.mu);
  if (s.closed || s.running - s.starting <= 1) return Left::no;
  const auto it = std::find_if(s.idle.begin(), s.idle.end(), [&](const auto& p) { return p.get() == &parked; });
  if (it == s.idle.end()) return Left::no;
  s.idle.erase(it);
  forget_thread(s, number);
  return s.running - s.starting <= 1 ? Left::at_floor : Left::yes;
}

// A pool that grew for a burst and shrank again leaves the memory its threads freed in the
// allocator's arenas, one or more a thread, each keeping up to the trim threshold free
// (qv-worker/src/lib/frame_memory.hpp): the free pages of every arena go back to the system
// once the pool is back at its floor. Pools that reach it together trim once.
void give_back_free_memory() {
  static std::atomic<Clock::rep> last{0};
  const auto now = Clock::now().time_since_epoch();
  auto before = last.load();
  if (before != 0 && now - Clock::duration(before) < std::chrono::milliseconds(100)) return;
  if (!last.compare_exchange_strong(before, now.count())) return;
  ::malloc_trim(0);
}

void worker_loop(const SharedPtr& s, std::uint64_t number) {
  const auto parked = std::make_shared<Parked>();
  bool looked = false;
  for (;;) {
    std::optional<QueuedJob> next;
    {
      std::lock_guard g(s->mu);
      if (!looked) {
        --s->starting;
        looked = true;
      }
      if (!s->jobs.empty()) {
        next.emplace(std::move(s->jobs.front()));
        s->jobs.pop_front();
      } else if (s->closed) {
        forget_thread(*s, number);
        return;  // closed and empty
      } else {
        s->idle.push_back(parked);
      }
      publish_waiting(*s);
    }
    if (!next) {
      std::unique_lock lock(parked->mu);
      auto deadline = Clock::now() + s->idle_time;
      while (!parked->woken) {
        if (parked->cv.wait_until(lock, deadline) == std::cv_status::no_timeout || parked->woken) continue;
        lock.unlock();
        if (const Left left = leave_when_idle(*s, *parked, number); left != Left::no) {
          if (left == Left::at_floor) give_back_free_memory();
          return;
        }
        lock.lock();
        deadline = Clock::now() + s->idle_time;
      }
      parked->woken = false;
      if (!parked->job) {  // closed while this worker waited
        lock.unlock();
        std::lock_guard g(s->mu);
        forget_thread(*s, number);
        return;
      }
      next.emplace(std::move(*parked->job));
      parked->job.reset();
    }
    next->job();
  }  // the job ends here, outside every lock
}

// Makes the thread `start` counted, outside the lock; when it can't be made, its count is given
// back.
Result<void> make_thread(const SharedPtr& s, Start start) {
  auto handle = std::make_shared<LiveHandle>(std::move(start.live));
  const std::uint64_t number = start.number;
  std::function<void()> body = [s, handle, number] {
    worker_loop(s, number);
    // The TLS library's state of this thread goes now rather than at the thread's very end, so
    // nothing of it is left once a stop has seen every worker leave and the program exits.
    OPENSSL_thread_stop();
    handle->leave();
  };
  std::string name = "http-worker-" + std::to_string(number);
  auto t = s->spawner ? s->spawner(std::move(name), std::move(body))
                      : platform::spawn_thread(std::move(name), std::move(body));
  if (!t) {
    {
      std::lock_guard g(s->mu);
      --s->starting;
      forget_thread(*s, number);
      publish_waiting(*s);
    }
    handle->leave();  // the body never ran
    return fail(std::move(t.error()));
  }
  t->detach();
  return {};
}

// Queues a job whose place is taken: false when queued; true when the pool is closed.
bool queue_taken(const SharedPtr& sp, PoolJob job) {
  auto& s = *sp;
  QueuedJob q{std::move(job), QueuedPlace(s.places)};
  std::shared_ptr<Parked> worker;
  std::optional<Start> start;
  {
    std::lock_guard g(s.mu);
    if (s.closed) return true;  // q, and the job in it, is discarded once the lock is let go
    if (s.idle.empty()) {
      s.jobs.push_back(std::move(q));
      if (wants_start(s)) start.emplace(count_start(s));
      publish_waiting(s);
    } else {
      worker = std::move(s.idle.back());
      s.idle.pop_back();
    }
  }
  if (worker) {
    worker->hand(std::move(q));
  } else if (start) {
    // A thread that can't be made leaves the job to the threads that run: there is always one.
    (void)make_thread(sp, std::move(*start));
  }
  return false;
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

std::chrono::nanoseconds default_pool_idle_time() {
  static const std::chrono::nanoseconds idle = [] () -> std::chrono::nanoseconds {
    const char* text = std::getenv("QV_TEST_POOL_IDLE_MS");  // read once, before any pool starts
    std::uint64_t ms = 0;
    const std::string_view v = text != nullptr ? text : "";
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    if (!v.empty() && ec == std::errc{} && end == v.data() + v.size() && ms > 0 && ms <= 3'600'000)
      return std::chrono::milliseconds(ms);
    return std::chrono::seconds(60);
  }();
  return idle;
}

Result<ThreadPool> new_thread_pool(std::uint64_t threads, std::uint64_t queue, const ThreadSpawner& spawner,
                                   std::chrono::nanoseconds idle) {
  if (threads == 0) threads = 1;
  auto shared = std::make_shared<ThreadPool::Shared>();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  shared->limit = queue > kMax - threads ? kMax : threads + queue;
  shared->threads = threads;
  shared->idle_time = idle;
  shared->spawner = spawner;
  std::optional<Start> first;
  {
    std::lock_guard g(shared->mu);
    first.emplace(count_start(*shared));
  }
  if (auto made = make_thread(shared, std::move(*first)); !made)
    return fail(std::move(made.error()).wrap("spawning a worker thread"));
  return ThreadPool(std::move(shared));
}

bool pool_execute(ThreadPool& pool, PoolJob job) {
  if (!take_place(*pool.shared_)) return true;  // `job` is discarded on return
  return queue_taken(pool.shared_, std::move(job));
}

bool pool_execute_within(ThreadPool& pool, PoolJob job, std::chrono::nanoseconds patience) {
  if (!take_place_by(*pool.shared_, Clock::now() + patience)) return true;
  return queue_taken(pool.shared_, std::move(job));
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

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "qvserver/src/lib/client_waits.hpp"
#include "qvserver/src/pool/thread_pool.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Holds jobs until opened; counts the jobs that started.
class Gate {
 public:
  void open() {
    {
      std::lock_guard g(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    {
      std::lock_guard g(mu_);
      ++started_;
    }
    cv_.notify_all();
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return open_; });
  }
  bool wait_started(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return started_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int started_ = 0;
};

// Sets a flag when destroyed: stands for the connection a job owns.
struct Owned {
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  Owned() = default;
  Owned(Owned&& o) noexcept : released(std::move(o.released)) {}
  ~Owned() {
    if (released) *released = true;
  }
};

TEST(ThreadPoolMt, ZeroThreadsMeansOneAndLimitOne) {
  auto pool = new_thread_pool(0, 0);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->limit(), 1u);
  Gate gate;
  std::string name;
  EXPECT_FALSE(pool_execute(*pool, [&] {
    name = platform::current_thread_name();
    gate.pass();
  }));
  ASSERT_TRUE(gate.wait_started(1));
  Owned owned;
  auto released = owned.released;
  EXPECT_TRUE(pool_execute(*pool, [o = std::move(owned)] {}));
  EXPECT_TRUE(*released);  // the refused job was discarded at once
  gate.open();
  close_pool_queue(*pool);
  EXPECT_TRUE(wait_pool_idle(*pool, 5s));
  EXPECT_EQ(name, "http-worker-0");
}

TEST(ThreadPoolMt, RefusesBeyondThreadsPlusQueue) {
  auto pool = new_thread_pool(2, 3);
  ASSERT_TRUE(pool);
  Gate gate;
  std::atomic<int> done{0};
  std::set<std::string> names;
  std::mutex names_mu;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(pool_execute(*pool, [&] {
      {
        std::lock_guard g(names_mu);
        names.insert(platform::current_thread_name());
      }
      gate.pass();
      ++done;
    }));
  }
  ASSERT_TRUE(gate.wait_started(2));
  EXPECT_TRUE(pool_execute(*pool, [] {}));
  EXPECT_EQ(pool->queued(), 5u);
  gate.open();
  // Once a job finishes (and has given its place back) there is room again.
  for (int i = 0; i < 500 && pool->queued() == 5; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_LT(pool->queued(), 5u);
  EXPECT_FALSE(pool_execute(*pool, [&] { ++done; }));
  close_pool_queue(*pool);
  ASSERT_TRUE(wait_pool_idle(*pool, 5s));
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(pool->queued(), 0u);
  EXPECT_EQ(names, (std::set<std::string>{"http-worker-0", "http-worker-1"}));
}

// `waiting` counts the jobs queued behind the running ones, which is what the pool's pressure
// shows; `queued` counts both.
TEST(ThreadPoolMt, WaitingCountsOnlyTheJobsBehindTheRunningOnes) {
  auto pool = new_thread_pool(2, 3);
  ASSERT_TRUE(pool);
  const PoolPressure pressure = pool->pressure();
  Gate gate;
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(pool_execute(*pool, [&] { gate.pass(); }));
  ASSERT_TRUE(gate.wait_started(2));
  EXPECT_EQ(pool->waiting(), 0u);
  EXPECT_FALSE(pressure.on());
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(pool_execute(*pool, [&] { gate.pass(); }));
  EXPECT_EQ(pool->waiting(), 2u);
  EXPECT_EQ(pool->queued(), 4u);
  EXPECT_TRUE(pressure.on());
  gate.open();
  ASSERT_TRUE(gate.wait_started(4));  // the last two were taken off the queue to start
  EXPECT_EQ(pool->waiting(), 0u);
  EXPECT_FALSE(PoolPressure().on());  // no pool: never
  close_pool_queue(*pool);
  EXPECT_TRUE(wait_pool_idle(*pool, 5s));
}

// A job offered to a full pool with patience gets the first place a job gives back, and is refused
// (and discarded) when none frees or the pool closes meanwhile. The patience of an hour is one
// only a missed wake-up reaches.
TEST(ThreadPoolMt, AJobWithPatienceWaitsForAPlace) {
  auto pool = new_thread_pool(1, 0);
  ASSERT_TRUE(pool);
  Gate gate;
  ASSERT_FALSE(pool_execute(*pool, [&] { gate.pass(); }));
  ASSERT_TRUE(gate.wait_started(1));

  Owned owned;
  auto released = owned.released;
  EXPECT_TRUE(pool_execute_within(*pool, [o = std::move(owned)] {}, 20ms));
  EXPECT_TRUE(*released);

  std::atomic<bool> ran{false};
  std::thread offer([&] {
    platform::set_current_thread_name("test-offer");
    EXPECT_FALSE(pool_execute_within(*pool, [&] { ran = true; }, 3600s));
  });
  std::this_thread::sleep_for(50ms);  // the offer is (most likely) waiting by now
  gate.open();
  offer.join();

  Gate second;
  ASSERT_FALSE(pool_execute_within(*pool, [&] { second.pass(); }, 3600s));
  ASSERT_TRUE(second.wait_started(1));
  EXPECT_TRUE(ran.load());
  std::thread closed_offer([&] {
    platform::set_current_thread_name("test-offer");
    EXPECT_TRUE(pool_execute_within(*pool, [] {}, 3600s));
  });
  std::this_thread::sleep_for(50ms);
  close_pool_queue(*pool);
  closed_offer.join();
  second.open();
  EXPECT_TRUE(wait_pool_idle(*pool, 5s));
}

// Jobs offered from several threads at once, to workers waiting and busy alike, each run once;
// and as many jobs as waiting workers all run at the same time, none left behind another.
TEST(ThreadPoolMt, EveryJobRunsOnceAndWaitingWorkersAllTakeOne) {
  constexpr int kOffers = 4, kEach = 2000;
  auto pool = new_thread_pool(3, kOffers * kEach);
  ASSERT_TRUE(pool);
  std::atomic<int> ran{0};
  std::vector<std::thread> offers;
  for (int t = 0; t < kOffers; ++t) {
    offers.emplace_back([&] {
      platform::set_current_thread_name("test-offer");
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(pool_execute(*pool, [&] { ++ran; }));
    });
  }
  for (auto& t : offers) t.join();
  close_pool_queue(*pool);
  ASSERT_TRUE(wait_pool_idle(*pool, 60s));
  EXPECT_EQ(ran.load(), kOffers * kEach);
  EXPECT_EQ(pool->queued(), 0u);

  auto four = new_thread_pool(4, 0);
  ASSERT_TRUE(four);
  for (int round = 0; round < 3; ++round) {
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(pool_execute(*four, [gate] { gate->pass(); }));
    ASSERT_TRUE(gate->wait_started(4));  // all four at once: each had a worker of its own
    EXPECT_EQ(four->waiting(), 0u);
    gate->open();
    for (int i = 0; i < 500 && four->queued() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(four->queued(), 0u);
  }
  close_pool_queue(*four);
  EXPECT_TRUE(wait_pool_idle(*four, 5s));
}

TEST(ThreadPoolMt, CloseRunsWhatWasQueuedAndRefusesTheRest) {
  auto pool = new_thread_pool(1, 10);
  ASSERT_TRUE(pool);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_FALSE(pool_execute(*pool, [&] {
    gate.pass();
    ++ran;
  }));
  ASSERT_TRUE(gate.wait_started(1));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(pool_execute(*pool, [&] { ++ran; }));
  close_pool_queue(*pool);
  Owned owned;
  auto released = owned.released;
  EXPECT_TRUE(pool_execute(*pool, [o = std::move(owned)] {}));
  EXPECT_TRUE(*released);
  EXPECT_FALSE(wait_pool_idle(*pool, 0ns));  // still running: answers at once
  gate.open();
  EXPECT_TRUE(wait_pool_idle(*pool, 5s));
  EXPECT_EQ(ran.load(), 4);
  EXPECT_TRUE(wait_pool_idle(*pool, 0ns));
}

TEST(ThreadPoolMt, DroppingThePoolLetsItsThreadsEnd) {
  std::shared_ptr<LiveCount> live;
  Gate gate;
  {
    auto pool = new_thread_pool(3, 0);
    ASSERT_TRUE(pool);
    live = pool->live();
    EXPECT_EQ(live->value(), 1u);  // one thread to begin with
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(pool_execute(*pool, [&] { gate.pass(); }));
    ASSERT_TRUE(gate.wait_started(3));
    EXPECT_EQ(live->value(), 3u);
  }
  gate.open();
  EXPECT_TRUE(wait_pool_idle(*live, 5s));
}

// Counts the threads a pool makes, and makes them with the platform unless told to fail or to
// wait before each.
struct Spawner {
  std::atomic<int> calls{0};
  std::atomic<bool> failing{false};
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;  // a start waits while this is set
  int held = 0;          // the starts waiting

  ThreadSpawner get() {
    return [this](std::string name, std::function<void()> body) -> Result<std::thread> {
      ++calls;
      {
        std::unique_lock l(mu);
        ++held;
        cv.notify_all();
        cv.wait(l, [&] { return !holding; });
        --held;
      }
      if (failing) return fail("no more threads");
      return platform::spawn_thread(std::move(name), std::move(body));
    };
  }
  void hold(bool on) {
    {
      std::lock_guard g(mu);
      holding = on;
    }
    cv.notify_all();
  }
  bool wait_held() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return held > 0; });
  }
};

template <typename F>
bool eventually(F&& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// A pool starts one thread, grows by one a job while no thread is idle, up to its threads and no
// further, and its threads that wait the idle time for a job end, down to the one that is left,
// which takes the next job; the next burst grows it again under the same names.
TEST(ThreadPoolMt, GrowsToItsThreadsUnderABurstAndShrinksToOneWhenIdle) {
  Spawner spawner;
  auto pool = new_thread_pool(4, 8, spawner.get(), 50ms);
  ASSERT_TRUE(pool);
  EXPECT_EQ(spawner.calls.load(), 1);
  EXPECT_EQ(pool->live()->value(), 1u);
  std::set<std::string> names;
  std::mutex names_mu;
  auto named = [&] {
    std::lock_guard g(names_mu);
    names.insert(platform::current_thread_name());
  };
  for (int round = 0; round < 2; ++round) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> done{0};
    for (int i = 0; i < 12; ++i) {
      ASSERT_FALSE(pool_execute(*pool, [&, gate] {
        named();
        gate->pass();
        ++done;
      }));
    }
    ASSERT_TRUE(gate->wait_started(4));
    EXPECT_TRUE(pool_execute(*pool, [] {}));  // every place taken
    EXPECT_EQ(pool->live()->value(), 4u);
    EXPECT_EQ(spawner.calls.load(), 1 + 3 * (round + 1));  // one start a job with no thread, up to 4
    EXPECT_EQ(pool->waiting(), 8u);
    EXPECT_TRUE(pool->pressure().on());
    gate->open();
    ASSERT_TRUE(eventually([&] { return done.load() == 12; }));
    // Idle for 50 ms, three of the four end; the one left serves the next job without a start.
    ASSERT_TRUE(eventually([&] { return pool->live()->value() == 1; })) << pool->live()->value();
    std::atomic<bool> ran{false};
    ASSERT_FALSE(pool_execute(*pool, [&] { ran = true; }));
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_EQ(spawner.calls.load(), 1 + 3 * (round + 1));
    EXPECT_EQ(pool->live()->value(), 1u);
  }
  EXPECT_EQ(names, (std::set<std::string>{"http-worker-0", "http-worker-1", "http-worker-2", "http-worker-3"}));
  close_pool_queue(*pool);
  EXPECT_TRUE(wait_pool_idle(*pool, 5s));
}

// The first thread is the pool's start: when it can't be made there is no pool. A later one that
// can't be made leaves its job queued for the thread that runs (its waiting job is pressure), and
// the pool grows again once threads can be made.
TEST(ThreadPoolMt, AThreadThatCantBeMadeLeavesItsJobToTheThreadsThatRun) {
  Spawner none;
  none.failing = true;
  auto failed = new_thread_pool(5, 5, none.get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "spawning a worker thread");
  EXPECT_EQ(failed.error().causes, std::vector<std::string>{"no more threads"});
  EXPECT_EQ(none.calls.load(), 1);

  Spawner spawner;
  auto pool = new_thread_pool(3, 3, spawner.get());
  ASSERT_TRUE(pool);
  std::vector<std::string> names(4);
  Gate first;
  ASSERT_FALSE(pool_execute(*pool, [&] {
    names[0] = platform::current_thread_name();
    first.pass();
  }));
  ASSERT_TRUE(first.wait_started(1));
  spawner.failing = true;
  Gate second;
  ASSERT_FALSE(pool_execute(*pool, [&] {
    names[1] = platform::current_thread_name();
    second.pass();
  }));
  EXPECT_EQ(spawner.calls.load(), 2);
  EXPECT_EQ(pool->live()->value(), 1u);
  EXPECT_EQ(pool->waiting(), 1u);
  EXPECT_TRUE(pool->pressure().on());
  first.open();
  ASSERT_TRUE(second.wait_started(1));  // on the thread that ran the first
  EXPECT_EQ(pool->waiting(), 0u);

  spawner.failing = false;
  Gate third;
  ASSERT_FALSE(pool_execute(*pool, [&] {
    names[2] = platform::current_thread_name();
    third.pass();
  }));
  ASSERT_TRUE(third.wait_started(1));  // on a new thread, beside the second
  EXPECT_EQ(pool->live()->value(), 2u);
  second.open();
  third.open();
  close_pool_queue(*pool);
  ASSERT_TRUE(wait_pool_idle(*pool, 5s));
  EXPECT_EQ(names[0], "http-worker-0");
  EXPECT_EQ(names[1], "http-worker-0");
  EXPECT_EQ(names[2], "http-worker-1");  // the number the failed start took is free again
}

// A stop waits for a thread still being started, which runs the job queued for it; an idle pool
// closed while a thread is being made ends it too.
TEST(ThreadPoolMt, AStopWaitsForAThreadBeingStarted) {
  Spawner spawner;
  auto pool = new_thread_pool(2, 2, spawner.get());
  ASSERT_TRUE(pool);
  Gate gate;
  ASSERT_FALSE(pool_execute(*pool, [&] { gate.pass(); }));
  ASSERT_TRUE(gate.wait_started(1));
  spawner.hold(true);
  std::atomic<bool> ran{false};
  std::thread offer([&] {
    platform::set_current_thread_name("test-offer");
    EXPECT_FALSE(pool_execute(*pool, [&] { ran = true; }));
  });
  ASSERT_TRUE(spawner.wait_held());
  close_pool_queue(*pool);
  EXPECT_EQ(pool->live()->value(), 2u);
  EXPECT_FALSE(wait_pool_idle(*pool, 0ns));
  spawner.hold(false);
  offer.join();
  gate.open();
  EXPECT_TRUE(wait_pool_idle(*pool, 5s));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(pool->queued(), 0u);
}

// Jobs that come about as often as threads end idle, from two threads: each runs once, no more
// than the pool's threads run at once, under the pool's names, the pool never drops below one
// thread, and a close ends them all.
TEST(ThreadPoolMt, JobsMeetingThreadsThatEndIdleEachRunOnce) {
  constexpr int kOffers = 2, kEach = 400;
  Spawner spawner;
  auto pool = new_thread_pool(3, kOffers * kEach, spawner.get(), 1ms);
  ASSERT_TRUE(pool);
  std::atomic<int> ran{0}, now{0}, most{0};
  std::set<std::string> names;
  std::mutex names_mu;
  auto job = [&] {
    const int at_once = ++now;
    for (int seen = most.load(); at_once > seen && !most.compare_exchange_weak(seen, at_once);) {
    }
    {
      std::lock_guard g(names_mu);
      names.insert(platform::current_thread_name());
    }
    --now;
    ++ran;
  };
  std::vector<std::thread> offers;
  for (int t = 0; t < kOffers; ++t) {
    offers.emplace_back([&, t] {
      platform::set_current_thread_name("test-offer");
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(pool_execute(*pool, job));
        EXPECT_GE(pool->live()->value(), 1u);
        if ((i + t) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + 300 * ((i / 7) % 5)));
      }
    });
  }
  for (auto& t : offers) t.join();
  ASSERT_TRUE(eventually([&] { return ran.load() == kOffers * kEach; }));
  EXPECT_LE(most.load(), 3);
  for (const auto& name : names)
    EXPECT_TRUE(name == "http-worker-0" || name == "http-worker-1" || name == "http-worker-2") << name;
  close_pool_queue(*pool);
  ASSERT_TRUE(wait_pool_idle(*pool, 10s));
  EXPECT_EQ(pool->queued(), 0u);
}

// A job whose answer waits on its client steps aside: its place is free and the pool starts a
// thread for a job queued behind it, up to its threads working; when it comes back the pool runs
// one over its threads until the first job ends, and a thread then ends at once.
TEST(ThreadPoolMt, AJobWaitingOnItsClientGivesItsPlaceBack) {
  auto pool = new_thread_pool(1, 1);
  ASSERT_TRUE(pool);
  const auto places = std::make_shared<ClientWaitPlaces>(1);
  Gate waiting;
  Gate back;
  std::atomic<bool> aside{false};
  std::atomic<bool> second{false};
  ASSERT_FALSE(pool_execute(*pool, [&] {
    ClientWait wait = ClientWait::begin(places);
    aside = static_cast<bool>(wait);
    waiting.pass();
    wait.end();
    back.pass();
  }));
  ASSERT_TRUE(waiting.wait_started(1));
  EXPECT_TRUE(aside.load());
  EXPECT_EQ(pool->aside(), 1u);
  EXPECT_EQ(places->taken(), 1u);
  EXPECT_EQ(pool->queued(), 0u);
  // Two places are free again: one runs on a new thread, one waits.
  Gate held;
  ASSERT_FALSE(pool_execute(*pool, [&] {
    second = true;
    held.pass();
  }));
  ASSERT_TRUE(held.wait_started(1));
  EXPECT_EQ(pool->live()->value(), 2u);
  ASSERT_FALSE(pool_execute(*pool, [] {}));
  EXPECT_TRUE(pool_execute(*pool, [] {}));  // threads + queue taken
  EXPECT_EQ(pool->waiting(), 1u);
  waiting.open();
  ASSERT_TRUE(back.wait_started(1));
  EXPECT_EQ(pool->aside(), 0u);
  EXPECT_EQ(places->taken(), 0u);
  EXPECT_EQ(pool->queued(), 3u);  // over its limit for the moment
  back.open();
  held.open();
  ASSERT_TRUE(eventually([&] { return pool->queued() == 0 && pool->live()->value() == 1; }))
      << pool->queued() << " " << pool->live()->value();
  close_pool_queue(*pool);
  EXPECT_TRUE(wait_pool_idle(*pool, 5s));
}

// The places to wait in are bounded, a host's within the node's: past them, and on a thread that
// is no pool's, an answer keeps its place.
TEST(ThreadPoolMt, TheWaitsOnClientsAreBoundedByTheHostsAndTheNodesPlaces) {
  const auto node = std::make_shared<ClientWaitPlaces>(2);
  const auto one = std::make_shared<ClientWaitPlaces>(1, node);
  const auto other = std::make_shared<ClientWaitPlaces>(5, node);
  EXPECT_FALSE(ClientWait::begin(one));  // not a pool thread
  EXPECT_EQ(one->taken(), 0u);
  auto pool = new_thread_pool(4, 0);
  ASSERT_TRUE(pool);
  Gate gate;
  std::atomic<int> aside{0};
  std::atomic<int> kept{0};
  auto job = [&](std::shared_ptr<ClientWaitPlaces> places) {
    return [&, places] {
      ClientWait wait = ClientWait::begin(places);
      ++(wait ? aside : kept);
      gate.pass();
    };
  };
  ASSERT_FALSE(pool_execute(*pool, job(one)));
  ASSERT_TRUE(gate.wait_started(1));
  ASSERT_FALSE(pool_execute(*pool, job(one)));  // the host's one place is taken
  ASSERT_TRUE(gate.wait_started(2));
  ASSERT_FALSE(pool_execute(*pool, job(other)));
  ASSERT_TRUE(gate.wait_started(3));
  ASSERT_FALSE(pool_execute(*pool, job(other)));  // the node's two are taken
  ASSERT_TRUE(gate.wait_started(4));
  EXPECT_EQ(aside.load(), 2);
  EXPECT_EQ(kept.load(), 2);
  EXPECT_EQ(node->taken(), 2u);
  EXPECT_EQ(pool->aside(), 2u);
  EXPECT_EQ(pool->queued(), 2u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return pool->queued() == 0 && node->taken() == 0; }));
  EXPECT_EQ(one->taken() + other->taken(), 0u);
  EXPECT_EQ(pool->aside(), 0u);
  close_pool_queue(*pool);
  EXPECT_TRUE(wait_pool_idle(*pool, 5s));
}

TEST(ThreadPoolMt, LimitSaturatesAndQueueIsNotAllocatedAhead) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto pool = new_thread_pool(2, kMax);  // would overflow, and would not fit in memory
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->limit(), kMax);
  std::atomic<int> ran{0};
  EXPECT_FALSE(pool_execute(*pool, [&] { ++ran; }));
  close_pool_queue(*pool);
  EXPECT_TRUE(wait_pool_idle(*pool, 5s));
  EXPECT_EQ(ran.load(), 1);
}

TEST(LiveCountMt, EnterLeaveAndWait) {
  auto count = std::make_shared<LiveCount>();
  EXPECT_TRUE(wait_pool_idle(*count, 0ns));
  auto a = in_flight_enter(count);
  {
    auto b = in_flight_enter(count);
    EXPECT_EQ(count->value(), 2u);
  }  // dropping a handle gives its count back
  EXPECT_EQ(count->value(), 1u);
  EXPECT_FALSE(wait_pool_idle(*count, 20ms));
  auto h = std::make_shared<LiveHandle>(std::move(a));
  auto t = platform::spawn_thread("leaver", [h] {
    std::this_thread::sleep_for(20ms);
    in_flight_leave(*h);
    in_flight_leave(*h);  // a second leave does nothing
  });
  ASSERT_TRUE(t);
  EXPECT_TRUE(wait_pool_idle(*count, 5s));
  t->join();
  EXPECT_EQ(count->value(), 0u);
}

}  // namespace
}  // namespace qv

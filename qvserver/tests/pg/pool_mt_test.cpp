// Borrowers on several threads: a return within the wait, and two waiters for one return.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "platform/thread.hpp"
#include "qvserver/src/pg/pool.hpp"
#include "qvserver/tests/support/pg_test_env.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Checks what a blocked borrower sees when the only connection of a size-one pool comes back. Each
// test takes that connection on the main thread, starts waiters that count down a latch just
// before they ask, then returns it and joins them before reading the results. The latch shows only
// that the threads run, so the return may come before a waiter blocks; the expected results hold
// in either order.
ConnectConfig cluster() {
  const auto& env = test::pg_test_env();
  EXPECT_TRUE(env) << (env ? "" : env.error().message);
  return env ? env->config("qv_scram") : ConnectConfig{};
}

TEST(PgPoolMt, AReturnWithinTheWaitGoesToTheWaiter) {
  auto pool = make_pg_pool(cluster(), 300s, 1);
  auto first = get_pooled_connection(pool, 5s);
  ASSERT_TRUE(first) << first.error().text();
  std::atomic<bool> got{false};
  std::latch started(1);
  auto waiter = platform::spawn_thread("pool-waiter", [&] {
    started.count_down();
    auto c = get_pooled_connection(pool, 5s);
    got = c.has_value();
  });
  ASSERT_TRUE(waiter);
  started.wait();
  first->return_pooled_connection();
  waiter->join();
  EXPECT_TRUE(got);
  EXPECT_EQ(pool->open(), 1u);
}

TEST(PgPoolMt, TwoWaitersOneReturnExactlyOneGetsIt) {
  auto pool = make_pg_pool(cluster(), 300s, 1);
  auto first = get_pooled_connection(pool, 5s);
  ASSERT_TRUE(first) << first.error().text();
  std::atomic<int> successes{0}, busy{0};
  std::latch started(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    auto t = platform::spawn_thread("pool-waiter-" + std::to_string(i), [&] {
      started.count_down();
      // This 2s wait is shorter than the winner's 3s hold, so the loser times out while the
      // connection is still lent.
      auto c = get_pooled_connection(pool, 2s);
      if (c) {
        ++successes;
        // Held past the other waiter's deadline, so it can't get the connection back.
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until && busy.load() == 0) std::this_thread::yield();
      } else if (c.error().code == "pool") {
        // Counting the refusal also ends the winner's hold early. Another error code would count
        // in neither total and fail the sums below.
        ++busy;
      }
    });
    ASSERT_TRUE(t);
    threads.push_back(std::move(*t));
  }
  started.wait();
  first->return_pooled_connection();
  for (auto& t : threads) t.join();
  EXPECT_EQ(successes.load(), 1);
  EXPECT_EQ(busy.load(), 1);
}

}  // namespace
}  // namespace qv

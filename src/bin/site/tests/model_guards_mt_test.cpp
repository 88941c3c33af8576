// The model API's guards under many threads at once: every rate check counted once, model runs
// one at a time, and the cache kept whole while it is read and filled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "src/bin/site/model_guards.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

void run_threads(int n, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    auto t = platform::spawn_thread("guard-" + std::to_string(i), [&body, i] { body(i); });
    ASSERT_TRUE(t);
    threads.push_back(std::move(*t));
  }
  for (auto& t : threads) t.join();
}

TEST(ModelGuardsMt, GuardsUnderManyThreads) {
  RateTable rates;
  std::atomic<int> allowed{0};
  run_threads(8, [&](int) {
    for (int i = 0; i < 500; ++i)
      if (rates.check("1.2.3.4", "model", 1000)) ++allowed;
  });
  EXPECT_EQ(allowed.load(), 1000);

  GenerationSlot slot(10s);
  std::atomic<int> inside{0}, most{0}, runs{0};
  run_threads(6, [&](int) {
    for (int i = 0; i < 20; ++i) {
      auto held = slot.acquire();
      if (!held) continue;
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      ++runs;
      --inside;
    }
  });
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(runs.load(), 120);
  EXPECT_FALSE(slot.busy());

  AnswerCache cache;
  run_threads(8, [&](int t) {
    for (int i = 0; i < 400; ++i) {
      const std::string key = std::to_string((t * 7 + i) % 300);
      cache.store(key, std::make_shared<const std::string>(key));
      if (auto hit = cache.lookup(key)) {
        EXPECT_EQ(*hit, key);
      }
    }
  });
  EXPECT_EQ(cache.size(), AnswerCache::kCapacity);
}

}  // namespace
}  // namespace qv

/*
 * Four threads each collect IDs from new_request_id in their own vector; once all have joined,
 * each vector is checked alone, then all are merged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "qvserver/src/pipeline/context.hpp"

namespace qv {
namespace {

// IDs made on several threads at once are all distinct, and each thread sees them rise.
TEST(RequestIdMt, DistinctAndRisingAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  // Sized before the threads start, so each appends to its own element without a lock.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    auto th = platform::spawn_thread("id-maker-" + std::to_string(t), [&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(new_request_id());
    });
    ASSERT_TRUE(th);
    threads.push_back(std::move(*th));
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : made) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    // is_sorted lets equal neighbours pass, so repeats need this check.
    EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end());
    all.insert(v.begin(), v.end());
  }
  // An ID shared by two threads would leave fewer than 4 * 5000 = 20000.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace qv

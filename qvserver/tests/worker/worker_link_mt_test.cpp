// Many page calls at once on one link while its worker process is replaced under them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qvserver/src/worker/worker_link.hpp"
#include "qvserver/tests/worker/support/link_fixture.hpp"

namespace qv {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

TEST(WorkerLinkConcurrency, SixtyFourCallersWithReplacementsInFlight) {
  LinkUnderTest t({"echo"}, 60s);
  auto worker = std::make_unique<AttachedProcess>(t.link(), QV_TEST_WORKER);
  ASSERT_TRUE(eventually([&] { return worker_provided_functions(t.handle).has_value(); }));

  constexpr int callers = 64;
  constexpr int calls_each = 20;
  std::atomic<int> answered{0}, failed{0}, finished{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < calls_each; ++i) {
        const Json data = {{"caller", c}, {"i", i}};
        auto r = call_worker(t.handle, "echo", test_context(), data);
        if (r) {
          EXPECT_EQ(*r, data);  // never another call's answer
          ++answered;
        } else {
          const auto& code = r.error().code;
          EXPECT_TRUE(code == "worker_died" || code == "worker_unavailable") << code << ": " << r.error().message;
          ++failed;
        }
      }
      ++finished;
    });
  }
  // Replace the worker a few times while the calls run, as the supervisor does it: the old
  // run ends (and is reported) before the next process is attached.
  for (int round = 0; round < 4 && finished.load() < callers; ++round) {
    const int before = answered.load() + failed.load();
    ASSERT_TRUE(eventually([&] { return answered.load() + failed.load() > before + 40 || finished.load() == callers; }));
    worker->end();
    worker = std::make_unique<AttachedProcess>(t.link(), QV_TEST_WORKER);
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered.load() + failed.load(), callers * calls_each);
  EXPECT_GT(answered.load(), 0);
  worker.reset();
}

}  // namespace
}  // namespace qv

// Tries of one key that arrive together: a table lets through no more of them than its limit,
// whether the caller holds a try across its check or counts its failure with the wait.
#include <gtest/gtest.h>

#include <atomic>

#include "qvserver/src/lib/failure_table.hpp"
#include "qvserver/tests/support/at_once.hpp"

namespace qv {
namespace {

constexpr int kThreads = 32;
const FailureKey kKey = FailureKey::address(platform::IpAddress::v4(192, 0, 2, 7));

TEST(FailureTableMt, FailedTriesTogetherStopAtTheLimit) {
  FailureTable table(5);
  std::atomic<int> tried = 0;
  test::run_at_once(kThreads, [&](int) {
    auto held = table.reserve(kKey);
    if (!held) return;
    ++tried;
    held->failed();
  });
  EXPECT_EQ(tried.load(), 5);
  EXPECT_EQ(table.failures(kKey), 5u);
}

TEST(FailureTableMt, CountingWithTheWaitStopsAtTheLimit) {
  FailureTable table(5);
  std::atomic<int> counted = 0;
  test::run_at_once(kThreads, [&](int) {
    if (!table.note_failure_unless_refused(kKey).blocked) ++counted;
  });
  EXPECT_EQ(counted.load(), 5);
  EXPECT_EQ(table.failures(kKey), 5u);
}

TEST(FailureTableMt, TriesGivenBackOrSucceededCountNothing) {
  FailureTable table(5);
  test::run_at_once(kThreads, [&](int i) {
    for (int round = 0; round < 50; ++round) {
      auto held = table.reserve(kKey);
      if (held && (i + round) % 2 == 0) held->succeeded();
    }
  });
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace qv

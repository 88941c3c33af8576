// A monotonic clock for tests that moves only when the test moves it; its `clock()` is handed to
// the failure tables and the console's sessions.
#pragma once

#include <chrono>
#include <memory>

#include "qvserver/src/lib/failure_table.hpp"

namespace qv::test {

struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1000));
  MonotonicClock clock() const {
    return [n = now] { return *n; };
  }
  void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

}  // namespace qv::test

// Many callers at the same moment, for the tests of what callers arriving together can't get
// past: each call on a named thread of its own, all released by one latch.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "qvserver/src/http/message.hpp"

namespace qv::test {

// Runs body(0) to body(threads - 1) at once and returns when all have ended.
inline void run_at_once(int threads, const std::function<void(int)>& body) {
  std::latch start(threads);
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    auto thread = platform::spawn_thread("at-once-" + std::to_string(i), [&, i] {
      start.arrive_and_wait();
      body(i);
    });
    if (thread) {
      running.push_back(std::move(*thread));
    } else {
      ADD_FAILURE() << "no thread for call " << i;
      start.count_down();  // the others are not kept waiting for it
    }
  }
  for (auto& thread : running) thread.join();
}

// How many of `threads` calls made at once answered each status.
inline std::map<std::uint16_t, int> statuses_at_once(int threads, const std::function<Response(int)>& call) {
  std::vector<std::uint16_t> statuses(static_cast<std::size_t>(threads));
  run_at_once(threads, [&](int i) { statuses[static_cast<std::size_t>(i)] = call(i).status; });
  std::map<std::uint16_t, int> counts;
  for (const auto status : statuses) ++counts[status];
  return counts;
}

}  // namespace qv::test

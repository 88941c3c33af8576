#include "qvserver/src/service/stop_request.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// The stop request is one per process, so every case runs in a child process of its own.
class StopRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  return n;
}

TEST_F(StopRequestTest, SignalStopWakesEveryWaiterAndLaterWaitsReturnAtOnce) {
  EXPECT_EXIT(
      {
        std::vector<std::thread> waiters;
        std::atomic<int> woken{0};
        for (int i = 0; i < 4; ++i)
          waiters.emplace_back([&] {
            wait_for_stop();
            ++woken;
          });
        std::this_thread::sleep_for(50ms);
        if (woken != 0 || stop_requested()) std::_Exit(3);
        signal_stop();
        signal_stop();
        for (auto& t : waiters) t.join();
        if (woken != 4) std::_Exit(4);
        wait_for_stop();  // already raised: returns at once
        std::_Exit(wait_for_stop_for(0ns) ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StopRequestTest, WaitWithDeadlineEndsWhenNothingStops) {
  EXPECT_EXIT({ std::_Exit(!wait_for_stop_for(30ms) && !stop_requested() ? 0 : 1); },
              ::testing::ExitedWithCode(0), "");
}

TEST_F(StopRequestTest, TwoSignalsRaiseTheStopOnceThroughOneWatcher) {
  EXPECT_EXIT(
      {
        install_stop_signal();
        install_stop_signal();  // a second mode asking again installs nothing more
        // The watcher names itself once it runs, which on a busy machine takes a while.
        for (int i = 0; i < 500 && threads_named("stop-signal") == 0; ++i) std::this_thread::sleep_for(20ms);
        if (threads_named("stop-signal") != 1) std::_Exit(3);
        std::raise(SIGINT);
        std::raise(SIGINT);  // the handler stays installed: the process is not killed
        if (!console_stop_flag()) std::_Exit(4);
        const auto start = std::chrono::steady_clock::now();
        if (!wait_for_stop_for(2s)) std::_Exit(5);
        if (std::chrono::steady_clock::now() - start > 500ms) std::_Exit(6);
        // The watcher ends once it has raised the stop.
        for (int i = 0; i < 50 && threads_named("stop-signal") != 0; ++i) std::this_thread::sleep_for(20ms);
        if (threads_named("stop-signal") != 0) std::_Exit(7);
        std::raise(SIGTERM);  // still caught after the watcher ended
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv

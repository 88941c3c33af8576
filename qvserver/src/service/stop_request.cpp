#include "qvserver/src/service/stop_request.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <signal.h>

#include "platform/thread.hpp"

namespace qv {
namespace {

struct StopRequest {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

StopRequest& stop_request() {
  static StopRequest request;
  return request;
}

// Set by the signal handler and never cleared. A lock-free atomic is the one thing a signal
// handler may touch.
std::atomic<bool> g_console_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void console_stop_handler(int) {
  g_console_stop.exchange(true);
}

}  // namespace

void signal_stop() {
  auto& r = stop_request();
  {
    std::lock_guard lock(r.mu);
    r.stopped = true;
  }
  r.cv.notify_all();
}

void wait_for_stop() {
  auto& r = stop_request();
  std::unique_lock lock(r.mu);
  // Woken by signal_stop; the periodic wake-up only re-checks the flag.
  while (!r.stopped) r.cv.wait_for(lock, std::chrono::seconds(1));
}

bool wait_for_stop_for(std::chrono::nanoseconds timeout) {
  auto& r = stop_request();
  std::unique_lock lock(r.mu);
  return r.cv.wait_for(lock, timeout, [&] { return r.stopped; });
}

bool stop_requested() {
  auto& r = stop_request();
  std::lock_guard lock(r.mu);
  return r.stopped;
}

bool console_stop_flag() {
  return g_console_stop.load();
}

void stop_signal_watch() {
  while (!g_console_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  signal_stop();
}

Result<void> install_console_stop_handler() {
  struct sigaction action {};
  action.sa_handler = console_stop_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // As with the console's own registration, a failure here is not looked at.
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGTERM, &action, nullptr);
  // A console has no reload: SIGHUP means its terminal went away, so it stops the node too.
  (void)sigaction(SIGHUP, &action, nullptr);
  auto thread = platform::spawn_thread("stop-signal", [] { stop_signal_watch(); });
  if (!thread) return fail(std::move(thread.error()).wrap("starting the stop-signal watcher"));
  thread->detach();
  return {};
}

void install_stop_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto r = install_console_stop_handler(); !r) {
      std::fprintf(stderr, "Error: %s\n", r.error().one_line().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  });
}

}  // namespace qv

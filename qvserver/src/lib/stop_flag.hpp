// The stop flag: set once when a server, node or supervised program stops; waiters wake at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

// A flag set once when a server or node stops; readers and waiters take its mutex.
class StopFlag {
 public:
  void set();
  [[nodiscard]] bool is_set() const;
  // Waits until the flag is set or `timeout` passed; answers the flag.
  bool wait(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

void set_stop_flag(StopFlag& flag);
bool is_stopping(const StopFlag& flag);
bool wait_stop_flag(const StopFlag& flag, std::chrono::nanoseconds timeout);

}  // namespace qv

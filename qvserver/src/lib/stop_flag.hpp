// The stop flag: set once when a server, node or supervised program stops; waiters wake at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/socket.hpp"

namespace qv {

// A flag set once when a server or node stops; readers and waiters take its mutex.
class StopFlag {
 public:
  void set();
  [[nodiscard]] bool is_set() const;
  // Waits until the flag is set or `timeout` passed; answers the flag.
  bool wait(std::chrono::nanoseconds timeout) const;
  // A descriptor that turns readable when the flag is set and stays readable, for a wait in
  // poll() beside sockets; made on the first call and owned by the flag. -1 when none could be
  // made: the caller then waits in short slices and tests the flag between them.
  [[nodiscard]] int wake_fd() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  mutable platform::UniqueFd wake_;  // an eventfd, written once when the flag is set
};

void set_stop_flag(StopFlag& flag);
bool is_stopping(const StopFlag& flag);
bool wait_stop_flag(const StopFlag& flag, std::chrono::nanoseconds timeout);

}  // namespace qv

/*
 * Keeps a flag that is set once and wakes waiters on a condition variable as well as those polling
 * a descriptor. One mutex guards the flag and the eventfd, which is made on demand.
 */
#include "qvserver/src/lib/stop_flag.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace qv {

namespace {

// Makes the eventfd readable for good: its counter is never read back.
void raise_wake(const platform::UniqueFd& wake) {
  const std::uint64_t one = 1;
  if (wake) (void)!::write(wake.get(), &one, sizeof one);
}

}  // namespace

void StopFlag::set() {
  {
    std::lock_guard g(mu_);
    set_ = true;
    raise_wake(wake_);
  }
  cv_.notify_all();
}

bool StopFlag::is_set() const {
  std::lock_guard g(mu_);
  return set_;
}

bool StopFlag::wait(std::chrono::nanoseconds timeout) const {
  std::unique_lock l(mu_);
  cv_.wait_for(l, timeout, [&] { return set_; });
  return set_;
}

int StopFlag::wake_fd() const {
  std::lock_guard g(mu_);
  if (!wake_) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // A flag set before this first call had no descriptor to write to, so the write is made now.
    if (set_) raise_wake(wake_);
  }
  return wake_.get();
}

void set_stop_flag(StopFlag& flag) {
  flag.set();
}
bool is_stopping(const StopFlag& flag) {
  return flag.is_set();
}
bool wait_stop_flag(const StopFlag& flag, std::chrono::nanoseconds timeout) {
  return flag.wait(timeout);
}

}  // namespace qv

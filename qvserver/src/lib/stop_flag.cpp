#include "qvserver/src/lib/stop_flag.hpp"

namespace qv {

void StopFlag::set() {
  {
    std::lock_guard g(mu_);
    set_ = true;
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

// A service manager for tests: it connects or fails with a chosen code, runs the entry on a
// thread named "service", registers (or refuses) the handler, and records every status report.
// `while_running` runs on the dispatching thread while the entry runs, as the manager's controls
// would; `control` calls the registered handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager.hpp"
#include "platform/thread.hpp"
#include "qvserver/tests/support/event_wait.hpp"

namespace qv::testing {

class FakeServiceManager final : public platform::ServiceManager {
 public:
  std::uint32_t connect_error = 0;    // non-zero: the dispatcher fails with this code
  bool refuse_handler = false;        // register_control_handler answers null
  std::function<void(FakeServiceManager&)> while_running;

  bool start_dispatcher(std::string_view service_name, platform::ServiceEntry entry) override {
    dispatched_name = std::string(service_name);
    if (connect_error != 0) return false;
    auto thread = platform::spawn_thread("service", [this, entry] {
      entry(0, nullptr);
      std::lock_guard lock(mu_);
      entry_ended_ = true;
      cv_.notify_all();
    });
    if (!thread) return false;
    if (while_running) while_running(*this);
    thread->join();
    return true;
  }

  platform::ServiceStatusHandle register_control_handler(std::string_view service_name,
                                                         platform::ServiceControlHandler handler,
                                                         void* context) override {
    std::lock_guard lock(mu_);
    registered_name = std::string(service_name);
    if (refuse_handler) return nullptr;
    handler_ = handler;
    context_ = context;
    return this;
  }

  bool set_status(platform::ServiceStatusHandle handle, const platform::ServiceStatus& status) override {
    std::lock_guard lock(mu_);
    if (handle != this) return false;
    reports_.push_back(status);
    cv_.notify_all();
    return true;
  }

  std::uint32_t last_error() const override { return connect_error; }

  // The handler's answer, or nullopt when none is registered.
  std::optional<std::uint32_t> control(std::uint32_t code) {
    platform::ServiceControlHandler handler;
    void* context;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
      context = context_;
    }
    if (handler == nullptr) return std::nullopt;
    return handler(code, 0, nullptr, context);
  }

  // Waits (`kEventWait` at most) for a report in `state`, or for the entry to end first.
  bool wait_for_state(std::uint32_t state) {
    std::unique_lock lock(mu_);
    bool found = false;
    cv_.wait_for(lock, qv::test::kEventWait, [&] {
      for (const auto& r : reports_) found = found || r.current_state == state;
      return found || entry_ended_;
    });
    return found;
  }

  std::vector<platform::ServiceStatus> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

  std::string dispatched_name;
  std::string registered_name;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::ServiceStatus> reports_;
  platform::ServiceControlHandler handler_ = nullptr;
  void* context_ = nullptr;
  bool entry_ended_ = false;
};

}  // namespace qv::testing

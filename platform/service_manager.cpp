/*
 * Runs a service entry under systemd: the calling thread turns signals into control calls while
 * the entry works on a second thread, and status records become sd_notify messages. The signals
 * have to be blocked before that thread is made, since it inherits the mask and sigtimedwait can
 * only collect what stays pending. Handler, context and last state are atomics because the two
 * threads share them.
 */
#include "platform/service_manager.hpp"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/thread.hpp"

namespace qv::platform {

namespace {

// How long the main thread waits for a stop signal before it looks whether the entry has ended.
constexpr long kSignalSliceNs = 100'000'000;

bool names_notify_socket(const char* value) { return value != nullptr && (value[0] == '/' || value[0] == '@'); }

sigset_t service_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  return stops;
}

class SystemdServiceManager final : public ServiceManager {
 public:
  bool start_dispatcher(std::string_view, ServiceEntry entry) override {
    if (!names_notify_socket(std::getenv("NOTIFY_SOCKET"))) {
      last_error_.store(kErrorFailedServiceControllerConnect);
      return false;
    }
    const sigset_t stops = service_signals();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &stops, &before);
    std::atomic<bool> ended{false};
    // The thread borrows `ended` from this frame, so the join below has to come before the return.
    auto thread = spawn_thread("service", [entry, &ended] {
      entry(0, nullptr);
      ended.store(true);
    });
    if (!thread) {
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
      last_error_.store(kServiceThreadNotStarted);
      return false;
    }
    std::vector<std::uint32_t> pending;  // the controls not yet handed on, in order
    // Nothing wakes this wait when the entry ends, so the loop can notice that up to 100 ms late.
    const timespec slice{0, kSignalSliceNs};
    while (!ended.load()) {
      const int sig = ::sigtimedwait(&stops, nullptr, &slice);
      // After a time-out `sig` is -1 and matches neither test, but the round still hands on what
      // is pending.
      if (sig == SIGTERM || sig == SIGINT) pending.push_back(kServiceControlStop);
      if (sig == SIGHUP) pending.push_back(kServiceControlParamChange);
      const ServiceControlHandler handler = handler_.load();
      if (handler == nullptr) continue;
      for (const std::uint32_t control : pending) handler(control, 0, nullptr, context_.load());
      pending.clear();
    }
    thread->join();
    handler_.store(nullptr);
    return true;
  }

  ServiceStatusHandle register_control_handler(std::string_view, ServiceControlHandler handler,
                                               void* context) override {
    // The context goes in before the handler: the dispatcher loads them in the opposite order, so
    // once it sees the handler the context is there too.
    context_.store(context);
    handler_.store(handler);
    return this;
  }

  bool set_status(ServiceStatusHandle handle, const ServiceStatus& status) override {
    if (handle != this) return false;
    const std::uint32_t before = last_state_.exchange(status.current_state);
    // sd_notify answers 0 when NOTIFY_SOCKET isn't set and a negative number on an error, so only
    // a positive one counts as sent.
    return ::sd_notify(0, notify_message(status, before).c_str()) > 0;
  }

  std::uint32_t last_error() const override { return last_error_.load(); }

 private:
  std::atomic<ServiceControlHandler> handler_{nullptr};
  std::atomic<void*> context_{nullptr};
  std::atomic<std::uint32_t> last_error_{0};
  std::atomic<std::uint32_t> last_state_{0};  // of the last status sent
};

std::string extend_timeout(std::uint32_t wait_hint_ms) {
  // Widened to 64 bits before the multiplication: a hint of 5000000 ms gives 5000000000, which 32
  // bits can't hold. The leading newline separates the field from the one it is appended to.
  return "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{wait_hint_ms} * 1000);
}

}  // namespace

void block_service_signals() {
  const sigset_t stops = service_signals();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

ServiceManager& systemd_service_manager() {
  static SystemdServiceManager manager;
  return manager;
}

std::string notify_message(const ServiceStatus& status, std::uint32_t reported_before) {
  const bool pending = status.current_state == kServiceStartPending || status.current_state == kServiceStopPending;
  // The field stands alone here, so its separating newline is cut off: a repeated start pending
  // with a hint of 3000 ms gives "EXTEND_TIMEOUT_USEC=3000000".
  if (pending && reported_before == status.current_state) return extend_timeout(status.wait_hint_ms).substr(1);
  switch (status.current_state) {
    case kServiceStartPending:
      return "STATUS=starting" + extend_timeout(status.wait_hint_ms);
    case kServiceRunning:
      return "READY=1\nSTATUS=running" + (status.text.empty() ? std::string() : "; " + status.text);
    case kServiceStopPending:
      return "STOPPING=1\nSTATUS=stopping" + extend_timeout(status.wait_hint_ms);
    case kServiceReloadPending: {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      // 12 s and 345678 ns give 12000345; the rest below a microsecond is dropped.
      const std::uint64_t usec =
          static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
      return "RELOADING=1\nSTATUS=reloading\nMONOTONIC_USEC=" + std::to_string(usec);
    }
    case kServiceStopped:
      if (!status.text.empty()) return "STATUS=stopped: " + status.text;
      return "STATUS=stopped (exit codes " + std::to_string(status.win32_exit_code) + " and " +
             std::to_string(status.service_exit_code) + ")";
    default:
      return "STATUS=state " + std::to_string(status.current_state);
  }
}

}  // namespace qv::platform

/*
 * Runs a service body under the service manager and reports its state. service_dispatch leaves the
 * name, body and manager in process-wide globals, from which service_entry takes them on the
 * dispatcher's call; the body's result goes back the same way and is picked up once the dispatcher
 * returns. Reports are dropped until the status handle is stored. A stop control reports and
 * raises the stop signal itself, while a reload control only counts a request for the thread of
 * ServiceReloads. Where the two locks nest, reload_lock is taken before report_lock.
 */
#include "qvserver/src/service/service_dispatch.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/thread.hpp"
#include "qvserver/src/service/stop_request.hpp"

namespace qv {
namespace pf = platform;

namespace {

constexpr std::uint32_t kStartWaitHintMs = 120000;
constexpr std::uint32_t kStopWaitHintMs = 15000;

struct ServiceGlobals {
  std::mutex name_lock;
  std::optional<std::string> name;
  std::atomic<pf::ServiceManager*> manager{nullptr};
  std::atomic<pf::ServiceStatusHandle> status_handle{nullptr};
  std::atomic<std::uint32_t> check_point{0};
  std::mutex body_lock;
  ServiceBody body;  // empty when there is none
  std::mutex result_lock;
  std::optional<Result<void>> result;
  // The running report's text and the state reported last, so that a new text is reported at
  // once while running and otherwise with the next running report. Held while reporting, so
  // reports leave in the order their states were recorded.
  std::mutex report_lock;
  std::string running_text;
  std::string failure_text;
  std::uint32_t last_state = 0;
  // The reload requests and whether the reload thread is to end. The stop control's report and
  // signal_stop() happen under this lock too, so that a reload ending meanwhile sees the stop
  // and doesn't report running after stopping.
  std::mutex reload_lock;
  std::condition_variable reload_wake;
  unsigned reload_requests = 0;
  bool reloads_end = false;
};

ServiceGlobals& globals() {
  static ServiceGlobals g;
  return g;
}

std::string stored_name() {
  auto& g = globals();
  std::lock_guard lock(g.name_lock);
  return g.name.value_or("");
}

pf::ServiceStatus make_status(std::uint32_t state, std::uint32_t controls, std::uint32_t win32_exit,
                              std::uint32_t service_exit, bool pending, std::uint32_t wait_hint_ms) {
  pf::ServiceStatus status;
  status.current_state = state;
  status.controls_accepted = controls;
  status.win32_exit_code = win32_exit;
  status.service_exit_code = service_exit;
  // fetch_add returns the old value, so the first pending report carries 1 and the next 2; a
  // report that isn't pending carries 0 and leaves the counter alone.
  status.check_point = pending ? globals().check_point.fetch_add(1) + 1 : 0;
  status.wait_hint_ms = wait_hint_ms;
  return status;
}

// Under the report lock.
void send_locked(ServiceGlobals& g, pf::ServiceStatus status) {
  const pf::ServiceStatusHandle handle = g.status_handle.load();
  pf::ServiceManager* manager = g.manager.load();
  if (handle == nullptr || manager == nullptr) return;
  // A running report takes its text from running_text, replacing whatever the caller set, so a
  // report after a reload shows the current text again.
  if (status.current_state == pf::kServiceRunning) status.text = g.running_text;
  g.last_state = status.current_state;
  (void)manager->set_status(handle, status);
}

void report(std::uint32_t state, std::uint32_t controls, std::uint32_t win32_exit, std::uint32_t service_exit,
            bool pending, std::uint32_t wait_hint_ms, std::string text = {}) {
  auto& g = globals();
  // Tested before make_status, so that a pending report that can't be sent uses up no check point.
  if (g.status_handle.load() == nullptr || g.manager.load() == nullptr) return;
  pf::ServiceStatus status = make_status(state, controls, win32_exit, service_exit, pending, wait_hint_ms);
  status.text = std::move(text);
  std::lock_guard lock(g.report_lock);
  send_locked(g, std::move(status));
}

constexpr std::uint32_t kRunningControls = pf::kServiceAcceptStop | pf::kServiceAcceptShutdown;

// The first line of the error's one-line form.
std::string first_line(const Error& error) {
  std::string text = error.one_line();
  if (const auto end = text.find_first_of("\r\n"); end != std::string::npos) text.resize(end);
  return text;
}

void store_result(Result<void> result) {
  auto& g = globals();
  std::lock_guard lock(g.result_lock);
  g.result = std::move(result);
}

Result<void> run_body(ServiceBody body) {
  // Calling an empty std::move_only_function is undefined behaviour, so a missing body becomes an
  // error before the call.
  if (!body) return fail("no service body");
  // Turning an exception into an error lets service_entry go on to its stopped report and store a
  // result.
  try {
    return body();
  } catch (...) {
    return fail("the service panicked");
  }
}

}  // namespace

void report_service_running() { report(pf::kServiceRunning, kRunningControls, 0, 0, false, 0); }

void report_service_start_pending() { report(pf::kServiceStartPending, 0, 0, 0, true, kStartWaitHintMs); }

void set_service_running_text(std::string text) {
  auto& g = globals();
  std::lock_guard lock(g.report_lock);
  if (text == g.running_text) return;
  g.running_text = std::move(text);
  // Calls send_locked directly because report() would lock report_lock, which is already held here
  // and isn't recursive.
  if (g.last_state == pf::kServiceRunning) send_locked(g, make_status(pf::kServiceRunning, kRunningControls, 0, 0, false, 0));
}

void set_service_failure_text(std::string text) {
  auto& g = globals();
  std::lock_guard lock(g.report_lock);
  g.failure_text = std::move(text);
}

void report_service_reload_pending() { report(pf::kServiceReloadPending, 0, 0, 0, true, 0); }

ServiceReloads::ServiceReloads(ServiceReload reload) {
  {
    std::lock_guard lock(globals().reload_lock);
    // The destructor of an earlier object leaves this true, which would end the new thread at
    // once. The request count is left alone, so requests already made are still served.
    globals().reloads_end = false;
  }
  auto thread = pf::spawn_thread("service-reload", [reload = std::move(reload)] {
    auto& g = globals();
    std::unique_lock lock(g.reload_lock);
    for (;;) {
      g.reload_wake.wait(lock, [&] { return g.reloads_end || g.reload_requests > 0; });
      if (g.reloads_end) return;
      // Zeroed before the reload runs: three waiting requests give one reload, while one that
      // arrives during it leads to another round.
      g.reload_requests = 0;
      // Released for the reload, so that a stop or a further reload request needn't wait for it to
      // finish.
      lock.unlock();
      report_service_reload_pending();
      reload();
      lock.lock();
      if (!stop_requested()) report_service_running();
    }
  });
  if (thread) thread_ = std::move(*thread);
}

ServiceReloads::~ServiceReloads() {
  auto& g = globals();
  {
    std::lock_guard lock(g.reload_lock);
    g.reloads_end = true;
  }
  // The flag was set under the lock, so the thread can't miss this wake-up between testing its
  // condition and going to sleep.
  g.reload_wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

void report_service_stop_pending(std::chrono::nanoseconds wait) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const auto rest = wait - seconds;
  // Whole seconds and the remaining nanoseconds are converted apart: 1.5 s gives 1 * 1000 +
  // 500000000 / 1000000 = 1500. Parts of a millisecond are dropped, and the report holds 32 bits,
  // so a wait has to stay below about 49.7 days.
  const auto ms = static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(rest.count()) / 1000000;
  report(pf::kServiceStopPending, 0, 0, 0, true, static_cast<std::uint32_t>(ms));
}

std::uint32_t service_control(std::uint32_t control, std::uint32_t, void*, void*) noexcept {
  switch (control) {
    case pf::kServiceControlStop:
    case pf::kServiceControlShutdown: {
      std::lock_guard lock(globals().reload_lock);
      report(pf::kServiceStopPending, 0, 0, 0, true, kStopWaitHintMs);
      signal_stop();
      return pf::kNoError;
    }
    case pf::kServiceControlParamChange: {
      auto& g = globals();
      {
        std::lock_guard lock(g.reload_lock);
        ++g.reload_requests;
      }
      g.reload_wake.notify_all();
      return pf::kNoError;
    }
    case pf::kServiceControlInterrogate:
      return pf::kNoError;
    default:
      return pf::kErrorCallNotImplemented;
  }
}

void service_entry(std::uint32_t, char**) {
  auto& g = globals();
  pf::ServiceManager* manager = g.manager.load();
  const pf::ServiceStatusHandle handle =
      manager == nullptr ? nullptr : manager->register_control_handler(stored_name(), service_control, nullptr);
  // Must come before the first report, since report() does nothing while the handle is null.
  g.status_handle.store(handle);
  if (handle == nullptr) {
    // The manager would never learn of a stop, so the dispatch reports the failure itself.
    store_result(fail(std::string(kNoControlHandler)));
    return;
  }
  report_service_start_pending();
  ServiceBody body;
  {
    std::lock_guard lock(g.body_lock);
    // Swapping empties the global, so the body can run only once, and it runs without body_lock
    // held.
    body.swap(g.body);
  }
  {
    std::lock_guard lock(g.report_lock);
    // Drops a text left from before this run, which would otherwise be given as the reason for
    // this body's failure.
    g.failure_text.clear();
  }
  Result<void> result = run_body(std::move(body));
  std::string failure;
  {
    std::lock_guard lock(g.report_lock);
    // Taken out in a block of its own, because report() below locks report_lock again.
    failure = std::exchange(g.failure_text, std::string());
  }
  if (result)
    report(pf::kServiceStopped, 0, 0, 0, false, 0);
  else
    report(pf::kServiceStopped, 0, pf::kErrorServiceSpecificError, 1, false, 0,
           failure.empty() ? first_line(result.error()) : std::move(failure));
  // Stays last because it moves the result, whose error the stopped report may still read.
  store_result(std::move(result));
}

Result<void> service_dispatch(std::string_view service_name, ServiceBody body, pf::ServiceManager& manager) {
  auto& g = globals();
  {
    std::lock_guard lock(g.name_lock);
    if (!g.name) g.name = std::string(service_name);
  }
  {
    std::lock_guard lock(g.body_lock);
    g.body = std::move(body);
  }
  g.manager.store(&manager);
  {
    std::lock_guard lock(g.result_lock);
    // Cleared before the dispatcher starts, so that the result of an earlier dispatch can't be
    // taken for this one's.
    g.result.reset();
  }
  if (!manager.start_dispatcher(stored_name(), service_entry)) {
    const std::uint32_t code = manager.last_error();
    {
      std::lock_guard lock(g.body_lock);
      g.body = nullptr;
    }
    if (code == pf::kErrorFailedServiceControllerConnect) return fail(std::string(kNotStartedByServiceManager));
    return fail("the service dispatcher failed (Windows error " + std::to_string(code) + ")");
  }
  std::optional<Result<void>> result;
  {
    std::lock_guard lock(g.result_lock);
    result.swap(g.result);
  }
  if (result && !*result) return fail(std::move(result->error()));
  return {};
}

}  // namespace qv

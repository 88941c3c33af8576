// Running under the system's service manager: the dispatch that hands the process over to it,
// the service's entry and control handler, and the status reports with their check points and
// wait hints. The service body (what prepares, runs and stops the node) is the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.hpp"
#include "platform/service_manager.hpp"

namespace qv {

// Run at most once, on the service's own thread.
using ServiceBody = std::move_only_function<Result<void>()>;

inline constexpr std::string_view kNotStartedByServiceManager =
    "not started by systemd (no NOTIFY_SOCKET): run it from a unit of Type=notify, or leave out --service to "
    "run in a console";
inline constexpr std::string_view kNoControlHandler = "the service control handler couldn't be registered";

// Stores the service name (once per process; later names are ignored) and the body (dropping one
// still waiting), and hands the calling thread to the manager's dispatcher. Once it returns: the
// body's error, or success (also when the body never ran). A dispatcher that can't connect gives
// kNotStartedByServiceManager for code 1063, "the service dispatcher failed (Windows error {})"
// for any other, and the stored body is dropped unrun.
Result<void> service_dispatch(std::string_view service_name, ServiceBody body,
                              platform::ServiceManager& manager = platform::systemd_service_manager());

// The service's main function, on the dispatcher's thread: registers service_control, reports
// start pending, runs the body ("no service body" when there is none, "the service panicked"
// when an exception leaves it), reports stopped with the exit codes (and a failure's reason as
// the report's text: the first line of its one-line form), and stores the result. When
// the handler can't be registered it stores the error kNoControlHandler and reports nothing.
void service_entry(std::uint32_t argc, char** argv);

// STOP and SHUTDOWN: the stop-pending report (15 s), then signal_stop(); 0. PARAMCHANGE: one
// more reload request for ServiceReloads, which does the work on a thread of its own; 0.
// INTERROGATE: 0. Anything else: 120. A failure inside ends the process.
std::uint32_t service_control(std::uint32_t control, std::uint32_t event_type, void* event_data,
                              void* context) noexcept;

// Each does nothing until the control handler is registered. Pending reports take the next
// check point of the one counter of the process, which is never reset.
void report_service_running();
void report_service_start_pending();
void report_service_stop_pending(std::chrono::nanoseconds wait);
void report_service_reload_pending();
// The text of the running reports from now on (empty: none), such as the hosts' problems;
// while running, a new text is reported at once.
void set_service_running_text(std::string text);
// The text of the stopped report should the body fail (empty: the first line of its error),
// for an error whose own words only point at the lines before it.
void set_service_failure_text(std::string text);

// What the service body does when the manager asks it to read its settings again.
using ServiceReload = std::function<void()>;

// The thread "service-reload", for as long as this lives: it takes the reload requests
// (those that came before it started too; a burst counts once) and for each makes the
// reload-pending report, runs `reload`, and makes the running report again unless the stop
// request was raised meanwhile. Made by the body once it runs; dropping it waits for a reload
// under way. A thread that can't be started leaves the requests unanswered.
class ServiceReloads {
 public:
  explicit ServiceReloads(ServiceReload reload);
  ~ServiceReloads();
  ServiceReloads(const ServiceReloads&) = delete;
  ServiceReloads& operator=(const ServiceReloads&) = delete;

 private:
  std::thread thread_;
};

}  // namespace qv

// The service manager the server runs under in service mode, as the four operations the service
// code needs of it: the dispatcher that hands the process over, the control handler's
// registration, status reports, and the dispatcher's failure reason. The numbers (states,
// controls, codes) are those the service code was written against; on Linux the manager is
// systemd, spoken to through sd_notify.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::platform {

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
// This layer's own state (bit 29, as for kServiceThreadNotStarted below): the running service
// reads its settings again.
inline constexpr std::uint32_t kServiceReloadPending = 0x20000004;

inline constexpr std::uint32_t kServiceAcceptStop = 1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 4;

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
// The service's parameters changed: read the settings again.
inline constexpr std::uint32_t kServiceControlParamChange = 6;

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
// The process wasn't started by the service manager (on Linux: no NOTIFY_SOCKET).
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;
// This layer's own code: the dispatcher couldn't make the service's thread. Bit 29 marks a code
// as an application's own rather than the system's, so it never equals a system error.
inline constexpr std::uint32_t kServiceThreadNotStarted = 0x20000001;

struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_ms = 0;
  // What the service says of its state, for a manager that shows a status line (one line; empty:
  // nothing): a running service's problems, a stopped one's reason.
  std::string text;
  bool operator==(const ServiceStatus&) const = default;
};

// The service's main function, run on a thread of the dispatcher's; its arguments carry nothing.
using ServiceEntry = void (*)(std::uint32_t argc, char** argv);
// Answers one control; registered with a context that it gets back.
using ServiceControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                                void* context);
// What registering the control handler gives; null is "no handle".
using ServiceStatusHandle = void*;

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Connects the calling thread to the manager, runs `entry` on a thread of its own and returns
  // true once it has ended; false, with the reason in last_error(), when it can't connect.
  virtual bool start_dispatcher(std::string_view service_name, ServiceEntry entry) = 0;
  // Registers the handler for the running service; null when it can't.
  virtual ServiceStatusHandle register_control_handler(std::string_view service_name, ServiceControlHandler handler,
                                                       void* context) = 0;
  // Reports a status; false when the report didn't get through.
  virtual bool set_status(ServiceStatusHandle handle, const ServiceStatus& status) = 0;
  // The reason of the last failed start_dispatcher.
  virtual std::uint32_t last_error() const = 0;
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, as the dispatcher does; safe before
// anything else in the process has run. Service mode calls it first thing, so that one of them
// coming before the dispatcher waits stays pending for it instead of ending the process.
void block_service_signals();

// systemd, for the whole process.
//  - The dispatcher connects when NOTIFY_SOCKET names a notification socket (an absolute path or
//    an "@" abstract name); otherwise its reason is kErrorFailedServiceControllerConnect.
//  - Connected, it blocks SIGTERM, SIGINT and SIGHUP in the calling thread (every thread made
//    later inherits that), runs the entry on the thread "service", and waits for those signals
//    until the entry has ended, calling the registered handler with STOP for each SIGTERM or
//    SIGINT and with PARAMCHANGE for each SIGHUP, in the order they came. A signal that comes
//    before the handler is registered is handed on once it is. The signals stay blocked
//    afterwards, so one arriving while the program ends can't kill it half-way.
//  - Status reports go out with sd_notify as `notify_message` forms them.
ServiceManager& systemd_service_manager();

// The sd_notify text of a status: start pending "STATUS=starting" with EXTEND_TIMEOUT_USEC (the
// wait hint in microseconds), running "READY=1" with "STATUS=running" (followed by "; " and the
// status's text when it has one), stop pending "STOPPING=1" with EXTEND_TIMEOUT_USEC, reload
// pending "RELOADING=1" with MONOTONIC_USEC (the monotonic clock now, as systemd asks), stopped
// "STATUS=stopped: " and the text, or without a text "STATUS=stopped" with both exit codes.
// systemd has no check points, so they don't appear. A pending report that follows one of the
// same state (`reported_before`) only extends the time-out: "EXTEND_TIMEOUT_USEC=" alone, so
// that systemd hears "STATUS=starting" and "STOPPING=1" once each.
std::string notify_message(const ServiceStatus& status, std::uint32_t reported_before = 0);

}  // namespace qv::platform

// The program supervisor: keeps one child program of a host running. A watcher thread starts
// the program with a fixed environment, hands a worker's standard input and output to the
// host's worker link, copies the rest of its output into one log file per program and UTC
// day, polls it every 100 ms, and starts it again after it ends, after a delay that doubles
// from 1 s up to 60 s. Dropping the `Supervisor` stops the program and waits for the watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/job.hpp"
#include "platform/socket.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/stop_flag.hpp"
#include "qvserver/src/worker/worker_link.hpp"

namespace qv {

struct SupervisorStatus {
  std::string state = "starting";  // "starting", "running", "waiting", "stopped"
  std::optional<std::uint32_t> pid;  // while running
  std::optional<std::string> started;  // UTC time of the last successful start, with milliseconds
  std::uint32_t restarts = 0;          // how often the watcher went to "waiting"
  std::optional<std::string> last_exit;  // why the last run ended or the last start failed
  // Set on going to "waiting" when the run lasted less than a minute or the program couldn't
  // start (a program that keeps failing); not part of the status record.
  bool short_run = false;

  bool operator==(const SupervisorStatus&) const = default;
};

// {"last_exit":…,"pid":…,"restarts":…,"started":…,"state":…}; absent values are null.
Json serialize_supervisor_status(const SupervisorStatus& status);

// Where the watcher and its output files read the time, and how the watcher waits (the poll
// period and the restart delay). By default the steady and system clocks and the stop flag's
// own wait; tests give their own to run the whole back-off without waiting minutes.
struct SupervisorTiming {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::chrono::system_clock::time_point()> utc_now;
  // Waits up to the duration; true when the flag is or becomes set.
  std::function<bool(const StopFlag&, std::chrono::nanoseconds)> wait;
};

// The variables of the server's own environment that reach a child: names that are valid
// UTF-8 and, in ASCII upper case, one of the allow-list, name and value unchanged.
std::vector<std::string> child_environment(const char* const* environment);

// The output of every run of one program, one file per UTC day in the logs folder, at most
// 200 MiB a day. Shared by the pumps of every run; one chunk at a time under its lock.
class OutputLog {
 public:
  OutputLog(std::filesystem::path folder, std::string kind, std::string name,
            std::function<std::chrono::system_clock::time_point()> utc_now);
  // Appends one chunk to the day's file, or drops it (over the day's cap, or no file).
  void write_chunk(std::string_view chunk);
  // The file of the day, now: <folder>/<kind>-<name>-YYYY-MM-DD.log.
  std::filesystem::path day_file() const;
  // The day's file holds something (from this run of the server or an earlier one).
  bool has_output_today() const;

 private:
  std::mutex mu_;
  platform::UniqueFd file_;
  const std::filesystem::path folder_;
  const std::string kind_;
  const std::string name_;
  const std::function<std::chrono::system_clock::time_point()> utc_now_;
  std::string date_;
  std::uint64_t bytes_today_ = 0;
};

// The most a program's output file takes in one day.
inline constexpr std::uint64_t daily_output_cap = 209'715'200;

namespace supervisor_detail {
struct Shared;
struct Watcher {
  std::mutex mu;
  std::optional<std::thread> thread;
};
}  // namespace supervisor_detail

class Supervisor {
 public:
  Supervisor(Supervisor&&) noexcept = default;
  Supervisor& operator=(Supervisor&&) noexcept = delete;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor();

 private:
  Supervisor() = default;
  friend Result<Supervisor> start_supervisor(std::string, ProgramSpec, std::filesystem::path,
                                             std::shared_ptr<EventLog>, std::string,
                                             std::shared_ptr<ProcessHooks>, SupervisorTiming,
                                             std::shared_ptr<platform::ProgramJobs>);
  friend void join_supervisor(Supervisor&);
  friend SupervisorStatus supervisor_status(const Supervisor&);
  friend bool request_program_restart(Supervisor&);

  std::shared_ptr<supervisor_detail::Shared> shared_;
  std::unique_ptr<supervisor_detail::Watcher> watcher_;
};

// Where a host keeps the supervisor of one of its programs; empty until the programs are
// supervised. Dropping the supervisor ends its program before the drop returns. Whoever also
// reads the supervisor's status takes this lock first.
struct ProgramSlot {
  std::mutex mu;
  std::optional<Supervisor> supervisor;
};

// Starts the watcher thread "{kind}-{name}" and returns at once; the program's first start
// happens on that thread. `kind` is "worker" (with the host's link as `hooks`) or "process".
// With `jobs`, each run is in a job of its own that ends with the run, and with it everything
// the program started; a run whose job can't be had is logged ("{kind}.no_job") and runs
// without. Without `jobs`, only the run's process group ends with it.
Result<Supervisor> start_supervisor(std::string name, ProgramSpec program, std::filesystem::path logs_folder,
                                    std::shared_ptr<EventLog> log, std::string kind,
                                    std::shared_ptr<ProcessHooks> hooks, SupervisorTiming timing = {},
                                    std::shared_ptr<platform::ProgramJobs> jobs = nullptr);
// Stops the program and waits for the watcher; the state is "stopped" afterwards. A second
// call returns at once.
void join_supervisor(Supervisor& supervisor);
SupervisorStatus supervisor_status(const Supervisor& supervisor);
// Ends the running program so that it starts again after the current delay; false (and
// nothing asked) when it isn't running.
bool request_program_restart(Supervisor& supervisor);

}  // namespace qv

/*
 * Keeps a program running: a watcher thread starts it, polls it until it ends, records why, waits
 * and starts it again until told to stop. The watcher and the Supervisor handle share one state
 * object, holding a stop flag, a restart request and a status guarded by a mutex. Detached pump
 * threads copy the program's output into day files, except that with hooks the standard output
 * pipe goes to the hooks instead. Stopping sets the flag first and then joins the watcher, which
 * ends the child on its way out.
 */
#include "qvserver/src/supervisor/supervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "qv-worker/src/lib/frame.hpp"
#include "qvserver/src/lib/utc_time.hpp"
#include "qvserver/src/lib/utf8.hpp"

// POSIX leaves the declaration of this variable to the program; `run_once` filters it for each
// start.
extern char** environ;

namespace qv {

using namespace std::chrono_literals;

namespace {

// The longest a running program goes between checks for its exit, a restart request and a stop.
constexpr auto poll_period = 100ms;
// With short runs the waits go 1, 2, 4, 8, 16, 32 and then 60 seconds each; a run of at least
// `long_run` brings them back to 1.
constexpr auto first_delay = 1s;
constexpr auto longest_delay = 60s;
constexpr auto long_run = 60s;
constexpr std::size_t pump_buffer_bytes = 8192;
constexpr auto output_wait = 1s;  // for the pumps to write a program's last output
// How the reason of a start that failed begins.
constexpr std::string_view start_failure = "couldn't start ";

// TZ and TMPDIR carry on Linux what Windows gives every process: the time zone and the folder
// for temporary files.
constexpr std::array<std::string_view, 14> passed_variables = {
    "PATH", "PATHEXT", "SYSTEMROOT", "SYSTEMDRIVE", "WINDIR", "TEMP", "TMP",
    "COMSPEC", "HOME", "LANG", "USERPROFILE", "PROGRAMDATA", "TZ", "TMPDIR"};

// Changes only ASCII letters and doesn't depend on the locale; bytes of other characters stay as
// they are.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The output pumps of one run that haven't reached the end of their pipe.
struct PumpsLeft {
  std::mutex mu;
  std::condition_variable done;
  int running = 0;

  void ended() {
    {
      std::lock_guard lock(mu);
      // The count changes under the mutex so that a waiter can't miss the last pump between
      // testing the count and going to sleep.
      --running;
    }
    done.notify_all();
  }
  // Waits at most `time` for every pump to end: a program that has ended has closed its pipes,
  // unless something it started still holds them.
  void wait_for_end(std::chrono::nanoseconds time) {
    std::unique_lock lock(mu);
    done.wait_for(lock, time, [this] { return running == 0; });
  }
};

void pump_process_output(platform::UniqueFd pipe, std::shared_ptr<OutputLog> output) {
  std::vector<char> buffer(pump_buffer_bytes);
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every writing end is closed, including copies inherited by the program's own
    // children, so a pump can outlast the program. Read errors end it too, and the pipe closes on
    // return.
    if (n <= 0) return;
    output->write_chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

namespace supervisor_detail {

// Owned jointly by the handle and the watcher's run data. The restart request is set, and cleared
// between runs, under `status_mu`; the polling loop takes it with an atomic exchange and no lock.
struct Shared {
  StopFlag stop;
  mutable std::mutex status_mu;
  SupervisorStatus status;
  std::atomic<bool> restart_request{false};
};

}  // namespace supervisor_detail

using supervisor_detail::Shared;

Json serialize_supervisor_status(const SupervisorStatus& status) {
  // Unset optionals are written as null rather than left out. `short_run` isn't written.
  Json out = Json::object();
  out["state"] = status.state;
  out["pid"] = status.pid ? Json(*status.pid) : Json();
  out["started"] = status.started ? Json(*status.started) : Json();
  out["restarts"] = status.restarts;
  out["last_exit"] = status.last_exit ? Json(*status.last_exit) : Json();
  return out;
}

// Keeps just the variables on the list, each in its original spelling. A null environment gives an
// empty result.
std::vector<std::string> child_environment(const char* const* environment) {
  std::vector<std::string> out;
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // Skips entries without "=" and those that begin with it, since they have no name.
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = text.substr(0, eq);
    if (!is_valid_utf8(name)) continue;
    // The list is in capitals, so the comparison ignores ASCII case: "Path=/bin" is kept, and
    // passed on as "Path=/bin".
    const std::string upper = ascii_upper(name);
    if (std::find(passed_variables.begin(), passed_variables.end(), upper) == passed_variables.end()) continue;
    out.emplace_back(text);
  }
  return out;
}

OutputLog::OutputLog(std::filesystem::path folder, std::string kind, std::string name,
                     std::function<std::chrono::system_clock::time_point()> utc_now)
    : folder_(std::move(folder)), kind_(std::move(kind)), name_(std::move(name)), utc_now_(std::move(utc_now)) {}

std::filesystem::path OutputLog::day_file() const {
  return folder_ / (kind_ + "-" + name_ + "-" + format_utc_time(utc_now_()).date + ".log");
}

bool OutputLog::has_output_today() const {
  // A missing or unreadable file counts as no output. This looks at the file on disk and doesn't
  // take the log's lock.
  std::error_code ec;
  const auto size = std::filesystem::file_size(day_file(), ec);
  return !ec && size > 0;
}

void OutputLog::write_chunk(std::string_view chunk) {
  // The pumps for standard output and standard error share one log, so the date, the byte count
  // and the file must change together.
  std::lock_guard lock(mu_);
  std::string today = format_utc_time(utc_now_()).date;
  // The file is opened on the first chunk of each date. The date is recorded even when opening
  // fails, so chunks are then dropped until the next day.
  if (today != date_) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    const auto path = folder_ / (kind_ + "-" + name_ + "-" + today + ".log");
    platform::UniqueFd next(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    struct stat st {};
    // Starts from the file's present size, so output written earlier that day, even by a previous
    // process, counts towards the cap.
    bytes_today_ = next && ::fstat(next.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    file_ = std::move(next);
    date_ = std::move(today);
  }
  // Chunks are dropped here while the pump goes on reading, so the program doesn't block on a full
  // pipe. The cap is tested before the write, so the last chunk goes in whole: one byte under the
  // cap, a chunk of 8192 bytes ends 8191 over it.
  if (bytes_today_ >= daily_output_cap || !file_) return;
  if (worker::write_all(file_.get(), chunk)) bytes_today_ += chunk.size();
}

namespace {

// What the watcher thread runs with.
struct WatcherRun {
  std::string name;
  ProgramSpec program;
  std::string kind;
  std::shared_ptr<EventLog> log;
  std::shared_ptr<ProcessHooks> hooks;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<OutputLog> output;
  SupervisorTiming timing;
  std::shared_ptr<platform::ProgramJobs> jobs;

  void log_event(LogLevel level, std::string_view what, std::string message) const {
    if (!log) return;
    LogEvent ev;
    ev.level = level;
    ev.event = kind + "." + std::string(what);
    ev.host = name;
    ev.msg = std::move(message);
    log->event(ev);
  }

  bool start_pump(platform::UniqueFd pipe, const std::shared_ptr<PumpsLeft>& pumps, std::string& error) const {
    {
      // Counted before the thread exists; otherwise a wait could see zero while a pump was still
      // about to start.
      std::lock_guard lock(pumps->mu);
      ++pumps->running;
    }
    auto thread = platform::spawn_thread(
        "output-" + name,
        [fd = std::make_shared<platform::UniqueFd>(std::move(pipe)), out = output, pumps]() mutable {
          pump_process_output(std::move(*fd), std::move(out));
          pumps->ended();
        });
    if (!thread) {
      // Takes back the count, as no thread will do it.
      pumps->ended();
      error = thread.error().one_line();
      return false;
    }
    // Nobody joins a pump, since a process left behind may hold its pipe open. The thread owns the
    // pipe and shares ownership of the log and the counter, so it can outlive the run.
    thread->detach();
    return true;
  }

  // The job of a new run; none (logged) when it can't be had, and the run goes on without.
  std::optional<platform::Job> make_job() const {
    if (!jobs) return std::nullopt;
    auto made = jobs->make_job(kind, name);
    if (made) return std::move(*made);
    log_event(LogLevel::warn, "no_job", "runs without a job: " + made.error().one_line());
    return std::nullopt;
  }

  // One start and run of the program; gives the reason it ended (or couldn't start). The run's
  // job is ended with the run, which ends whatever the program started.
  std::string run_once() {
    // The job must exist before the start, because its descriptor is part of what the new process
    // is given; -1 stands for none.
    std::optional<platform::Job> job = make_job();
    platform::ProcessSpec process{program.command, program.args, program.cwd, child_environment(environ),
                                  hooks != nullptr, job ? job->join_fd() : -1};
    auto started = platform::spawn_process(process);
    if (!started) return std::string(start_failure) + program.command + ": " + started.error().one_line();
    platform::ChildProcess child = std::move(*started);
    // The program is already running at this point, so failing to join the job costs only the job,
    // not the run.
    if (!child.job_error.empty()) {
      log_event(LogLevel::warn, "no_job", "runs without a job: couldn't join " + job->folder().string() + ": " +
                                              child.job_error);
      job.reset();
    }
    // Each run gets a flag of its own, so a late request through an earlier run's flag can't end
    // this one.
    auto replace = std::make_shared<std::atomic<bool>>(false);
    if (hooks) {
      hooks->attach_worker_process(std::move(child.stdin_pipe), std::move(child.stdout_pipe), replace);
    }
    std::string pump_error;
    auto pumps_left = std::make_shared<PumpsLeft>();
    // With hooks, standard output has already been handed over and only standard error is pumped.
    // If the first pump can't start, the second isn't tried.
    bool pumps = (hooks || start_pump(std::move(child.stdout_pipe), pumps_left, pump_error)) &&
                 start_pump(std::move(child.stderr_pipe), pumps_left, pump_error);
    if (!pumps) {
      if (job) job->kill();
      child.end();
      return std::string(start_failure) + program.command + ": " + pump_error;
    }
    const pid_t pid = child.pid();
    {
      // The state becomes "running" only once the output is being read; from here on restart
      // requests are accepted.
      std::lock_guard lock(shared->status_mu);
      shared->status.state = "running";
      shared->status.short_run = false;
      shared->status.pid = static_cast<std::uint32_t>(pid);
      shared->status.started = format_utc_time(timing.utc_now()).timestamp;
    }
    log_event(LogLevel::info, "started", program.command + " running as process " + std::to_string(pid));

    std::string reason;
    for (;;) {
      // The exit is checked before any request, so a program that ended by itself is reported with
      // its own status even when a restart was also asked for.
      auto ended = child.poll_exit();
      if (!ended) {
        reason = "couldn't be watched: " + ended.error().one_line();
        child.end();  // the only way left to end it
        break;
      }
      if (*ended) {
        reason = "ended with " + platform::exit_status_text(**ended);
        // The reason is most likely in what it wrote last, once its pumps have written it; what
        // a shell or env says when it can't find the program it runs goes there too, when it
        // wrote anything.
        pumps_left->wait_for_end(output_wait);
        const bool wrote = output->has_output_today();
        const std::string file = output->day_file().string();
        // Shells and env exit with 127 when they can't find a command. A signal death is excluded
        // because its code isn't an exit status.
        if (!(*ended)->signaled && (*ended)->code == 127) {
          reason += wrote ? " (a program it runs wasn't found; its output says which: " + file + ")"
                          : std::string(" (a program it runs wasn't found)");
        } else if (wrote) {
          reason += " (its output may say why: " + file + ")";
        }
        break;
      }
      // When `replace` is set, the exchange is skipped and a restart request stays pending;
      // `supervise_program` clears it before the next run.
      if (replace->load() || shared->restart_request.exchange(false)) {
        if (job) job->kill();
        child.end();
        reason = "ended at the node's request";
        break;
      }
      // True means that a stop was asked for. The reason stays empty, which is fine because
      // `supervise_program` leaves its loop before using it.
      if (timing.wait(shared->stop, poll_period)) {
        if (job) job->kill();
        child.end();
        break;
      }
    }
    job.reset();  // ends what is left of the run: what the program started
    if (hooks) hooks->worker_process_ended();
    return reason;
  }

  void supervise_program() {
    auto delay = std::chrono::duration_cast<std::chrono::seconds>(first_delay);
    std::uint32_t restarts = 0;
    while (!shared->stop.is_set()) {
      const auto start = timing.now();
      std::string reason = run_once();
      // A run ended by a stop isn't counted as a restart and leaves `last_exit` as it was.
      if (shared->stop.is_set()) break;
      const bool long_enough = timing.now() - start >= long_run;
      if (long_enough) delay = first_delay;
      // A failed start counts as short however long it took to fail.
      const bool short_run = !long_enough || reason.starts_with(start_failure);
      // Counted when a run ends, before the wait, so a stop during the wait still leaves that
      // restart in the number.
      ++restarts;
      {
        std::lock_guard lock(shared->status_mu);
        shared->status.state = "waiting";
        shared->status.pid.reset();
        // A restart asked for while the run was ending by itself would end the next run.
        shared->restart_request.store(false);
        shared->status.restarts = restarts;
        shared->status.last_exit = reason;
        shared->status.short_run = short_run;
      }
      log_event(LogLevel::warn, "exited", reason + "; restarting in " + std::to_string(delay.count()) + " s");
      if (timing.wait(shared->stop, delay)) break;
      // Doubled after the wait, so the delay just logged is the one that was used; 32 becomes 60,
      // not 64.
      delay = std::min<std::chrono::seconds>(delay * 2, longest_delay);
    }
    {
      // Reached from every way out of the loop, so "stopped" is the last state the watcher sets.
      std::lock_guard lock(shared->status_mu);
      shared->status.state = "stopped";
      shared->status.pid.reset();
    }
    log_event(LogLevel::info, "stopped", "stopped");
  }
};

}  // namespace

Result<Supervisor> start_supervisor(std::string name, ProgramSpec program, std::filesystem::path logs_folder,
                                    std::shared_ptr<EventLog> log, std::string kind,
                                    std::shared_ptr<ProcessHooks> hooks, SupervisorTiming timing,
                                    std::shared_ptr<platform::ProgramJobs> jobs) {
  // Functions the caller left empty get the real clocks and a wait that the stop flag can cut
  // short. This must come before `timing` is copied from and moved below.
  if (!timing.now) timing.now = [] { return std::chrono::steady_clock::now(); };
  if (!timing.utc_now) timing.utc_now = [] { return std::chrono::system_clock::now(); };
  if (!timing.wait) timing.wait = [](const StopFlag& stop, std::chrono::nanoseconds d) { return stop.wait(d); };
  Supervisor supervisor;
  supervisor.shared_ = std::make_shared<Shared>();
  supervisor.watcher_ = std::make_unique<supervisor_detail::Watcher>();
  auto output = std::make_shared<OutputLog>(std::move(logs_folder), kind, name, timing.utc_now);
  auto run = std::make_shared<WatcherRun>(WatcherRun{name, std::move(program), kind, std::move(log), std::move(hooks),
                                                     supervisor.shared_, std::move(output), std::move(timing),
                                                     std::move(jobs)});
  // The closure shares ownership of the run data, so the thread doesn't depend on this function's
  // locals.
  auto thread = platform::spawn_thread(kind + "-" + name, [run] { run->supervise_program(); });
  // The half-built Supervisor is destroyed here; its destructor finds no thread to join.
  if (!thread) return std::unexpected(std::move(thread.error()));
  supervisor.watcher_->thread = std::move(*thread);
  return supervisor;
}

void join_supervisor(Supervisor& supervisor) {
  if (!supervisor.watcher_) return;
  // Must come before the join, which would otherwise wait for a loop that has no reason to end.
  supervisor.shared_->stop.set();
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(supervisor.watcher_->mu);
    // Taking the thread out under the lock lets just one caller join it, and the join itself runs
    // unlocked. Later calls find nothing and return, so calling this before the destructor does no
    // harm.
    thread.swap(supervisor.watcher_->thread);
  }
  if (thread && thread->joinable()) thread->join();
}

Supervisor::~Supervisor() { join_supervisor(*this); }

SupervisorStatus supervisor_status(const Supervisor& supervisor) {
  // The copy is made under the lock, so the state, process id and times in it belong together.
  std::lock_guard lock(supervisor.shared_->status_mu);
  return supervisor.shared_->status;
}

bool request_program_restart(Supervisor& supervisor) {
  // The watcher leaves "running" and clears the request under this same lock, so a request can't
  // slip in during the wait and end the next run. True means the request was noted; the polling
  // loop acts on it later.
  std::lock_guard lock(supervisor.shared_->status_mu);
  if (supervisor.shared_->status.state != "running") return false;
  supervisor.shared_->restart_request.store(true);
  return true;
}

}  // namespace qv

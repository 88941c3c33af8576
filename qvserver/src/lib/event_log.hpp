// The server's event log: one interface (`EventLog`) that every subsystem reports through, and
// its three forms. `FileLog` turns each event into one JSON line and hands it to the
// `log-writer` thread without ever blocking the caller, and can echo events on standard error;
// `ConsoleLog` prints to standard error; `HostLog` stamps a host's name on the events of that host.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace qv {

enum class LogLevel : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, fatal = 5 };

// "trace", "debug", "info", "warn", "error", "fatal".
std::string_view log_level_name(LogLevel level);
// The level of one of those exact names (lower case only), else none.
std::optional<LogLevel> parse_log_level(std::string_view name);

// One event, built by the caller and lent to the log for the call only.
struct LogEvent {
  std::vector<std::pair<std::string, Json>> fields;  // in the caller's order; may be empty
  std::string event;                                 // dotted name, e.g. "request.completed"
  std::string host;                                  // empty: none
  std::string req;                                   // request ID; empty: none
  std::string msg;
  LogLevel level = LogLevel::info;
};

// What the connection code reports for every answered request.
struct AccessEntry {
  std::chrono::nanoseconds elapsed{0};  // start of the request to the end of its answer
  std::string host;                     // empty for a stand-alone server
  std::string request_id;               // empty when the request couldn't be read
  std::string method = "-";             // "-" when the request couldn't be read
  std::string path = "-";               // "-" when the request couldn't be read
  std::uint64_t bytes = 0;              // body bytes written
  std::uint16_t status = 0;
  std::string client_ip;                // the client's address in its standard text form
  bool secure = false;                  // the connection is TLS
};

// Which file a line goes to.
struct LogRoute {
  enum class Kind : std::uint8_t { node, access, audit };
  Kind kind = Kind::node;
  std::string host;  // access only; may be empty
  auto operator<=>(const LogRoute&) const = default;
};

// The item of the log channel.
struct LogRecord {
  std::string date;  // UTC date of the moment the event was emitted, e.g. 2024-05-01
  std::string line;  // one JSON object, no line feed
  LogRoute route;
  // The line for the journal (LogEcho::journal), without its line feed; empty: none.
  std::string journal;
  // What repeats of that line are counted under: the event and host of an event that can come
  // once a request, else the event, host and message.
  std::string journal_kind;
};

// What a `FileLog` echoes on standard error besides writing its files.
enum class LogEcho : std::uint8_t {
  none,
  // Events at info and above (completed requests aside) as "[host] msg" or "msg", written by
  // the calling thread: a node in a console.
  console,
  // Events at warn and above as "warn: [host] msg" (the level's name first), written by the
  // `log-writer` thread, so that a slow standard error never holds the caller; repeats come at
  // most once a second with their count. Standard error is the journal under the service
  // manager.
  journal,
};

// The node settings' `logs` values.
struct LogSettings {
  std::filesystem::path folder;
  std::uint64_t max_bytes = 100ull * 1048576;  // size limit per file
  std::uint32_t retain_days = 30;
  LogLevel level = LogLevel::info;
};

// Where a `FileLog` and its writer read the time; the system clock unless a test gives another.
using LogClock = std::function<std::chrono::system_clock::time_point()>;

class EventLog {
 public:
  virtual ~EventLog() = default;
  // A plain message.
  virtual void message(std::string_view text) = 0;
  // The logging call that every subsystem uses.
  virtual void event(const LogEvent& ev) = 0;
  // The `request.completed` event of `entry` under its own host.
  void request_completed(const AccessEntry& entry) { request_completed_under(entry, entry.host); }
  // The same under `host` (empty: none). Unless a form writes the line itself, it builds the
  // event and passes it to `event`.
  virtual void request_completed_under(const AccessEntry& entry, std::string_view host);
};

// Builds an event without a request ID and hands it to `log`; `host` empty for a node-wide
// event.
void log_node_event(EventLog& log, LogLevel level, std::string event, std::string msg, std::string host = {},
                    std::vector<std::pair<std::string, Json>> fields = {});

// The `request.completed` event of an answered request (level info, fields peer, method,
// path, status, bytes, ms, tls; the path cut to its first 120 characters).
LogEvent request_completed_event(const AccessEntry& entry);

// The JSON line of request_completed_event(entry) with `host` as its host, written straight
// into one buffer: byte for byte what format_log_line makes of that event.
std::string format_access_line(const AccessEntry& entry, std::string_view host,
                               std::string_view timestamp, std::string_view node);

// The event's JSON line: ts, level, node, host (when set), event, msg, req (when set),
// fields (when any; members in byte order of their names, the last of a repeated name wins).
std::string format_log_line(const LogEvent& ev, std::chrono::system_clock::time_point time,
                            std::string_view node);

// An event's line in the journal: the level's name, ": ", the host in square brackets and a
// blank when there is one, then the message with each line break made a blank, so that it stays
// one line ("warn: [www] can't listen on 0.0.0.0:443 (https): Address already in use").
std::string journal_text(LogLevel level, std::string_view host, std::string_view msg);
// What the journal counts an event's repeats under (LogRecord::journal_kind): its event and
// host, one per line, for an event that can come once a request (it has a request ID, or is one
// of proxy.failed, call.failed, worker.deadline, conn.busy, conn.accept_failed,
// static.unavailable, admin.login_failed, admin.refused, admin.setup_failed, api.refused), and
// for any other its message too, so that its different
// lines all get through and only its repeats are counted.
std::string journal_kind(const LogEvent& ev);

// Writes `text` and a line feed to standard error whole, so lines of different threads never
// interleave, and in the order the calls took the process-wide standard-error lock. The lock
// is held only to queue the line: when another thread is writing, that thread writes this line
// too, after the ones queued before it, and this call returns at once.
void write_stderr_line(std::string_view text);

// Writes whole lines to a descriptor without ever waiting for it: standard error under the
// service manager, where a journal that stalls must hold up neither the log files nor the stop.
// Lines the descriptor doesn't take at once are left out and counted, except the rest of a line
// it took in part, which goes first the next time; then the count, as the line "warn: N lines
// not shown here; the log files have them", once there is room for it.
class LinesWithoutWaiting {
 public:
  explicit LinesWithoutWaiting(int fd);
  ~LinesWithoutWaiting();
  LinesWithoutWaiting(const LinesWithoutWaiting&) = delete;
  LinesWithoutWaiting& operator=(const LinesWithoutWaiting&) = delete;

  // `lines` each end with a line feed; nothing at all only writes what waits.
  void write(std::string_view lines);
  // A line's rest or the count waits for room.
  bool behind() const { return !rest_.empty() || unshown_ > 0; }
  std::uint64_t left_out() const { return unshown_; }

 private:
  enum class Kind : std::uint8_t { plain, socket, own_pipe, polled_pipe };
  // The bytes of `data` the descriptor took at once.
  std::size_t write_some(std::string_view data);

  int fd_;
  int own_ = -1;  // the pipe opened anew, not waiting
  Kind kind_ = Kind::plain;
  std::string rest_;
  std::uint64_t unshown_ = 0;
};

// With `on`, standard error is written from now on without waiting (LinesWithoutWaiting over
// the descriptor that is standard error now); without, as before, waiting for it.
void write_stderr_without_waiting(bool on = true);
// Writes what standard error was left behind with, when it takes it now; true while some of
// it still waits.
bool catch_up_stderr();

// The plain log of a stand-alone server: every event as "[host] msg" or "msg" on standard error.
class ConsoleLog final : public EventLog {
 public:
  void message(std::string_view text) override;
  void event(const LogEvent& ev) override;
  // Prints the message alone, without the event.
  void request_completed_under(const AccessEntry& entry, std::string_view host) override;
};

// Stamps `host` on the events of one host that carry no host of their own.
class HostLog final : public EventLog {
 public:
  HostLog(std::string host, std::shared_ptr<EventLog> inner);
  void message(std::string_view text) override;
  void event(const LogEvent& ev) override;
  void request_completed_under(const AccessEntry& entry, std::string_view host) override;
  const std::string& host() const { return host_; }

 private:
  std::string host_;
  std::shared_ptr<EventLog> inner_;
};

class LogChannel;
struct LogCounters;

// The node's log. Events pass the level filter (completed requests and "admin." events always
// do), are formatted on the calling thread and queued for the `log-writer` thread; a full
// queue or an overload drops and counts them, never waits.
class FileLog final : public EventLog {
 public:
  ~FileLog() override;
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  void message(std::string_view text) override;
  void event(const LogEvent& ev) override;
  // Writes the access line itself, without the event.
  void request_completed_under(const AccessEntry& entry, std::string_view host) override;

  // Closes the log and waits for the writer to write what was queued, flush and close its
  // files. Callable more than once; events emitted afterwards are discarded.
  void stop();

 private:
  friend Result<std::shared_ptr<FileLog>> start_logger(const LogSettings&, std::string, LogEcho,
                                                       LogClock);
  FileLog(std::string node, LogEcho echo, LogLevel min_level, LogClock clock);
  void send(LogRecord record, LogLevel level);

  std::string node_;
  LogEcho echo_;
  LogLevel min_level_;
  LogClock clock_;
  std::shared_ptr<LogCounters> counters_;
  // Senders hold it shared (they never wait for one another), the stop holds it alone.
  std::shared_mutex sender_mu_;
  std::shared_ptr<LogChannel> sender_;  // null once stopped
  std::mutex writer_mu_;
  std::optional<std::thread> writer_;
};

// Creates the log folder and starts the `log-writer` thread. On failure nothing is left
// running. `clock` replaces the system clock (tests).
Result<std::shared_ptr<FileLog>> start_logger(const LogSettings& settings, std::string node_id,
                                              LogEcho echo, LogClock clock = {});
// The same with the console's echo on or off.
inline Result<std::shared_ptr<FileLog>> start_logger(const LogSettings& settings, std::string node_id,
                                                     bool echo, LogClock clock = {}) {
  return start_logger(settings, std::move(node_id), echo ? LogEcho::console : LogEcho::none, std::move(clock));
}

// The same as `log->stop()`.
void stop_logger(FileLog& log);

}  // namespace qv

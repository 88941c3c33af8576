#include "qvserver/src/lib/event_log.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <system_error>

#include "platform/thread.hpp"
#include "qvserver/src/lib/log_writer.hpp"
#include "qvserver/src/lib/utc_time.hpp"

namespace qv {

namespace {

constexpr std::string_view level_names[] = {"trace", "debug", "info", "warn", "error", "fatal"};
constexpr std::uint64_t shed_low_levels_at = 8000;
constexpr std::size_t path_chars_shown = 120;

// The first `n` characters (UTF-8 sequences, counted by their lead bytes) of `text`.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// A JSON string; text that needs no escape is copied as it is, the rest goes through the
// shared JSON writer (which gives the same bytes for plain text).
void append_string(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      append_json_string(out, text);
      return;
    }
  }
  out += '"';
  out.append(text);
  out += '"';
}

void append_value(std::string& out, const Json& v) {
  char buf[32];
  switch (v.type()) {
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::number_unsigned: {
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_integer: {
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    default:
      out += json_dump(v);
  }
}

void append_key(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The lines of standard error. A thread appends its whole line to the pending text under a lock
// held only for the copy; the thread that finds nobody writing becomes the writer and writes
// the pending text, with whatever the others append meanwhile, until none is left. The others
// return at once, so a line never waits for another thread's write unless the pending text is
// full. Lines stay whole and in the order they were added, and the writer leaves only when
// nothing is pending, so every added line is written before its writer goes back to its work.
// Once told to write without waiting, the writer never waits for the descriptor either
// (LinesWithoutWaiting), and so nobody waits for room in the pending text.
class StderrLines {
 public:
  void add(std::string_view host, std::string_view text) {
    std::unique_lock lock(mu_);
    if (!without_waiting_ && writing_ && pending_.size() >= max_pending) {
      ++waiting_;
      room_.wait(lock, [this] { return !writing_ || pending_.size() < max_pending; });
      --waiting_;
    }
    if (!host.empty()) {
      pending_ += '[';
      pending_ += host;
      pending_ += "] ";
    }
    pending_ += text;
    pending_ += '\n';
    if (writing_) return;
    write_pending(lock);
  }

  void write_without_waiting(bool on) {
    std::lock_guard lock(mu_);
    without_waiting_ = on ? std::make_shared<LinesWithoutWaiting>(STDERR_FILENO) : nullptr;
    behind_ = false;
  }

  bool catch_up() {
    std::unique_lock lock(mu_);
    if (without_waiting_ && behind_ && !writing_) write_pending(lock);
    return behind_;
  }

 private:
  static constexpr std::size_t max_pending = 64 * 1024;  // then the adding threads wait
  static constexpr std::size_t max_kept = 256 * 1024;    // a buffer larger than this is freed

  // Under `lock`, which it lets go while it writes; writes once even with nothing pending, so
  // that what a descriptor that doesn't wait was left behind with goes out.
  void write_pending(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    const std::shared_ptr<LinesWithoutWaiting> out = without_waiting_;
    do {
      // Only the writer touches `batch_` outside the lock.
      batch_.swap(pending_);
      if (waiting_ > 0) room_.notify_all();
      lock.unlock();
      if (out)
        out->write(batch_);
      else
        write_all(STDERR_FILENO, batch_);
      batch_.clear();
      if (batch_.capacity() > max_kept) std::string().swap(batch_);
      lock.lock();
    } while (!pending_.empty());
    behind_ = out && out == without_waiting_ && out->behind();
    writing_ = false;
    if (waiting_ > 0) room_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable room_;
  std::string pending_;
  std::string batch_;
  std::size_t waiting_ = 0;
  bool writing_ = false;
  std::shared_ptr<LinesWithoutWaiting> without_waiting_;  // none: writes wait for the descriptor
  bool behind_ = false;  // the last write left a line's rest or a count for later
};

// Never destroyed: threads that outlive the program's static objects may still write a line.
StderrLines& stderr_lines() {
  static auto* lines = new StderrLines;
  return *lines;
}

// The events that can come once a request: the journal counts their repeats by event and host
// whatever their messages say.
constexpr std::string_view per_request_events[] = {
    "admin.login_failed", "admin.refused", "admin.setup_failed", "api.refused",        "call.failed",
    "conn.accept_failed", "conn.busy",     "proxy.failed",       "static.unavailable", "worker.deadline"};

// A plain message as an event: level info, event "message", nothing else.
LogEvent message_event(std::string_view text) {
  LogEvent ev;
  ev.level = LogLevel::info;
  ev.event = "message";
  ev.msg = std::string(text);
  return ev;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  const auto i = static_cast<std::size_t>(level);
  return i < std::size(level_names) ? level_names[i] : std::string_view("fatal");
}

std::optional<LogLevel> parse_log_level(std::string_view name) {
  for (std::size_t i = 0; i < std::size(level_names); ++i) {
    if (level_names[i] == name) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

void write_stderr_line(std::string_view text) { stderr_lines().add({}, text); }

void write_stderr_without_waiting(bool on) { stderr_lines().write_without_waiting(on); }

bool catch_up_stderr() { return stderr_lines().catch_up(); }

// LinesWithoutWaiting

LinesWithoutWaiting::LinesWithoutWaiting(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::socket;
  } else if (S_ISFIFO(st.st_mode)) {
    // A pipe of its own opened anew, so that it alone doesn't wait: the descriptor itself is
    // shared with whoever else writes it.
    own_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    kind_ = own_ >= 0 ? Kind::own_pipe : Kind::polled_pipe;
  }
}

LinesWithoutWaiting::~LinesWithoutWaiting() {
  if (own_ >= 0) ::close(own_);
}

std::size_t LinesWithoutWaiting::write_some(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::string_view rest = data.substr(done);
    ssize_t n = 0;
    switch (kind_) {
      case Kind::socket:
        n = ::send(fd_, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Kind::own_pipe:
        n = ::write(own_, rest.data(), rest.size());
        break;
      case Kind::polled_pipe: {
        // A pipe that has room takes PIPE_BUF bytes without waiting.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return done;
        n = ::write(fd_, rest.data(), std::min<std::size_t>(rest.size(), PIPE_BUF));
        break;
      }
      case Kind::plain:
        n = ::write(fd_, rest.data(), rest.size());
        break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return done;
    if (n <= 0) return data.size();  // a descriptor that fails takes nothing ever again: not a delay
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void LinesWithoutWaiting::write(std::string_view lines) {
  const auto leave_out = [this](std::string_view text) {
    unshown_ += static_cast<std::uint64_t>(std::ranges::count(text, '\n'));
  };
  if (!rest_.empty()) {
    rest_.erase(0, write_some(rest_));
    if (!rest_.empty()) return leave_out(lines);
  }
  if (unshown_ > 0) {
    const std::string note =
        journal_text(LogLevel::warn, {},
                     std::to_string(unshown_) + (unshown_ == 1 ? " line" : " lines") +
                         " not shown here; the log files have them") +
        '\n';
    const std::size_t n = write_some(note);
    if (n == 0) return leave_out(lines);
    unshown_ = 0;
    if (n < note.size()) {
      rest_ = note.substr(n);
      return leave_out(lines);
    }
  }
  const std::size_t n = write_some(lines);
  if (n == lines.size()) return;
  // The line cut at `n` is finished later; the ones after it are left out.
  std::size_t next = n;
  if (n > 0 && lines[n - 1] != '\n') {
    next = lines.find('\n', n);
    next = next == std::string_view::npos ? lines.size() : next + 1;
    rest_ = lines.substr(n, next - n);
  }
  leave_out(lines.substr(next));
}

std::string journal_text(LogLevel level, std::string_view host, std::string_view msg) {
  std::string out(log_level_name(level));
  out += ": ";
  if (!host.empty()) {
    out += '[';
    out += host;
    out += "] ";
  }
  for (const char c : msg) out += c == '\n' || c == '\r' ? ' ' : c;
  return out;
}

std::string journal_kind(const LogEvent& ev) {
  std::string kind = ev.event;
  kind += '\n';
  kind += ev.host;
  const bool per_request = !ev.req.empty() || std::ranges::find(per_request_events, ev.event) !=
                                                   std::end(per_request_events);
  if (!per_request) {
    kind += '\n';
    kind += ev.msg;
  }
  return kind;
}

namespace {

std::uint64_t elapsed_ms(const AccessEntry& entry) {
  const auto elapsed = entry.elapsed.count() < 0 ? std::chrono::nanoseconds(0) : entry.elapsed;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The `request.completed` message: peer, method, path (cut), status, bytes, milliseconds.
std::string access_message(const AccessEntry& entry, std::string_view path, std::uint64_t ms) {
  std::string msg;
  msg.reserve(entry.client_ip.size() + entry.method.size() + path.size() + 40);
  msg += entry.client_ip;
  msg += ' ';
  msg += entry.method;
  msg += ' ';
  msg += path;
  msg += ' ';
  msg += std::to_string(entry.status);
  msg += ' ';
  msg += std::to_string(entry.bytes);
  msg += "B ";
  msg += std::to_string(ms);
  msg += "ms";
  return msg;
}

}  // namespace

LogEvent request_completed_event(const AccessEntry& entry) {
  const std::string_view path = first_chars(entry.path, path_chars_shown);
  const auto ms = elapsed_ms(entry);
  LogEvent ev;
  ev.level = LogLevel::info;
  ev.event = "request.completed";
  ev.host = entry.host;
  ev.req = entry.request_id;
  ev.msg = access_message(entry, path, ms);
  ev.fields.reserve(7);
  ev.fields.emplace_back("peer", Json(entry.client_ip));
  ev.fields.emplace_back("method", Json(entry.method));
  ev.fields.emplace_back("path", Json(std::string(path)));
  ev.fields.emplace_back("status", Json(entry.status));
  ev.fields.emplace_back("bytes", Json(entry.bytes));
  ev.fields.emplace_back("ms", Json(ms));
  ev.fields.emplace_back("tls", Json(entry.secure));
  return ev;
}

void EventLog::request_completed_under(const AccessEntry& entry, std::string_view host) {
  LogEvent ev = request_completed_event(entry);
  ev.host = std::string(host);
  event(ev);
}

std::string format_access_line(const AccessEntry& entry, std::string_view host, std::string_view timestamp,
                               std::string_view node) {
  const std::string_view path = first_chars(entry.path, path_chars_shown);
  const auto ms = elapsed_ms(entry);
  char status[8];
  const std::string_view status_text(status, std::to_chars(status, status + sizeof status, entry.status).ptr);
  char bytes[24];
  const std::string_view bytes_text(bytes, std::to_chars(bytes, bytes + sizeof bytes, entry.bytes).ptr);
  char millis[24];
  const std::string_view ms_text(millis, std::to_chars(millis, millis + sizeof millis, ms).ptr);

  std::string out;
  out.reserve(250 + node.size() + host.size() + entry.request_id.size() + 2 * (entry.client_ip.size() +
                                                                              entry.method.size() + path.size()));
  out += "{\"ts\":\"";
  out += timestamp;
  out += "\",\"level\":\"info\"";
  append_key(out, "node");
  append_string(out, node);
  if (!host.empty()) {
    append_key(out, "host");
    append_string(out, host);
  }
  out += ",\"event\":\"request.completed\"";
  append_key(out, "msg");
  const auto plain = [](std::string_view text) {
    return std::ranges::all_of(text, [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
  };
  const std::string_view pieces[] = {entry.client_ip, " ", entry.method, " ", path, " ", status_text, " ",
                                     bytes_text, "B ", ms_text, "ms"};
  if (plain(entry.client_ip) && plain(entry.method) && plain(path)) {
    out += '"';
    for (const auto piece : pieces) out += piece;
    out += '"';
  } else {  // the shared JSON writer escapes the message as a whole
    append_string(out, access_message(entry, path, ms));
  }
  if (!entry.request_id.empty()) {
    append_key(out, "req");
    append_string(out, entry.request_id);
  }
  // The fields in byte order of their names.
  out += ",\"fields\":{\"bytes\":";
  out += bytes_text;
  out += ",\"method\":";
  append_string(out, entry.method);
  out += ",\"ms\":";
  out += ms_text;
  out += ",\"path\":";
  append_string(out, path);
  out += ",\"peer\":";
  append_string(out, entry.client_ip);
  out += ",\"status\":";
  out += status_text;
  out += entry.secure ? ",\"tls\":true}}" : ",\"tls\":false}}";
  return out;
}

std::string format_log_line(const LogEvent& ev, std::chrono::system_clock::time_point time,
                            std::string_view node) {
  std::string out;
  out.reserve(160 + ev.msg.size() + ev.event.size() + node.size() + ev.fields.size() * 24);
  out += "{\"ts\":\"";
  out += format_utc_time(time).timestamp;
  out += "\",\"level\":\"";
  out += log_level_name(ev.level);
  out += '"';
  append_key(out, "node");
  append_string(out, node);
  if (!ev.host.empty()) {
    append_key(out, "host");
    append_string(out, ev.host);
  }
  append_key(out, "event");
  append_string(out, ev.event);
  append_key(out, "msg");
  append_string(out, ev.msg);
  if (!ev.req.empty()) {
    append_key(out, "req");
    append_string(out, ev.req);
  }
  if (!ev.fields.empty()) {
    // Members in byte order of their names; of a repeated name the last value wins.
    std::vector<std::size_t> order(ev.fields.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return ev.fields[a].first < ev.fields[b].first;
    });
    append_key(out, "fields");
    out += '{';
    bool first = true;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const auto& [name, value] = ev.fields[order[k]];
      if (k + 1 < order.size() && ev.fields[order[k + 1]].first == name) continue;
      if (!first) out += ',';
      first = false;
      append_string(out, name);
      out += ':';
      append_value(out, value);
    }
    out += '}';
  }
  out += '}';
  return out;
}

// ConsoleLog

void ConsoleLog::message(std::string_view text) { write_stderr_line(text); }

void ConsoleLog::event(const LogEvent& ev) { stderr_lines().add(ev.host, ev.msg); }

void ConsoleLog::request_completed_under(const AccessEntry& entry, std::string_view host) {
  stderr_lines().add(host, access_message(entry, first_chars(entry.path, path_chars_shown), elapsed_ms(entry)));
}

// HostLog

HostLog::HostLog(std::string host, std::shared_ptr<EventLog> inner)
    : host_(std::move(host)), inner_(std::move(inner)) {}

void HostLog::message(std::string_view text) {
  event(message_event(text));
}

void HostLog::request_completed_under(const AccessEntry& entry, std::string_view host) {
  if (inner_) inner_->request_completed_under(entry, host.empty() ? std::string_view(host_) : host);
}

void HostLog::event(const LogEvent& ev) {
  if (!inner_) return;
  if (!ev.host.empty()) {
    inner_->event(ev);
    return;
  }
  LogEvent copy = ev;
  copy.host = host_;
  inner_->event(copy);
}

// FileLog

FileLog::FileLog(std::string node, LogEcho echo, LogLevel min_level, LogClock clock)
    : node_(std::move(node)),
      echo_(echo),
      min_level_(min_level),
      clock_(std::move(clock)),
      counters_(std::make_shared<LogCounters>()) {}

FileLog::~FileLog() { stop(); }

void FileLog::message(std::string_view text) {
  event(message_event(text));
}

void FileLog::event(const LogEvent& ev) {
  const bool completed = ev.event == "request.completed";
  const bool admin = ev.event.starts_with("admin.");
  if (!completed && !admin && ev.level < min_level_) return;
  if (echo_ == LogEcho::console && ev.level >= LogLevel::info && !completed) stderr_lines().add(ev.host, ev.msg);

  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  LogRecord record;
  record.date = format_utc_time(now).date;
  record.line = format_log_line(ev, now, node_);
  if (completed) {
    record.route = LogRoute{LogRoute::Kind::access, ev.host};
  } else if (admin) {
    record.route.kind = LogRoute::Kind::audit;
  }
  if (echo_ == LogEcho::journal && ev.level >= LogLevel::warn && !completed) {
    record.journal = journal_text(ev.level, ev.host, ev.msg);
    record.journal_kind = journal_kind(ev);
  }
  send(std::move(record), ev.level);
}

void FileLog::request_completed_under(const AccessEntry& entry, std::string_view host) {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  UtcTime time = format_utc_time(now);
  LogRecord record;
  record.line = format_access_line(entry, host, time.timestamp, node_);
  record.date = std::move(time.date);
  record.route = LogRoute{LogRoute::Kind::access, std::string(host)};
  send(std::move(record), LogLevel::info);
}

void FileLog::send(LogRecord record, LogLevel level) {
  LogCounters& c = *counters_;
  if (level <= LogLevel::debug && c.queued.load(std::memory_order_relaxed) >= shed_low_levels_at) {
    c.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::shared_lock lock(sender_mu_);
  if (!sender_) return;
  c.queued.fetch_add(1, std::memory_order_relaxed);
  if (!sender_->try_send(std::move(record))) {
    c.queued.fetch_sub(1, std::memory_order_relaxed);
    c.dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void FileLog::stop() {
  {
    std::unique_lock lock(sender_mu_);
    if (sender_) {
      sender_->close();
      sender_.reset();
    }
  }
  std::optional<std::thread> t;
  {
    std::lock_guard lock(writer_mu_);
    t = std::move(writer_);
    writer_.reset();
  }
  if (t && t->joinable()) t->join();
}

Result<std::shared_ptr<FileLog>> start_logger(const LogSettings& settings, std::string node_id,
                                              LogEcho echo, LogClock clock) {
  std::error_code ec;
  std::filesystem::create_directories(settings.folder, ec);
  if (ec) {
    return fail(Error(ec.message()).wrap("creating the log folder " + settings.folder.string()));
  }
  auto channel = std::make_shared<LogChannel>();
  std::shared_ptr<FileLog> log(new FileLog(node_id, echo, settings.level, clock));
  auto writer = std::make_shared<LogWriter>(make_log_writer(settings, std::move(node_id), clock));
  writer->journal_on = echo == LogEcho::journal;
  auto counters = log->counters_;
  auto thread = platform::spawn_thread("log-writer", [channel, writer, counters] {
    log_writer_loop(*channel, *writer, *counters);
  });
  if (!thread) return fail(thread.error().wrap("starting the log writer"));
  log->sender_ = std::move(channel);
  log->writer_ = std::move(*thread);
  return log;
}

void stop_logger(FileLog& log) { log.stop(); }

void log_node_event(EventLog& log, LogLevel level, std::string event, std::string msg, std::string host,
                    std::vector<std::pair<std::string, Json>> fields) {
  LogEvent ev;
  ev.level = level;
  ev.event = std::move(event);
  ev.msg = std::move(msg);
  ev.host = std::move(host);
  ev.fields = std::move(fields);
  log.event(ev);
}

}  // namespace qv

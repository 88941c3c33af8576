/*
 * Carries log records from many sending threads to files and standard error through one writer
 * thread. Senders queue records under the channel's mutex; the loop takes what is queued as one
 * batch, appends each line to its route's open file, queues or holds its journal text, flushes the
 * files and only then turns to standard error. The writer's state has no lock, so its functions
 * belong on the loop's thread; the two sides share just the channel and two atomic counters.
 * Closing the channel ends the loop once the queue is drained.
 */
#include "qvserver/src/lib/log_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "qvserver/src/lib/utc_time.hpp"

namespace qv {

bool LogChannel::try_send(LogRecord&& record) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // A refused record has not been moved from, so the caller still holds it whole.
    if (closed_ || queue_.size() >= capacity) return false;
    queue_.push_back(std::move(record));
    wake = receiver_waiting_;
    // Lowering the flag here means that only the first sender after a wait pays for a wake-up; the
    // receiver raises it again before it next waits.
    receiver_waiting_ = false;
  }
  if (wake) ready_.notify_one();
  return true;
}

void LogChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool LogChannel::receive_all(std::vector<LogRecord>& out) {
  std::unique_lock lock(mu_);
  // The writer waits as long as the log runs; the periodic wake-up only re-checks.
  while (queue_.empty() && !closed_) {
    receiver_waiting_ = true;
    ready_.wait_for(lock, std::chrono::seconds(1));
  }
  return take_all(out);
}

bool LogChannel::receive_all_within(std::vector<LogRecord>& out, std::chrono::nanoseconds time) {
  std::unique_lock lock(mu_);
  // The deadline is fixed once, so that wake-ups without a record don't stretch the wait.
  const auto until = std::chrono::steady_clock::now() + time;
  while (queue_.empty() && !closed_ && std::chrono::steady_clock::now() < until) {
    receiver_waiting_ = true;
    ready_.wait_until(lock, until);
  }
  if (queue_.empty() && !closed_) {  // the time passed
    receiver_waiting_ = false;
    // True with nothing taken lets the loop run a round without records, to write held lines or
    // close idle files.
    return true;
  }
  return take_all(out);
}

bool LogChannel::take_all(std::vector<LogRecord>& out) {
  receiver_waiting_ = false;
  // Both callers stop waiting on an empty queue only when the channel is closed, so empty here
  // means closed and drained.
  if (queue_.empty()) return false;
  out.reserve(out.size() + queue_.size());
  for (auto& r : queue_) out.push_back(std::move(r));
  queue_.clear();
  return true;
}

void LogChannel::linger(std::chrono::microseconds time) {
  std::unique_lock lock(mu_);
  // The test looks at `closed_` alone and `receiver_waiting_` stays false, so senders fill the
  // queue meanwhile without a notify.
  ready_.wait_for(lock, time, [this] { return closed_; });
}

std::chrono::system_clock::time_point LogWriter::now() const {
  return clock ? clock() : std::chrono::system_clock::now();
}

void LogWriter::flush_all() {
  for (auto& [route, file] : open_files) file.flush();
}

LogWriter make_log_writer(const LogSettings& settings, std::string node, LogClock clock) {
  LogWriter w;
  w.folder = settings.folder;
  w.node = std::move(node);
  // Widened before multiplying: 30,000 days are 2,592,000,000 seconds, more than a signed 32-bit
  // number holds.
  w.retention = std::chrono::seconds(static_cast<std::int64_t>(settings.retain_days) * 86400);
  w.limit = settings.max_bytes;
  w.clock = std::move(clock);
  return w;
}

void prune_old_logs(const LogWriter& writer) {
  const auto now = writer.now();
  const auto epoch = std::chrono::system_clock::time_point{};
  auto cutoff = epoch;
  if (now - epoch > writer.retention) cutoff = now - writer.retention;
  prune_log_files(writer.folder, cutoff);
}

namespace {

constexpr std::uint32_t last_checked_part = 10000;
constexpr std::chrono::microseconds gather_time{1000};

std::uint64_t file_size_or_zero(const std::filesystem::path& p) {
  struct stat st {};
  // A file that doesn't exist yet counts as empty, which ends the search for a part with room.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

void write_log_line(LogWriter& writer, const LogRecord& record, std::atomic<std::uint64_t>& queued) {
  // Lowered before anything can return early, so a record that can't be written still leaves the
  // count.
  queued.fetch_sub(1, std::memory_order_relaxed);
  // The date is empty at start, so the first record prunes too.
  if (record.date != writer.current_date) {
    writer.current_date = record.date;
    prune_old_logs(writer);
  }
  const std::uint64_t line_size = record.line.size() + 1;
  auto it = writer.open_files.find(record.route);
  const bool same_date = it != writer.open_files.end() && it->second.date() == record.date;
  // With a limit of 1,000 and 990 bytes in the file, a line of 10 bytes with its line feed still
  // fits; one of 11 starts the next part.
  if (!same_date || it->second.bytes() + line_size > writer.limit) {
    // A new date, or a route with no open file, searches from part 0, so after a restart the
    // writer goes on in the first part that has room.
    std::uint32_t part = same_date ? it->second.part() + 1 : 0;
    std::error_code ec;
    std::filesystem::create_directories(log_route_folder(writer.folder, record.route), ec);
    if (ec) return;
    std::filesystem::path path;
    std::uint64_t size = 0;
    for (;;) {
      path = log_file_path(writer.folder, record.route, record.date, part);
      size = file_size_or_zero(path);
      // The new line isn't counted here: a line longer than the limit would otherwise fit no part,
      // not even an empty one. Past the last checked part the file is taken whatever its size,
      // which bounds the search.
      if (part > last_checked_part || size < writer.limit) break;
      ++part;
    }
    auto opened = OpenLogFile::open(path, record.date, part, size);
    if (!opened) return;
    if (it != writer.open_files.end()) {
      it->second = std::move(*opened);  // flushes and closes the previous file
    } else {
      it = writer.open_files.emplace(record.route, std::move(*opened)).first;
    }
  }
  if (record.route.kind == LogRoute::Kind::access) writer.access_written[record.route] = std::chrono::steady_clock::now();
  it->second.append(record.line);
}

namespace {

constexpr std::chrono::seconds journal_second{1};
constexpr std::chrono::milliseconds catch_up_time{200};

void queue_journal_text(LogWriter& writer, std::string_view text) {
  if (!writer.journal_out.empty()) writer.journal_out += '\n';
  writer.journal_out += text;
}

void queue_held_lines(LogWriter& writer, JournalKind& kind, std::chrono::system_clock::time_point now) {
  std::string text = std::move(kind.held_text);
  if (kind.held > 1) text += " (" + std::to_string(kind.held) + " lines of " + kind.event + " since the last one)";
  queue_journal_text(writer, text);
  kind.held = 0;
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  kind.held_text.clear();
  kind.last_line = now;
}

void write_journal(LogWriter& writer) {
  if (writer.journal_out.empty()) return;
  write_stderr_line(writer.journal_out);
  writer.journal_out.clear();
  // Clearing keeps the allocation; after a burst the memory is given back by swapping with a fresh
  // string.
  if (writer.journal_out.capacity() > 65536) std::string().swap(writer.journal_out);
}

}  // namespace

void add_journal_line(LogWriter& writer, const LogRecord& record) {
  const auto now = writer.now();
  auto [it, added] = writer.journal_kinds.try_emplace(record.journal_kind);
  JournalKind& kind = it->second;
  // After a line at 10.0 s, one at 10.4 s is held and one at 11.0 s is written. A clock set back
  // before the last line also ends the hold, which could otherwise last until the clock caught up.
  if (!added && now - kind.last_line < journal_second && now >= kind.last_line) {
    ++kind.held;
    kind.held_text = record.journal;
    return;
  }
  if (added) kind.event = record.journal_kind.substr(0, record.journal_kind.find('\n'));
  if (kind.held > 0) {  // a second passed before the held lines were written: they go first
    queue_held_lines(writer, kind, now);
  }
  queue_journal_text(writer, record.journal);
  kind.last_line = now;
}

void add_held_journal_lines(LogWriter& writer, bool all) {
  const auto now = writer.now();
  for (auto it = writer.journal_kinds.begin(); it != writer.journal_kinds.end();) {
    JournalKind& kind = it->second;
    const bool over = now - kind.last_line >= journal_second || now < kind.last_line;
    if (kind.held > 0 && (all || over)) {
      queue_held_lines(writer, kind, now);
      ++it;
    } else if (kind.held == 0 && over) {
      // A kind missing from the map is written at once, just as one whose second is over, so
      // forgetting it changes nothing and keeps the map from growing with every kind ever seen.
      it = writer.journal_kinds.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::chrono::system_clock::time_point> next_journal_due(const LogWriter& writer) {
  std::optional<std::chrono::system_clock::time_point> due;
  for (const auto& [name, kind] : writer.journal_kinds)
    if (kind.held > 0 && (!due || kind.last_line + journal_second < *due)) due = kind.last_line + journal_second;
  return due;
}

void close_idle_access_files(LogWriter& writer, std::chrono::steady_clock::time_point now) {
  for (auto it = writer.access_written.begin(); it != writer.access_written.end();) {
    if (now - it->second < writer.access_idle) {
      ++it;
      continue;
    }
    // The file goes first because its key is read from the entry that the next line erases.
    writer.open_files.erase(it->first);  // flushed and closed
    it = writer.access_written.erase(it);
  }
}

void log_writer_loop(LogChannel& channel, LogWriter& writer, LogCounters& counters) {
  std::vector<LogRecord> batch;
  bool behind = false;  // standard error was left behind with lines it didn't take
  // The idle access files are looked for a few times within their idle time, not at every batch.
  const auto sweep_every = std::max<std::chrono::steady_clock::duration>(writer.access_idle / 4, std::chrono::milliseconds(1));
  for (;;) {
    // With lines held for the journal the writer wakes when the first is due, with access files
    // open when they are next looked at, and while standard error is behind it looks again now
    // and then whether it takes them.
    const auto due = next_journal_due(writer);
    // Left empty when nothing is due: the writer then sleeps until a record arrives or the channel
    // closes.
    std::optional<std::chrono::nanoseconds> wait;
    // At least a millisecond, so an overdue line doesn't make the loop spin; at most a second, so
    // a clock set back can't put the wake-up far off.
    if (due)
      wait = std::clamp<std::chrono::nanoseconds>(*due - writer.now(), std::chrono::milliseconds(1), journal_second);
    if (behind) wait = std::min<std::chrono::nanoseconds>(wait.value_or(catch_up_time), catch_up_time);
    if (!writer.access_written.empty()) {
      const auto sweep = std::max<std::chrono::nanoseconds>(writer.next_idle_sweep - std::chrono::steady_clock::now(),
                                                            std::chrono::milliseconds(1));
      wait = wait ? std::min(*wait, sweep) : sweep;
    }
    if (!(wait ? channel.receive_all_within(batch, *wait) : channel.receive_all(batch))) break;
    for (const auto& r : batch) {
      write_log_line(writer, r, counters.queued);
      if (writer.journal_on && !r.journal.empty()) add_journal_line(writer, r);
    }
    batch.clear();
    // Reading and zeroing in one step leaves drops counted meanwhile for the next report.
    const std::uint64_t n = counters.dropped.exchange(0);
    if (n != 0) {
      LogEvent ev;
      ev.level = LogLevel::warn;
      ev.event = "log.dropped";
      ev.msg = std::to_string(n) + " log events were dropped because logging fell behind";
      ev.fields.emplace_back("count", Json(n));
      const auto now = writer.now();
      LogRecord r{format_utc_time(now).date, format_log_line(ev, now, writer.node), LogRoute{}};
      // This record never went through the channel, yet `write_log_line` lowers the count for it;
      // without the raise the unsigned counter could wrap below zero.
      counters.queued.fetch_add(1, std::memory_order_relaxed);
      write_log_line(writer, r, counters.queued);
      if (writer.journal_on) {
        r.journal = journal_text(ev.level, {}, ev.msg);
        r.journal_kind = ev.event + '\n';  // by its name alone: its count changes every time
        add_journal_line(writer, r);
      }
    }
    add_held_journal_lines(writer, false);
    writer.flush_all();
    if (const auto now = std::chrono::steady_clock::now(); now >= writer.next_idle_sweep) {
      close_idle_access_files(writer, now);
      writer.next_idle_sweep = now + sweep_every;
    }
    // Standard error last, and without waiting for it under the service manager: a journal
    // that stalls holds back neither the files nor the callers nor the stop.
    write_journal(writer);
    behind = writer.journal_on && catch_up_stderr();
    // Under load every record would otherwise wake this thread on its own (a futex call for
    // the sender and a switch for both); waiting a moment lets the next batch gather.
    channel.linger(gather_time);
  }
  // No later round will come, so held lines go out before their second is over.
  add_held_journal_lines(writer, true);
  write_journal(writer);
  writer.flush_all();
  writer.open_files.clear();
}

}  // namespace qv

// The log channel between `FileLog` and the `log-writer` thread, and the writer that owns every
// log file: routing by route and UTC date, numbered parts past the size limit, pruning of old
// files at each change of date, the `log.dropped` report, and the journal's lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/log_files.hpp"

namespace qv {

// Shared by `FileLog` and the writer.
struct LogCounters {
  std::atomic<std::uint64_t> queued{0};   // handed to the channel, not yet taken by the writer
  std::atomic<std::uint64_t> dropped{0};  // given up since the writer last reported
};

// A bounded queue of records: many senders that never wait, one receiver.
class LogChannel {
 public:
  static constexpr std::size_t capacity = 10000;

  // Puts the record in without waiting; false when the channel is full or closed.
  bool try_send(LogRecord&& record);
  // Closes the sending side; the receiver still takes what is queued.
  void close();
  // Waits until records are queued, then moves all of them into `out` (appending).
  // False once the channel is closed and empty.
  bool receive_all(std::vector<LogRecord>& out);
  // The same, waiting at most `time`: true with nothing taken when it passed first.
  bool receive_all_within(std::vector<LogRecord>& out, std::chrono::nanoseconds time);
  // Waits up to `time` without asking to be woken by a sender (only a close ends it early), so
  // that records sent meanwhile are taken in one batch.
  void linger(std::chrono::microseconds time);

 private:
  bool take_all(std::vector<LogRecord>& out);  // under mu_

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<LogRecord> queue_;
  bool closed_ = false;
  bool receiver_waiting_ = false;  // a sender wakes the receiver only when it waits
};

// One kind of journal line (LogRecord::journal_kind): a line is written at once unless a line
// of its kind was written less than a second before; such lines are held (counted), and once
// that second is over the last of them is written for them all, with their count, and a new
// second begins.
struct JournalKind {
  std::chrono::system_clock::time_point last_line;
  std::string event;      // the event's name, for the count's text
  std::uint64_t held = 0;
  std::string held_text;  // the last line held
};

// The writer's state, owned by the writer thread alone.
struct LogWriter {
  std::filesystem::path folder;
  std::string node;
  std::string current_date;  // of the last record written; empty at start
  std::chrono::seconds retention{0};
  std::map<LogRoute, OpenLogFile> open_files;
  std::uint64_t limit = 0;  // size limit per file in bytes
  LogClock clock;           // the system clock when empty
  bool journal_on = false;  // the records' journal lines are written (LogEcho::journal)
  std::map<std::string, JournalKind> journal_kinds;
  std::string journal_out;  // the lines to write to standard error, joined by line feeds
  // A host's access file that got no line for this long is closed (it opens again with its next
  // line): a node of many sites doesn't hold a descriptor for every site that ever had a visitor.
  std::chrono::milliseconds access_idle{60000};
  std::map<LogRoute, std::chrono::steady_clock::time_point> access_written;  // of the open access files
  std::chrono::steady_clock::time_point next_idle_sweep{};

  std::chrono::system_clock::time_point now() const;
  void flush_all();
};

// Builds the writer's state from the log settings.
LogWriter make_log_writer(const LogSettings& settings, std::string node, LogClock clock);

// Writes one record (lowering `queued` by one): prunes at a change of date, then appends the
// line to the route's file of that date, opening the next part when the file is full.
void write_log_line(LogWriter& writer, const LogRecord& record, std::atomic<std::uint64_t>& queued);

// Closes the access files whose last line is older than `access_idle` at `now`.
void close_idle_access_files(LogWriter& writer, std::chrono::steady_clock::time_point now);

// Deletes the old files of the log folder (the cut-off is now minus the retention, at most
// back to 1970).
void prune_old_logs(const LogWriter& writer);

// Queues the record's journal line in `journal_out`, or holds it (see JournalKind).
void add_journal_line(LogWriter& writer, const LogRecord& record);
// Queues the line of every kind whose held lines' second is over (with `all`, of every kind
// holding lines), then forgets the kinds whose last line is a second old and that hold none.
// The line of N > 1 held lines is the last of them followed by " (N lines of {event} since the
// last one)".
void add_held_journal_lines(LogWriter& writer, bool all);
// When the first held line is due; none while no kind holds one.
std::optional<std::chrono::system_clock::time_point> next_journal_due(const LogWriter& writer);

// The body of the `log-writer` thread: writes records in batches, reports dropped events as
// `log.dropped`, flushes after every batch, then writes the batch's journal lines to standard
// error (waking for held ones when their second is over); returns once the channel is closed
// and drained, after writing the lines still held.
void log_writer_loop(LogChannel& channel, LogWriter& writer, LogCounters& counters);

}  // namespace qv

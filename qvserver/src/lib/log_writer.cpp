#include "qvserver/src/lib/log_writer.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "qvserver/src/lib/utc_time.hpp"

namespace qv {

bool LogChannel::try_send(LogRecord&& record) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity) return false;
    queue_.push_back(std::move(record));
    wake = receiver_waiting_;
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
  receiver_waiting_ = false;
  if (queue_.empty()) return false;
  out.reserve(out.size() + queue_.size());
  for (auto& r : queue_) out.push_back(std::move(r));
  queue_.clear();
  return true;
}

void LogChannel::linger(std::chrono::microseconds time) {
  std::unique_lock lock(mu_);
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
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

void write_log_line(LogWriter& writer, const LogRecord& record, std::atomic<std::uint64_t>& queued) {
  queued.fetch_sub(1, std::memory_order_relaxed);
  if (record.date != writer.current_date) {
    writer.current_date = record.date;
    prune_old_logs(writer);
  }
  const std::uint64_t line_size = record.line.size() + 1;
  auto it = writer.open_files.find(record.route);
  const bool same_date = it != writer.open_files.end() && it->second.date() == record.date;
  if (!same_date || it->second.bytes() + line_size > writer.limit) {
    std::uint32_t part = same_date ? it->second.part() + 1 : 0;
    std::error_code ec;
    std::filesystem::create_directories(log_route_folder(writer.folder, record.route), ec);
    if (ec) return;
    std::filesystem::path path;
    std::uint64_t size = 0;
    for (;;) {
      path = log_file_path(writer.folder, record.route, record.date, part);
      size = file_size_or_zero(path);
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
  it->second.append(record.line);
}

void log_writer_loop(LogChannel& channel, LogWriter& writer, LogCounters& counters) {
  std::vector<LogRecord> batch;
  while (channel.receive_all(batch)) {
    for (const auto& r : batch) write_log_line(writer, r, counters.queued);
    batch.clear();
    const std::uint64_t n = counters.dropped.exchange(0);
    if (n != 0) {
      LogEvent ev;
      ev.level = LogLevel::warn;
      ev.event = "log.dropped";
      ev.msg = std::to_string(n) + " log events were dropped because logging fell behind";
      ev.fields.emplace_back("count", Json(n));
      const auto now = writer.now();
      LogRecord r{format_utc_time(now).date, format_log_line(ev, now, writer.node), LogRoute{}};
      counters.queued.fetch_add(1, std::memory_order_relaxed);
      write_log_line(writer, r, counters.queued);
    }
    writer.flush_all();
    // Under load every record would otherwise wake this thread on its own (a futex call for
    // the sender and a switch for both); waiting a moment lets the next batch gather.
    channel.linger(gather_time);
  }
  writer.flush_all();
  writer.open_files.clear();
}

}  // namespace qv

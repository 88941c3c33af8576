// The event log under many threads at once, and its overload thresholds with a held writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <semaphore>
#include <sstream>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/tests/lib/support/log_test_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::read_log_lines;
using test::unix_ms;

LogEvent ev(LogLevel level, std::string name, std::string msg) {
  LogEvent e;
  e.level = level;
  e.event = std::move(name);
  e.msg = std::move(msg);
  return e;
}

// Holds the `log-writer` thread inside its first reading of the clock (the pruning of the
// first record) until opened; other threads read the clock freely.
struct WriterGate {
  std::mutex mu;
  std::condition_variable cv;
  bool writer_waiting = false;
  bool open = false;
  std::chrono::system_clock::time_point time;

  LogClock clock() {
    return [this] {
      if (platform::current_thread_name() == "log-writer") {
        std::unique_lock lock(mu);
        writer_waiting = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
      }
      return time;
    };
  }
  bool wait_for_writer() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [this] { return writer_waiting; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

struct Counts {
  std::map<std::string, std::size_t> by_event;
  std::uint64_t reported_dropped = 0;
  std::size_t lines = 0;
};

Counts count_lines(const fs::path& folder) {
  Counts c;
  for (const auto& f : test::list_files(folder)) {
    for (const auto& l : read_log_lines(folder / f)) {
      const Json j = Json::parse(l);
      ++c.lines;
      ++c.by_event[j["event"].get<std::string>()];
      if (j["event"] == "log.dropped") c.reported_dropped += j["fields"]["count"].get<std::uint64_t>();
    }
  }
  return c;
}

TEST(FileLogOverload, ThresholdsAt8000And10000) {
  test::TempFolder dir;
  WriterGate gate;
  gate.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms(2024, 5, 1)));
  LogSettings s;
  s.folder = dir.path();
  s.level = LogLevel::trace;
  auto started = start_logger(s, "n", false, gate.clock());
  ASSERT_TRUE(started.has_value());
  auto log = *started;

  log->event(ev(LogLevel::info, "first", "taken by the writer, which then waits"));
  ASSERT_TRUE(gate.wait_for_writer());
  for (int i = 0; i < 8000; ++i) log->event(ev(LogLevel::info, "fill", "x"));
  log->event(ev(LogLevel::debug, "low", "dropped: 8,000 wait"));
  log->event(ev(LogLevel::trace, "low", "dropped too"));
  log->event(ev(LogLevel::warn, "warned", "still queued"));
  for (int i = 0; i < 1999; ++i) log->event(ev(LogLevel::info, "fill", "x"));
  // 10,000 wait: now every event is dropped, whatever its name.
  log->event(ev(LogLevel::info, "admin.login", "dropped"));
  AccessEntry e;
  e.host = "shop";
  log->request_completed(e);
  log->event(ev(LogLevel::fatal, "late", "dropped"));
  gate.release();
  log->stop();

  Counts c = count_lines(dir.path());
  EXPECT_EQ(c.by_event["first"], 1u);
  EXPECT_EQ(c.by_event["fill"], 9999u);
  EXPECT_EQ(c.by_event["warned"], 1u);
  EXPECT_EQ(c.by_event["low"], 0u);
  EXPECT_EQ(c.by_event["late"], 0u);
  EXPECT_EQ(c.reported_dropped, 5u);
  EXPECT_FALSE(fs::exists(dir.path() / "audit-2024-05-01.jsonl"));
  EXPECT_FALSE(fs::exists(dir.path() / "hosts"));
}

TEST(FileLogConcurrency, ManyThreadsEveryEventWrittenOrCounted) {
  test::TempFolder dir;
  LogSettings s;
  s.folder = dir.path();
  s.level = LogLevel::trace;
  s.max_bytes = 256 * 1024;  // several parts
  auto started = start_logger(s, "n", false);
  ASSERT_TRUE(started.has_value());
  std::shared_ptr<EventLog> log = *started;

  constexpr int threads = 8;
  constexpr int per_thread = 4000;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    auto th = platform::spawn_thread("sender-" + std::to_string(t), [log, t] {
      HostLog host("h" + std::to_string(t % 3), log);
      for (int i = 0; i < per_thread; ++i) {
        switch (i % 4) {
          case 0: host.event(ev(LogLevel::trace, "t.trace", "quote \" tab \t")); break;
          case 1: host.event(ev(LogLevel::warn, "t.warn", "w")); break;
          case 2: host.event(ev(LogLevel::info, "admin.t", "a")); break;
          default: {
            AccessEntry e;
            e.client_ip = "::1";
            host.request_completed(e);
          }
        }
      }
    });
    ASSERT_TRUE(th.has_value());
    ts.push_back(std::move(*th));
  }
  for (auto& t : ts) t.join();
  (*started)->stop();

  Counts c = count_lines(dir.path());
  const std::size_t written = c.lines - c.by_event["log.dropped"];
  EXPECT_EQ(written + c.reported_dropped, static_cast<std::size_t>(threads * per_thread));
  EXPECT_EQ(c.by_event["t.warn"] + c.by_event["admin.t"] + c.by_event["request.completed"] +
                c.by_event["t.trace"],
            written);
}

TEST(FileLogConcurrency, StopWhileThreadsLog) {
  test::TempFolder dir;
  LogSettings s;
  s.folder = dir.path();
  auto started = start_logger(s, "n", false);
  ASSERT_TRUE(started.has_value());
  std::shared_ptr<FileLog> log = *started;
  std::atomic<bool> go{true};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    auto th = platform::spawn_thread("sender-" + std::to_string(t), [log, &go] {
      for (int i = 0; go && i < 200000; ++i) log->event(ev(LogLevel::warn, "w", "x"));
    });
    ASSERT_TRUE(th.has_value());
    ts.push_back(std::move(*th));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto stopper1 = platform::spawn_thread("stopper-1", [log] { log->stop(); });
  auto stopper2 = platform::spawn_thread("stopper-2", [log] { stop_logger(*log); });
  ASSERT_TRUE(stopper1 && stopper2);
  stopper1->join();
  stopper2->join();
  const std::size_t after_stop = test::check_all_lines_parse(dir.path());
  go = false;
  for (auto& t : ts) t.join();
  EXPECT_EQ(test::check_all_lines_parse(dir.path()), after_stop);  // nothing written after stop
  EXPECT_GT(after_stop, 0u);
}

// Standard error pointed at a pipe that a reader thread drains slowly, so that the pipe fills,
// the writing thread blocks and the others queue behind it; restored by `finish`. The reader
// starts when `read` is called (at once unless `held`).
class StderrPipe {
 public:
  explicit StderrPipe(bool held = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    read_fd_ = fds[0];
    auto t = platform::spawn_thread("stderr-reader", [this] {
      go_.acquire();
      char buf[4096];
      for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n <= 0) return;
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
    if (t) reader_ = std::move(*t);
    if (!held) read();
  }
  ~StderrPipe() { (void)finish(); }
  bool ok() const { return reader_.joinable(); }
  void read() {
    if (!started_) go_.release();
    started_ = true;
  }
  // The bytes waiting in the pipe, and how many it holds.
  int unread() const {
    int n = 0;
    return ::ioctl(read_fd_, FIONREAD, &n) == 0 ? n : -1;
  }
  int capacity() const { return ::fcntl(read_fd_, F_GETPIPE_SZ); }
  // Points standard error back and gives everything that was written to it.
  const std::string& finish() {
    read();
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = -1;
    return text_;
  }

 private:
  int saved_ = -1;
  int read_fd_ = -1;
  bool started_ = false;
  std::binary_semaphore go_{0};
  std::thread reader_;
  std::string text_;
};

// A line queued while another thread's write is blocked returns at once and is written by
// that thread, after its own line, before it goes back to its work.
TEST(StderrLines, TheWritingThreadWritesWhatOthersQueue) {
  StderrPipe pipe(true);
  ASSERT_TRUE(pipe.ok());
  const int capacity = pipe.capacity();
  const std::string big(200000, 'a');
  ASSERT_GT(capacity, 0);
  ASSERT_LT(capacity, static_cast<int>(big.size()));
  auto writer = platform::spawn_thread("big-writer", [&big] { write_stderr_line(big); });
  ASSERT_TRUE(writer.has_value());
  // Once the pipe is full, the writer is inside its write of the big line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pipe.unread() < capacity && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(pipe.unread(), capacity);
  std::binary_semaphore queued{0};
  auto second = platform::spawn_thread("small-writer", [&queued] {
    write_stderr_line("b");
    queued.release();
  });
  const bool returned = second && queued.try_acquire_for(std::chrono::seconds(30));
  pipe.read();
  if (second) second->join();
  writer->join();
  EXPECT_TRUE(returned);  // it didn't wait for the blocked write
  EXPECT_EQ(pipe.finish(), big + "\nb\n");
}

// Written without waiting, through a small pipe nobody reads while the threads write: every
// line of every thread is either on the pipe, whole and in its thread's order, or counted in a
// "not shown" line, and nobody waits for the pipe.
TEST(StderrLines, WithoutWaitingEveryLineIsShownWholeOrCounted) {
  constexpr int threads = 8;
  constexpr int per_thread = 2000;
  const std::string padding(60, '.');
  StderrPipe pipe(true);
  ASSERT_TRUE(pipe.ok());
  ::fcntl(STDERR_FILENO, F_SETPIPE_SZ, 4096);
  write_stderr_without_waiting(true);
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      auto th = platform::spawn_thread("writer-" + std::to_string(t), [t, &padding] {
        for (int i = 0; i < per_thread; ++i) write_stderr_line(std::to_string(t) + " " + std::to_string(i) + " " + padding);
      });
      ASSERT_TRUE(th.has_value());
      ts.push_back(std::move(*th));
    }
    for (auto& t : ts) t.join();
  }
  // What is left behind goes once the reader has made room.
  pipe.read();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (catch_up_stderr() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  write_stderr_without_waiting(false);
  std::istringstream in(pipe.finish());
  std::vector<int> next(threads, 0);
  std::uint64_t shown = 0, counted = 0;
  const std::regex note(R"(warn: (\d+) lines? not shown here; the log files have them)");
  for (std::string line; std::getline(in, line);) {
    if (std::smatch m; std::regex_match(line, m, note)) {
      counted += std::stoull(m[1]);
      continue;
    }
    std::istringstream words(line);
    int t = -1, i = -1;
    std::string rest;
    words >> t >> i >> rest;
    ASSERT_TRUE(t >= 0 && t < threads && rest == padding) << "a broken line: " << line;
    EXPECT_GE(i, next[t]) << line;  // in its thread's order, never twice
    next[t] = i + 1;
    ++shown;
  }
  EXPECT_EQ(shown + counted, static_cast<std::uint64_t>(threads) * per_thread);
  EXPECT_GT(counted, 0u) << "the pipe was never full";
}

TEST(StderrLines, ManyThreadsEveryLineWholeOnceAndInOrder) {
  constexpr int threads = 8;
  constexpr int per_thread = 3000;
  const std::string padding(60, '.');
  StderrPipe pipe;
  ASSERT_TRUE(pipe.ok());
  {
    auto log = std::make_shared<ConsoleLog>();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      auto th = platform::spawn_thread("writer-" + std::to_string(t), [log, t, &padding] {
        HostLog host(t % 2 == 0 ? "h" + std::to_string(t) : std::string(), log);
        for (int i = 0; i < per_thread; ++i) {
          const std::string text = std::to_string(t) + " " + std::to_string(i) + " " + padding;
          if (t % 2 == 0) {
            host.event(ev(LogLevel::trace, "x", text));
          } else if (i % 2 == 0) {
            log->message(text);
          } else {
            write_stderr_line(text);
          }
        }
      });
      ASSERT_TRUE(th.has_value());
      ts.push_back(std::move(*th));
    }
    for (auto& t : ts) t.join();
  }
  std::istringstream in(pipe.finish());
  std::vector<int> next(threads, 0);
  std::string line;
  std::size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    std::istringstream words(line);
    std::string host;
    int t = -1;
    int i = -1;
    std::string rest;
    if (line.starts_with("[")) words >> host;
    words >> t >> i >> rest;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    EXPECT_EQ(host, t % 2 == 0 ? "[h" + std::to_string(t) + "]" : "") << line;
    EXPECT_EQ(i, next[t]) << line;  // none lost, none twice, in each thread's order
    EXPECT_EQ(rest, padding) << line;
    next[t] = i + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace qv

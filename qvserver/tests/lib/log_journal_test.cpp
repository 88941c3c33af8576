// The node log's journal lines (LogEcho::journal): which events reach standard error and how,
// and how the writer holds and counts the repeats of one kind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/log_writer.hpp"
#include "qvserver/tests/lib/support/log_test_support.hpp"

namespace qv {
namespace {

using std::chrono::milliseconds;
using test::unix_ms;

LogEvent event_at(LogLevel level, std::string name, std::string msg, std::string host = "", std::string req = "") {
  LogEvent e;
  e.level = level;
  e.event = std::move(name);
  e.msg = std::move(msg);
  e.host = std::move(host);
  e.req = std::move(req);
  return e;
}

// The record of an event as a journal-echoing FileLog hands it to the writer.
LogRecord journal_record(const LogEvent& e) {
  LogRecord r{"2024-05-01", R"({"x":1})", {}};
  r.journal = journal_text(e.level, e.host, e.msg);
  r.journal_kind = journal_kind(e);
  return r;
}

TEST(JournalText, LevelHostAndOneLine) {
  EXPECT_EQ(journal_text(LogLevel::warn, "www", "can't listen on 0.0.0.0:443 (https): Address already in use"),
            "warn: [www] can't listen on 0.0.0.0:443 (https): Address already in use");
  EXPECT_EQ(journal_text(LogLevel::error, "", "two\nlines\r\nhere"), "error: two lines  here");
  // Events that can come once a request are counted by event and host; others by message too.
  EXPECT_EQ(journal_kind(event_at(LogLevel::warn, "proxy.failed", "502 from back end", "shop")), "proxy.failed\nshop");
  EXPECT_EQ(journal_kind(event_at(LogLevel::warn, "x.y", "with a request", "shop", "req-1")), "x.y\nshop");
  EXPECT_EQ(journal_kind(event_at(LogLevel::warn, "listen.failed", "can't listen", "shop")),
            "listen.failed\nshop\ncan't listen");
}

class JournalLines : public testing::Test {
 protected:
  JournalLines() {
    LogSettings s;
    s.folder = dir.path();
    writer = make_log_writer(s, "node-1", clock.as_log_clock());
    writer.journal_on = true;
  }
  void at(int ms, const LogEvent& e) {
    clock.set_ms(start + ms);
    add_journal_line(writer, journal_record(e));
  }
  // The lines queued since the last call.
  std::string taken() { return std::exchange(writer.journal_out, std::string()); }

  test::TempFolder dir;
  std::int64_t start = unix_ms(2024, 5, 1, 12);
  test::TestClock clock{start};
  LogWriter writer;
};

TEST_F(JournalLines, RepeatsOfAKindComeOnceASecondWithTheirCount) {
  const auto proxy = [](std::string msg, std::string host = "shop") {
    return event_at(LogLevel::warn, "proxy.failed", std::move(msg), std::move(host));
  };
  const LogEvent bound = event_at(LogLevel::warn, "listen.failed", "can't listen on 127.0.0.1:1 (https)", "shop");
  at(0, proxy("a"));
  at(100, proxy("b"));    // held
  at(200, proxy("c"));    // held
  at(300, proxy("d", "blog"));  // another host: its own kind
  at(400, bound);
  at(410, event_at(LogLevel::warn, "listen.failed", "can't listen on [::1]:1 (https)", "shop"));  // another line
  at(500, bound);         // the same line again: held
  EXPECT_EQ(taken(),
            "warn: [shop] a\nwarn: [blog] d\nwarn: [shop] can't listen on 127.0.0.1:1 (https)\n"
            "warn: [shop] can't listen on [::1]:1 (https)");
  ASSERT_TRUE(next_journal_due(writer).has_value());
  EXPECT_EQ(*next_journal_due(writer), clock.now() - milliseconds(500) + milliseconds(1000));

  clock.set_ms(start + 999);
  add_held_journal_lines(writer, false);
  EXPECT_EQ(taken(), "");
  clock.set_ms(start + 1000);
  add_held_journal_lines(writer, false);
  EXPECT_EQ(taken(), "warn: [shop] c (2 lines of proxy.failed since the last one)");
  clock.set_ms(start + 1400);
  add_held_journal_lines(writer, false);
  EXPECT_EQ(taken(), "warn: [shop] can't listen on 127.0.0.1:1 (https)") << "one held line is shown as it is";
  // The held lines' line began a new second: a repeat within it is held too.
  at(1500, proxy("e"));
  EXPECT_EQ(taken(), "");
  EXPECT_EQ(writer.journal_kinds.size(), 3u);  // blog's went at 1400, quiet for a second
  // Once quiet for a second a kind is forgotten; at the end every held line is written.
  clock.set_ms(start + 2450);
  add_held_journal_lines(writer, false);
  EXPECT_EQ(taken(), "warn: [shop] e");
  clock.set_ms(start + 3500);
  add_held_journal_lines(writer, false);
  EXPECT_TRUE(writer.journal_kinds.empty());
  at(3600, proxy("f"));
  at(3700, proxy("g"));
  add_held_journal_lines(writer, true);
  EXPECT_EQ(taken(), "warn: [shop] f\nwarn: [shop] g");
  EXPECT_FALSE(next_journal_due(writer).has_value());
}

// A record of a kind whose second is over while lines are still held: the held ones first.
TEST_F(JournalLines, ALateRecordComesAfterTheLinesHeldBeforeIt) {
  const auto busy = [](std::string msg) { return event_at(LogLevel::warn, "conn.busy", std::move(msg)); };
  at(0, busy("one"));
  at(10, busy("two"));
  at(20, busy("three"));
  at(1500, busy("four"));
  EXPECT_EQ(taken(), "warn: one\nwarn: three (2 lines of conn.busy since the last one)\nwarn: four");
}

// FileLog with the journal: warn and above of the kept events, as one line each, by the
// writer; nothing of completed requests or lower levels, and no console echo. The clock stands
// still, so the repeats are written, counted, at the stop.
TEST(FileLogJournal, WarningsAndErrorsReachStandardErrorOnce) {
  test::TempFolder dir;
  test::TestClock clock{unix_ms(2024, 5, 1, 12)};
  LogSettings s;
  s.folder = dir.path();
  s.level = LogLevel::info;
  auto started = start_logger(s, "node-1", LogEcho::journal, clock.as_log_clock());
  ASSERT_TRUE(started) << started.error().one_line();
  FileLog& log = **started;
  AccessEntry hit;
  hit.host = "www";
  hit.client_ip = "127.0.0.1";
  hit.status = 500;
  testing::internal::CaptureStderr();
  log.event(event_at(LogLevel::info, "host.started", "serving www.test", "www"));
  log.event(event_at(LogLevel::warn, "listen.failed", "can't listen on 0.0.0.0:443 (https): Address already in use", "www"));
  log.request_completed(hit);
  log.event(event_at(LogLevel::debug, "x.debug", "not kept"));
  log.event(event_at(LogLevel::error, "worker.bad_frame", "the worker sent\na bad frame", "jix"));
  for (int i = 0; i < 3; ++i) log.event(event_at(LogLevel::warn, "admin.login_failed", "wrong name or password", "admin"));
  log.event(event_at(LogLevel::fatal, "node.fatal", "the end"));
  stop_logger(log);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warn: [www] can't listen on 0.0.0.0:443 (https): Address already in use\n"
            "error: [jix] the worker sent a bad frame\n"
            "warn: [admin] wrong name or password\n"
            "fatal: the end\n"
            "warn: [admin] wrong name or password (2 lines of admin.login_failed since the last one)\n");
  // The files have every kept event as before.
  std::size_t node_lines = 0, audit_lines = 0;
  for (const auto& f : test::list_files(dir.path())) {
    if (f.starts_with("node-")) node_lines = test::read_log_lines(dir.path() / f).size();
    if (f.starts_with("audit-")) audit_lines = test::read_log_lines(dir.path() / f).size();
  }
  EXPECT_EQ(node_lines, 4u);
  EXPECT_EQ(audit_lines, 3u);
}

// Standard error as a pipe the test reads, for as long as it lives.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // What has come by the time `want` line feeds have, or 10 s passed.
  std::string read_lines(std::size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::ranges::count(text_, '\n') < static_cast<std::ptrdiff_t>(want) &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n > 0) text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

// The writer wakes by itself once the held lines' second is over: the count comes while the log
// runs, not only at its stop.
TEST(FileLogJournal, HeldLinesComeWithoutAFurtherEvent) {
  test::TempFolder dir;
  LogSettings s;
  s.folder = dir.path();
  auto started = start_logger(s, "node-1", LogEcho::journal);
  ASSERT_TRUE(started) << started.error().one_line();
  std::string seen;
  {
    StderrPipe pipe;
    for (int i = 0; i < 5; ++i) (*started)->event(event_at(LogLevel::warn, "proxy.failed", "502 from back end", "shop"));
    seen = pipe.read_lines(2);
    stop_logger(**started);
  }
  EXPECT_EQ(seen, "warn: [shop] 502 from back end\n"
                  "warn: [shop] 502 from back end (4 lines of proxy.failed since the last one)\n");
}

// A pipe or a stream socket that the test fills until it takes nothing more, and reads when it
// chooses: standard error with a journal that stalls.
class FullDescriptor {
 public:
  explicit FullDescriptor(bool socket) {
    if (socket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
      const int small = 4096;
      ::setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      ::setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    } else {
      EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
      ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    }
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    fill();
  }
  ~FullDescriptor() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  FullDescriptor(const FullDescriptor&) = delete;
  FullDescriptor& operator=(const FullDescriptor&) = delete;

  int write_end() const { return fds_[1]; }
  // Fills it with "x" bytes, one at a time at the end, until it takes none.
  void fill() {
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(1024, 'x');
    while (::write(fds_[1], chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fds_[1], "x", 1) > 0) {
    }
    ::fcntl(fds_[1], F_SETFL, flags);
  }
  // Everything it holds now, without the filling.
  std::string drain() {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    text.erase(0, text.find_first_not_of('x'));
    if (text.find_first_not_of('x') == std::string::npos) text.clear();
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Written to a full pipe or socket, lines are left out and counted at once; once there is room
// the count comes first, then the new lines. A line taken in part is finished before anything
// else, also before the count.
TEST(LinesWithoutWaiting, AFullDescriptorLeavesLinesOutAndCountsThem) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    FullDescriptor full(socket);
    LinesWithoutWaiting out(full.write_end());
    out.write("warn: a\nwarn: b\n");
    EXPECT_EQ(out.left_out(), 2u);
    out.write("warn: c\n");
    EXPECT_EQ(out.left_out(), 3u);
    EXPECT_TRUE(out.behind());
    EXPECT_EQ(full.drain(), "");
    out.write("warn: d\n");
    EXPECT_FALSE(out.behind());
    EXPECT_EQ(full.drain(), "warn: 3 lines not shown here; the log files have them\nwarn: d\n");

    // A line longer than the room: its start now, its rest before the next lines; the line
    // after it, which found no room, is counted.
    const std::string long_line = "warn: " + std::string(20000, 'y') + "\n";
    out.write(long_line + "warn: e\n");
    EXPECT_TRUE(out.behind());
    std::string seen;
    for (int i = 0; i < 100 && out.behind(); ++i) {
      seen += full.drain();
      out.write({});
    }
    seen += full.drain();
    out.write("warn: f\n");
    seen += full.drain();
    EXPECT_EQ(seen, long_line + "warn: 1 line not shown here; the log files have them\nwarn: f\n");
  }
}

// Standard error full from the start and never read while the log runs: every line is in the
// files, the stop doesn't wait for standard error, and once it has room again the journal
// gets the count of the lines it missed.
TEST(FileLogJournal, AFullStandardErrorHoldsUpNeitherTheFilesNorTheStop) {
  test::TempFolder dir;
  LogSettings s;
  s.folder = dir.path();
  FullDescriptor full(false);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(full.write_end(), STDERR_FILENO);
  write_stderr_without_waiting(true);
  auto started = start_logger(s, "node-1", LogEcho::journal);
  ASSERT_TRUE(started) << started.error().one_line();
  constexpr int events = 300;
  AccessEntry hit;
  hit.host = "www";
  hit.client_ip = "127.0.0.1";
  hit.status = 200;
  for (int i = 0; i < events; ++i) {
    (*started)->event(event_at(LogLevel::warn, "x.warning", "warning " + std::to_string(i), "www"));
    (*started)->event(event_at(LogLevel::info, "admin.login", "signed in", "admin"));
    (*started)->request_completed(hit);
  }
  const auto lines_of = [&](std::string_view prefix, const std::filesystem::path& folder) {
    std::size_t n = 0;
    for (const auto& f : test::list_files(folder))
      if (f.starts_with(prefix)) n += test::read_log_lines(folder / f).size();
    return n;
  };
  // Every line reaches its file while standard error takes none.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines_of("access-", dir.path() / "hosts" / "www") < events && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(lines_of("node-", dir.path()), static_cast<std::size_t>(events));
  EXPECT_EQ(lines_of("audit-", dir.path()), static_cast<std::size_t>(events));
  EXPECT_EQ(lines_of("access-", dir.path() / "hosts" / "www"), static_cast<std::size_t>(events));
  // Room again: the writer looks by itself and writes the count.
  std::string seen;
  while (seen.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    seen += full.drain();
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(seen, "warn: " + std::to_string(events) + " lines not shown here; the log files have them\n");
  full.fill();
  (*started)->event(event_at(LogLevel::warn, "x.warning", "the last one"));
  stop_logger(**started);  // returns although standard error is full again
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  write_stderr_without_waiting(false);
  EXPECT_EQ(lines_of("node-", dir.path()), static_cast<std::size_t>(events) + 1);
}

}  // namespace
}  // namespace qv

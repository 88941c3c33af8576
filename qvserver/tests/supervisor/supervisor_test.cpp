// The supervisor with real children: shell scripts, coreutils and python3.
#include "qvserver/src/supervisor/supervisor.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>

#include "qvserver/tests/worker/support/link_fixture.hpp"

namespace qv {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2026-03-01T12:00:00Z
const auto march_first = std::chrono::system_clock::time_point(std::chrono::sys_days(
    std::chrono::year_month_day(std::chrono::year(2026), std::chrono::month(3), std::chrono::day(1))) + 12h);

ProgramSpec sh(std::string script, fs::path cwd) { return ProgramSpec{"sh", {"-c", std::move(script)}, std::move(cwd)}; }

// The watcher's clocks and waits under the test's control: the monotonic clock moves only by
// what the watcher waited (each poll adds `poll_advance`), every restart delay is recorded and
// passes at once, up to `delays_to_skip`; later delays wait for the stop flag.
struct FakeTime {
  std::atomic<std::int64_t> mono_ms{0};
  std::atomic<std::int64_t> poll_advance_ms{0};
  std::atomic<std::int64_t> utc_offset_ms{0};
  std::size_t delays_to_skip = 100;
  std::mutex mu;
  std::vector<std::chrono::seconds> delays;

  SupervisorTiming timing() {
    const auto epoch = std::chrono::steady_clock::now();
    return SupervisorTiming{
        [this, epoch] { return epoch + std::chrono::milliseconds(mono_ms.load()); },
        [this] { return march_first + std::chrono::milliseconds(utc_offset_ms.load()); },
        [this](const StopFlag& stop, std::chrono::nanoseconds d) {
          if (d == 100ms) {
            mono_ms += poll_advance_ms.load();
            return stop.wait(d);
          }
          bool skip = true;
          {
            std::lock_guard lock(mu);
            skip = delays.size() < delays_to_skip;
            if (skip) delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
          }
          if (!skip) return stop.wait(600s);
          mono_ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
          return stop.is_set();
        }};
  }
  std::vector<std::chrono::seconds> recorded() {
    std::lock_guard lock(mu);
    return delays;
  }
};

struct Started {
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  TempDir logs;
  std::optional<Supervisor> supervisor;

  Started(ProgramSpec program, SupervisorTiming timing = {}, std::string kind = "process",
          std::shared_ptr<ProcessHooks> hooks = nullptr) {
    auto s = start_supervisor("shop", std::move(program), logs.path / "logs", log, kind, std::move(hooks),
                              std::move(timing));
    EXPECT_TRUE(s) << s.error().one_line();
    if (s) supervisor.emplace(std::move(*s));
  }
  SupervisorStatus status() const { return supervisor_status(*supervisor); }
  bool wait_status(const std::function<bool(const SupervisorStatus&)>& done, std::chrono::milliseconds t = 20s) {
    return eventually([&] { return done(status()); }, t);
  }
  fs::path day_file(std::string_view date = "2026-03-01", std::string_view kind = "process") const {
    return logs.path / "logs" / (std::string(kind) + "-shop-" + std::string(date) + ".log");
  }
  bool wait_output(std::string_view text, std::string_view date = "2026-03-01") {
    return eventually([&] { return read_text(day_file(date)).find(text) != std::string::npos; });
  }
};

// The members of a process group (zombies count as gone).
int group_members(pid_t pgid) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

bool process_alive(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST(Supervisor, RestartsAProgramThatExitsAtOnceWithTheWholeBackOff) {
  FakeTime time;
  time.delays_to_skip = 8;
  Started s(sh("echo oops >&2; exit 1", fs::temp_directory_path()), time.timing());
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.restarts == 9; }));
  using std::chrono::seconds;
  EXPECT_EQ(time.recorded(), (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                                   seconds(32), seconds(60), seconds(60)}));
  const auto st = s.status();
  EXPECT_EQ(st.state, "waiting");
  EXPECT_FALSE(st.pid);
  EXPECT_EQ(st.started, "2026-03-01T12:00:00.000Z");
  EXPECT_EQ(st.last_exit, "ended with exit code: 1");
  auto exited = s.log->wait_for("process.exited");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->msg, "ended with exit code: 1; restarting in 1 s");
  EXPECT_EQ(exited->level, LogLevel::warn);
  EXPECT_EQ(exited->host, "shop");
  EXPECT_EQ(s.log->wait_for("process.exited", 1s, 6)->msg, "ended with exit code: 1; restarting in 60 s");
  auto started = s.log->wait_for("process.started");
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->msg.starts_with("sh running as process ")) << started->msg;
  // Standard error of every run in the day's file.
  EXPECT_TRUE(s.wait_output("oops\noops\n"));
  const Json shown = serialize_supervisor_status(st);
  EXPECT_EQ(shown, (Json{{"state", "waiting"}, {"pid", nullptr}, {"started", "2026-03-01T12:00:00.000Z"},
                         {"restarts", 9}, {"last_exit", "ended with exit code: 1"}}));

  join_supervisor(*s.supervisor);
  EXPECT_EQ(s.status().state, "stopped");
  EXPECT_EQ(s.status().restarts, 9u);
  auto stopped = s.log->wait_for("process.stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->msg, "stopped");
  join_supervisor(*s.supervisor);  // a second join returns at once
}

TEST(Supervisor, ARunOfAMinuteResetsTheDelay) {
  TempDir cwd;
  FakeTime time;
  time.delays_to_skip = 5;
  time.poll_advance_ms = 15'000;
  // The fourth run lasts a second of real time, which the polls make more than a minute.
  Started s(sh("n=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count; "
               "if [ $n -eq 4 ]; then sleep 1; fi; exit 1",
               cwd.path),
            time.timing());
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.restarts == 6; }));
  using std::chrono::seconds;
  EXPECT_EQ(time.recorded(), (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(1), seconds(2)}));
}

TEST(Supervisor, AProgramThatCantStartKeepsWaiting) {
  struct Case {
    ProgramSpec program;
    std::string reason;
  } cases[] = {
      {ProgramSpec{"no-such-program-of-qv", {}, fs::temp_directory_path()},
       "couldn't start no-such-program-of-qv: No such file or directory"},
      {ProgramSpec{"sh", {"-c", "exit 0"}, "/no/such/folder/of/qv"}, "couldn't start sh: No such file or directory"},
      {ProgramSpec{"./missing.sh", {}, fs::temp_directory_path()}, "couldn't start ./missing.sh: No such file or directory"},
  };
  for (auto& c : cases) {
    FakeTime time;
    time.delays_to_skip = 1;
    Started s(c.program, time.timing());
    ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.restarts == 2; }));
    const auto st = s.status();
    EXPECT_EQ(st.state, "waiting");
    EXPECT_EQ(st.last_exit, c.reason);
    EXPECT_FALSE(st.pid);
    EXPECT_FALSE(st.started);
    auto exited = s.log->wait_for("process.exited");
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->msg, c.reason + "; restarting in 1 s");
    EXPECT_FALSE(s.log->wait_for("process.started", 0ms));
  }
}

TEST(Supervisor, PassesOnlyTheAllowedVariables) {
  struct Var {
    const char* name;
    const char* value;
    bool passes;
  } vars[] = {{"Path", "/qv/p", true},     {"PATHX", "1", false},         {"USERNAME", "u", false},
              {"lang", "xx", true},        {"Temp", "/qv/t", true},        {"JIX_DRIVES", "E:/qv", false},
              {"ProgramData", "/qv/d", true}, {"QV_SECRET", "s", false}};
  for (const auto& v : vars) ::setenv(v.name, v.value, 1);
  FakeTime time;
  time.delays_to_skip = 0;
  Started s(ProgramSpec{"/usr/bin/env", {}, fs::temp_directory_path()}, time.timing());
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.restarts == 1; }));
  ASSERT_TRUE(s.wait_output("Path="));
  const std::string out = read_text(s.day_file());
  for (const auto& v : vars) {
    const std::string line = std::string(v.name) + "=" + v.value + "\n";
    EXPECT_EQ(out.find(line) != std::string::npos, v.passes) << v.name;
    ::unsetenv(v.name);
  }
  // Every name that reached the child is on the list.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find('='));
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(name == "PATH" || name == "PATHEXT" || name == "SYSTEMROOT" || name == "SYSTEMDRIVE" ||
                name == "WINDIR" || name == "TEMP" || name == "TMP" || name == "COMSPEC" || name == "HOME" ||
                name == "LANG" || name == "USERPROFILE" || name == "PROGRAMDATA")
        << line;
  }
}

TEST(Supervisor, TheChildKeepsOnlyItsStandardDescriptors) {
  // A descriptor that isn't close-on-exec, and a listening socket, both open in the server.
  platform::UniqueFd stray(::open("/dev/null", O_RDONLY));
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(stray && listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  FakeTime time;
  time.delays_to_skip = 0;
  Started s(sh("ls /proc/$$/fd", fs::temp_directory_path()), time.timing());
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.restarts == 1; }));
  ASSERT_TRUE(s.wait_output("2\n"));
  EXPECT_EQ(read_text(s.day_file()), "0\n1\n2\n");
}

TEST(Supervisor, JoinEndsTheProgramAndEverythingInItsGroup) {
  Started s(sh("sleep 600 & sleep 600 & wait", fs::temp_directory_path()));
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.state == "running"; }));
  const auto pgid = static_cast<pid_t>(*s.status().pid);
  ASSERT_TRUE(eventually([&] { return group_members(pgid) == 3; }));
  join_supervisor(*s.supervisor);
  EXPECT_EQ(s.status().state, "stopped");
  EXPECT_FALSE(s.status().pid);
  // Killed: none of the group runs on (an orphan may stay a zombie until its new parent reaps it).
  EXPECT_TRUE(eventually([&] { return group_members(pgid) == 0; }));
}

TEST(Supervisor, JoinDuringTheDelayStopsAtOnce) {
  Started s(sh("exit 2", fs::temp_directory_path()));  // the real clock: a delay of 1 s
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.state == "waiting"; }));
  join_supervisor(*s.supervisor);
  EXPECT_EQ(s.status().state, "stopped");
  EXPECT_EQ(s.status().last_exit, "ended with exit code: 2");
  EXPECT_TRUE(s.log->wait_for("process.stopped", 0ms));
}

TEST(Supervisor, AKilledServerTakesItsChildAlong) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    // The "server": supervises a sleep and reports its process ID.
    auto sup = start_supervisor("shop", ProgramSpec{"sleep", {"600"}, "/"}, fs::temp_directory_path() / "unused",
                                nullptr, "process", nullptr);
    if (!sup) ::_exit(1);
    for (;;) {
      auto st = supervisor_status(*sup);
      if (st.pid) {
        const std::uint32_t pid = *st.pid;
        (void)!::write(report[1], &pid, sizeof pid);
        for (;;) ::pause();
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  ::close(report[1]);
  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1);
  std::uint32_t child = 0;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ASSERT_TRUE(process_alive(static_cast<pid_t>(child)));
  ::kill(server, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  EXPECT_TRUE(eventually([&] { return !process_alive(static_cast<pid_t>(child)); }));
}

TEST(Supervisor, ARestartRequestEndsOnlyARunningProgram) {
  FakeTime time;
  time.delays_to_skip = 0;  // the delay waits for the stop
  Started s(ProgramSpec{"sleep", {"600"}, fs::temp_directory_path()}, time.timing());
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.state == "running"; }));
  EXPECT_TRUE(request_program_restart(*s.supervisor));
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.state == "waiting"; }));
  EXPECT_EQ(s.status().last_exit, "ended at the node's request");
  EXPECT_EQ(s.status().restarts, 1u);
  EXPECT_FALSE(request_program_restart(*s.supervisor));
}

TEST(Supervisor, TellsASignalDeath) {
  FakeTime time;
  time.delays_to_skip = 0;
  Started s(sh("kill -9 $$", fs::temp_directory_path()), time.timing());
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.restarts == 1; }));
  EXPECT_EQ(s.status().last_exit, "ended with signal: 9 (SIGKILL)");
}

TEST(Supervisor, OutputGoesToTheDaysFileUpToTheCap) {
  TempDir cwd;
  FakeTime time;
  time.delays_to_skip = 0;
  // A child writing past 200 MiB on the one day, to standard output and error.
  Started s(ProgramSpec{"python3",
                        {"-c",
                         "import os, sys\n"
                         "os.write(2, b'first\\n')\n"
                         "while not os.path.exists('go'): pass\n"
                         "os.write(2, b'next day\\n')\n"
                         "while not os.path.exists('more'): pass\n"
                         "block = b'x' * 1048576\n"
                         "for _ in range(205): sys.stdout.buffer.write(block)\n"
                         "sys.stdout.flush()\n"},
                        cwd.path},
            time.timing());
  ASSERT_TRUE(s.wait_output("first\n"));
  time.utc_offset_ms = 24 * 3600 * 1000;  // midnight has passed
  std::ofstream(cwd.path / "go").put('1');
  ASSERT_TRUE(s.wait_output("next day\n", "2026-03-02"));
  EXPECT_EQ(read_text(s.day_file()), "first\n");
  std::ofstream(cwd.path / "more").put('1');
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.restarts == 1; }, 120s));
  // The pump drains what is left in the pipe after the exit.
  const auto file = s.day_file("2026-03-02");
  ASSERT_TRUE(eventually([&] { return fs::file_size(file) >= daily_output_cap; }));
  EXPECT_LT(fs::file_size(file), daily_output_cap + 8192);
}

TEST(OutputLog, ARestartOnTheSameDayContinuesTheFilesCount) {
  TempDir logs;
  const auto path = logs.path / "worker-shop-2026-03-01.log";
  {
    std::ofstream(path).put('x');
  }
  fs::resize_file(path, daily_output_cap - 10);  // sparse: the day's earlier output
  OutputLog log(logs.path, "worker", "shop", [] { return march_first; });
  log.write_chunk(std::string(100, 'a'));  // under the cap when it starts: written whole
  log.write_chunk("dropped");
  EXPECT_EQ(fs::file_size(path), daily_output_cap + 90);
}

}  // namespace
}  // namespace qv

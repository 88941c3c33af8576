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
#include <functional>
#include <iterator>
#include <poll.h>
#include <sstream>

#include "platform/tests/support/test_cgroup.hpp"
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
// what the watcher waited (each poll adds what `poll_advance` gives, set before the start), every
// restart delay is recorded and passes at once, up to `delays_to_skip`; later delays wait for the
// stop flag.
struct FakeTime {
  std::atomic<std::int64_t> mono_ms{0};
  std::function<std::chrono::milliseconds()> poll_advance;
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
            if (poll_advance) mono_ms += poll_advance().count();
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
          std::shared_ptr<ProcessHooks> hooks = nullptr, std::shared_ptr<platform::ProgramJobs> jobs = nullptr) {
    auto s = start_supervisor("shop", std::move(program), logs.path / "logs", log, kind, std::move(hooks),
                              std::move(timing), std::move(jobs));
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
  std::error_code ec;  // processes come and go while /proc is listed
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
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

TEST(Supervisor, AProgramNotFoundByWhatItRunsIsLoggedWithItsOutputFile) {
  FakeTime time;
  time.delays_to_skip = 0;
  Started s(ProgramSpec{"env", {"qv-no-such-program"}, fs::temp_directory_path()}, time.timing());
  const std::string file = s.day_file().string();
  auto exited = s.log->wait_for("process.exited");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->msg, "ended with exit code: 127 (a program it runs wasn't found; its output says which: " + file +
                             "); restarting in 1 s");
  EXPECT_EQ(s.status().last_exit,
            "ended with exit code: 127 (a program it runs wasn't found; its output says which: " + file + ")");
  EXPECT_TRUE(s.wait_output("qv-no-such-program")) << "env's own words are in that file";
}

TEST(Supervisor, AnExit127WithoutOutputNamesNoFile) {
  FakeTime time;
  time.delays_to_skip = 0;
  Started s(ProgramSpec{"sh", {"-c", "exit 127"}, fs::temp_directory_path()}, time.timing());
  auto exited = s.log->wait_for("process.exited");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->msg, "ended with exit code: 127 (a program it runs wasn't found); restarting in 1 s");
  EXPECT_FALSE(fs::exists(s.day_file()));
}

TEST(Supervisor, RestartsAProgramThatExitsAtOnceWithTheWholeBackOff) {
  FakeTime time;
  time.delays_to_skip = 8;
  Started s(sh("echo oops >&2; exit 1", fs::temp_directory_path()), time.timing());
  // What it wrote is in its output file, which the reason names.
  const std::string ended = "ended with exit code: 1 (its output may say why: " + s.day_file().string() + ")";
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.restarts == 9; }));
  using std::chrono::seconds;
  EXPECT_EQ(time.recorded(), (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                                   seconds(32), seconds(60), seconds(60)}));
  const auto st = s.status();
  EXPECT_EQ(st.state, "waiting");
  EXPECT_FALSE(st.pid);
  EXPECT_EQ(st.started, "2026-03-01T12:00:00.000Z");
  EXPECT_EQ(st.last_exit, ended);
  EXPECT_TRUE(st.short_run);
  auto exited = s.log->wait_for("process.exited");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->msg, ended + "; restarting in 1 s");
  EXPECT_EQ(exited->level, LogLevel::warn);
  EXPECT_EQ(exited->host, "shop");
  EXPECT_EQ(s.log->wait_for("process.exited", qv::test::kEventWait, 6)->msg, ended + "; restarting in 60 s");
  auto started = s.log->wait_for("process.started");
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->msg.starts_with("sh running as process ")) << started->msg;
  // Standard error of every run in the day's file.
  EXPECT_TRUE(s.wait_output("oops\noops\n"));
  const Json shown = serialize_supervisor_status(st);
  EXPECT_EQ(shown, (Json{{"state", "waiting"}, {"pid", nullptr}, {"started", "2026-03-01T12:00:00.000Z"},
                         {"restarts", 9}, {"last_exit", ended}}));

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
  // The clock runs only while the fourth run is inside its "long" stretch, 15 s a poll, and that
  // run goes on until the watcher has seen a minute and more of it. How many polls the other runs
  // take (a loaded machine starts a shell slowly) doesn't move the clock.
  const fs::path long_run = cwd.path / "long", go = cwd.path / "go";
  int long_polls = 0;  // only the watcher's thread polls
  time.poll_advance = [&]() -> std::chrono::milliseconds {
    if (!fs::exists(long_run)) return 0ms;
    if (++long_polls == 5) std::ofstream{go};
    return 15s;
  };
  Started s(sh("n=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count; "
               "if [ $n -eq 4 ]; then touch long; while [ ! -e go ]; do sleep 0.05; done; rm long; fi; exit 1",
               cwd.path),
            time.timing());
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.restarts == 6; }, 120s));
  using std::chrono::seconds;
  EXPECT_EQ(time.recorded(), (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(1), seconds(2)}));
}

// A run of a minute and more that ended isn't a short one; the short run after it is.
TEST(Supervisor, OnlyARunOfLessThanAMinuteIsShort) {
  TempDir cwd;
  for (const bool long_run : {true, false}) {
    FakeTime time;
    time.delays_to_skip = 0;
    time.poll_advance = [long_run] { return long_run ? 20s : 0s; };
    Started s(sh("sleep 0.5; exit 1", cwd.path), time.timing());
    ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.state == "waiting"; }));
    EXPECT_EQ(s.status().short_run, !long_run) << long_run;
  }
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
    EXPECT_TRUE(st.short_run);
    EXPECT_FALSE(st.pid);
    EXPECT_FALSE(st.started);
    auto exited = s.log->wait_for("process.exited");
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->msg, c.reason + "; restarting in 1 s");
    EXPECT_FALSE(s.log->wait_for("process.started", 0ms));
  }
}

TEST(Supervisor, PassesOnlyTheAllowedVariables) {
  // TMPDIR is the server's own folder of temporary files: the value stays, and so does the setting.
  const char* const tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> kept_tmpdir = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  const std::string tmp = fs::temp_directory_path().string();
  struct Var {
    const char* name;
    const char* value;
    bool passes;
  } vars[] = {{"Path", "/qv/p", true},     {"PATHX", "1", false},         {"USERNAME", "u", false},
              {"lang", "xx", true},        {"Temp", "/qv/t", true},        {"JIX_DRIVES", "E:/qv", false},
              {"ProgramData", "/qv/d", true}, {"QV_SECRET", "s", false}, {"TZ", "Pacific/Auckland", true},
              {"TMPDIR", tmp.c_str(), true}};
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
  if (kept_tmpdir) ::setenv("TMPDIR", kept_tmpdir->c_str(), 1);
  // Every name that reached the child is on the list.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find('='));
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(name == "PATH" || name == "PATHEXT" || name == "SYSTEMROOT" || name == "SYSTEMDRIVE" ||
                name == "WINDIR" || name == "TEMP" || name == "TMP" || name == "COMSPEC" || name == "HOME" ||
                name == "LANG" || name == "USERPROFILE" || name == "PROGRAMDATA" || name == "TZ" ||
                name == "TMPDIR")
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

// A program in a job, that starts the three kinds of descendant a process group kill misses and
// then runs `then`; each run's process IDs go to a file of its own in `files`.
struct InAJob {
  test_support::TestCgroup cgroup;
  TempDir files;
  std::shared_ptr<platform::ProgramJobs> jobs;

  InAJob() {
    auto opened = platform::ProgramJobs::open(cgroup.path, "qvtest-supervisor");
    EXPECT_TRUE(opened) << opened.error().one_line();
    if (opened) jobs = std::move(*opened);
  }
  ProgramSpec program(const std::string& then) const {
    return sh("n=$(ls | wc -l); " + test_support::descendants_then("run-$n", then), files.path);
  }
  // The descendants of run `n` (counted from 0), once all three have started.
  std::vector<pid_t> run(int n) const {
    const auto file = files.path / ("run-" + std::to_string(n));
    std::vector<pid_t> pids;
    EXPECT_TRUE(eventually([&] { return (pids = test_support::read_pids(file)).size() == 3; })) << file;
    return pids;
  }
  static bool all_ended(const std::vector<pid_t>& pids) {
    return std::none_of(pids.begin(), pids.end(), test_support::process_runs);
  }
  // The run folders in the node's folder.
  std::vector<std::string> run_folders() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(jobs->folder()))
      if (entry.is_directory()) out.push_back(entry.path().filename().string());
    return out;
  }
};

TEST(Supervisor, EveryWayARunEndsEndsWhatTheProgramStarted) {
  InAJob job;
  FakeTime time;
  time.delays_to_skip = 1;  // the restart after the first run's end; the second run waits
  // The first run ends by itself (a back-off restart); the second is asked to end, and after
  // its delay (the stop) nothing runs.
  Started s(job.program("if [ $n -eq 0 ]; then exit 1; fi; exec sleep 600"), time.timing(), "process", nullptr,
            job.jobs);
  const auto first = job.run(0);
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.state == "running" && st.restarts == 1; }));
  EXPECT_EQ(s.status().last_exit, "ended with exit code: 1");
  EXPECT_TRUE(job.all_ended(first));
  const auto second = job.run(1);
  const auto pid = static_cast<pid_t>(*s.status().pid);
  EXPECT_EQ(job.run_folders(), std::vector<std::string>{"process-shop-2"});
  const auto in_job = test_support::TestCgroup::processes(job.jobs->folder() / "process-shop-2");
  for (const pid_t p : second) EXPECT_NE(std::find(in_job.begin(), in_job.end(), p), in_job.end()) << p;
  EXPECT_NE(std::find(in_job.begin(), in_job.end(), pid), in_job.end());
  EXPECT_TRUE(request_program_restart(*s.supervisor));
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.state == "waiting"; }));
  EXPECT_EQ(s.status().last_exit, "ended at the node's request");
  EXPECT_TRUE(job.all_ended(second));
  EXPECT_FALSE(test_support::process_runs(pid));
  EXPECT_TRUE(job.run_folders().empty());
  EXPECT_FALSE(s.log->wait_for("process.no_job", 0ms));
}

TEST(Supervisor, JoinEndsWhatTheProgramStartedWithIt) {
  InAJob job;
  Started s(job.program("exec sleep 600"), {}, "process", nullptr, job.jobs);
  const auto started = job.run(0);
  join_supervisor(*s.supervisor);
  EXPECT_TRUE(job.all_ended(started));
  EXPECT_TRUE(job.run_folders().empty());
  EXPECT_EQ(s.status().state, "stopped");
}

TEST(Supervisor, ARunWhoseJobCantBeMadeRunsWithoutAndSaysSo) {
  InAJob job;
  ASSERT_EQ(::rmdir(job.jobs->folder().c_str()), 0);  // no node folder to make the run's in
  Started s(job.program("exec sleep 600"), {}, "process", nullptr, job.jobs);
  ASSERT_TRUE(s.wait_status([](const SupervisorStatus& st) { return st.state == "running"; }));
  auto no_job = s.log->wait_for("process.no_job");
  ASSERT_TRUE(no_job);
  EXPECT_EQ(no_job->level, LogLevel::warn);
  EXPECT_EQ(no_job->msg, "runs without a job: can't make " + (job.jobs->folder() / "process-shop-1").string() +
                             ": No such file or directory");
  const auto started = job.run(0);
  join_supervisor(*s.supervisor);
  // As without jobs: the group's plain child ends, the one in a session of its own doesn't.
  EXPECT_TRUE(eventually([&] { return !test_support::process_runs(started[0]); }));
  EXPECT_TRUE(test_support::process_runs(started[1]));
  ::kill(started[1], SIGKILL);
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

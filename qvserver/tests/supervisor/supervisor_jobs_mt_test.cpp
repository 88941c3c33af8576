// Several supervisors sharing one node's jobs, their runs ended by themselves, by restart
// requests from other threads and by joins, while other threads read their statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/tests/support/test_cgroup.hpp"
#include "qvserver/src/supervisor/supervisor.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drops everything: this test judges by processes, folders and statuses, not by what was logged.
class NullLog final : public EventLog {
 public:
  void message(std::string_view) override {}
  void event(const LogEvent&) override {}
};

std::string temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "qv-jobs-mt-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

TEST(SupervisorJobsConcurrency, RunsEndingEveryWayLeaveNothingBehind) {
  test_support::TestCgroup cgroup;
  auto jobs = platform::ProgramJobs::open(cgroup.path, "qvtest-supervisor-mt");
  ASSERT_TRUE(jobs) << jobs.error().one_line();
  const fs::path files = temp_folder();
  auto log = std::make_shared<NullLog>();
  // Each run appends its descendants to the program's file, then half the programs end at
  // once and the others run until a restart request ends them.
  constexpr int programs = 6;
  // The threads below hold references to these elements, so the vector must be full before the
  // first of them starts and mustn't grow afterwards.
  std::vector<Supervisor> supervisors;
  for (int i = 0; i < programs; ++i) {
    const std::string pids = (files / ("pids-" + std::to_string(i))).string();
    // Programs 0, 2 and 4 end by themselves; 1, 3 and 5 turn into a long sleep, which only a
    // restart request or the join cuts short.
    const std::string then = i % 2 == 0 ? "exit 1" : "exec sleep 600";
    auto s = start_supervisor("host" + std::to_string(i),
                              ProgramSpec{"sh", {"-c", test_support::descendants_then(pids, then)}, files},
                              files / "logs", log, "process", nullptr,
                              SupervisorTiming{{}, {}, [](const StopFlag& stop, std::chrono::nanoseconds d) {
                                                 // Caps every wait at 20 ms, so a restart delay of 1
                                                 // s passes in 20 ms and many runs fit into the test.
                                                 // A set stop flag still ends the wait early.
                                                 return stop.wait(std::min<std::chrono::nanoseconds>(d, 20ms));
                                               }},
                              *jobs);
    ASSERT_TRUE(s) << s.error().one_line();
    supervisors.push_back(std::move(*s));
  }
  std::atomic<bool> done{false};
  // The text is thrown away; what counts is that statuses are read while runs start, end and are
  // joined.
  std::thread readers([&] {
    while (!done.load())
      for (const auto& s : supervisors) (void)serialize_supervisor_status(supervisor_status(s));
  });
  std::thread restarter([&] {
    while (!done.load()) {
      // The answer is ignored, since a request may well arrive while the program is between two
      // runs.
      for (int i = 1; i < programs; i += 2) (void)request_program_restart(supervisors[static_cast<std::size_t>(i)]);
      std::this_thread::sleep_for(30ms);
    }
  });
  // Until every program has had a few runs.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Each run appends three process IDs, so the division gives whole runs: 7 IDs count as 2 runs.
  auto runs_of = [&](int i) { return test_support::read_pids(files / ("pids-" + std::to_string(i))).size() / 3; };
  bool enough = false;
  while (!enough && std::chrono::steady_clock::now() < deadline) {
    enough = true;
    // One program with fewer than 3 runs, that is 9 IDs, keeps the loop going.
    for (int i = 0; i < programs; ++i) enough = enough && runs_of(i) >= 3;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(enough);
  // Each supervisor is joined on its own thread while the readers and the restarter still work, so
  // joins meet both status reads and restart requests. `done` is set only after the last join.
  std::vector<std::thread> joins;
  for (auto& s : supervisors) joins.emplace_back([&s] { join_supervisor(s); });
  for (auto& t : joins) t.join();
  done = true;
  readers.join();
  restarter.join();

  // The files hold the IDs of every run, so a descendant left over from an early restart is found
  // as well as one from the last run.
  for (int i = 0; i < programs; ++i) {
    for (const pid_t pid : test_support::read_pids(files / ("pids-" + std::to_string(i))))
      EXPECT_FALSE(test_support::process_runs(pid)) << "program " << i << ": " << pid;
    EXPECT_EQ(supervisor_status(supervisors[static_cast<std::size_t>(i)]).state, "stopped");
  }
  // Each run's job is a folder in here, so a folder still present is a run not cleared away; plain
  // files don't count.
  EXPECT_TRUE(std::none_of(fs::directory_iterator((*jobs)->folder()), fs::directory_iterator(),
                           [](const auto& e) { return e.is_directory(); }));
  std::error_code ec;
  fs::remove_all(files, ec);
}

}  // namespace
}  // namespace qv

// The worker link and the supervisor together: a host's worker program started, called,
// killed and replaced, with the test worker and with the real jix_worker.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "qvserver/src/lib/utc_time.hpp"
#include "qvserver/src/supervisor/supervisor.hpp"
#include "qvserver/tests/worker/support/link_fixture.hpp"

namespace qv {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A host's worker: its link and the supervisor that runs the program for it.
struct SupervisedWorker {
  TempDir logs;
  LinkUnderTest link;
  std::optional<Supervisor> supervisor;

  SupervisedWorker(std::vector<std::string> catalog, ProgramSpec program, std::chrono::nanoseconds timeout = 20s)
      : link(std::move(catalog), timeout) {
    auto s = start_supervisor("shop", std::move(program), logs.path, link.log, "worker", link.handle.link);
    EXPECT_TRUE(s) << s.error().one_line();
    if (s) supervisor.emplace(std::move(*s));
  }
  ~SupervisedWorker() { supervisor.reset(); }  // stops the program before the link is checked
  SupervisorStatus status() const { return supervisor_status(*supervisor); }
  // Kills the running process from outside, as a crash would end it.
  void kill_process() {
    ASSERT_TRUE(eventually([&] { return status().pid.has_value(); }));
    ASSERT_EQ(::kill(static_cast<pid_t>(*status().pid), SIGKILL), 0);
  }
  fs::path day_file() const {
    return logs.path / ("worker-shop-" + format_utc_time(std::chrono::system_clock::now()).date + ".log");
  }
};

TEST(WorkerSupervision, AKilledWorkerFailsItsCallAndComesBack) {
  SupervisedWorker w({"echo", "sleep", "print"}, ProgramSpec{QV_TEST_WORKER, {}, fs::temp_directory_path()});
  auto ready = w.link.log->wait_for("worker.ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->msg, "the worker provides the catalog's 3 function(s)");
  auto echoed = call_worker(w.link.handle, "echo", test_context(), "hi");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "hi");
  EXPECT_EQ(w.status().state, "running");
  auto started = w.link.log->wait_for("worker.started");
  ASSERT_TRUE(started);

  auto waiting = call_in_background(w.link.handle, "sleep", {{"ms", 30'000}});
  w.kill_process();
  auto lost = waiting.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "the worker ended before answering; try again shortly");
  EXPECT_EQ(lost.error().status, 502);
  // A new process, a new generation: ready again, and answering.
  ASSERT_TRUE(w.link.log->wait_for("worker.ready", qv::test::kEventWait, 1));
  EXPECT_EQ(w.status().restarts, 1u);
  EXPECT_EQ(w.status().last_exit, "ended with signal: 9 (SIGKILL)");
  EXPECT_TRUE(call_worker(w.link.handle, "echo", test_context(), 2));
  // What the worker prints lands in the day's file; its standard output carries only frames.
  auto printed = call_worker(w.link.handle, "print", test_context(), nullptr);
  ASSERT_TRUE(printed);
  EXPECT_EQ(*printed, "printed");
  EXPECT_TRUE(eventually([&] { return read_text(w.day_file()).find("a stray line from printf\n") != std::string::npos; }));
}

TEST(WorkerSupervision, ACallPastItsDeadlineReplacesTheWorker) {
  SupervisedWorker w({"echo", "sleep"}, ProgramSpec{QV_TEST_WORKER, {}, fs::temp_directory_path()}, 1s);
  ASSERT_TRUE(w.link.log->wait_for("worker.ready"));
  auto late = call_worker(w.link.handle, "sleep", test_context("req-late"), {{"ms", 30'000}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), (WorkerCallError{"deadline", "'sleep' took too long", 504, true}));
  auto ev = w.link.log->wait_for("worker.deadline");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->req, "req-late");
  ASSERT_TRUE(eventually([&] { return w.status().restarts == 1; }));
  EXPECT_EQ(w.status().last_exit, "ended at the node's request");
  ASSERT_TRUE(w.link.log->wait_for("worker.ready", qv::test::kEventWait, 1));
  EXPECT_TRUE(call_worker(w.link.handle, "echo", test_context(), 3));
}

TEST(WorkerSupervision, TheRealWorkerStartsAnswersDiesAndIsReplaced) {
  TempDir home;
  const fs::path stick = home.path / "stick";
  fs::create_directory(stick);
  const fs::path settings = home.path / "machine.json";
  std::ofstream(settings) << R"({"database": "\\JIX\\jix.db"})";
  // Its drive letters reach it through env, as a host's worker entry would give them.
  SupervisedWorker w({"jix.status"}, ProgramSpec{"/usr/bin/env",
                                                  {"JIX_DRIVES=E:usb=" + stick.string(), JIX_WORKER, "--config",
                                                   settings.string()},
                                                  home.path});
  auto ready = w.link.log->wait_for("worker.ready", 60s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->msg, "the worker provides the catalog's 1 function(s)");
  auto status = call_worker(w.link.handle, "jix.status", test_context(), Json::object());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["state"], "new");
  EXPECT_TRUE(eventually([&] { return read_text(w.day_file()).find("jix: ") != std::string::npos; }));

  w.kill_process();
  ASSERT_TRUE(w.link.log->wait_for("worker.ready", 60s, 1));
  EXPECT_EQ(w.status().restarts, 1u);
  auto again = call_worker(w.link.handle, "jix.status", test_context(), Json::object());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["state"], "new");
}

}  // namespace
}  // namespace qv

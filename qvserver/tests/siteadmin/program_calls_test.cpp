// The worker and back-end calls with the test worker on a real link and a supervised python3
// HTTP server as the back end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/socket.hpp"
#include "qvserver/src/siteadmin/program_state.hpp"
#include "qvserver/src/siteadmin/site_admin_programs.hpp"
#include "qvserver/tests/siteadmin/support/answer.hpp"
#include "qvserver/tests/worker/support/link_fixture.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using platform::Socket;
using test_support::body_json;
using test_support::body_text;
using test_support::missing;
using test_support::refusal;

// The whole sentence is compared, so rewording the answer to worker.replace fails the test.
const std::string kNothingToReplace =
    "The program isn't running just now, so there is nothing to replace. The server starts it again by itself; look "
    "again in a moment.";
// Expected twice: before a supervisor exists and while one waits between two runs.
const std::string kNothingToRestart =
    "The program isn't running just now, so there is nothing to restart. The server starts it again by itself; look "
    "again in a moment.";

struct ProgramCalls : testing::Test {
  std::shared_ptr<test_support::RecordingLog> log = std::make_shared<test_support::RecordingLog>();
  SiteAdmin admin;
  // The 42 must come back as the "by" field of the logged events.
  AdminSession session{"blog.localhost", "Ada", 42, "", {}};

  ProgramCalls() {
    admin.site_name = "blog.localhost";
    admin.log = log;
  }

  // The answer is written into out. These functions need no data, so a null Json goes along, and
  // the fixed request id is what the log checks look for.
  Response call(std::string_view name) {
    Response out;
    site_program_call(out, admin, session, name, Json(), test_support::test_context("req-1"));
    return out;
  }

  std::vector<LogEvent> events(std::string_view name) { return test_support::events_named(*log, name); }
};

// A loopback port that nothing listens on once this returns.
std::string free_port() {
  // Port 0 lets the system pick a free port. Its number is read before s goes out of scope and
  // closes the listener.
  auto s = Socket::listen_tcp(*platform::parse_socket_address("127.0.0.1:0"));
  return std::to_string(s->local_address()->port);
}

// The site's missing part is noticed before the name is looked at: "worker.status" and the
// malformed "worker.x.y" get the same text.
TEST_F(ProgramCalls, ASiteWithoutThemAnswersEveryNameWith404) {
  for (const char* name : {"worker.status", "worker.replace", "worker.", "worker.x.y"}) {
    auto r = call(name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(body_text(r), missing("this site has no worker program")) << name;
  }
  for (const char* name : {"backend.status", "backend.restart", "backend.nothing"}) {
    auto r = call(name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(body_text(r), missing("this site forwards nothing to a back end")) << name;
  }
}

TEST_F(ProgramCalls, WorkerStatusBeforeAndAfterTheManifestThenReplace) {
  // The status answers must keep the order of these three names and show the 45 seconds as the
  // deadline.
  test_support::LinkUnderTest link({"notes.list", "cards.add", "notes.get"}, 45s);
  // The arguments in this spec are only displayed. The processes attached below get arguments of
  // their own.
  admin.worker = SiteWorkerPart{ProgramSpec{QV_TEST_WORKER, {"--functions", "x"}, "/srv/blog/data"}, link.handle,
                                std::make_shared<ProgramSlot>()};
  EXPECT_EQ(body_text(call("worker.other")), missing("no admin function 'worker.other'"));

  // Nothing attached yet: nothing to replace.
  auto none = call("worker.replace");
  // 409 and not 404: the function exists, but no process is there to act on.
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(body_text(none), refusal(kNothingToReplace));

  const std::string program = R"({"args":["--functions","x"],"command":"qv_test_worker","deadline_seconds":45,)"
                              R"("folder":"/srv/blog/data"})";
  {
    // This worker sends no manifest, so "provided" is null, meaning not known yet, and "ready" is
    // false. The block destroys it before the next worker is made.
    test_support::AttachedProcess worker(link.link(), QV_TEST_WORKER, {"--no-manifest"});
    auto before = call("worker.status");
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(body_text(before), R"({"functions":[{"name":"notes.list","provided":null},{"name":"cards.add",)"
                                 R"("provided":null},{"name":"notes.get","provided":null}],"program":)" +
                                     program + R"(,"ready":false,"state":null,"success":true})");
  }
  // "extra" must not show up in the status, as the list follows the site's three names and not the
  // manifest. "notes.get" turns from null to false.
  test_support::AttachedProcess worker(link.link(), QV_TEST_WORKER, {"--functions", "notes.list,cards.add,extra"});
  // The manifest arrives some time after the process attaches; asking at once could still give the
  // nulls.
  ASSERT_TRUE(test_support::eventually([&] { return worker_provided_functions(link.handle).has_value(); }));
  auto after = call("worker.status");
  EXPECT_EQ(body_text(after), R"({"functions":[{"name":"notes.list","provided":true},{"name":"cards.add",)"
                              R"("provided":true},{"name":"notes.get","provided":false}],"program":)" +
                                  program + R"(,"ready":true,"state":null,"success":true})");

  auto replaced = call("worker.replace");
  EXPECT_EQ(replaced.status, 200);
  EXPECT_EQ(body_text(replaced), R"({"message":"The program is being replaced.","success":true})");
  // The 200 only shows that the call was taken; this shows that the request reached the worker.
  EXPECT_TRUE(worker.replace_requested());
  const auto ev = events("site_admin.worker");
  // One event for two calls of worker.replace: the refused one above logged nothing.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].msg, "site administrator: the worker program was replaced");
  EXPECT_EQ(ev[0].host, "blog.localhost");
  EXPECT_EQ(ev[0].req, "req-1");
  const std::vector<std::pair<std::string, Json>> fields{{"by", 42}, {"action", "replace"}};
  EXPECT_EQ(ev[0].fields, fields);
  admin.worker.reset();  // the link's last holder is the test's
}

TEST_F(ProgramCalls, BackendTheServerDoesNotStart) {
  // The system completes connections to a listening socket before accept() is called, so this
  // counts as answering although nothing serves it.
  auto listener = Socket::listen_tcp(*platform::parse_socket_address("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  const std::string live = listener->local_address()->to_string();
  const std::string dead = "127.0.0.1:" + free_port();
  test_support::TempDir logs;
  // An output file of this site that isn't shown, as the server doesn't run the program.
  std::ofstream(logs.path / "process-blog.localhost-2026-03-01.log") << "line\n";
  // The nullopt says the server doesn't start the program. Two routes share the live address and
  // one goes to the closed port.
  admin.backend = SiteBackendPart{{{"/api", live, 30s}, {"/static", live, 600s}, {"/old", dead, 5s}},
                                  std::nullopt, std::make_shared<ProgramSlot>(), logs.path};
  auto r = call("backend.status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_text(r), R"({"output":[],"program":null,"routes":[{"answering":true,"path":"/api",)"
                          R"("timeout_seconds":30,"upstream":")" + live +
                              R"("},{"answering":true,"path":"/static","timeout_seconds":600,"upstream":")" + live +
                              R"("},{"answering":false,"path":"/old","timeout_seconds":5,"upstream":")" + dead +
                              R"("}],"state":null,"success":true})");
  int accepted = 0;
  // Counts the connections left in the queue by the one status call so far. The loop ends after 20
  // ms without another, and /api and /static together must have made just one.
  while (listener->wait_readable(20ms).value_or(false)) {
    ASSERT_TRUE(listener->accept());
    ++accepted;
  }
  EXPECT_EQ(accepted, 1);

  auto restart = call("backend.restart");
  EXPECT_EQ(restart.status, 409);
  EXPECT_EQ(body_text(restart),
            refusal("The server doesn't start this site's back end, so it can't restart it. Whoever runs that program "
                    "restarts it."));
  EXPECT_EQ(body_text(call("backend.stop")), missing("no admin function 'backend.stop'"));
}

TEST_F(ProgramCalls, RestartASupervisedHttpServer) {
  test_support::TempDir dir;
  const std::string port = free_port();
  const std::string upstream = "127.0.0.1:" + port;
  // The -u stops Python from buffering its output, so its start line can be read while it runs.
  // The port is chosen beforehand because both the arguments and the route need it.
  const ProgramSpec program{QV_PYTHON3, {"-u", "-m", "http.server", "--bind", "127.0.0.1", port}, dir.path};
  // Shared with admin.backend, so a supervisor put in later is seen by the next call.
  auto slot = std::make_shared<ProgramSlot>();
  admin.backend = SiteBackendPart{{{"/", upstream, 60s}}, program, slot, dir.path};

  // Not supervised yet: no state, nothing to restart.
  EXPECT_EQ(body_json(call("backend.status"))["state"], nullptr);
  EXPECT_EQ(body_text(call("backend.restart")), refusal(kNothingToRestart));

  {
    auto started = start_supervisor("blog.localhost", program, dir.path, log, "process", nullptr);
    ASSERT_TRUE(started) << started.error().message;
    // The mutex guards the slot's supervisor. The block releases it before the calls below look at
    // the slot.
    std::lock_guard lock(slot->mu);
    slot->supervisor.emplace(std::move(*started));
  }
  ASSERT_TRUE(test_support::eventually([&] { return upstream_answering(upstream, 300ms); }));
  Json status;
  // The port can answer before the first output line is readable, so this is a separate wait. The
  // last status fetched is the one checked below.
  ASSERT_TRUE(test_support::eventually([&] {
    status = body_json(call("backend.status"));
    return !status["output"].empty();
  }));
  EXPECT_EQ(status["program"]["command"], std::filesystem::path(QV_PYTHON3).filename().string());
  EXPECT_EQ(status["program"]["folder"], dir.path.string());
  EXPECT_EQ(status["program"]["args"][2], "http.server");
  EXPECT_EQ(status["routes"][0]["answering"], true);
  EXPECT_EQ(status["state"]["state"], "running");
  EXPECT_EQ(status["state"]["restarts"], 0);
  EXPECT_TRUE(status["state"]["started"].is_string());
  EXPECT_EQ(status["output"].back(), "Serving HTTP on 127.0.0.1 port " + port + " (http://127.0.0.1:" + port + "/) ...");

  auto restarted = call("backend.restart");
  EXPECT_EQ(restarted.status, 200);
  EXPECT_EQ(body_text(restarted), R"({"message":"The program is being restarted.","success":true})");
  const auto ev = events("site_admin.backend");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].msg, "site administrator: the back-end program was restarted");
  const std::vector<std::pair<std::string, Json>> fields{{"by", 42}, {"action", "restart"}};
  EXPECT_EQ(ev[0].fields, fields);

  // Between the runs the program waits, and there is nothing to restart.
  ASSERT_TRUE(test_support::eventually([&] { return body_json(call("backend.status"))["state"]["state"] == "waiting"; }));
  // A supervisor exists now but has no running process, which gets the same refusal as having no
  // supervisor.
  EXPECT_EQ(body_text(call("backend.restart")), refusal(kNothingToRestart));
  // The count of 1 tells the second run from the first, which showed 0.
  ASSERT_TRUE(test_support::eventually([&] {
    status = body_json(call("backend.status"));
    return status["state"]["state"] == "running" && status["state"]["restarts"] == 1;
  }));
  // admin belongs to the fixture and holds the slot too, so without this reset the supervisor
  // would outlive dir, the folder its program runs in.
  std::lock_guard lock(slot->mu);
  slot->supervisor.reset();
}

}  // namespace
}  // namespace qv

// A host's programs and proxy in a running node: the back end of a proxy route behind the
// reverse proxy, the worker on the host's link, their statuses, a supervision that can't
// start, and a runtime dropped before it was ever installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

#include "platform/process.hpp"
#include "qvserver/src/node/node_status.hpp"
#include "qvserver/tests/node/support/node_fixture.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Signal 0 sends nothing and just asks whether the ID exists. ESRCH is the one errno that counts
// as gone: a process that may not be signalled (EPERM) still exists, and so does one that has
// ended but hasn't been waited for. True therefore means ended and reaped.
bool process_gone(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

RequestContext call_context() {
  RequestContext c;
  c.host = "a";
  c.request_id = "0190-req";
  return c;
}

class HostProgramsTest : public NodeTest {
 protected:
  // Hands the shared pointer out of the callback, so the runtime stays alive after its host is
  // removed; the worker test relies on this for its last call. Gives null when no node runs, while
  // an unknown name makes `at` throw.
  std::shared_ptr<HostRuntime> runtime_of(Node& node, const std::string& name) {
    return node.with_running([&](RunningNode* r) { return r ? r->hosts.at(name) : nullptr; });
  }
  // `i` is the place in the status list. The result is a copy, a snapshot: a pid read from it can
  // still be checked after the process ended.
  Json host_json(Node& node, std::size_t i) { return (*host_status_list(node))["hosts"][i]; }
  // The whole answer to a page call of `function` on host a through the node's listener.
  std::string page_call(Node& node, const std::string& function, const Json& data) {
    // The body is built first because Content-Length must be its exact byte count: echo with "hi"
    // gives 31. The function's name goes into both the path and the body.
    const std::string body = Json{{"data", data}, {"function", function}}.dump();
    return get(bound(node), "POST /app?/execute/" + function +
                                " HTTP/1.1\r\nHost: a.test\r\nOrigin: http://a.test\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
};

// The back end is a python3 HTTP server that, before it serves, fetches its own host through
// the node: the host is installed before its programs start, so that fetch is answered.
TEST_F(HostProgramsTest, TheBackEndAnswersItsRouteAndFindsItsHostServingAtStart) {
  // This folder is also the program's working directory, so the script writes fetched.txt here and
  // the Python handler serves files from here. hello.txt lies below api/ because the proxied path
  // keeps its /api prefix.
  const fs::path backend = dir.path / "backend";
  fs::create_directories(backend / "api");
  std::ofstream(backend / "api" / "hello.txt") << "from the back end";
  // Both ports are written into the script's text, so they must be known before the node starts;
  // port 0 wouldn't do here.
  const std::uint16_t node_port = free_port();
  const std::uint16_t backend_port = free_port();
  // The Host header makes the node choose host a. urlopen raises on an error status or a refused
  // connection, which would end the script before it serves, so a served file also shows that the
  // first fetch worked.
  const std::string script =
      "import http.server, urllib.request\n"
      "r = urllib.request.Request('http://127.0.0.1:" + std::to_string(node_port) + "/', headers={'Host': 'a.test'})\n"
      "open('fetched.txt', 'w').write(urllib.request.urlopen(r, timeout=10).read().decode())\n"
      "http.server.test(HandlerClass=http.server.SimpleHTTPRequestHandler, port=" + std::to_string(backend_port) +
      ", bind='127.0.0.1')\n";
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  s.hosts[0].http = {{platform::IpAddress::v4(127, 0, 0, 1), node_port}};
  s.hosts[0].proxy_routes = {ProxyRoute{"/api", "127.0.0.1:" + std::to_string(backend_port), 10s}};
  s.hosts[0].program = ProgramSpec{"/usr/bin/python3", {"-c", script}, backend};
  auto node = start(s);
  const platform::SocketAddress at{platform::IpAddress::v4(127, 0, 0, 1), node_port};

  std::string answer;
  // Polls because the node can be up before Python listens. `answer` lives outside the lambda so
  // that a failure prints the last answer and the next check can use it.
  ASSERT_TRUE(eventually([&] {
    answer = get(at, get_request("a.test", "/api/hello.txt"));
    return answer.starts_with("HTTP/1.1 200");
  })) << answer;
  EXPECT_TRUE(answer.ends_with("from the back end")) << answer;
  // A path outside /api stays with the host itself, whose page ends with its name.
  EXPECT_TRUE(get(at, get_request("a.test", "/")).ends_with("a"));
  std::string fetched;
  // A missing file and one not yet written both read as an empty string, so waiting for text
  // covers both.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(backend / "fetched.txt");
    fetched.assign(std::istreambuf_iterator<char>(in), {});
    return !fetched.empty();
  }));
  EXPECT_EQ(fetched, "a");

  const Json h = host_json(*node, 0);
  EXPECT_EQ(h["process"]["state"], "running");
  EXPECT_EQ(h["worker"], nullptr);
  const auto pid = h["process"]["pid"].get<std::uint32_t>();
  EXPECT_TRUE(stop_node(*node));
  // The node's stop ends the program before it returns.
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(HostProgramsTest, TheWorkerRunsOnTheHostsLinkAndEndsWithTheHost) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  s.hosts[0].worker = HostWorker{WorkerSettings{ProgramSpec{QV_TEST_WORKER, {}, dir.path}, 20s}, {"echo"}};
  // page_call posts to /app, so this path and the "echo" resource below are both needed for the
  // page call to find the worker's function.
  s.hosts[0].page_paths = {"/app"};
  s.hosts[0].resources["echo"] = FunctionResource{"native"};
  auto node = start(s);
  // The node's start doesn't wait for the worker to be ready, so calls must wait for this event.
  ASSERT_TRUE(log->wait_for("worker.ready"));
  auto runtime = runtime_of(*node, "a");
  ASSERT_TRUE(runtime->worker);
  // Calls the worker without HTTP first, so a failure here points at the link and one in the page
  // call below at the HTTP side.
  auto echoed = call_worker(*runtime->worker, "echo", call_context(), "hi");
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(*echoed, "hi");
  // A page call reaches the supervised worker through the host's page calls.
  const std::string answer = page_call(*node, "echo", "hi");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"rtn":"hi","success":true})")) << answer;
  const Json h = host_json(*node, 0);
  EXPECT_EQ(h["worker"]["state"], "running");
  EXPECT_EQ(h["process"], nullptr);
  const auto pid = h["worker"]["pid"].get<std::uint32_t>();
  // A stopped runtime's programs end at once, before its drain.
  node->with_running([](RunningNode* r) { stop_host_runtime(remove_host(*r, "a")); });
  EXPECT_TRUE(process_gone(pid));
  // The runtime held since before the removal still has its worker object; with the host stopped,
  // a call on it must give an error.
  EXPECT_FALSE(call_worker(*runtime->worker, "echo", call_context(), "late"));
}

// What a killed server of this node left: a run folder of a worker of host a, owned by this
// process's ID with another start time (so, a server that is gone), holding a shell and three
// descendants, one of them moved into a cgroup the worker made below its run.
struct LeftByAGoneServer {
  fs::path node_folder, run_folder;
  platform::ChildProcess shell;
  std::vector<pid_t> descendants;

  // The folder's name is this process's ID and its start ticks plus 1. With ID 4321 and ticks 9000
  // it ends in .4321.9001: the ID is alive, but the start time doesn't match, so the node must
  // take the owner as gone.
  LeftByAGoneServer(const fs::path& cgroup, const TempDir& files) {
    node_folder = cgroup / ("qvserver.test-node-0001." + std::to_string(::getpid()) + "." +
                            std::to_string(*platform::process_start_ticks(::getpid()) + 1));
    run_folder = node_folder / "worker-a-5";
    fs::create_directories(run_folder);
    // The shell is given this descriptor to join the run's cgroup as it starts. Its children
    // inherit that membership; moving the shell in later would leave out those already forked.
    platform::UniqueFd join(::open((run_folder / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    const std::string pids = (files.path / "left-pids").string();
    // The shell starts the descendants, which are recorded in the file, then becomes `sleep`
    // through exec. It keeps its ID and stays alive as the fourth process of the run.
    auto started = platform::spawn_process(platform::ProcessSpec{
        "sh", {"-c", test_support::descendants_then(pids, "exec sleep 4545")}, "/", {"PATH=/usr/bin:/bin"}, false,
        join.get()});
    EXPECT_TRUE(started && started->job_error.empty());
    if (started) shell = std::move(*started);
    // Each poll stores what it read, so after success `descendants` holds the three IDs that the
    // move below and all_ended use.
    EXPECT_TRUE(eventually([&] { return (descendants = test_support::read_pids(pids)).size() == 3; }));
    fs::create_directory(run_folder / "made");
    // EXPECT doesn't leave the constructor, so the list can still be empty here after a failed
    // wait.
    if (!descendants.empty()) {
      // Writing an ID to cgroup.procs moves that process. The flush makes the write happen inside
      // the expression, so a refusal by the kernel shows in the stream's state and fails the
      // check.
      EXPECT_TRUE(std::ofstream(run_folder / "made" / "cgroup.procs") << descendants[0] << std::flush);
    }
  }
  // Looks at the descendants and not at the shell. An empty list would count as ended, which is
  // why the test first asserts that this is false.
  [[nodiscard]] bool all_ended() const {
    return std::none_of(descendants.begin(), descendants.end(), test_support::process_runs);
  }
};

TEST_F(HostProgramsTest, TheNodeEndsWhatAGoneServerLeftBeforeItsProgramsStart) {
  LeftByAGoneServer left(jobs_cgroup.path, dir);
  ASSERT_FALSE(left.all_ended());
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  s.hosts[0].worker = HostWorker{WorkerSettings{ProgramSpec{QV_TEST_WORKER, {}, dir.path}, 20s}, {"echo"}};
  auto node = start(s);
  ASSERT_TRUE(log->wait_for("worker.ready"));
  EXPECT_TRUE(left.all_ended());
  // A cgroup folder can be removed only once it has no processes and no child cgroups, so this
  // also shows that the nested "made" folder was emptied and removed.
  EXPECT_FALSE(fs::exists(left.node_folder));
  // One copy of the events serves both searches: the iterators compared below must come from the
  // same vector, where a smaller one means an earlier event.
  const auto events = log->events();
  const auto at = [&](std::string_view name) {
    return std::find_if(events.begin(), events.end(), [&](const LogEvent& e) { return e.event == name; });
  };
  ASSERT_NE(at("supervisor.leftover"), events.end());
  EXPECT_LT(at("supervisor.leftover"), at("worker.started"));
  const LogEvent& leftover = *at("supervisor.leftover");
  EXPECT_EQ(leftover.level, LogLevel::info);
  EXPECT_EQ(leftover.host, "a");
  // The 4 are the shell and its three descendants, including the one moved into the nested cgroup.
  EXPECT_EQ(leftover.msg, "ended the worker that server process " + std::to_string(::getpid()) +
                              ", which is gone, left running (4 process(es) in " + left.run_folder.string() + ")");
  EXPECT_EQ(log->named("supervisor.leftover").size(), 1u);
  EXPECT_TRUE(log->named("supervisor.no_job").empty());
  // The new worker runs in a job of its own, in the node's folder of this server.
  const auto pid = static_cast<pid_t>(host_json(*node, 0)["worker"]["pid"].get<std::uint32_t>());
  // The same naming as the left folder but with the true start ticks, so the two differ just in
  // the last number.
  const fs::path own = jobs_cgroup.path / ("qvserver.test-node-0001." + std::to_string(::getpid()) + "." +
                                           std::to_string(*platform::process_start_ticks(::getpid())));
  EXPECT_EQ(test_support::TestCgroup::processes(own / "worker-a-1"), std::vector<pid_t>{pid});
  ASSERT_TRUE(stop_node(*node, 2s));
  EXPECT_FALSE(fs::exists(own));
}

TEST_F(HostProgramsTest, ARunWhoseProgramsHadAllGoneIsTakenAwayWithoutAWord) {
  const fs::path gone = jobs_cgroup.path / ("qvserver.test-node-0001." + std::to_string(::getpid()) + "." +
                                            std::to_string(*platform::process_start_ticks(::getpid()) + 1));
  // The run folder holds no process, and the host below has neither program nor worker: the
  // clean-up belongs to the node's start, not to that of a program.
  fs::create_directories(gone / "worker-a-5");
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  auto node = start(s);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(log->named("supervisor.leftover").empty());
}

TEST_F(HostProgramsTest, AHostsStopEndsWhatItsWorkerStarted) {
  const std::string pids = (dir.path / "worker-pids").string();
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  // The shell starts three descendants and then becomes the worker through exec, so the supervised
  // process is the worker itself and the descendants are its children.
  s.hosts[0].worker = HostWorker{
      WorkerSettings{ProgramSpec{"sh", {"-c", test_support::descendants_then(pids, "exec " QV_TEST_WORKER)}, dir.path},
                     20s},
      {"echo"}};
  auto node = start(s);
  ASSERT_TRUE(log->wait_for("worker.ready"));
  std::vector<pid_t> descendants;
  // Waits for all three IDs, since none_of over an empty list would pass without testing anything.
  ASSERT_TRUE(eventually([&] { return (descendants = test_support::read_pids(pids)).size() == 3; }));
  node->with_running([](RunningNode* r) { stop_host_runtime(remove_host(*r, "a")); });
  // Checked at once, without polling: the host's stop must have ended the descendants before it
  // returned.
  EXPECT_TRUE(std::none_of(descendants.begin(), descendants.end(), test_support::process_runs));
}

TEST_F(HostProgramsTest, WithoutAPlaceForJobsTheNodeSaysSoOnceAndRunsItsProgramsAsBefore) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  s.hosts[0].worker = HostWorker{WorkerSettings{ProgramSpec{QV_TEST_WORKER, {}, dir.path}, 20s}, {"echo"}};
  // make_node leaves the node unstarted, so the cgroup path can be replaced before start_node uses
  // it.
  auto node = make_node(s);
  node->job_cgroup = dir.path / "not-a-cgroup";
  ASSERT_TRUE(start_node(*node));
  ASSERT_TRUE(log->wait_for("worker.ready"));
  auto runtime = runtime_of(*node, "a");
  // A restart request can be turned down, so it is repeated until accepted. The slot's mutex is
  // held while its supervisor is used.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(runtime->worker_slot->mu);
    return request_program_restart(*runtime->worker_slot->supervisor);
  }));
  // Waits for the second ready event, that of the restarted run; the single warning checked below
  // thus covers two runs.
  ASSERT_TRUE(log->wait_for("worker.ready", 2));
  EXPECT_TRUE(call_worker(*runtime->worker, "echo", call_context(), "hi"));
  const auto no_job = log->named("supervisor.no_job");
  ASSERT_EQ(no_job.size(), 1u);
  EXPECT_EQ(no_job[0].level, LogLevel::warn);
  // An empty host marks the warning as the node's own and not one of host a.
  EXPECT_EQ(no_job[0].host, "");
  EXPECT_EQ(no_job[0].msg, "programs run without a job: processes that leave their process group outlive their run");
  ASSERT_EQ(no_job[0].fields.size(), 1u);
  EXPECT_EQ(no_job[0].fields[0].second, (dir.path / "not-a-cgroup").string() + " is not a cgroup v2 folder");
  EXPECT_TRUE(log->named("worker.no_job").empty());
}

TEST_F(HostProgramsTest, TheRealWorkerAnswersThroughTheHostsLink) {
  const fs::path settings_file = dir.path / "machine.json";
  std::ofstream(settings_file) << R"({"database": "\\JIX\\jix.db"})";
  fs::create_directories(dir.path / "stick");
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  // `env` sets the variable and then becomes the worker by exec, so the supervised process is the
  // worker. The variable names the "stick" folder created above.
  s.hosts[0].worker = HostWorker{
      WorkerSettings{ProgramSpec{"/usr/bin/env",
                                 {"JIX_DRIVES=E:usb=" + (dir.path / "stick").string(), JIX_WORKER, "--config",
                                  settings_file.string()},
                                 dir.path},
                     30s},
      {"jix.status"}};
  s.hosts[0].page_paths = {"/app"};
  s.hosts[0].resources["jix.status"] = FunctionResource{"native"};
  auto node = start(s);
  ASSERT_TRUE(log->wait_for("worker.ready"));
  auto status = call_worker(*runtime_of(*node, "a")->worker, "jix.status", call_context(), Json::object());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["state"], "new");
  // And through a page call of the site.
  const std::string answer = page_call(*node, "jix.status", Json::object());
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  // The body starts 4 bytes after the first blank line is found, past "\r\n\r\n".
  const Json called = Json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_EQ(called["success"], true);
  EXPECT_EQ(called["rtn"]["state"], "new");
}

TEST_F(HostProgramsTest, ASupervisionThatCantStartIsLoggedAndTheHostServes) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  s.hosts[0].worker = HostWorker{WorkerSettings{ProgramSpec{QV_TEST_WORKER, {}, dir.path}, 20s}, {"echo"}};
  auto node = make_node(s);
  // Stands in for the real starter and must be set before start_node. It fails for whatever
  // program it is given, so no process is started.
  node->program_starter = [](std::string, ProgramSpec, fs::path, std::shared_ptr<EventLog>, std::string,
                             std::shared_ptr<ProcessHooks>) -> Result<Supervisor> {
    return fail(Error("the system can't make another thread"));
  };
  ASSERT_TRUE(start_node(*node));
  // Read without waiting: the failure is logged before start_node returns, and that start still
  // succeeds.
  const auto exited = log->named("worker.exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].host, "a");
  EXPECT_EQ(exited[0].level, LogLevel::error);
  EXPECT_EQ(exited[0].msg, "couldn't be supervised: the system can't make another thread");
  EXPECT_TRUE(get(bound(*node), get_request("a.test")).ends_with("a"));
  EXPECT_EQ(host_json(*node, 0)["worker"], nullptr);
}

// A back end waiting after a short run or a failed start is its running host's error; one that
// ran a minute and more is restarting once, which isn't. An address the host couldn't bind
// comes first. The programs' clock moves `per_poll` for each look at a running program, and
// the restart delay lasts until the node stops, so the status holds still.
TEST_F(HostProgramsTest, AProgramThatKeepsFailingIsItsRunningHostsError) {
  // A marker for the table: the true text holds a port known only at run time, so the loop
  // replaces it with the logged message.
  const std::string listen_failure = "the listen failure";
  struct Case {
    std::string name;
    ProgramSpec program;
    std::chrono::seconds per_poll;
    bool address_held;
    std::string error;  // empty: none
  };
  // The 0.3 s sleep keeps the program alive long enough to be polled, which is what moves the
  // clock. One poll of 61 s already takes the run past a minute; with 0 s its measured length
  // stays 0.
  const Case cases[] = {
      {"a short run", ProgramSpec{"sh", {"-c", "sleep 0.3; exit 3"}, dir.path}, 0s, false, "ended with exit code: 3"},
      {"a run of a minute", ProgramSpec{"sh", {"-c", "sleep 0.3; exit 3"}, dir.path}, 61s, false, ""},
      {"a failed start", ProgramSpec{"no-such-program-of-qv", {}, dir.path}, 0s, false,
       "couldn't start no-such-program-of-qv: No such file or directory"},
      {"a short run and a held address", ProgramSpec{"sh", {"-c", "exit 3"}, dir.path}, 0s, true, listen_failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case, so that the listen.failed count below doesn't include an earlier
    // case's events.
    log = std::make_shared<CaptureLog>();
    // Port 0 lets the system choose a free port. The socket holds it to the end of the iteration,
    // so the node can't bind that address when the case adds it.
    auto taken = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(taken);
    auto s = settings();
    s.hosts = {host("a", {"a.test"})};
    if (c.address_held) s.hosts[0].http.push_back(*taken->local_address());
    s.hosts[0].program = c.program;
    auto node = make_node(s);
    // Shared because the timing's lambdas are copied into the supervisor, and atomic because its
    // thread moves the clock.
    auto clock = std::make_shared<std::atomic<std::int64_t>>(0);  // milliseconds
    SupervisorTiming timing;
    timing.now = [clock] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock->load())); };
    // Tells the two kinds of wait apart by length. One of 1 s or more is taken as the restart
    // delay and lasts until the stop flag or 600 s; a shorter one is a poll, which adds the step
    // (61 s adds 61000 ms) and then really waits `d`.
    timing.wait = [clock, step = c.per_poll](const StopFlag& stop, std::chrono::nanoseconds d) {
      if (d >= 1s) return stop.wait(600s);
      clock->fetch_add(std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
      return stop.wait(d);
    };
    // Passes its arguments on to the real start_supervisor and adds the test's timing.
    node->program_starter = [timing](std::string name, ProgramSpec program, fs::path logs,
                                     std::shared_ptr<EventLog> events, std::string kind,
                                     std::shared_ptr<ProcessHooks> hooks) {
      return start_supervisor(std::move(name), std::move(program), std::move(logs), std::move(events),
                              std::move(kind), std::move(hooks), timing);
    };
    ASSERT_TRUE(start_node(*node));
    ASSERT_TRUE(eventually([&] { return host_json(*node, 0)["process"]["state"] == "waiting"; }));
    const Json a = host_json(*node, 0);
    EXPECT_EQ(a["state"], "running");
    const auto held = log->named("listen.failed");
    ASSERT_EQ(held.size(), c.address_held ? 1u : 0u);
    // held[0] exists here: the marker is used just by the case with the held address, and the
    // assertion above then requires one event.
    const std::string error = c.error == listen_failure ? held[0].msg : c.error;
    EXPECT_EQ(a["error"], error.empty() ? Json(nullptr) : Json(error));
    // The last exit is reported whatever the host's error is: after a run of a minute the error is
    // null, yet the exit code still shows. The failed start has no exit code, so its error text
    // stands here.
    EXPECT_EQ(a["process"]["last_exit"], c.error.starts_with("couldn't") ? c.error : "ended with exit code: 3");
    // The stop also ends the long restart wait, so it must come before the next case.
    ASSERT_TRUE(stop_node(*node));
  }
}

TEST_F(HostProgramsTest, ARuntimeDroppedWithoutBeingInstalledRaisesItsStopFlag) {
  auto node = make_node(settings());
  NodeFront front;
  front.log = log;
  auto runtime = start_host(*node, host("a", {"a.test"}), front, node->settings.acme, std::make_shared<HostMetrics>());
  ASSERT_TRUE(runtime);
  // A copy of the flag's shared pointer, so that the flag outlives the runtime and can still be
  // read after the drop.
  auto stop = (*runtime)->stop;
  auto waiter = std::async(std::launch::async, [stop] { return stop->wait(10s); });
  // Still waiting, so the flag wasn't raised by the start itself; the result below then comes from
  // the drop.
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  // Resets the shared pointer inside the Result. This was the last reference, so the runtime is
  // destroyed here.
  runtime->reset();
  EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// The middlewares in their order: the redirect before the access rules, those before the rate
// limit, and the security headers on the refusals of both.
TEST_F(HostProgramsTest, RedirectThenAccessThenRateLimitWithHeadersOnEveryAnswer) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"}), host("r", {"r.test"})};
  s.hosts[0].access = {AccessRule{"/secret", AccessLists{{}, {*parse_ip_network("127.0.0.1/32")}}}};
  s.hosts[0].requests_per_minute = 1;
  s.hosts[1].https = {{platform::IpAddress::v4(127, 0, 0, 1), 0}};
  s.hosts[1].certificate.kind = HostCertificate::Kind::self_signed;
  s.hosts[1].redirect_http = true;
  // This rule refuses the client on every path, so a redirect from host r can only mean that the
  // redirect came first.
  s.hosts[1].access = {AccessRule{"/", AccessLists{{}, {*parse_ip_network("127.0.0.1/32")}}}};
  auto node = start(s);
  // Both hosts are reached through this one HTTP address; the Host header chooses between them.
  const auto at = bound(*node);
  const std::string refused = get(at, get_request("a.test", "/secret"));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << refused;
  EXPECT_EQ(header_of(refused, "X-Content-Type-Options"), "nosniff");
  // The refused request wasn't counted: the first allowed one passes, the next is limited.
  EXPECT_TRUE(get(at, get_request("a.test")).starts_with("HTTP/1.1 200"));
  const std::string limited = get(at, get_request("a.test"));
  EXPECT_TRUE(limited.starts_with("HTTP/1.1 429")) << limited;
  EXPECT_EQ(header_of(limited, "X-Content-Type-Options"), "nosniff");
  // A host that redirects to HTTPS does so before its access rules refuse.
  const std::string redirected = get(at, get_request("r.test"));
  // Accepts any status from 300 to 309: the order is tested here, not the exact redirect code.
  EXPECT_TRUE(redirected.starts_with("HTTP/1.1 30")) << redirected;
}

}  // namespace
}  // namespace qv::test

// A host's programs and proxy in a running node: the back end of a proxy route behind the
// reverse proxy, the worker on the host's link, their statuses, a supervision that can't
// start, and a runtime dropped before it was ever installed.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

#include "qvserver/src/node/node_status.hpp"
#include "qvserver/tests/node/support/node_fixture.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
  std::shared_ptr<HostRuntime> runtime_of(Node& node, const std::string& name) {
    return node.with_running([&](RunningNode* r) { return r ? r->hosts.at(name) : nullptr; });
  }
  Json host_json(Node& node, std::size_t i) { return (*host_status_list(node))["hosts"][i]; }
  // The whole answer to a page call of `function` on host a through the node's listener.
  std::string page_call(Node& node, const std::string& function, const Json& data) {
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
  const fs::path backend = dir.path / "backend";
  fs::create_directories(backend / "api");
  std::ofstream(backend / "api" / "hello.txt") << "from the back end";
  const std::uint16_t node_port = free_port();
  const std::uint16_t backend_port = free_port();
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
  ASSERT_TRUE(eventually([&] {
    answer = get(at, get_request("a.test", "/api/hello.txt"));
    return answer.starts_with("HTTP/1.1 200");
  })) << answer;
  EXPECT_TRUE(answer.ends_with("from the back end")) << answer;
  EXPECT_TRUE(get(at, get_request("a.test", "/")).ends_with("a"));
  std::string fetched;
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
  s.hosts[0].page_paths = {"/app"};
  s.hosts[0].resources["echo"] = FunctionResource{"native"};
  auto node = start(s);
  ASSERT_TRUE(log->wait_for("worker.ready"));
  auto runtime = runtime_of(*node, "a");
  ASSERT_TRUE(runtime->worker);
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
  EXPECT_FALSE(call_worker(*runtime->worker, "echo", call_context(), "late"));
}

TEST_F(HostProgramsTest, TheRealWorkerAnswersThroughTheHostsLink) {
  const fs::path settings_file = dir.path / "machine.json";
  std::ofstream(settings_file) << R"({"database": "\\JIX\\jix.db"})";
  fs::create_directories(dir.path / "stick");
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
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
  const Json called = Json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_EQ(called["success"], true);
  EXPECT_EQ(called["rtn"]["state"], "new");
}

TEST_F(HostProgramsTest, ASupervisionThatCantStartIsLoggedAndTheHostServes) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  s.hosts[0].worker = HostWorker{WorkerSettings{ProgramSpec{QV_TEST_WORKER, {}, dir.path}, 20s}, {"echo"}};
  auto node = make_node(s);
  node->program_starter = [](std::string, ProgramSpec, fs::path, std::shared_ptr<EventLog>, std::string,
                             std::shared_ptr<ProcessHooks>) -> Result<Supervisor> {
    return fail(Error("the system can't make another thread"));
  };
  ASSERT_TRUE(start_node(*node));
  const auto exited = log->named("worker.exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].host, "a");
  EXPECT_EQ(exited[0].level, LogLevel::error);
  EXPECT_EQ(exited[0].msg, "couldn't be supervised: the system can't make another thread");
  EXPECT_TRUE(get(bound(*node), get_request("a.test")).ends_with("a"));
  EXPECT_EQ(host_json(*node, 0)["worker"], nullptr);
}

TEST_F(HostProgramsTest, ARuntimeDroppedWithoutBeingInstalledRaisesItsStopFlag) {
  auto node = make_node(settings());
  NodeFront front;
  front.log = log;
  auto runtime = start_host(*node, host("a", {"a.test"}), front, node->settings.acme, std::make_shared<HostMetrics>());
  ASSERT_TRUE(runtime);
  auto stop = (*runtime)->stop;
  auto waiter = std::async(std::launch::async, [stop] { return stop->wait(10s); });
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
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
  s.hosts[1].access = {AccessRule{"/", AccessLists{{}, {*parse_ip_network("127.0.0.1/32")}}}};
  auto node = start(s);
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
  EXPECT_TRUE(redirected.starts_with("HTTP/1.1 30")) << redirected;
}

}  // namespace
}  // namespace qv::test

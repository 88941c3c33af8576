// The console starters of the node modes over plain servers, and the node's site handlers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qvserver/tests/conn/support/harness.hpp"
#include "src/bin/site/node_modes.hpp"

namespace qv::site {
namespace {

namespace fs = std::filesystem;

// Gives the same reply to every request; the tests here look at which addresses get bound, not at
// what is served.
class Answer final : public RouteHandler {
 public:
  Response handle(const Request&, const RequestContext&) override { return build_response(200, "text/plain", "x"); }
};

// A plain server on the addresses it is given, in place of the console or the port for programs.
Result<std::unique_ptr<Server>> plain_server(const std::vector<platform::SocketAddress>& listen) {
  ServerConfig config;
  config.http = listen;
  config.workers = 1;
  // The server gets a log of its own, so its events don't mix with those the tests count in the
  // fixture's log.
  config.log = std::make_shared<test::CaptureLog>();
  auto server = std::make_unique<Server>(std::move(config), std::make_shared<Answer>());
  // The bind error is handed on unchanged, since the starters put its text into the messages
  // checked below.
  if (auto started = start_server(*server); !started) return fail(std::move(started.error()));
  return server;
}

// Uses nothing but the listen addresses. The choice of port, the messages and the logging under
// test all belong to the function that calls this starter.
const ConsoleStarter kConsole = [](Node&, AdminSettings admin, std::shared_ptr<EventLog>, fs::path) {
  return plain_server(admin.listen);
};
const ProgramPortStarter kPort = [](Node&, ApiSettings api, std::shared_ptr<EventLog>, fs::path) {
  return plain_server(api.listen);
};

// Gives each test a folder of its own, a log that can be searched by event name, and sockets that
// keep ports taken until the test is over.
class StartersTest : public ::testing::Test {
 protected:
  StartersTest() {
    std::string pattern = (fs::temp_directory_path() / "qv-modes-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in `pattern`, so the path can be copied
    // to `dir` only afterwards.
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  ~StartersTest() override {
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A node whose admin and api sections listen on `port`.
  std::shared_ptr<Node> node_on(std::uint16_t port) {
    // Both sections get the same address, so one helper serves the console tests and the tests of
    // the port for programs. Port 0 leaves the choice to the system.
    NodeSettings s;
    s.server_root = dir;
    s.logs.folder = dir / "logs";
    const platform::SocketAddress at{platform::IpAddress::v4(127, 0, 0, 1), port};
    s.admin = AdminSettings{{at}, dir / "admin", std::chrono::seconds(1800), true};
    s.api = ApiSettings{{at}, dir / "api", true};
    return open_node_store(std::move(s), log);
  }
  // A port held by a listening socket of this test.
  std::uint16_t hold_port() {
    // Port 0 makes the system pick a free port. Moving the socket into `held` keeps it listening;
    // if it closed here, the starters could bind the port and no attempt would fail.
    auto socket = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
    EXPECT_TRUE(socket);
    const auto port = socket->local_address()->port;
    held.push_back(std::move(*socket));
    return port;
  }
  fs::path dir;
  std::shared_ptr<test::CaptureLog> log = std::make_shared<test::CaptureLog>();
  std::vector<platform::Socket> held;
};

// The first attempt meets the held port, so the console has to move upwards, say so on standard
// error and still count as started.
TEST_F(StartersTest, ATakenAdminPortGivesTheNextOneAndSaysSo) {
  const auto port = hold_port();
  auto node = node_on(port);
  ::testing::internal::CaptureStderr();
  auto console = start_data_folder_console(*node, log, *node->settings.admin, kConsole);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(console);
  const auto bound = bound_addresses(*console);
  ASSERT_EQ(bound.size(), 1u);
  // The exact port can't be known, since other programs may hold some of the next ones; the search
  // may go up to 10 above the usual port.
  EXPECT_GT(bound[0].address.port, port);
  EXPECT_LE(bound[0].address.port, port + 10);
  EXPECT_EQ(err, "The usual admin port, " + std::to_string(port) + ", is in use on this machine, so another is used.\n" +
                     "Server administration: http://localhost:" + std::to_string(bound[0].address.port) + "\n");
  // A start that worked on another port isn't logged as a failure.
  EXPECT_TRUE(log->named("console.failed").empty());
}

// Unlike the data folder's console, this one stays on the configured port: it prints nothing and
// leaves a single error event.
TEST_F(StartersTest, TheConfigConsoleTriesOnceAndLogsItsFailure) {
  const auto port = hold_port();
  auto node = node_on(port);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(start_node_console(*node, log, kConsole));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto failed = log->named("console.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].host, "admin");
  EXPECT_EQ(failed[0].level, LogLevel::error);
  // rfind with position 0 tests only the beginning of the message. What follows the address is the
  // reason for the failed bind, which isn't compared.
  EXPECT_EQ(failed[0].msg.rfind("the administration console didn't start: binding http://127.0.0.1:" +
                                    std::to_string(port) + ": ",
                                0),
            0u)
      << failed[0].msg;
}

// The starter itself refuses, so port 1 is never bound. However many ports are tried, one line is
// printed and one event logged.
TEST_F(StartersTest, EveryAttemptFailingLeavesTheDataFolderWithoutAConsole) {
  auto node = node_on(1);
  const ConsoleStarter refuse = [](Node&, AdminSettings, std::shared_ptr<EventLog>, fs::path)
      -> Result<std::unique_ptr<Server>> { return fail("no console here"); };
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(start_data_folder_console(*node, log, *node->settings.admin, refuse));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Server administration could not start: no console here\n");
  ASSERT_EQ(log->named("console.failed").size(), 1u);
  EXPECT_EQ(log->named("console.failed")[0].msg, "the administration console didn't start: no console here");
}

// With `false` the taken port is final and gets logged. With `true` the search goes down one port
// at a time, the opposite direction to the console's, until one can be bound.
TEST_F(StartersTest, TheProgramPortSearchesDownwardsOnlyWhenAsked) {
  const auto port = hold_port();
  auto node = node_on(port);
  EXPECT_FALSE(start_node_program_port(*node, log, false, kPort));
  ASSERT_EQ(log->named("api.failed").size(), 1u);
  EXPECT_EQ(log->named("api.failed")[0].host, "api");
  EXPECT_EQ(log->named("api.failed")[0].msg.rfind("the port for programs didn't start: binding http://127.0.0.1:", 0),
            0u);
  std::vector<std::uint16_t> tried;
  const ProgramPortStarter recording = [&](Node& n, ApiSettings api, std::shared_ptr<EventLog> l, fs::path f) {
    // The port is noted before `api` is moved on to the real starter.
    tried.push_back(api.listen.at(0).port);
    return kPort(n, std::move(api), std::move(l), std::move(f));
  };
  auto port_server = start_node_program_port(*node, log, true, recording);
  ASSERT_TRUE(port_server);
  ASSERT_GE(tried.size(), 2u);
  EXPECT_EQ(tried[0], port);
  EXPECT_EQ(tried[1], port - 1);
  // The search stops at its first success, so the last port tried is the one in use.
  EXPECT_EQ(bound_addresses(*port_server)[0].address.port, tried.back());
  EXPECT_LT(tried.back(), port);
}

// Without an admin or api section nothing is attempted: the starter isn't called, and the absence
// isn't logged as a failure.
TEST_F(StartersTest, NoSectionStartsNothing) {
  NodeSettings s;
  s.server_root = dir;
  auto node = open_node_store(std::move(s), log);
  int calls = 0;
  const ConsoleStarter counting = [&](Node&, AdminSettings, std::shared_ptr<EventLog>, fs::path)
      -> Result<std::unique_ptr<Server>> { ++calls; return fail("x"); };
  EXPECT_FALSE(start_node_console(*node, log, counting));
  EXPECT_FALSE(start_node_program_port(*node, log, true, kPort));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log->named("console.failed").empty());
  EXPECT_TRUE(log->named("api.failed").empty());
}

// This one uses the program's real starter. The settings say port 0, so the logged address must
// come from the bound socket to match.
TEST_F(StartersTest, TheProgramPortStarterStartsThePort) {
  auto node = node_on(0);
  const auto starters = program_starters();
  auto port = starters.program_port(*node, *node->settings.api, log, dir);
  ASSERT_TRUE(port) << port.error().one_line();
  ASSERT_EQ(bound_addresses(**port).size(), 1u);
  const auto started = log->named("api.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].msg, "port for programs on " + scheme_text(bound_addresses(**port)[0]));
}

// A missing root fails with the path in the message, while an existing one gives a SiteHandler
// that carries the maker's origins.
TEST_F(StartersTest, SiteHandlersNameTheirRootWhenItCantBeUsed) {
  HostSettings host;
  host.name = "shop";
  host.root = dir / "missing";
  auto made = make_site_handler(SiteHandlerMaker{}, host);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "root " + host.root.string());
  host.root = dir;
  auto handler = make_site_handler(SiteHandlerMaker{{"http://x.test"}, nullptr}, host);
  ASSERT_TRUE(handler);
  auto* site = dynamic_cast<SiteHandler*>(handler->get());
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->origins(), std::vector<std::string>{"http://x.test"});
}

TEST(DefaultNodeSettings, SixtyTwoCharactersOfJson) {
  EXPECT_EQ(kDefaultNodeSettings.size(), 62u);
  // With exceptions turned off, malformed text parses to a discarded value, so the comparison
  // fails instead of throwing.
  EXPECT_EQ(Json::parse(kDefaultNodeSettings, nullptr, false),
            (Json{{"schema", 1}, {"admin", {{"plain", true}}}, {"hosts", Json::array()}}));
}

}  // namespace
}  // namespace qv::site

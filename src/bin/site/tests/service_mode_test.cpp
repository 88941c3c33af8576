// The service body under the fake service manager: its reports in order, and the start-up
// failure file beside the configuration. The stop request is one per process, so each service
// run happens in a child process of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/socket.hpp"
#include "qvserver/src/service/service_dispatch.hpp"
#include "qvserver/tests/support/fake_service_manager.hpp"
#include "src/bin/site/service_mode.hpp"

namespace qv::site {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;
using qv::testing::FakeServiceManager;

// A child made with fork, since gtest's death-test matching clashes with the POSIX regex names
// that oniguruma, linked into this program, also defines. The child's failures are printed by it
// and reported here through its exit status.
template <class F>
void in_own_process(F body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed, status " << status;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::uint32_t> states(const std::vector<pf::ServiceStatus>& reports) {
  std::vector<std::uint32_t> out;
  for (const auto& r : reports) out.push_back(r.current_state);
  return out;
}

class ServiceMode : public ::testing::Test {
 protected:
  ServiceMode() {
    std::string pattern = (fs::temp_directory_path() / "qv-service-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    config = dir / "server.json";
  }
  ~ServiceMode() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // One host "a" on `port` of 127.0.0.1; `extra` goes into server.json's object.
  void write_node(std::uint16_t port, std::string_view extra = "") {
    write_text(config, std::string("{\"schema\": 1, ") + std::string(extra) +
                           "\"hosts\": [{\"name\": \"a\", \"root\": \"sites/a\"}]}");
    write_text(dir / "sites/a/private/config/host.json",
               "{\"schema\": 1, \"name\": \"a\", \"domains\": [\"a.test\"], \"listen\": {\"http\": [\"127.0.0.1:" +
                   std::to_string(port) + "\"]}}");
    write_text(dir / "sites/a/index.html", "site a");
  }
  // Runs the service body until it is running, then stops it as the manager would.
  void run_and_stop() {
    FakeServiceManager fake;
    bool ran = false;
    fake.while_running = [&](FakeServiceManager& f) {
      ran = f.wait_for_state(pf::kServiceRunning);
      if (ran) {
        EXPECT_EQ(f.control(pf::kServiceControlStop), 0u);
      }
    };
    auto result = service_dispatch("QvServer", [this] { return service_main(config, std::nullopt); }, fake);
    ASSERT_TRUE(result) << result.error().one_line();
    EXPECT_TRUE(ran);
    const std::vector<pf::ServiceStatus> want = {
        {0x10, 2, 0, 0, 0, 1, 120000}, {0x10, 2, 0, 0, 0, 2, 120000}, {0x10, 4, 5, 0, 0, 0, 0},
        {0x10, 3, 0, 0, 0, 3, 15000},  {0x10, 3, 0, 0, 0, 4, 15000},  {0x10, 1, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(fake.reports(), want);
  }
  fs::path dir;
  fs::path config;
};

std::uint16_t free_port() {
  auto socket = pf::Socket::listen_tcp({pf::IpAddress::v4(127, 0, 0, 1), 0});
  return socket ? socket->local_address()->port : 0;
}

TEST_F(ServiceMode, AnUnusableConfigurationIsKeptInTheFailureFile) {
  write_text(config, "{\"schema\": 1, \"hosts\": 7}");
  in_own_process([&] {
    FakeServiceManager fake;
    auto result = service_dispatch("QvServer", [&] { return service_main(config, std::nullopt); }, fake);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(), config.string() + " can't be used; see above");
    EXPECT_EQ(states(fake.reports()), (std::vector<std::uint32_t>{2, 1}));
    // The stopped report names the first problem, which "see above" only points at.
    EXPECT_EQ(fake.reports().back(),
              (pf::ServiceStatus{0x10, 1, 0, 1066, 1, 0, 0,
                                 config.string() + ": invalid type: integer `7`, expected a sequence at line 1 column 24"}));
  });
  EXPECT_EQ(read_text(dir / "logs" / "qvserver-startup-error.txt"),
            "error: " + config.string() + ": invalid type: integer `7`, expected a sequence at line 1 column 24\n" +
                "not started: " + config.string() + " can't be used; see above\n");
}

TEST_F(ServiceMode, WarningsAreKeptWhileItRunsAndACleanStartRemovesThem) {
  write_node(free_port(), "\"defaults\": {\"websockets_max\": 5}, ");
  in_own_process([&] { run_and_stop(); });
  const std::string text = read_text(dir / "logs" / "qvserver-startup-error.txt");
  EXPECT_NE(text.find("warning: " + config.string() + ": defaults.websockets_max: "), std::string::npos) << text;
  EXPECT_EQ(text.find("not started"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  write_node(free_port());
  in_own_process([&] { run_and_stop(); });
  EXPECT_FALSE(fs::exists(dir / "logs" / "qvserver-startup-error.txt"));
}

TEST_F(ServiceMode, ANodeThatDoesNotStartIsKeptInTheFailureFile) {
  auto held = pf::Socket::listen_tcp({pf::IpAddress::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(held);
  write_node(held->local_address()->port);
  in_own_process([&] {
    FakeServiceManager fake;
    auto result = service_dispatch("QvServer", [&] { return service_main(config, std::nullopt); }, fake);
    ASSERT_FALSE(result);
    EXPECT_EQ(states(fake.reports()), (std::vector<std::uint32_t>{2, 2, 1}));
    const std::string text = read_text(dir / "logs" / "qvserver-startup-error.txt");
    EXPECT_EQ(text, "not started: " + result.error().one_line() + "\n");
  });
}

}  // namespace
}  // namespace qv::site

// The reload beside everything else: the reload thread's requests coalescing and its end with
// the node, a node stop in the middle of a reload, and reloads, host actions, status reads and
// connections all at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/node/host_actions.hpp"
#include "qvserver/src/node/node_status.hpp"
#include "qvserver/src/node/reload.hpp"
#include "qvserver/tests/node/support/node_folder_test.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Holds every start of one host inside its handler factory until the test lets it through.
class StartGate {
 public:
  void arm(std::string name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
  }
  void pass(const std::string& name) {
    std::unique_lock lock(mu_);
    if (name != name_) return;
    const int mine = ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return released_ >= mine; });
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string name_;
  int entered_ = 0;
  int released_ = 0;
};

class ReloadMtTest : public NodeFolderTest {
 protected:
  // The folder's node, whose host starts pass the gate.
  std::shared_ptr<Node> start_gated() {
    auto node = make_node(folder_settings());
    node->host_handler_factory = [gate = gate, inner = handler](const HostSettings& h)
        -> Result<std::shared_ptr<RouteHandler>> {
      gate->pass(h.name);
      return std::make_shared<NamedHandler>(inner);
    };
    EXPECT_TRUE(start_node(*node));
    return node;
  }

  std::shared_ptr<StartGate> gate = std::make_shared<StartGate>();
};

TEST_F(ReloadMtTest, TheReloadThreadServesARequestAndEndsWithTheNode) {
  auto node = start_folder();
  spawn_reload_thread(node);
  write_host("a", "a2.test");
  request_reload(*node);
  ASSERT_TRUE(log->wait_for("config.reloaded", 1));
  EXPECT_TRUE(answer("a2.test").ends_with("\r\n\r\na"));
  const auto lines = log->named("config.reloaded");
  ASSERT_EQ(lines.size(), 1u) << "one line a reload";
  EXPECT_EQ(lines[0].msg, "settings read again for a site administrator: a: restarted with its new configuration");
  EXPECT_EQ(lines[0].level, LogLevel::info);
  EXPECT_EQ(lines[0].fields, (std::vector<std::pair<std::string, Json>>{
                                 {"actions", Json::array({"a: restarted with its new configuration"})}}));
  // With a problem: at level warn.
  write_host("b", "b.test", R"(,"workers":0)");
  request_reload(*node);
  ASSERT_TRUE(log->wait_for("config.reloaded", 2));
  EXPECT_EQ(log->named("config.reloaded")[1].level, LogLevel::warn);
  // Let go: the thread keeps nothing alive and ends soon after. It may still be finishing the
  // reload whose line was just logged, which holds the node until that reload is done.
  EXPECT_EQ(threads_named("reload"), 1u);
  std::weak_ptr<Node> weak = node;
  node.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(eventually([] { return threads_named("reload") == 0; }));
}

TEST_F(ReloadMtTest, TheReloadThreadSaysNothingChangedWhenTheSettingsCantBeRead) {
  auto node = start_folder();
  spawn_reload_thread(node);
  write_file(dir.path / "server.json", "{");
  request_reload(*node);
  ASSERT_TRUE(log->wait_for("config.reloaded", 1));
  const auto line = log->named("config.reloaded")[0];
  EXPECT_EQ(line.msg, "settings read again for a site administrator: nothing changed: server.json can't be used");
  EXPECT_EQ(line.level, LogLevel::warn);
}

// Twenty requests made while one reload runs give exactly one further reload: while that one
// runs, no request is left.
TEST_F(ReloadMtTest, RequestsDuringAReloadGiveOneMore) {
  auto node = start_gated();
  gate->arm("a");
  spawn_reload_thread(node);
  write_host("a", "a2.test");
  request_reload(*node);
  ASSERT_TRUE(gate->wait_entered(1));
  for (int i = 0; i < 20; ++i) request_reload(*node);
  write_host("a", "a3.test");
  gate->release();
  ASSERT_TRUE(gate->wait_entered(2));
  EXPECT_FALSE(node->reload->take(0ns));
  gate->release();
  ASSERT_TRUE(log->wait_for("config.reloaded", 2));
  EXPECT_TRUE(answer("a3.test").ends_with("\r\n\r\na"));
}

// The stop takes only the running lock, so it doesn't wait for the reload; every start after it
// fails, and nothing is removed.
TEST_F(ReloadMtTest, ANodeStopInTheMiddleOfAReload) {
  auto node = start_gated();
  gate->arm("d");
  write_host("d", "d.test");
  write_host("b", "b2.test");
  write_server({"a", "d", "c", "b"});
  ReloadResult result;
  auto reloader = platform::spawn_thread("reloader", [&] { result = reload_node(*node); });
  ASSERT_TRUE(reloader);
  const bool entered = gate->wait_entered(1);
  const bool stopped = stop_node(*node, 2s);
  gate->release();
  reloader->join();
  ASSERT_TRUE(entered);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(result.applied);
  EXPECT_EQ(result.actions, (Texts{"d: couldn't be started: the node stopped meanwhile",
                                   "b: couldn't be restarted: the node stopped meanwhile; the running version stays"}));
  EXPECT_EQ(log->named("config.reloaded").size(), 1u);
  EXPECT_EQ(log->named("host.started").size(), 3u);  // the node's start only
}

// A node stopped while the reload reads server.json is gone by the time the new settings would
// be stored: nothing is applied, started or logged. The file is a pipe, so the read waits until
// the test has stopped the node and writes the settings.
TEST_F(ReloadMtTest, ANodeStoppedWhileTheSettingsAreRead) {
  auto node = start_folder();
  write_host("d", "d.test");
  write_server({"a", "c", "b", "d"}, R"("logs":{"level":"debug"},)");
  const auto file = dir.path / "server.json";
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  in.close();
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

  // Opening the pipe for writing returns once the reload opened it, past its look at the node.
  auto writer = std::async(std::launch::async, [&] { return ::open(file.c_str(), O_WRONLY | O_CLOEXEC); });
  ReloadResult result;
  auto reloader = platform::spawn_thread("reloader", [&] { result = reload_node(*node); });
  ASSERT_TRUE(reloader);
  const bool opened = writer.wait_for(5s) == std::future_status::ready;
  if (!opened) ::close(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // lets the writer go
  const int fd = writer.get();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(stop_node(*node, 2s));
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  reloader->join();

  EXPECT_FALSE(result.applied);
  EXPECT_EQ(result.actions, Texts{"node-wide settings changed: they take effect when the service restarts"});
  EXPECT_TRUE(result.problems.empty());
  EXPECT_TRUE(log->named("config.reloaded").empty());
  EXPECT_EQ(log->named("host.started").size(), 3u);  // the node's start only
  EXPECT_TRUE(node->with_running([](RunningNode* running) { return running == nullptr; }));
}

TEST_F(ReloadMtTest, ReloadsActionsStatusReadsAndConnectionsAtOnce) {
  auto node = start_folder();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  auto spawn = [&](std::string name, std::function<void()> body) {
    auto t = platform::spawn_thread(std::move(name), std::move(body));
    ASSERT_TRUE(t);
    threads.push_back(std::move(*t));
  };
  std::atomic<int> answered{0};
  for (const std::string domain : {"a.test", "b.test"}) {
    spawn("client-" + domain, [&, domain] {
      while (!done.load()) {
        const std::string got = answer(domain);
        // a never changes; b is restarted by every reload and keeps answering throughout.
        if (got.ends_with("\r\n\r\n" + domain.substr(0, 1))) {
          ++answered;
        } else {
          ADD_FAILURE() << domain << ": " << got;
        }
      }
    });
  }
  spawn("status", [&] {
    while (!done.load()) EXPECT_TRUE(host_status_list(*node));
  });
  spawn("actions", [&] {
    while (!done.load()) {
      EXPECT_TRUE(stop_host(*node, "c"));
      EXPECT_TRUE(start_host_by_name(*node, "c"));
      EXPECT_TRUE(restart_host_now(*node, "c"));
    }
  });
  for (int round = 0; round < 8; ++round) {
    write_host("b", "b.test", round % 2 == 0 ? R"(,"workers":5)" : "");
    const ReloadResult r = reload_node(*node);
    EXPECT_TRUE(r.applied);
    EXPECT_EQ(r.actions, Texts{"b: restarted with its new configuration"});
  }
  done.store(true);
  for (auto& t : threads) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(states(*node), (States{{"a", "running"}, {"c", "running"}, {"b", "running"}}));
}

}  // namespace
}  // namespace qv::test

// The front under concurrent change and load: hosts installed and removed while connections
// run, and the client counts after many refused connections.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/node/front.hpp"
#include "qvserver/tests/node/support/node_fixture.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class FrontMtTest : public NodeTest {};

TEST_F(FrontMtTest, HostsComeAndGoWhileConnectionsRun) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"}), host("b", {"b.test"}, true)};
  auto node = start(s);
  const auto at = bound(*node);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    auto thread = platform::spawn_thread("client-" + std::to_string(t), [&, t] {
      while (!done.load()) {
        RawClient c(at);
        c.send(get_request(t % 2 ? "a.test" : "b.test"));
        const std::string answer = c.read_all();
        // "a" while a is installed, the default host b otherwise. A connection the front gave to
        // a just before a was removed gets the loop's 421, or the busy answer when a's queue had
        // already closed. Never no answer.
        if (answer.starts_with("HTTP/1.1 200 OK")) {
          ++answered;
        } else if (!answer.starts_with("HTTP/1.1 421 Misdirected Request") && answer != kBusyAnswer) {
          ADD_FAILURE() << answer;
        }
      }
    });
    ASSERT_TRUE(thread);
    clients.push_back(std::move(*thread));
  }
  const HostSettings a = s.hosts[0];
  for (int round = 0; round < 40; ++round) {
    node->with_running([&](RunningNode* r) {
      if (round % 2 == 0) {
        stop_host_runtime(remove_host(*r, "a"));
      } else {
        auto runtime = start_host(*node, a, *r->front, r->settings.acme, r->metrics.at("a"));
        ASSERT_TRUE(runtime);
        stop_host_runtime(install_host(*r, std::move(*runtime)));
      }
    });
    std::this_thread::yield();
  }
  done = true;
  for (auto& c : clients) c.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(stop_node(*node));
}

TEST_F(FrontMtTest, ClientCountsAreEmptyAfterThousandsOfRefusals) {
  auto s = settings();
  s.defaults.workers = 2;
  s.defaults.queue = 0;
  s.hosts = {host("small", {"small.test"})};
  s.hosts[0].workers = 1;
  s.hosts[0].queue = 0;
  s.hosts[0].limits.max_body = 16;
  auto node = start(s);
  const auto at = bound(*node);
  const auto f = node->with_running([](RunningNode* r) { return r->front; });
  const auto h = node->with_running([](RunningNode* r) { return r->hosts.at("small"); });
  // One held request keeps the host's pool full, so every further request for it is busy.
  RawClient held(at);
  held.send(get_request("small.test", "/gate"));
  ASSERT_TRUE(handler->wait_at_gate(1));
  const std::string requests[] = {
      get_request("nobody.test"),                                                                // 421
      "POST / HTTP/1.1\r\nHost: small.test\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'),  // 413
      "GARBAGE\r\n\r\n",                                                                         // 400
      get_request("small.test"),                                                                 // busy
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    auto thread = platform::spawn_thread("client-" + std::to_string(t), [&, t] {
      for (int i = 0; i < 500; ++i) {
        RawClient c(at, "127.0.0." + std::to_string(2 + t));
        c.send(requests[(i + t) % 4]);
        (void)c.read_all();
      }
    });
    ASSERT_TRUE(thread);
    clients.push_back(std::move(*thread));
  }
  for (auto& c : clients) c.join();
  handler->open_gate();
  (void)held.read_all();
  EXPECT_TRUE(eventually([&] { return f->clients->addresses() == 0 && h->clients->addresses() == 0; }))
      << f->clients->addresses() << " " << h->clients->addresses();
  EXPECT_GT(f->busy.load(), 0u);
  EXPECT_TRUE(stop_node(*node));
}

}  // namespace
}  // namespace qv::test

// The front under concurrent change and load: hosts installed and removed while connections
// run, TLS handshakes for several hosts while another is restarted, requests while the node
// stops and starts again, and the client counts after many refused connections.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/node/front.hpp"
#include "qvserver/tests/conn/support/tls_client.hpp"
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
        auto replaced = install_host(*r, std::move(*runtime));
        ASSERT_TRUE(replaced) << replaced.error().one_line();
        stop_host_runtime(std::move(*replaced));
      }
    });
    std::this_thread::yield();
  }
  done = true;
  for (auto& c : clients) c.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(stop_node(*node));
}

TEST_F(FrontMtTest, TlsHandshakesForSeveralHostsWhileAnotherRestarts) {
  auto s = settings();
  for (const std::string name : {"a", "b", "c"}) {
    auto h = host(name, {name + ".test"}, name == "a");
    h.https = {*platform::parse_socket_address("127.0.0.1:0")};
    h.certificate = HostCertificate{HostCertificate::Kind::self_signed, {}, {}};
    s.hosts.push_back(std::move(h));
  }
  auto node = start(s);
  const auto tls_at = node->with_running([](RunningNode* r) {
    for (const auto& [key, listener] : r->listeners)
      if (key.tls) return listener->address();
    ADD_FAILURE() << "no TLS listener";
    return platform::SocketAddress{};
  });
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    auto thread = platform::spawn_thread("tls-client-" + std::to_string(t), [&, t] {
      for (int i = 0; !done.load() || i < 3; ++i) {
        // a and b stay installed and always answer. c is replaced meanwhile: a connection handed
        // to a runtime that is stopping by then is closed, before or after its handshake, with no
        // answer; else c answers.
        const std::string name = std::string(1, "abc"[(i + t) % 3]);
        TlsTestClient c(tls_at, name + ".test");
        if (!c.handshake()) {
          EXPECT_EQ(name, "c") << "handshake for " << name;
          continue;
        }
        const bool sent = c.send(get_request(name + ".test"));
        const std::string answer = sent ? c.read_answer() : std::string();
        if (name == "c" && answer.empty()) continue;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK") && answer.ends_with("\r\n\r\n" + name))
            << name << ": " << answer;
        ++answered;
      }
    });
    ASSERT_TRUE(thread);
    clients.push_back(std::move(*thread));
  }
  const HostSettings c = s.hosts[2];
  for (int round = 0; round < 10; ++round) {
    node->with_running([&](RunningNode* r) {
      auto runtime = start_host(*node, c, *r->front, r->settings.acme, r->metrics.at("c"));
      ASSERT_TRUE(runtime) << runtime.error().one_line();
      auto replaced = install_host(*r, std::move(*runtime));
      ASSERT_TRUE(replaced) << replaced.error().one_line();
      stop_host_runtime(std::move(*replaced));
    });
  }
  done = true;
  for (auto& client : clients) client.join();
  EXPECT_GE(answered.load(), 12);
  EXPECT_TRUE(stop_node(*node));
}

TEST_F(FrontMtTest, RequestsWhileTheNodeStopsAndStartsAreAnsweredByTheHostTheyName) {
  // Three hosts share a plain and a TLS address of fixed ports, so that each start binds the
  // same ones again; a is the default host.
  const std::uint16_t plain_port = free_port();
  std::uint16_t tls_port = free_port();
  while (tls_port == plain_port) tls_port = free_port();
  const platform::SocketAddress plain_at{platform::IpAddress::v4(127, 0, 0, 1), plain_port};
  const platform::SocketAddress tls_at{platform::IpAddress::v4(127, 0, 0, 1), tls_port};
  auto s = settings();
  for (const std::string name : {"a", "b", "c"}) {
    auto h = host(name, {name + ".test"}, name == "a");
    h.http = {plain_at};
    h.https = {tls_at};
    h.certificate = HostCertificate{HostCertificate::Kind::self_signed, {}, {}};
    s.hosts.push_back(std::move(h));
  }
  auto node = make_node(s);
  // A start again holds in c's start, a and b started by then, until every client has sent a
  // request (or opened its TLS connection) since that start began.
  constexpr int kClients = 20;
  std::atomic<int> sent{0};
  std::atomic<int> hold_until{-1};
  node->host_handler_factory = [made = node->host_handler_factory, &sent,
                                &hold_until](const HostSettings& h) {
    if (h.name == "c" && hold_until.load() >= 0) (void)eventually([&] { return sent.load() >= hold_until.load(); });
    return made(h);
  };
  ASSERT_TRUE(start_node(*node));

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  const auto try_connect = [](const platform::SocketAddress& to) -> std::optional<platform::Socket> {
    auto c = platform::Socket::connect_tcp(to, 2s);
    if (c) return std::move(*c);
    std::this_thread::sleep_for(1ms);  // refused between a stop and the next bind
    return std::nullopt;
  };
  // An answer is the named host's, or the busy answer of a host whose queue had closed for the
  // stop; a connection closed without one is a stop's. Anything else fails.
  const auto judge = [&](const std::string& answer, const std::string& name) {
    if (answer.empty() || answer == kBusyAnswer) return false;
    if (answer.starts_with("HTTP/1.1 200 OK") && answer.ends_with("\r\n\r\n" + name)) {
      ++answered;
      return true;
    }
    ADD_FAILURE() << "asked for " << name << ": " << answer;
    return false;
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    // Plain connections closed after one request, plain ones kept for five, TLS ones kept for
    // five; each asks for one host.
    const int kind = t % 3;
    auto thread = platform::spawn_thread("client-" + std::to_string(t), [&, t, kind] {
      for (int i = 0; !done.load(); ++i) {
        const std::string name = std::string(1, "abc"[(i + t) % 3]);
        const int requests = kind == 0 ? 1 : 5;
        const std::string request = kind == 0 ? get_request(name + ".test")
                                              : "GET / HTTP/1.1\r\nHost: " + name + ".test\r\n\r\n";
        auto socket = try_connect(kind == 2 ? tls_at : plain_at);
        if (!socket) continue;
        if (kind == 2) {
          TlsTestClient c(std::move(*socket), name + ".test");
          ++sent;
          if (!c.handshake()) continue;
          for (int r = 0; r < requests && c.send(request) && judge(c.read_answer(), name); ++r) {
          }
        } else {
          RawClient c(std::move(*socket));
          for (int r = 0; r < requests; ++r) {
            if (!c.socket.send_all(request)) break;
            ++sent;
            if (!judge(c.read_answer(), name)) break;
          }
        }
      }
    });
    ASSERT_TRUE(thread);
    clients.push_back(std::move(*thread));
  }
  const auto served_again = [&] {
    const int from = answered.load();
    return eventually([&] { return answered.load() >= from + 3 * kClients; });
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(served_again()) << "round " << round;
    EXPECT_TRUE(stop_node(*node, 10s));
    hold_until = sent.load() + kClients;
    auto started = start_node(*node);
    hold_until = -1;
    EXPECT_TRUE(started) << started.error().one_line();
    if (!started) break;
  }
  EXPECT_TRUE(served_again());
  done = true;
  for (auto& c : clients) c.join();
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

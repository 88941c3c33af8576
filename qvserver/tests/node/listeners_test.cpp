// The listener table's order, shared listeners and binding, and a host that moves between
// addresses that can't be bound side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "qvserver/src/node/host_actions.hpp"
#include "qvserver/src/node/listeners.hpp"
#include "qvserver/src/node/node_status.hpp"
#include "qvserver/tests/node/support/node_fixture.hpp"

namespace qv::test {
namespace {

platform::SocketAddress addr(std::string_view text) {
  auto a = platform::parse_socket_address(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(platform::SocketAddress{});
}

TEST(ListenerKeyOrder, FamilyThenAddressThenPortThenScheme) {
  // In the order the table must keep them.
  const std::vector<ListenerKey> ordered = {
      {addr("0.0.0.0:443"), false},   {addr("10.0.0.1:80"), false},  {addr("10.0.0.1:80"), true},
      {addr("10.0.0.1:8080"), false}, {addr("10.0.0.2:79"), false},  {addr("255.0.0.0:1"), false},
      {addr("[::]:80"), false},       {addr("[::1]:80"), false},      {addr("[::1]:80"), true},
      {addr("[::1]:81"), false},      {addr("[fe80::1]:1"), false},
  };
  ListenerKeyLess less;
  for (std::size_t i = 0; i < ordered.size(); ++i)
    for (std::size_t j = 0; j < ordered.size(); ++j)
      EXPECT_EQ(less(ordered[i], ordered[j]), i < j)
          << ordered[i].address.to_string() << (ordered[i].tls ? " tls" : "") << " vs "
          << ordered[j].address.to_string() << (ordered[j].tls ? " tls" : "");
  auto shuffled = ordered;
  std::reverse(shuffled.begin(), shuffled.end());
  std::sort(shuffled.begin(), shuffled.end(), less);
  EXPECT_EQ(shuffled, ordered);
}

// Hosts put in one by one give the look-up parts a rebuild from their list gives: a domain's
// first host, the first default host, the largest of each limit; a host put again replaces the
// one of its name in place.
TEST(ListenerHostList, PuttingHostsGivesWhatARebuildGives) {
  const auto runtime = [](std::string name, std::vector<std::string> domains, bool is_default,
                          std::uint64_t max_body, std::chrono::seconds idle) {
    auto r = std::make_shared<HostRuntime>();
    r->settings.name = std::move(name);
    r->settings.domains = std::move(domains);
    r->settings.is_default = is_default;
    r->settings.limits.max_body = max_body;
    r->settings.limits.idle_timeout = idle;
    return r;
  };
  const std::vector<std::shared_ptr<HostRuntime>> hosts = {
      runtime("a", {"a.test", "shared.test"}, false, 100, std::chrono::seconds(9)),
      runtime("b", {"b.test", "shared.test"}, true, 5000, std::chrono::seconds(2)),
      runtime("c", {"c.test"}, true, 10, std::chrono::seconds(3)),
  };
  const auto same = [](const ListenerHosts& got, const ListenerHosts& want) {
    EXPECT_EQ(got.hosts, want.hosts);
    EXPECT_EQ(got.default_host, want.default_host);
    EXPECT_EQ(got.by_domain.size(), want.by_domain.size());
    for (const auto& [domain, host] : want.by_domain) EXPECT_EQ(got.by_domain.at(domain), host) << domain;
    EXPECT_EQ(got.limits.max_body, want.limits.max_body);
    EXPECT_EQ(got.limits.idle_timeout, want.limits.idle_timeout);
    EXPECT_EQ(got.limits.max_head, want.limits.max_head);
  };
  Listener listener(platform::SocketAddress{}, false);
  for (std::size_t n = 1; n <= hosts.size(); ++n) {
    listener.put_host(hosts[n - 1]);
    listener.with_hosts([&](const ListenerHosts& got) {
      same(got, listener_hosts({hosts.begin(), hosts.begin() + static_cast<std::ptrdiff_t>(n)}));
    });
  }
  auto replaced = hosts;
  replaced[0] = runtime("a", {"shared.test"}, true, 1, std::chrono::seconds(1));
  listener.put_host(replaced[0]);
  listener.with_hosts([&](const ListenerHosts& got) { same(got, listener_hosts(replaced)); });
  listener.remove_host_named("nobody");
  listener.remove_host_named("b");
  listener.with_hosts([&](const ListenerHosts& got) { same(got, listener_hosts({replaced[0], replaced[2]})); });
}

class ListenerTest : public NodeTest {};

TEST_F(ListenerTest, HostsOnOneAddressShareOneListenerWithTheChosenPort) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"}), host("b", {"b.test"})};
  auto node = start(s);
  EXPECT_EQ(log->named("listen.started").size(), 1u);
  const auto at = bound(*node);
  EXPECT_NE(at.port, 0);
  EXPECT_EQ(log->named("listen.started")[0].msg, "http listening on " + at.to_string());
  node->with_running([&](RunningNode* r) {
    ASSERT_EQ(r->listeners.size(), 1u);
    const auto& listener = r->listeners.begin()->second;
    EXPECT_EQ(listener->with_hosts([](const ListenerHosts& h) { return h.hosts.size(); }), 2u);
    // A second start for the same configured address gives the same listener.
    auto again = start_listener(*r, addr("127.0.0.1:0"), false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, listener);
  });
  EXPECT_EQ(log->named("listen.started").size(), 1u);
}

TEST_F(ListenerTest, TheSameAddressForTheOtherSchemeFailsToBind) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  auto node = start(s);
  const auto at = bound(*node);
  auto refused = node->with_running([&](RunningNode* r) { return start_listener(*r, at, true); });
  ASSERT_FALSE(refused);
  const auto failed = log->named("listen.failed");
  ASSERT_EQ(failed.size(), 1u);
  // The error is the text logged.
  EXPECT_EQ(refused.error().one_line(), failed[0].msg);
  EXPECT_TRUE(is_listen_failure(failed[0].msg));
  EXPECT_EQ(failed[0].msg.rfind("can't listen on " + at.to_string() + " (https): ", 0), 0u) << failed[0].msg;
  ASSERT_EQ(failed[0].fields.size(), 1u);
  EXPECT_EQ(failed[0].fields[0].first, "addr");
  EXPECT_EQ(failed[0].fields[0].second.get<std::string>(), at.to_string());
}

TEST_F(ListenerTest, AHostMovedAwayLeavesAnIdleListenerThatCloses) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  auto node = start(s);
  const auto old_at = bound(*node);
  node->with_running([&](RunningNode* r) {
    auto moved = r->hosts.at("a");
    auto copy = std::make_shared<HostSettings>(moved->settings);
    copy->http = {addr("127.0.0.2:0")};
    auto runtime = start_host(*node, *copy, *r->front, r->settings.acme, moved->metrics);
    ASSERT_TRUE(runtime);
    auto replaced = install_host(*r, *runtime);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, moved);
    stop_host_runtime(*replaced);
    close_idle_listeners(*r);
    ASSERT_EQ(r->listeners.size(), 1u);
    EXPECT_EQ(r->listeners.begin()->first.address, addr("127.0.0.2:0"));
  });
  const auto stopped = log->named("listen.stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].msg, "stopped listening on http://" + old_at.to_string());
  EXPECT_EQ(get(bound(*node), get_request("a.test")).substr(0, 15), "HTTP/1.1 200 OK");
}

// The listeners' binder of these tests: 0.0.0.0 is bound on 127.0.0.1, so that a wildcard
// address and 127.0.0.1 on one port keep each other from being bound as they do on a machine,
// while nothing listens beyond loopback; and the addresses the test names are refused.
struct LoopbackBinder {
  std::mutex mu;
  std::vector<platform::SocketAddress> refused;

  void refuse(std::vector<platform::SocketAddress> addresses) {
    std::lock_guard lock(mu);
    refused = std::move(addresses);
  }
  platform::IoResult<platform::Socket> bind(platform::SocketAddress address) {
    {
      std::lock_guard lock(mu);
      if (std::find(refused.begin(), refused.end(), address) != refused.end())
        return std::unexpected(std::make_error_code(std::errc::address_not_available));
    }
    if (address.ip.is_unspecified()) address.ip = platform::IpAddress::v4(127, 0, 0, 1);
    return platform::Socket::listen_tcp(address, 128);
  }
};

class ListenerMoveTest : public NodeTest {
 protected:
  // Host a (and b, when asked) on `at`, bound through the test's binder.
  std::shared_ptr<Node> start_on(const platform::SocketAddress& at, bool with_b = false) {
    auto s = settings();
    s.hosts = {host("a", {"a.test"})};
    if (with_b) s.hosts.push_back(host("b", {"b.test"}));
    for (auto& h : s.hosts) h.http = {at};
    auto node = make_node(s);
    node->listen_binder = [b = binder](const platform::SocketAddress& a) { return b->bind(a); };
    auto started = start_node(*node);
    EXPECT_TRUE(started) << (started ? "" : started.error().one_line());
    return node;
  }
  // Restarts a with its addresses set as given.
  Result<void> move_a(Node& node, std::vector<platform::SocketAddress> http,
                      std::vector<platform::SocketAddress> https = {}) {
    node.with_running([&](RunningNode* r) {
      auto& a = r->settings.hosts[0];
      a.http = std::move(http);
      a.https = std::move(https);
      if (!a.https.empty()) a.certificate.kind = HostCertificate::Kind::self_signed;
    });
    return restart_host_now(node, "a");
  }
  Json host_json(Node& node, std::size_t i) { return (*host_status_list(node))["hosts"][i]; }
  std::vector<std::string> events_since(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = log->events();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].event.starts_with("listen.")) out.push_back(all[i].event + " " + all[i].msg);
    return out;
  }

  std::shared_ptr<LoopbackBinder> binder = std::make_shared<LoopbackBinder>();
  const std::uint16_t port = free_port();
  const platform::SocketAddress any{platform::IpAddress::v4(0, 0, 0, 0), port};
  const platform::SocketAddress loopback{platform::IpAddress::v4(127, 0, 0, 1), port};
};

// A restart onto an address that only the host's own listener keeps from being bound takes that
// listener over: the old one stops, the new one binds, and the host serves there.
TEST_F(ListenerMoveTest, AHostTakesOverItsOwnListenerOnOnePort) {
  struct Case {
    std::string name;
    platform::SocketAddress from;
    std::vector<platform::SocketAddress> http, https;
    std::string old_endpoint, new_endpoint;
  };
  const std::string p = std::to_string(port);
  const Case cases[] = {
      {"the wildcard to loopback", any, {loopback}, {}, "http://127.0.0.1:" + p, "http://127.0.0.1:" + p},
      {"loopback to the wildcard", loopback, {any}, {}, "http://127.0.0.1:" + p, "http://127.0.0.1:" + p},
      {"plain to TLS on one address", loopback, {}, {loopback}, "http://127.0.0.1:" + p, "https://127.0.0.1:" + p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = start_on(c.from);
    const auto from = log->events().size();
    ASSERT_TRUE(move_a(*node, c.http, c.https)) << c.name;
    EXPECT_EQ(events_since(from), (std::vector<std::string>{"listen.stopped stopped listening on " + c.old_endpoint,
                                                           "listen.started " + c.new_endpoint.substr(0, c.new_endpoint.find(':')) +
                                                               " listening on 127.0.0.1:" + p}));
    const Json a = host_json(*node, 0);
    EXPECT_EQ(a["state"], "running");
    EXPECT_EQ(a["error"], nullptr);
    EXPECT_EQ(a["http"].size() + a["https"].size(), 1u);
    EXPECT_EQ((*host_status_list(*node))["endpoints"], Json::array({c.new_endpoint}));
    if (c.https.empty()) {
      EXPECT_TRUE(get(loopback, get_request("a.test")).ends_with("\r\n\r\na"));
    }
    ASSERT_TRUE(stop_node(*node));
  }
}

// When the new address can't be bound once the old listener went, the old one is bound again;
// when that fails too, the host runs without it and says why.
TEST_F(ListenerMoveTest, AFailedTakeOverBindsTheOldAddressAgainOrSaysWhyItCant) {
  const std::string p = std::to_string(port);
  const std::string new_refused = "can't listen on 127.0.0.1:" + p + " (http): Cannot assign requested address";
  const std::string old_refused = "can't listen on 0.0.0.0:" + p + " (http): Cannot assign requested address";
  for (const bool old_too : {false, true}) {
    SCOPED_TRACE(old_too ? "the old address refused too" : "the new address refused");
    auto node = start_on(any);
    const auto before = node->with_running([](RunningNode* r) { return r->hosts.at("a"); });
    binder->refuse(old_too ? std::vector{loopback, any} : std::vector{loopback});
    const auto from = log->events().size();
    const auto moved = move_a(*node, {loopback});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().one_line(), "restarting a: " + new_refused);
    std::vector<std::string> expected = {"listen.stopped stopped listening on http://127.0.0.1:" + p,
                                         "listen.failed " + new_refused};
    expected.push_back(old_too ? "listen.failed " + old_refused : "listen.started http listening on 127.0.0.1:" + p);
    EXPECT_EQ(events_since(from), expected);
    // The running version stays, on its old address when it could be bound again.
    EXPECT_EQ(node->with_running([](RunningNode* r) { return r->hosts.at("a"); }), before);
    const Json a = host_json(*node, 0);
    EXPECT_EQ(a["state"], "running");
    EXPECT_EQ(a["error"], old_too ? Json(old_refused) : Json(nullptr));
    EXPECT_EQ(a["http"], old_too ? Json::array() : Json::array({any.to_string()}));
    if (!old_too) {
      EXPECT_TRUE(get(loopback, get_request("a.test")).ends_with("\r\n\r\na"));
    }
    binder->refuse({});
    ASSERT_TRUE(stop_node(*node));
  }
}

// A listener that serves another host too isn't taken over: the move fails as onto any held
// address, and both hosts go on serving.
TEST_F(ListenerMoveTest, AListenerSharedWithAnotherHostStays) {
  auto node = start_on(any, true);
  const auto from = log->events().size();
  const auto moved = move_a(*node, {loopback});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().one_line(),
            "restarting a: can't listen on 127.0.0.1:" + std::to_string(port) + " (http): Address already in use");
  EXPECT_EQ(events_since(from).size(), 1u);
  EXPECT_TRUE(get(loopback, get_request("a.test")).ends_with("\r\n\r\na"));
  EXPECT_TRUE(get(loopback, get_request("b.test")).ends_with("\r\n\r\nb"));
}

}  // namespace
}  // namespace qv::test

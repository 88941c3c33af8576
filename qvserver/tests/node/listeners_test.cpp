// The listener table's order, shared listeners and binding.
#include <gtest/gtest.h>

#include <algorithm>

#include "qvserver/src/node/listeners.hpp"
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

}  // namespace
}  // namespace qv::test

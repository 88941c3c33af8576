// The connection front over a started node: routing by Host, the answers the front writes
// itself, and the counting of clients.
#include <gtest/gtest.h>

#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/node/front.hpp"
#include "qvserver/src/pipeline/middlewares.hpp"
#include "qvserver/tests/node/support/node_fixture.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Both helpers copy a shared pointer out of the node inside with_running, so a test can go on
// reading counters after the callback has returned. The node must be running when they are called,
// because they use the RunningNode pointer without a null check.
class FrontTest : public NodeTest {
 protected:
  std::shared_ptr<NodeFront> front(Node& node) {
    return node.with_running([](RunningNode* r) { return r->front; });
  }
  std::shared_ptr<HostRuntime> runtime(Node& node, const std::string& name) {
    return node.with_running([&](RunningNode* r) { return r->hosts.at(name); });
  }
};

// Cuts at the first blank line, so a later one inside the body stays in it: for "HTTP/1.1 200
// OK\r\n\r\na" the find gives 15 and the body starts at 19. An answer without a complete head
// yields an empty string, just like one with an empty body.
std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// The front's own answers and the loop's 421 carry the security headers every answer does.
void expect_security_headers(const std::string& answer) {
  for (const auto& [name, value] : kStandardSecurityHeaders) EXPECT_EQ(header_of(answer, name), value) << name;
}

// Each host answers with its own name, which shows where a request went. Hosts b and c both pass
// true as the third argument and b, listed first, gets the fallbacks. Hosts a and a2 both claim
// a.test, and again the earlier one wins.
TEST_F(FrontTest, HostHeaderPicksTheHostElseTheFirstDefault) {
  auto s = settings();
  s.hosts = {host("a", {"a.test", "www.a.test"}), host("b", {"b.test"}, true), host("c", {"c.test"}, true),
             host("a2", {"a.test"})};
  auto node = start(s);
  const auto at = bound(*node);
  const std::pair<std::string, std::string> cases[] = {
      {"a.test", "a"},        {"WWW.A.Test:8080", "a"}, {"b.test.", "b"}, {"c.test", "c"},
      {"other.test", "b"},    {"a.test:80a", "b"},      {"[::1]:80", "b"}, {"", "b"},
  };
  for (const auto& [value, want] : cases)
    EXPECT_EQ(body_of(get(at, get_request(value))), want) << "Host: " << value;
  // Without a Host header (HTTP/1.0) the default host answers.
  EXPECT_EQ(body_of(get(at, "GET / HTTP/1.0\r\n\r\n")), "b");
}

// The only host isn't marked as a default, so an unmatched name has nowhere to fall back to.
TEST_F(FrontTest, NoHostForTheNameIs421LoggedWithoutAHost) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  auto node = start(s);
  const std::string answer = get(bound(*node), get_request("nobody.test"));
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 421 Misdirected Request");
  EXPECT_EQ(body_of(answer), "421 Misdirected Request\n");
  expect_security_headers(answer);
  // The log line may come later than the answer the client has read, so wait for it before taking
  // element 0.
  ASSERT_TRUE(log->wait_for("request.completed"));
  const auto lines = log->named("request.completed");
  EXPECT_EQ(lines[0].host, "");
  const auto f = front(*node);
  // The client's count is given back on the server's side after the answer, so the test polls
  // instead of checking once.
  EXPECT_TRUE(eventually([&] { return f->clients->addresses() == 0; }));
}

// Host b exists and would serve this name on a fresh connection. The refusal comes from the
// connection having been given to a by its first request.
TEST_F(FrontTest, KeptAliveRequestForAnotherHostGets421AndTheConnectionCloses) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"}), host("b", {"b.test"})};
  auto node = start(s);
  RawClient c(bound(*node));
  c.send("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");
  EXPECT_EQ(body_of(c.read_answer()), "a");
  c.send("GET / HTTP/1.1\r\nHost: b.test\r\n\r\n");
  const std::string second = c.read_answer();
  EXPECT_EQ(second.substr(0, second.find("\r\n")), "HTTP/1.1 421 Misdirected Request");
  expect_security_headers(second);
  EXPECT_TRUE(c.closed_silently());
}

// The 10000-byte body lies between the two limits, 8192 and 65536, so the same request is refused
// by one host and served by the other. This shows that the chosen host's own limit counts, not the
// larger one of its neighbour on the listener.
TEST_F(FrontTest, BodyOverTheHostsLimitIs413NamingTheHost) {
  auto s = settings();
  s.hosts = {host("small", {"small.test"}), host("large", {"large.test"})};
  s.hosts[0].limits.max_body = 8192;
  s.hosts[1].limits.max_body = 65536;
  auto node = start(s);
  const auto at = bound(*node);
  auto post = [&](const std::string& name) {
    return get(at, "POST / HTTP/1.1\r\nHost: " + name + "\r\nContent-Length: 10000\r\nConnection: close\r\n\r\n" +
                       std::string(10000, 'x'));
  };
  const std::string refused = post("small.test");
  EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 413 Content Too Large");
  ASSERT_TRUE(log->wait_for("request.completed"));
  EXPECT_EQ(log->named("request.completed")[0].host, "small");
  EXPECT_EQ(body_of(post("large.test")), "large");
}

// The request names nobody.test, which no host serves, so a 200 can only come from the front's
// challenge table.
TEST_F(FrontTest, ChallengeTokenIsAnsweredBeforeAnyHostIsChosen) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  auto node = start(s);
  // The table belongs to the running front, so the token can be put there only after the start.
  front(*node)->challenges->put("tok-123", "tok-123.thumb");
  const auto at = bound(*node);
  const std::string answer = get(at, get_request("nobody.test", "/.well-known/acme-challenge/tok-123"));
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(header_of(answer, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(body_of(answer), "tok-123.thumb");
  // An unknown token goes on like any request: here, to no host.
  const std::string unknown = get(at, get_request("nobody.test", "/.well-known/acme-challenge/other"));
  EXPECT_EQ(unknown.substr(0, unknown.find("\r\n")), "HTTP/1.1 421 Misdirected Request");
  ASSERT_TRUE(log->wait_for("request.completed"));
  EXPECT_EQ(log->named("request.completed").size(), 1u);  // the challenge answer wrote none
}

// One worker and no queue leave room for a single connection, and a client that sends nothing
// still fills it. The second client gets the busy answer without having sent a request.
TEST_F(FrontTest, AFullNodePoolGetsTheBusyAnswer) {
  auto s = settings();
  s.defaults.workers = 1;
  s.defaults.queue = 0;
  s.hosts = {host("a", {"a.test"})};
  auto node = start(s);
  const auto at = bound(*node);
  // The idle socket holds the front's one place (accepted first, on the same accept thread).
  RawClient idle(at);
  const auto f = front(*node);
  RawClient refused(at);
  EXPECT_EQ(refused.read_all(), kBusyAnswer);
  ASSERT_TRUE(log->wait_for("conn.busy"));
  EXPECT_EQ(log->named("conn.busy")[0].msg, "127.0.0.1 - - 503 0B queue full");
  EXPECT_EQ(f->busy.load(), 1u);
}

// Here the node's own pool keeps its default size and only the host's is cut to one thread without
// a queue. The refusal therefore comes after the request has been read and its host chosen, yet it
// has the same text and raises the same busy counter.
TEST_F(FrontTest, AFullHostPoolGetsTheBusyAnswerAndTheHostLimitClosesSilently) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  s.hosts[0].workers = 1;
  s.hosts[0].queue = 0;
  auto node = start(s);
  const auto at = bound(*node);
  RawClient held(at);
  held.send(get_request("a.test", "/gate"));
  // Without this wait the second request could reach the host before the first has taken its only
  // thread.
  ASSERT_TRUE(handler->wait_at_gate(1));
  RawClient refused(at);
  refused.send(get_request("a.test"));
  EXPECT_EQ(refused.read_all(), kBusyAnswer);
  EXPECT_EQ(front(*node)->busy.load(), 1u);
  // The held request can't be answered until the gate opens, so this must come before reading its
  // answer.
  handler->open_gate();
  EXPECT_EQ(body_of(held.read_all()), "through");
}

TEST_F(FrontTest, HostPerClientLimitClosesWithoutAWordOrACounter) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  s.hosts[0].connections = 1;
  auto node = start(s);
  const auto at = bound(*node);
  RawClient held(at);
  held.send(get_request("a.test", "/gate"));
  ASSERT_TRUE(handler->wait_at_gate(1));
  RawClient second(at);
  second.send(get_request("a.test"));
  EXPECT_TRUE(second.closed_silently());
  // From another address the host still answers.
  RawClient other(at, "127.0.0.2");
  other.send(get_request("a.test"));
  EXPECT_EQ(body_of(other.read_all()), "a");
  const auto f = front(*node);
  EXPECT_EQ(f->busy.load(), 0u);
  EXPECT_EQ(f->refused_per_ip.load(), 0u);
  handler->open_gate();
  EXPECT_EQ(body_of(held.read_all()), "through");
}

// With one connection allowed an address on the node and on the host, the replacement of a
// kept-alive connection closed after its 100th answer is served while the closed one still
// lingers; a third one meanwhile is refused by the node's count. With one host thread each
// connection is served once the one before it has ended.
TEST_F(FrontTest, TheReplacementOfAConnectionClosedAfterItsLastAnswerIsServed) {
  auto s = settings();
  s.defaults.connections = 1;
  s.hosts = {host("a", {"a.test"})};
  s.hosts[0].connections = 1;
  s.hosts[0].workers = 1;
  // The one queue place is where the replacement waits while the host's only thread is still busy
  // with the closed connection.
  s.hosts[0].queue = 1;
  auto node = start(s);
  const auto at = bound(*node);
  const std::string get = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
  auto current = std::make_unique<RawClient>(at);
  current->send(get);
  // On entering a round one request is already under way. The inner loop reads 99 answers and
  // sends a new request after each, so the read after the loop gets the 100th, which announces the
  // close.
  for (int round = 0; round < 2; ++round) {
    for (int n = 1; n < 100; ++n) {
      ASSERT_EQ(body_of(current->read_answer()), "a") << round << " " << n;
      current->send(get);
    }
    const std::string last = current->read_answer();
    ASSERT_EQ(body_of(last), "a") << round;
    EXPECT_EQ(header_of(last, "Connection"), "close") << round;
    auto replacement = std::make_unique<RawClient>(at);
    replacement->send(get);
    RawClient third(at);
    EXPECT_TRUE(third.closed_silently()) << round;
    // The move destroys the old client, closing its socket only now. Until here it stayed open, so
    // the replacement and the third client both arrived while the old connection lingered.
    current = std::move(replacement);
  }
  ASSERT_EQ(body_of(current->read_answer()), "a");
  // One refused third client in each of the two rounds; the replacements aren't among them.
  EXPECT_EQ(front(*node)->refused_per_ip.load(), 2u);
}

TEST_F(FrontTest, AccessListsAndTheNodePerClientLimitRefuseSilently) {
  auto s = settings();
  s.access.deny = {*parse_ip_network("127.0.0.3")};
  s.defaults.connections = 2;
  s.hosts = {host("a", {"a.test"})};
  auto node = start(s);
  const auto at = bound(*node);
  RawClient denied(at, "127.0.0.3");
  EXPECT_TRUE(denied.closed_silently());
  RawClient one(at, "127.0.0.2");
  RawClient two(at, "127.0.0.2");
  RawClient three(at, "127.0.0.2");
  EXPECT_TRUE(three.closed_silently());
  RawClient allowed(at, "127.0.0.4");
  allowed.send(get_request("a.test"));
  EXPECT_EQ(body_of(allowed.read_all()), "a");
  const auto f = front(*node);
  EXPECT_EQ(f->refused_by_access.load(), 1u);
  EXPECT_EQ(f->refused_per_ip.load(), 1u);
  EXPECT_EQ(f->accepted.load(), 5u);
}

// Each limit is taken on its own, so the result can mix hosts: max_head 40000 comes from a,
// max_body 1048576 and the 30s from b. Lowering a's idle timeout to 1s has no effect, since b
// keeps the default 5s.
TEST_F(FrontTest, ListenerLimitsAreTheLargestOfItsHosts) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"}), host("b", {"b.test"})};
  s.hosts[0].limits.max_head = 40000;
  s.hosts[0].limits.idle_timeout = 1s;
  s.hosts[1].limits.max_body = 1 << 20;
  s.hosts[1].limits.request_timeout = 30s;
  auto node = start(s);
  node->with_running([](RunningNode* r) {
    const auto limits = listener_limits(*r->listeners.begin()->second);
    EXPECT_EQ(limits.max_head, 40000u);
    EXPECT_EQ(limits.max_body, 1u << 20);
    EXPECT_EQ(limits.max_headers, 64u);
    EXPECT_EQ(limits.max_target, 2048u);
    EXPECT_EQ(limits.idle_timeout, 5s);
    EXPECT_EQ(limits.request_timeout, 30s);
    // A listener without hosts has the defaults.
    Listener empty(r->listeners.begin()->second->address(), false);
    EXPECT_EQ(listener_limits(empty).max_body, 8192u);
    EXPECT_EQ(find_host(empty, "a.test"), nullptr);
  });
}

}  // namespace
}  // namespace qv::test

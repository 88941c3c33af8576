// The proxy's route choice, request head, answer-head reading and relay rules, over socket
// pairs, and the handler against a back end listening on loopback.
#include "qvserver/src/proxy/proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qvserver/tests/conn/support/harness.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using platform::Socket;

// Checks the proxy's steps one by one and then joined: picking a route, writing the head for the
// back end, reading the head that comes back, turning it into a response, and pumping bytes after
// an upgrade. Steps that read a socket get one end of a socket pair while the test plays the peer
// on the other. Where a call would block until its peer acts, a second thread takes one of the
// sides. The handler cases use a back end on loopback that records one request and sends a fixed
// answer or stays silent.
TEST(ProxyRoutes, LongestPathWinsAndLastOfEqual) {
  const std::vector<ProxyRoute> routes = {{"/", "a:1", 1s}, {"/api", "b:1", 1s}, {"/api", "c:1", 1s}};
  EXPECT_EQ(choose_proxy_route(routes, "/api/x")->upstream, "c:1");
  EXPECT_EQ(choose_proxy_route(routes, "/api")->upstream, "c:1");
  // A route matches only up to a "/" or the end of the path, so "/apix" is not below "/api" and
  // falls to "/".
  EXPECT_EQ(choose_proxy_route(routes, "/apix")->upstream, "a:1");
  const std::vector<ProxyRoute> only_app = {{"/app", "a:1", 1s}};
  // Null means that no route takes the path; the handler then passes the request to its inner
  // handler.
  EXPECT_EQ(choose_proxy_route(only_app, "/apple"), nullptr);
  EXPECT_NE(choose_proxy_route(only_app, "/app/"), nullptr);
}

TEST(ProxyHead, DropsHopHeadersConnectionTokensAndSiteAdminCookie) {
  Request r;
  r.method = "GET";
  r.path = "/app/x";
  r.query = "a=1&b";
  r.headers = {{"host", "site.example"},     {"connection", "keep-alive, X-Secret"}, {"x-secret", "s"},
               {"x-forwarded-for", "9.9.9.9"}, {"te", "trailers"},                  {"accept", "*/*"},
               {"cookie", "a=1; qv_site_admin=tok; b=2"}, {"cookie", "qv_site_admin=t2"}};
  RequestContext c;
  c.client_ip = platform::IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3});
  EXPECT_EQ(build_backend_request_head(r, c, false),
            "GET /app/x?a=1&b HTTP/1.1\r\nhost: site.example\r\naccept: */*\r\ncookie: a=1; b=2\r\n"
            "X-Forwarded-For: 10.1.2.3\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: site.example\r\n"
            "Connection: close\r\n\r\n");
  Request post;
  post.method = "POST";
  post.path = "/";
  // An empty query is not the same as none: it keeps its "?", giving "/?", while the request
  // further down without a query gives "/".
  post.query = "";
  post.http11 = false;
  c.secure = true;
  c.client_ip = platform::IpAddress::v4(127, 0, 0, 1);
  // A POST with no length gets "Content-Length: 0", and without a host header there is no
  // X-Forwarded-Host.
  EXPECT_EQ(build_backend_request_head(post, c, false),
            "POST /? HTTP/1.0\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: https\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // Names holding "_" never reach the back end; `host` passes though `connection` names it.
  Request odd;
  odd.method = "GET";
  odd.path = "/";
  // Back ends in the CGI manner turn "-" into "_" in header names, so X_Forwarded_For would read
  // there like the header the proxy writes itself. `x-a` goes because `connection` names it; `x-b`
  // shows that other headers stay.
  odd.headers = {{"host", "site.example"},
                 {"connection", "Host, x-a"},
                 {"X_Forwarded_For", "6.6.6.6"},
                 {"x_real_ip", "6.6.6.6"},
                 {"x-a", "1"},
                 {"x-b", "2"}};
  EXPECT_EQ(build_backend_request_head(odd, c, false),
            "GET / HTTP/1.1\r\nhost: site.example\r\nx-b: 2\r\nX-Forwarded-For: 127.0.0.1\r\n"
            "X-Forwarded-Proto: https\r\nX-Forwarded-Host: site.example\r\nConnection: close\r\n\r\n");
  // With no such cookie the value passes byte for byte; no space is added after the ";".
  EXPECT_EQ(strip_site_admin_cookie("x=1;y=2"), "x=1;y=2");
  // Blanks around the name don't hide the cookie, and the empty piece behind the last ";" leaves
  // nothing over.
  EXPECT_EQ(strip_site_admin_cookie(" qv_site_admin = v ; "), "");
}

TEST(ProxyHead, UpgradeNeedsGet11AndBothTokens) {
  Request r;
  r.method = "GET";
  r.path = "/ws";
  // `connection` is searched as a list, and both tokens match whatever their case.
  r.headers = {{"connection", "keep-alive, Upgrade"}, {"upgrade", "WebSocket"}};
  EXPECT_TRUE(wants_websocket_upgrade(r));
  // The head for an upgrade ends with these two lines in place of "Connection: close", spelled the
  // same way however the client wrote them.
  EXPECT_TRUE(build_backend_request_head(r, {}, true).ends_with("Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
  r.http11 = false;
  EXPECT_FALSE(wants_websocket_upgrade(r));
  // Set back to true so that the method alone is the reason for the next refusal.
  r.http11 = true;
  r.method = "POST";
  EXPECT_FALSE(wants_websocket_upgrade(r));
}

// A case that must fail gives just the first two fields; `rest` is what was read past the head.
struct HeadCase {
  std::string bytes;
  std::string error;  // empty: reads
  std::uint16_t status = 0;
  std::string rest;
};

TEST(ProxyAnswerHead, ReadsSkipsInterimAndRefuses) {
  // A 100 head is skipped and the next one read, but a 101 is an answer of its own. A status may
  // carry a "+", 600 is out of range, and a header name can't hold a space. For the limit: the
  // status line takes 17 bytes, "X: " 3 and the two line ends 4, together 24, so kProxyHeadLimit -
  // 24 letters make a head of exactly the limit and one letter more is refused.
  const std::vector<HeadCase> cases = {
      {"HTTP/1.1 200 OK\r\nX-A:  1 \r\n\r\nbody", "", 200, "body"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 +201\r\n\r\nb", "", 201, "b"},
      {"HTTP/1.1 101 Switching\r\n\r\nws", "", 101, "ws"},
      {"HTTP/2 200 OK\r\n\r\n", "malformed response head"},
      {"HTTP/1.1 600 X\r\n\r\n", "malformed response head"},
      {"HTTP/1.1 200 OK\r\nbad line\r\n\r\n", "malformed response head"},
      {"HTTP/1.1 200 OK\r\nA B: c\r\n\r\n", "malformed response head"},
      {"HTTP/1.1 200 OK\r\n", "closed before answering"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'), "response head too large"},
      // The limit holds the head with its empty line, for each interim head on its own, also
      // when the empty line arrives in the read that carries the head past the limit.
      {"HTTP/1.1 200 OK\r\nX: " + std::string(kProxyHeadLimit - 24, 'a') + "\r\n\r\n", "", 200, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX: " + std::string(kProxyHeadLimit - 24, 'a') + "\r\n\r\n",
       "", 200, ""},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(kProxyHeadLimit - 23, 'a') + "\r\n\r\n", "response head too large"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(kProxyHeadLimit + 100, 'a') + "\r\n\r\n", "response head too large"},
  };
  for (const auto& c : cases) {
    auto pair = Socket::pair();
    ASSERT_TRUE(pair);
    // Sends from its own thread, since a head larger than the socket's buffer would block a sender
    // whose reader hasn't started.
    std::thread writer([&] {
      (void)pair->second.send_all(c.bytes);
      // The close ends the read in the case whose head has no empty line.
      pair->second.close();
    });
    auto head = read_backend_response_head(pair->first);
    // Joined before the checks: an ASSERT returns from the test, and destroying a thread that is
    // still joinable ends the process.
    writer.join();
    if (c.error.empty()) {
      ASSERT_TRUE(head) << c.bytes.substr(0, 40) << head.error().text;
      EXPECT_EQ(head->status, c.status);
      EXPECT_EQ(head->rest, c.rest);
    } else {
      ASSERT_FALSE(head) << c.bytes.substr(0, 40);
      EXPECT_EQ(head.error().text, c.error);
    }
  }
}

TEST(ProxyAnswerHead, TimeOutIsWait) {
  auto pair = Socket::pair();
  ASSERT_TRUE(pair);
  // The other end stays open and silent, so the read can end only by its time-out and not by the
  // end of the stream.
  ASSERT_TRUE(pair->first.set_read_timeout(20ms));
  auto head = read_backend_response_head(pair->first);
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().timed_out);
}

TEST(ProxyRelay, LengthsHeadersAndBodies) {
  // "xy" stands for body bytes that came in the same read as the head. The socket is moved in, so
  // the relay owns the connection from then on.
  auto relay = [](std::string_view method, std::uint16_t status, Headers headers, bool upgrade = false) {
    auto pair = Socket::pair();
    return relay_backend_response(method, BackendHead{std::move(headers), status, "xy"}, std::move(pair->first),
                                  upgrade, 1s);
  };
  // Names that differ only in case count as the same header, and its two values disagree.
  EXPECT_EQ(relay("GET", 200, {{"Content-Length", "2"}, {"content-length", "3"}}).error().text,
            "conflicting Content-Length");
  // A sign needs digits behind it, and 18446744073709551616 is 2^64, one more than 64 bits hold.
  // The next check takes 2^64 - 1, with a "+", as the largest length.
  for (const char* bad : {"", "+", "1x", "-1", "18446744073709551616"}) {
    EXPECT_EQ(relay("GET", 200, {{"Content-Length", bad}}).error().text, "bad Content-Length") << bad;
  }
  EXPECT_EQ(parse_content_length("+18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(relay("GET", 101, {}).error().text, "an upgrade nobody asked for");

  auto ok = relay("GET", 200,
                  {{"Content-Length", "2"}, {"Date", "d"}, {"Server", "s"}, {"Connection", "x-hop"},
                   {"X-Hop", "1"}, {"X-Keep", "k"}});
  ASSERT_TRUE(ok);
  // Date and Server are dropped, X-Hop goes because Connection names it, and the length moves into
  // the body, so one header is left.
  EXPECT_EQ(ok->headers, (Headers{{"X-Keep", "k"}}));
  EXPECT_EQ(body_length(ok->body), 2u);
  // Transfer-Encoding outranks Content-Length: "zz" is dropped without the error it gives alone,
  // and the length stays unknown.
  auto chunked = relay("GET", 200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "zz"}});
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->headers, (Headers{{"Transfer-Encoding", "chunked"}}));
  EXPECT_TRUE(std::holds_alternative<ReaderBody>(chunked->body));
  EXPECT_EQ(body_length(chunked->body), std::nullopt);
  // A 304 has no body whatever length it states. An answer to HEAD has none either, but a stated
  // length is kept, so the 9 can still be told to the client.
  EXPECT_TRUE(std::holds_alternative<EmptyBody>(relay("GET", 304, {{"Content-Length", "2"}})->body));
  EXPECT_TRUE(std::holds_alternative<EmptyBody>(relay("HEAD", 200, {})->body));
  EXPECT_EQ(body_length(relay("HEAD", 200, {{"Content-Length", "9"}})->body), 9u);
  auto up = relay("GET", 101, {{"Upgrade", "websocket"}, {"Date", "d"}}, true);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->headers, (Headers{{"Upgrade", "websocket"}}));
  // The bytes read behind the 101 travel with the socket, so that the pump can send them first.
  EXPECT_EQ(std::get<UpgradedBody>(up->body).already_read, "xy");
}

// Answers 418 to whatever it gets, so that status shows the proxy passed the request on.
class EchoInner final : public RouteHandler {
 public:
  Response handle(const Request&, const RequestContext&) override { return plain_status_response(418); }
};

// A back end that records one request and sends `answer` (none: never answers).
struct RawBackend {
  Socket listener;
  std::uint16_t port = 0;
  std::string received;
  std::thread thread;
  explicit RawBackend(std::optional<std::string> answer) {
    listener = std::move(*Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0}));
    port = listener.local_address()->port;
    // Started last, when `listener` and `port` are set. `answer` is captured by value because the
    // parameter is gone once the constructor returns.
    thread = std::thread([this, answer] {
      auto accepted = listener.accept();
      if (!accepted) return;
      const auto& s = accepted->socket;
      (void)s.set_read_timeout(3s);
      std::string buf(4096, '\0');
      while (received.find("\r\n\r\n") == std::string::npos) {
        auto got = s.recv(buf);
        if (!got || *got == 0) break;
        received.append(buf.data(), *got);
      }
      if (answer) {
        (void)s.send_all(*answer);
      } else {
        (void)s.recv(buf);  // until the proxy gives up
      }
    });
  }
  // Joins without asking joinable(), so a test that joins the thread itself has to put another in
  // its place.
  ~RawBackend() { thread.join(); }
};

// Reads a streamed body to its end. A read error ends it like the end of the stream and shows as a
// short string; other kinds of body give an empty one.
std::string drain(Response& response) {
  std::string out;
  if (auto* reader = std::get_if<ReaderBody>(&response.body)) {
    std::string buf(1024, '\0');
    while (auto got = reader->source->read(buf)) {
      if (*got == 0) break;
      out.append(buf.data(), *got);
    }
  }
  return out;
}

TEST(ProxyHandler, ForwardsRelaysAndFails) {
  auto log = std::make_shared<test::CaptureLog>();
  Request r;
  r.method = "GET";
  r.path = "/app/x";
  r.headers = {{"host", "h"}};
  {
    RawBackend backend(std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: b\r\n\r\nhello"));
    // The port is written with a leading "+", which the route's address accepts.
    ProxyHandler handler({{"/app", "127.0.0.1:+" + std::to_string(backend.port), 2s}},
                         std::make_shared<EchoInner>(), log);
    auto response = handler.handle(r, {});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(drain(response), "hello");
    response = {};
    EXPECT_EQ(handler.handle(Request{.method = "GET", .path = "/other"}, {}).status, 418);
    // The join makes `received` complete and readable from this thread.
    backend.thread.join();
    // Gives the destructor a thread to join, since joining the finished one a second time would
    // throw.
    backend.thread = std::thread([] {});
    EXPECT_TRUE(backend.received.starts_with("GET /app/x HTTP/1.1\r\nhost: h\r\n")) << backend.received;
  }
  {
    RawBackend backend(std::nullopt);
    ProxyHandler handler({{"/", "[::ffff:127.0.0.1]:" + std::to_string(backend.port), 200ms}},
                         std::make_shared<EchoInner>(), log);
    auto response = handler.handle(r, {});
    EXPECT_EQ(response.status, 504);
    EXPECT_EQ(std::get<BytesBody>(response.body).bytes, "504 Gateway Timeout\n");
  }
  {
    auto closed = Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
    const auto port = closed->local_address()->port;
    closed->close();
    ProxyHandler handler({{"/", "127.0.0.1:" + std::to_string(port), 1s}}, std::make_shared<EchoInner>(), log);
    EXPECT_EQ(handler.handle(r, {}).status, 502);
  }
  const auto failed = log->named("proxy.failed");
  // The relayed 200 and the inner 418 log nothing, so the 504 comes first and the 502 second. The
  // message names the step that failed, "wait" or "connect".
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, LogLevel::warn);
  EXPECT_TRUE(failed[0].msg.starts_with("504 from back end [::ffff:127.0.0.1]:")) << failed[0].msg;
  EXPECT_NE(failed[0].msg.find(": wait: "), std::string::npos) << failed[0].msg;
  EXPECT_NE(failed[1].msg.find(": connect: "), std::string::npos) << failed[1].msg;
}

TEST(ProxyPump, MovesBothWaysAndEndsWhenIdle) {
  auto client = Socket::pair();
  auto backend = Socket::pair();
  ASSERT_TRUE(client && backend);
  StopFlag stop;
  std::thread pump([&] {
    // "early" came from the back end behind its 101 and goes to the client; "left" came from the
    // client behind its request and goes to the back end.
    auto done = pump_upgraded_plain(client->first, UpgradedBody{"early", 300ms, std::move(backend->first)},
                                    "left", stop);
    EXPECT_TRUE(done);
  });
  std::string buf(64, '\0');
  // With these time-outs a pump that moves nothing can't hang the test.
  ASSERT_TRUE(client->second.set_read_timeout(2s) && backend->second.set_read_timeout(2s));
  // Both arguments are evaluated before the string is built, so recv has filled `buf` by the time
  // it is copied.
  EXPECT_EQ(std::string(buf.data(), *client->second.recv(buf)), "early");
  EXPECT_EQ(std::string(buf.data(), *backend->second.recv(buf)), "left");
  ASSERT_TRUE(client->second.send_all("ping"));
  EXPECT_EQ(std::string(buf.data(), *backend->second.recv(buf)), "ping");
  ASSERT_TRUE(backend->second.send_all("pong"));
  EXPECT_EQ(std::string(buf.data(), *client->second.recv(buf)), "pong");
  pump.join();  // nothing moves for 300 ms
  // A read of 0 bytes is the end of the stream: the pump owned the moved socket and closed it.
  EXPECT_EQ(*backend->second.recv(buf), 0u);  // the back end was closed
}

TEST(ProxyPump, EndsWhenTheServerStops) {
  auto client = Socket::pair();
  auto backend = Socket::pair();
  ASSERT_TRUE(client && backend);
  StopFlag stop;
  std::thread pump([&] {
    // With 60 s of allowed idleness, an early end can come only from the stop flag.
    EXPECT_TRUE(pump_upgraded_plain(client->first, UpgradedBody{"", 60s, std::move(backend->first)}, "", stop));
  });
  // The flag may be set before the pump has begun to wait or after; it must end in both cases.
  set_stop_flag(stop);
  pump.join();
  ASSERT_TRUE(backend->second.set_read_timeout(2s));
  std::string buf(8, '\0');
  EXPECT_EQ(*backend->second.recv(buf), 0u);
}

// A pump that sits idle in its wait (no short wake-ups) still ends soon after the stop.
TEST(ProxyPump, AnIdlePumpEndsSoonAfterTheStop) {
  auto client = Socket::pair();
  auto backend = Socket::pair();
  ASSERT_TRUE(client && backend);
  StopFlag stop;
  std::atomic<bool> ended{false};
  std::thread pump([&] {
    EXPECT_TRUE(pump_upgraded_plain(client->first, UpgradedBody{"", 60s, std::move(backend->first)}, "", stop));
    ended = true;
  });
  std::string buf(8, '\0');
  ASSERT_TRUE(backend->second.set_read_timeout(2s));
  ASSERT_TRUE(client->second.send_all("x"));
  // The byte's arrival proves that the pump is past its start. The sleep then gives it time to go
  // back to waiting, so that the stop finds it idle.
  ASSERT_EQ(*backend->second.recv(buf), 1u);  // the pump runs; now nothing moves
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended);
  const auto stopped_at = std::chrono::steady_clock::now();
  set_stop_flag(stop);
  pump.join();
  // 2 s is far below the 60 s idle limit, so running into that limit can't pass for a reaction to
  // the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
  EXPECT_EQ(*backend->second.recv(buf), 0u);
}

}  // namespace
}  // namespace qv

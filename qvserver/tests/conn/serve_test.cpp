// The connection loop over real loopback sockets. The client sends everything first (and may
// end its sending side), the loop then runs on this thread, and the client reads what came.
#include "qvserver/src/conn/serve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/conn/tls_connection.hpp"
#include "qvserver/src/pipeline/middlewares.hpp"
#include "support/harness.hpp"
#include "support/test_handler.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::header_of;

struct Loop {
  std::shared_ptr<test::CaptureLog> log = std::make_shared<test::CaptureLog>();
  std::shared_ptr<test::TestHandler> handler = std::make_shared<test::TestHandler>();
  ServeContext context;
  Pipeline pipeline;
  platform::Socket listener;
  platform::SocketAddress address;

  Loop() {
    context.log = log;
    context.stop = std::make_shared<StopFlag>();
    context.limits.request.idle_timeout = 300ms;
    context.limits.request.request_timeout = 300ms;
    pipeline.handler = handler;
    listener = *platform::Socket::listen_tcp(*platform::parse_socket_address("127.0.0.1:0"));
    address = *listener.local_address();
  }

  // Sends `bytes`, optionally ends the client's sending side, serves, and answers what the
  // client received.
  std::string serve(std::string_view bytes, bool end_sending = true, const HostCheck& check = {}) {
    test::RawClient client(address);
    client.send(bytes);
    if (end_sending) (void)client.socket.shutdown_write();
    auto accepted = listener.accept();
    EXPECT_TRUE(accepted);
    ConnectionInfo info{*accepted->socket.local_address(), accepted->peer.ip, false};
    serve_server_plain_connection(std::move(accepted->socket), info, pipeline, context, {}, {}, check);
    return client.read_all(2s);
  }
};

// The answers the connection layer writes itself carry the security headers every answer does.
void expect_security_headers(const std::string& answer) {
  for (const auto& [name, value] : kStandardSecurityHeaders) EXPECT_EQ(header_of(answer, name), value) << name;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ServeConnection, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Loop loop;
  const std::string out =
      loop.serve("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /thread HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(count_of(out, "HTTP/1.1 200 OK"), 2u) << out;
  EXPECT_LT(out.find("hello"), out.find("\r\n\r\n", out.find("hello")));
  EXPECT_EQ(count_of(out, "Connection: keep-alive"), 2u);
  const auto done = loop.log->named("request.completed");
  ASSERT_EQ(done.size(), 2u);
  // X-Request-Id on every answer, distinct, and the same as logged.
  const auto first_id = header_of(out, "X-Request-Id");
  EXPECT_EQ(first_id.size(), 36u);
  EXPECT_EQ(done[0].req, first_id);
  EXPECT_NE(done[0].req, done[1].req);
}

TEST(ServeConnection, ReadErrorsAreAnsweredWithTheirStatusAndClose) {
  struct Case {
    std::string bytes;
    bool end_sending;
    std::string status_line;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", true, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", true, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(17000, 'a') + "\r\n\r\n", true,
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9000\r\n\r\n", false, "HTTP/1.1 413 Content Too Large"},
      {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", true, "HTTP/1.1 411 Length Required"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true,
       "HTTP/1.1 501 Not Implemented"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", true, "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / HTTP/1.1\r\nHost: x\r\n", false, "HTTP/1.1 408 Request Timeout"},
      {"GET / HTTP/1.1\r\nHo", true, "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    Loop loop;
    const std::string out = loop.serve(c.bytes, c.end_sending);
    SCOPED_TRACE(c.status_line);
    EXPECT_TRUE(out.starts_with(c.status_line + "\r\n")) << out.substr(0, 200);
    EXPECT_EQ(header_of(out, "Connection"), "close");
    EXPECT_EQ(header_of(out, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + c.status_line.substr(9) + "\n"));
    EXPECT_EQ(header_of(out, "X-Request-Id"), "");
    expect_security_headers(out);
    const auto done = loop.log->named("request.completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].req, "");
    EXPECT_NE(done[0].msg.find(" - -"), std::string::npos) << done[0].msg;
  }
}

TEST(ServeConnection, SilenceAndEarlyCloseGetNoAnswerAndNoLog) {
  for (bool end_sending : {false, true}) {
    Loop loop;
    const auto start = Clock::now();
    EXPECT_EQ(loop.serve("", end_sending), "");
    EXPECT_TRUE(loop.log->events().empty());
    if (!end_sending) {
      EXPECT_GE(Clock::now() - start, 280ms);  // waited for idle_timeout
    }
  }
}

TEST(ServeConnection, MaxRequestsClosesAfterTheLastAnswer) {
  Loop loop;
  loop.context.limits.max_requests = 3;
  std::string four;
  for (int i = 0; i < 4; ++i) four += "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string out = loop.serve(four);
  EXPECT_EQ(count_of(out, "HTTP/1.1 200 OK"), 3u);
  EXPECT_EQ(count_of(out, "Connection: keep-alive"), 2u);
  EXPECT_TRUE(out.ends_with("Connection: close\r\n\r\nhello"));

  Loop none;
  none.context.limits.max_requests = 0;
  EXPECT_EQ(none.serve("GET / HTTP/1.1\r\nHost: h\r\n\r\n"), "");
}

TEST(ServeConnection, KeepAliveDecision) {
  const std::string next = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string first;
    std::size_t answers;  // answers the client gets before the close
    std::string connection;
  } cases[] = {
      {"GET /404 HTTP/1.1\r\nHost: h\r\n\r\n", 1, "close"},
      {"GET /304 HTTP/1.1\r\nHost: h\r\n\r\n", 2, "keep-alive"},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 1, "close"},
      {"GET / HTTP/1.0\r\n\r\n", 1, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 2, "keep-alive"},
      {"GET /stream HTTP/1.1\r\nHost: h\r\n\r\n", 1, "close"},
  };
  for (const auto& c : cases) {
    Loop loop;
    const std::string out = loop.serve(c.first + next);
    EXPECT_EQ(count_of(out, "HTTP/1.1 "), c.answers) << c.first;
    EXPECT_EQ(header_of(out, "Connection"), c.connection) << c.first;
  }
}

class Stopper final : public RouteHandler {
 public:
  explicit Stopper(std::shared_ptr<StopFlag> stop) : stop_(std::move(stop)) {}
  Response handle(const Request&, const RequestContext&) override {
    stop_->set();  // the server begins to stop while this request is served
    return build_response(200, "text/plain", "bye");
  }

 private:
  std::shared_ptr<StopFlag> stop_;
};

TEST(ServeConnection, StoppingServerSaysClose) {
  Loop loop;
  loop.pipeline.handler = std::make_shared<Stopper>(loop.context.stop);
  const std::string out = loop.serve("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(count_of(out, "HTTP/1.1 200"), 1u);
  EXPECT_EQ(header_of(out, "Connection"), "close");
}

// Once stopping, the keep-alive wait still lets through a request that has already arrived (its
// answer says close); without one it ends at once.
TEST(ServeConnection, AStoppingKeepAliveWaitTakesARequestAlreadyThere) {
  auto pair = platform::Socket::pair();
  ASSERT_TRUE(pair);
  StopFlag stop;
  stop.set();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(keep_alive_wait(pair->second, std::chrono::seconds(5), stop));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(pair->first.send_all("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(keep_alive_wait(pair->second, std::chrono::seconds(5), stop));
}

// A client that has just had its answer may already be sending the next request when the stop
// comes: a request arriving just after the wait began is still taken.
TEST(ServeConnection, AStoppingKeepAliveWaitTakesARequestOnItsWay) {
  auto pair = platform::Socket::pair();
  ASSERT_TRUE(pair);
  StopFlag stop;
  stop.set();
  std::thread client([&] {
    qv::platform::set_current_thread_name("test-client");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the request is on its way
    EXPECT_TRUE(pair->first.send_all("GET / HTTP/1.1\r\n"));
  });
  EXPECT_TRUE(keep_alive_wait(pair->second, std::chrono::seconds(5), stop));
  client.join();
}

// Past its grace while its pool has jobs waiting, an idle wait ends after one last look; within
// the grace it waits as before. The waits are an hour: only a fault reaches them.
TEST(ServeConnection, AnIdleWaitUnderPressureEndsAfterItsGrace) {
  const PoolPressure pressure(std::make_shared<const std::atomic<std::uint64_t>>(1));
  const StopFlag stop;
  auto pair = platform::Socket::pair();
  ASSERT_TRUE(pair);
  const IdleRule past{pressure, std::chrono::steady_clock::now()};
  EXPECT_FALSE(keep_alive_wait(pair->second, 3600s, stop, past));
  ASSERT_TRUE(pair->first.send_all("G"));
  EXPECT_TRUE(keep_alive_wait(pair->second, 3600s, stop, past));  // what has come is still taken

  auto fresh = platform::Socket::pair();
  ASSERT_TRUE(fresh);
  std::thread client([&] {
    qv::platform::set_current_thread_name("test-client");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fresh->first.send_all("G"));
  });
  EXPECT_TRUE(
      keep_alive_wait(fresh->second, 3600s, stop, {pressure, std::chrono::steady_clock::now() + 3600s}));
  client.join();
}

// One refusal a quiet second is logged as it is; the rest of that second's are counted into the
// next line, or into the line at the pool's stop.
TEST(ServeConnection, BusyLinesComeOnceASecondWithTheCountOfTheRest) {
  test::CaptureLog log;
  BusyLog busy;
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = platform::IpAddress::v4(127, 0, 1, 1);
  const auto b = platform::IpAddress::v4(127, 0, 1, 2);
  busy.flush(log);  // nothing to say
  for (auto at : {0ms, 200ms, 999ms}) busy.refused(log, a, t0 + at);
  busy.refused(log, b, t0 + 1000ms);
  busy.refused(log, a, t0 + 1500ms);
  busy.refused(log, b, t0 + 3000ms);
  busy.refused(log, a, t0 + 3100ms);
  busy.flush(log);
  busy.flush(log);
  busy.refused(log, b, t0 + 5000ms);  // after a quiet second
  std::vector<std::string> lines;
  for (const auto& e : log.named("conn.busy")) {
    EXPECT_EQ(e.level, LogLevel::warn);
    lines.push_back(e.msg);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "127.0.1.1 - - 503 0B queue full",
                       "127.0.1.2 - - 503 0B queue full (2 more refused since the last line)",
                       "127.0.1.2 - - 503 0B queue full (1 more refused since the last line)",
                       "127.0.1.1 - - 503 0B queue full (1 more refused since the last line)",
                       "127.0.1.2 - - 503 0B queue full",
                   }));
}

TEST(ServeConnection, HeadAndStreamBodies) {
  Loop loop;
  const std::string out =
      loop.serve("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(header_of(out, "Content-Length"), "5");
  const auto second = out.find("HTTP/1.1 200", 10);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(out.substr(second).find("Content-Length"), std::string::npos);
  EXPECT_TRUE(out.ends_with(std::string(100, 's')));
  const auto done = loop.log->named("request.completed");
  ASSERT_EQ(done.size(), 2u);
  ASSERT_TRUE(done[0].fields.size() > 0);
  auto bytes_of = [](const LogEvent& e) {
    for (const auto& [name, value] : e.fields)
      if (name == "bytes") return value.get<std::uint64_t>();
    return std::uint64_t{99999};
  };
  EXPECT_EQ(bytes_of(done[0]), 0u);
  EXPECT_EQ(bytes_of(done[1]), 100u);
}

TEST(ServeConnection, ARequestForAnotherHostGets421AndCloses) {
  Loop loop;
  loop.context.host = "one";
  auto check = [](const Request& r) { return header_value(r, "host") == "one"; };
  const std::string out = loop.serve(
      "GET / HTTP/1.1\r\nHost: one\r\n\r\nGET / HTTP/1.1\r\nHost: two\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: one\r\n\r\n",
      true, check);
  EXPECT_EQ(count_of(out, "HTTP/1.1 "), 2u);
  const std::string second = out.substr(out.find("HTTP/1.1 421"));
  EXPECT_TRUE(second.ends_with("\r\n\r\n421 Misdirected Request\n"));
  EXPECT_EQ(header_of(second, "Connection"), "close");
  EXPECT_EQ(header_of(second, "X-Request-Id").size(), 36u);
  expect_security_headers(second);
  EXPECT_EQ(loop.log->named("request.completed").size(), 2u);
  EXPECT_EQ(loop.log->named("request.completed")[1].host, "one");
}

TEST(ServeConnection, CountsIntoHostMetrics) {
  Loop loop;
  loop.context.metrics = std::make_shared<HostMetrics>();
  loop.serve("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /404 HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto& m = *loop.context.metrics;
  EXPECT_EQ(m.requests.load(), 2u);
  EXPECT_EQ(m.status_classes[1].load(), 1u);
  EXPECT_EQ(m.status_classes[3].load(), 1u);
  EXPECT_EQ(m.bytes_sent.load(), 5u + 14u);
  std::uint64_t in_buckets = 0;
  for (const auto& b : m.latency) in_buckets += b.load();
  EXPECT_EQ(in_buckets, 2u);
  EXPECT_EQ(m.open_connections.load(), 0u);
}

TEST(HostMetrics, LatencyBuckets) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 0}, {1, 0},    {2, 1},      {3, 2},     {5, 2},
                                                         {6, 3}, {1000, 9}, {10000, 12}, {10001, 13}};
  for (auto [ms, bucket] : cases) EXPECT_EQ(HostMetrics::latency_bucket(ms), bucket) << ms;
}

// An address's open connections are held to the limit; those closing after their last answer
// count apart, as many as the limit, and one that finds no room there goes on counting as open.
TEST(ClientCounts, ConnectionsClosingAfterTheirLastAnswerCountApartUpToTheLimit) {
  auto counts = std::make_shared<ClientCounts>();
  const auto ip = platform::IpAddress::v4(127, 0, 0, 2);
  using Both = std::pair<std::uint64_t, std::uint64_t>;  // open, closing
  auto first = client_count_up(counts, ip, 1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(client_count_up(counts, ip, 1));
  first->closing();
  EXPECT_EQ(Both(counts->count(ip), counts->closing(ip)), Both(0, 1));
  auto replacement = client_count_up(counts, ip, 1);
  ASSERT_TRUE(replacement);
  replacement->closing();  // no room among the closing ones: still open
  EXPECT_EQ(Both(counts->count(ip), counts->closing(ip)), Both(1, 1));
  EXPECT_FALSE(client_count_up(counts, ip, 1));
  first->release();
  EXPECT_FALSE(client_count_up(counts, ip, 1));
  EXPECT_EQ(Both(counts->count(ip), counts->closing(ip)), Both(1, 0));
  replacement->closing();  // asked again, now there is room
  EXPECT_EQ(Both(counts->count(ip), counts->closing(ip)), Both(0, 1));
  auto third = client_count_up(counts, ip, 1);
  EXPECT_TRUE(third);
  third.reset();
  replacement.reset();
  first.reset();
  EXPECT_EQ(counts->addresses(), 0u);
}

// A ClientHello still short under pressure: after a wait for its thread, one slice on it; with its
// thread at once, 1 KiB/s from its first second since the accept.
TEST(HelloPace, AHelloThatWaitedForItsThreadHasOneSliceOnIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds queued, on_thread;
    std::uint64_t got;
    bool too_slow;
  } cases[] = {
      {"waited, a slice on its thread", 500ms, 20ms, 20000, true},
      {"waited, within its slice", 500ms, 19ms, 0, false},
      {"waited a slice exactly", 20ms, 20ms, 300, true},
      {"waited long, a trickle past a second", 5000ms, 20ms, 9000, true},
      {"at once, a trickle within its first second", 0ms, 900ms, 10, false},
      {"at once, a trickle past its first second", 0ms, 1500ms, 1000, true},
      {"at once, 1 KiB/s kept", 0ms, 1500ms, 1600, false},
      {"briefly queued, judged by its pace", 19ms, 1000ms, 1200, false},
  };
  const auto accepted = Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    const HelloPace pace{accepted, accepted + c.queued};
    EXPECT_EQ(pace.too_slow(c.got, accepted + c.queued + c.on_thread), c.too_slow) << c.name;
  }
}

// A 101 answer: head without Connection, logged, then the connection goes to the pump.
class Upgrader final : public RouteHandler {
 public:
  platform::Socket backend_far;
  Response handle(const Request&, const RequestContext&) override {
    auto pair = platform::Socket::pair();
    backend_far = std::move(pair->second);
    Response r;
    r.status = 101;
    r.headers = {{"Upgrade", "test"}};
    r.body = UpgradedBody{"early", 1000ms, std::move(pair->first)};
    return r;
  }
};

TEST(ServeConnection, UpgradedAnswerIsHandedToThePump) {
  Loop loop;
  auto upgrader = std::make_shared<Upgrader>();
  loop.pipeline.handler = upgrader;
  std::string leftover_seen;
  std::string early_seen;
  loop.context.upgrade_pump = [&](const platform::Socket& client, UpgradedBody body, std::string leftover,
                                  const StopFlag&) {
    leftover_seen = leftover;
    early_seen = body.already_read;
    (void)client.send_all("tunnel");
  };
  const std::string out = loop.serve("GET / HTTP/1.1\r\nHost: h\r\n\r\nclient-bytes");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_EQ(header_of(out, "Connection"), "");
  EXPECT_TRUE(
      out.ends_with("Upgrade: test\r\nX-Request-Id: " + header_of(out, "X-Request-Id") + "\r\n\r\ntunnel"));
  EXPECT_EQ(leftover_seen, "client-bytes");
  EXPECT_EQ(early_seen, "early");
  ASSERT_EQ(loop.log->named("request.completed").size(), 1u);
  // The back end was closed once the pump returned.
  char c;
  EXPECT_EQ(upgrader->backend_far.recv(std::span(&c, 1)).value_or(99), 0u);
}

// Answers a file body that announces more than the file holds (a file that shrank).
class ShrunkFile final : public RouteHandler {
 public:
  Response handle(const Request&, const RequestContext&) override {
    char name[] = "/tmp/qv-shrunk-XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    EXPECT_EQ(::write(fd, "short", 5), 5);
    ::lseek(fd, 0, SEEK_SET);
    return Response{200, {}, FileBody{platform::UniqueFd(fd), 1000}};
  }
};

TEST(ServeConnection, AFileThatEndsEarlyEndsTheConnection) {
  Loop loop;
  loop.pipeline.handler = std::make_shared<ShrunkFile>();
  const std::string out = loop.serve("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  // The head promised 1000 bytes: the client sees the 5 there were and then the end, never a
  // second answer that it would take for the rest of the body.
  EXPECT_EQ(header_of(out, "Content-Length"), "1000");
  EXPECT_TRUE(out.ends_with("\r\n\r\nshort")) << out;
  EXPECT_EQ(count_of(out, "HTTP/1.1 "), 1u);
  EXPECT_TRUE(loop.log->named("request.completed").empty());
}

// A client with a small receive buffer that reads nothing of a large answer while the pool has
// jobs waiting: the answer is cut after its first second of waiting, the connection reset, and
// the cut counted and logged instead of the request line.
TEST(ServeConnection, AnAnswerNobodyReadsIsCutUnderPressure) {
  Loop loop;
  loop.context.pressure = PoolPressure(std::make_shared<const std::atomic<std::uint64_t>>(1));
  loop.context.slow_readers = std::make_shared<SlowReaderCuts>();
  platform::Socket client = test::connect_with_receive_buffer(loop.address, 4096);
  ASSERT_TRUE(client.send_all("GET /big?64000000 HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto accepted = loop.listener.accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->socket.set_write_timeout(kSendSlice));  // as the accept loops set it
  ConnectionInfo info{*accepted->socket.local_address(), accepted->peer.ip, false};
  const auto began = std::chrono::steady_clock::now();
  serve_server_plain_connection(std::move(accepted->socket), info, loop.pipeline, loop.context);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_EQ(loop.context.slow_readers->count.load(), 1u);
  const auto cut = loop.log->named("conn.slow_reader");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].msg, "127.0.0.1 - - answer cut: read too slowly while connections waited");
  EXPECT_TRUE(loop.log->named("request.completed").empty());
  // What was queued for the client is dropped with a reset, not delivered behind a close.
  ASSERT_TRUE(client.set_read_timeout(10s));
  std::array<char, 65536> buf;
  platform::IoResult<std::size_t> n = 1;
  while (n && *n > 0) n = client.recv(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), std::errc::connection_reset);
}

}  // namespace
}  // namespace qv

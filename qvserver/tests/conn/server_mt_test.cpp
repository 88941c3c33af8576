// A Server over loopback, driven by curl and by raw sockets for what curl can't do. These tests
// run accept threads and pool threads at once, so they also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/conn/server.hpp"
#include "support/harness.hpp"
#include "support/test_handler.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::header_of;
using test::RawClient;

// Names of this process's threads as the kernel keeps them (15 bytes).
std::vector<std::string> kernel_thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

struct Running {
  std::shared_ptr<test::CaptureLog> log = std::make_shared<test::CaptureLog>();
  std::shared_ptr<test::TestHandler> handler = std::make_shared<test::TestHandler>();
  std::unique_ptr<Server> server;
  platform::SocketAddress address;

  explicit Running(const std::function<void(ServerConfig&)>& adjust = {}) {
    ServerConfig config = default_server_config();
    config.http = {addr("127.0.0.1:0")};
    config.log = log;
    config.limits.idle_timeout = 1000ms;
    config.drain_time = 3000ms;
    if (adjust) adjust(config);
    server = std::make_unique<Server>(std::move(config), handler);
    auto started = server->start();
    EXPECT_TRUE(started) << (started ? "" : started.error().one_line());
    if (started) address = server->bound_addresses().at(0).address;
  }
  std::string url(std::string_view path) const { return "http://" + address.to_string() + std::string(path); }
};

TEST(ServerMt, CurlReusesOneConnectionAndEveryAnswerHasAnId) {
  Running r;
  const std::string out = test::run("curl -s -S -H 'Expect:' -w '|%{num_connects}|%{http_code}\\n' '" +
                                    r.url("/") + "' '" + r.url("/thread") + "' 2>&1");
  // One connection for both (the second made no new connect), served by a named pool thread.
  EXPECT_TRUE(out.starts_with("hello|1|200\nhttp-worker-")) << out;
  EXPECT_TRUE(out.ends_with("|0|200\n")) << out;
  ASSERT_TRUE(r.log->wait_for("request.completed", 2));
  const auto done = r.log->named("request.completed");
  EXPECT_NE(done[0].req, done[1].req);
  EXPECT_TRUE(done[0].msg.starts_with("127.0.0.1 GET / 200 5B ")) << done[0].msg;
  EXPECT_TRUE(done[0].host.empty());

  const std::string posted = test::run("curl -s -S -H 'Expect:' -d 'abc' -D - '" + r.url("/") + "'");
  EXPECT_TRUE(posted.starts_with("HTTP/1.1 200 OK\r\n")) << posted;
  EXPECT_EQ(header_of(posted, "Server"), "QvServer");
  EXPECT_EQ(header_of(posted, "X-Request-Id").size(), 36u);
  EXPECT_FALSE(header_of(posted, "Date").empty());
}

TEST(ServerMt, StartReportsThePortBoundAndRefusesASecondStart) {
  Running r([](ServerConfig& c) { c.workers = 0; });
  const auto endpoints = r.server->bound_addresses();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_NE(endpoints[0].address.port, 0);
  const std::string text = scheme_text(endpoints[0]);
  EXPECT_EQ(text, "http://127.0.0.1:" + std::to_string(endpoints[0].address.port));
  const auto started = r.log->named("listen.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].msg, "http listening on " + text + "  (0 workers)");
  EXPECT_EQ(started[0].level, LogLevel::info);
  // A new thread names itself as it begins, so give the threads a moment to run.
  auto named = [](const char* name) {
    for (int i = 0; i < 100; ++i) {
      const auto names = kernel_thread_names();
      if (std::find(names.begin(), names.end(), name) != names.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(named("listen-http://1"));
  EXPECT_TRUE(named("http-worker-0"));

  auto again = r.server->start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the server is already running");
  EXPECT_EQ(r.server->bound_addresses().size(), 1u);

  // workers 0 is one thread: two requests at once are served one after the other.
  EXPECT_EQ(test::run("curl -s '" + r.url("/thread") + "'"), "http-worker-0");

  EXPECT_TRUE(r.server->stop());
  EXPECT_TRUE(r.server->bound_addresses().empty());
  const auto stopped = r.log->named("listen.stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].msg, "stopped listening on " + text);
  const auto before = r.log->events().size();
  EXPECT_TRUE(r.server->stop());  // stopped: true, and nothing logged
  EXPECT_EQ(r.log->events().size(), before);
  // It starts again.
  ASSERT_TRUE(r.server->start());
  const auto port = r.server->bound_addresses().at(0).address;
  EXPECT_EQ(test::run("curl -s 'http://" + port.to_string() + "/'"), "hello");
}

TEST(ServerMt, StartChecks) {
  auto acme = [](std::vector<std::string> domains) { return TlsSource{TlsAcme{std::move(domains)}}; };
  struct Case {
    std::vector<platform::SocketAddress> http, https;
    TlsSource tls;
    std::string error;
  } cases[] = {
      {{}, {}, TlsNone{}, "no endpoints: add an http or https address"},
      {{}, {addr("127.0.0.1:0")}, TlsNone{}, "https endpoints need a certificate"},
      {{},
       {addr("127.0.0.1:0")},
       acme({"a.example"}),
       "ACME (HTTP-01) needs an http endpoint reachable on port 80"},
      {{addr("127.0.0.1:0")}, {}, acme({}), "ACME needs at least one domain"},
      {{addr("127.0.0.1:0")}, {addr("127.0.0.1:0")}, acme({}), "ACME needs at least one domain"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<test::CaptureLog>();
    ServerConfig config;
    config.http = c.http;
    config.https = c.https;
    config.tls = c.tls;
    config.log = log;
    Server s(std::move(config), std::make_shared<test::TestHandler>());
    auto started = s.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, c.error);
    EXPECT_TRUE(log->events().empty());  // nothing bound or started
  }
}

TEST(ServerMt, AcmeWithOnlyHttpAnswersChallengesFromThePlainPipeline) {
  Running r([](ServerConfig& c) { c.tls = TlsAcme{{"a.example"}}; });
  // No token is published: the responder answers the challenge path itself, not the handler.
  const std::string out =
      test::run("curl -s -o /dev/null -w '%{http_code}' '" + r.url("/.well-known/acme-challenge/x") + "'");
  EXPECT_EQ(out, "404");
  EXPECT_EQ(r.handler->handled.load(), 0);
}

TEST(ServerMt, ABindFailureStopsTheListenersAlreadyStarted) {
  // Hold a port so that the second address can't be bound.
  auto taken = platform::Socket::listen_tcp(addr("127.0.0.1:0"));
  ASSERT_TRUE(taken);
  const auto busy = *taken->local_address();
  auto log = std::make_shared<test::CaptureLog>();
  ServerConfig config;
  config.http = {addr("127.0.0.1:0"), busy};
  config.log = log;
  Server s(std::move(config), std::make_shared<test::TestHandler>());
  auto started = s.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "binding http://" + busy.to_string());
  ASSERT_EQ(started.error().causes.size(), 1u);
  EXPECT_EQ(log->named("listen.started").size(), 1u);
  EXPECT_EQ(log->named("listen.stopped").size(), 1u);
  EXPECT_TRUE(s.bound_addresses().empty());
}

TEST(ServerMt, BusyAnswerIsExactlyNinetyBytesAndLogged) {
  Running r([](ServerConfig& c) {
    c.workers = 1;
    c.queue = 1;
  });
  RawClient running(r.address);
  running.send("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r.handler->wait_at_gate(1));
  RawClient waiting(r.address);  // takes the one queue place
  // The pool now holds 1 running + 1 waiting job; the next connection is refused.
  for (int i = 0; i < 200 && r.log->named("conn.busy").empty(); ++i) {
    RawClient refused(r.address);
    const std::string got = refused.read_all(2s);
    if (got.empty()) continue;  // the waiting connection was not yet queued
    EXPECT_EQ(got, kBusyAnswer);
    EXPECT_EQ(got.size(), 90u);
    break;
  }
  ASSERT_TRUE(r.log->wait_for("conn.busy"));  // logged just after the answer is written
  ASSERT_EQ(r.log->named("conn.busy").size(), 1u);
  const auto busy = r.log->named("conn.busy")[0];
  EXPECT_EQ(busy.msg, "127.0.0.1 - - 503 0B queue full");
  EXPECT_EQ(busy.level, LogLevel::warn);
  r.handler->open_gate();
  EXPECT_TRUE(running.read_answer().ends_with("through"));
}

// With a connection waiting for the one thread, the one holding it and giving it nothing to do
// lets it go: silent past its grace, idle after an answer, or trickling its head or its body
// (which get the 408). The time-outs are an hour, so a thread that stays with its connection hangs the test.
TEST(ServerMt, AConnectionThatGivesItsThreadNothingToDoLetsItGoToOneWaiting) {
  struct Case {
    const char* name;
    std::string sent;
    bool answered;  // `sent` is a whole request, answered before the other client comes
    std::string then;
  } cases[] = {
      {"silent", "", false, ""},
      {"kept alive", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, ""},
      {"slow head", "GET / HTTP/1.1\r\nHost: h\r\n", false, "HTTP/1.1 408 Request Timeout\r\n"},
      {"slow body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc", false,
       "HTTP/1.1 408 Request Timeout\r\n"},
  };
  for (const auto& c : cases) {
    Running r([](ServerConfig& config) {
      config.workers = 1;
      config.queue = 1;
      config.limits.idle_timeout = 3600s;
      config.limits.request_timeout = 3600s;
    });
    RawClient holder(r.address);
    if (!c.sent.empty()) holder.send(c.sent);
    if (c.answered) {
      EXPECT_TRUE(holder.read_answer(60s).starts_with("HTTP/1.1 200")) << c.name;
    }
    RawClient waiting(r.address);
    waiting.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(holder.read_all(60s).substr(0, c.then.size()), c.then) << c.name;
    EXPECT_TRUE(waiting.read_all(60s).starts_with("HTTP/1.1 200")) << c.name;
  }
}

TEST(ServerMt, SeventeenthConnectionFromOneAddressIsClosedWithoutAByte) {
  Running r([](ServerConfig& c) { c.limits.idle_timeout = 5000ms; });
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(std::make_unique<RawClient>(r.address, "127.0.0.2"));
    // Each is being served: the server answers one request on it and keeps it.
    open.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(open.back()->read_answer().ends_with("hello"));
  }
  RawClient seventeenth(r.address, "127.0.0.2");
  EXPECT_TRUE(seventeenth.closed_silently(3s));
  // Other addresses are not affected.
  for (const char* from : {"127.0.0.3", "127.0.0.9"}) {
    RawClient other(r.address, from);
    other.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(other.read_all().ends_with("hello")) << from;
  }
  const std::string curl = test::run("curl -s --interface 127.0.0.4 '" + r.url("/") + "'");
  EXPECT_EQ(curl, "hello");
  // A closed connection gives its place back.
  open.pop_back();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    RawClient again(r.address, "127.0.0.2");
    again.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    served = again.read_all(2s).ends_with("hello");
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(r.log->named("conn.busy").empty());
}

// With one connection allowed an address, the replacement of a kept-alive connection closed after
// its last allowed answer is served while the closed one still lingers (its client hasn't closed
// it yet); a third connection meanwhile is refused, so the address holds at most twice its limit.
// With one pool thread each connection is served once the one before it has ended, and the third's
// refusal shows that the replacement before it was counted.
TEST(ServerMt, TheReplacementOfAConnectionClosedAfterItsLastAnswerIsServed) {
  Running r([](ServerConfig& c) {
    c.workers = 1;
    c.queue = 1;
    c.max_requests = 2;
    c.max_per_client = 1;
  });
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  auto current = std::make_unique<RawClient>(r.address, "127.0.0.2");
  current->send(get);
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(current->read_answer().ends_with("hello")) << round;
    current->send(get);
    const std::string last = current->read_answer();
    ASSERT_TRUE(last.ends_with("hello")) << round;
    EXPECT_EQ(header_of(last, "Connection"), "close") << round;
    auto replacement = std::make_unique<RawClient>(r.address, "127.0.0.2");
    replacement->send(get);
    RawClient third(r.address, "127.0.0.2");
    EXPECT_TRUE(third.closed_silently()) << round;
    current = std::move(replacement);  // the old one closes; its thread takes the replacement
  }
  EXPECT_TRUE(r.log->named("conn.busy").empty());
}

TEST(ServerMt, StopDrainsRunningRequestsAndClosesIdleOnes) {
  Running r;
  RawClient idle(r.address);
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(idle.read_answer().ends_with("hello"));  // kept alive, now idle
  RawClient busy(r.address);
  busy.send("GET /slow?600 HTTP/1.1\r\nHost: h\r\n\r\n");
  for (int i = 0; i < 100 && r.handler->handled.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  // The client reads its answer as it comes and then closes, ending the lingering close.
  std::string answer;
  auto reader = platform::spawn_thread("busy-client", [&] {
    answer = busy.read_answer();
    busy.socket.close();
  });
  ASSERT_TRUE(reader);
  const auto start = Clock::now();
  EXPECT_TRUE(r.server->stop());
  EXPECT_LT(Clock::now() - start, 2000ms);
  reader->join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(header_of(answer, "Connection"), "close");  // the answer in progress closes
  EXPECT_TRUE(idle.closed_silently(1s));
  EXPECT_TRUE(r.log->named("server.drain_timeout").empty());
  // The listener is gone.
  EXPECT_FALSE(platform::Socket::connect_tcp(r.address, 500ms).has_value());
}

TEST(ServerMt, ADrainThatRunsOutIsReported) {
  Running r([](ServerConfig& c) { c.drain_time = 200ms; });
  RawClient stuck(r.address);
  stuck.send("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r.handler->wait_at_gate(1));
  EXPECT_FALSE(r.server->stop());
  const auto warn = r.log->named("server.drain_timeout");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].msg, "stopped; some connections were still busy and were left to finish on their own");
  EXPECT_EQ(warn[0].level, LogLevel::warn);
  r.handler->open_gate();  // the job finishes on its own afterwards
  EXPECT_TRUE(stuck.read_answer().ends_with("through"));
}

TEST(ServerMt, StopOnTheUnspecifiedAddressIsPrompt) {
  Running r([](ServerConfig& c) { c.http = {addr("0.0.0.0:0")}; });
  const auto start = Clock::now();
  EXPECT_TRUE(r.server->stop());
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(ServerMt, SlowLorisGets408AtTheRequestDeadline) {
  // One byte a second: the idle wait is met by every byte, but the head never completes
  // within the request deadline.
  Running r([](ServerConfig& c) { c.limits.request_timeout = 2500ms; });
  RawClient slow(r.address);
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const auto start = Clock::now();
  std::string got;
  for (char c : head) {
    if (!slow.socket.send_all(std::string_view(&c, 1))) break;
    (void)slow.socket.set_read_timeout(1s);
    char buf[512];
    if (auto n = slow.socket.recv(buf); n && *n > 0) {
      got.append(buf, *n);
      break;
    }
    if (Clock::now() - start > 5s) break;
  }
  got += slow.read_all(3s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 4500ms);
}

TEST(ServerMt, AClientThatNeverSendsIsClosedSilentlyAfterTheIdleWait) {
  Running r([](ServerConfig& c) { c.limits.idle_timeout = 300ms; });
  RawClient quiet(r.address);
  const auto start = Clock::now();
  EXPECT_TRUE(quiet.closed_silently(3s));
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_TRUE(r.log->named("request.completed").empty());
}

// A client that never reads (its kernel keeps answering, so nothing ends its answer): the answer
// waits on it without the pool's one thread, and the next request is answered meanwhile; with no
// place left to wait in, it keeps the thread until the next request waiting for it makes its
// pace count, and is cut.
TEST(ServerMt, AnAnswerWaitingOnItsClientGivesItsThreadBack) {
  for (const std::uint64_t places : {1, 0}) {
    Running r([&](ServerConfig& c) {
      c.workers = 1;
      c.waiting_clients = places;
    });
    RawClient hog(test::connect_with_receive_buffer(r.address, 4096));
    // A body far larger than the socket buffers, and the client never reads.
    hog.send("GET /big?50000000 HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(test::run("curl -s -m 10 '" + r.url("/") + "'"), "hello") << places;
    EXPECT_EQ(r.log->named("conn.slow_reader").size(), places == 0 ? 1u : 0u) << places;
    // A failed write is not logged.
    for (const auto& e : r.log->named("request.completed")) EXPECT_EQ(e.msg.find("/big"), std::string::npos);
  }
}

TEST(ServerMt, ElapsedTimeOfAKeptRequestIncludesTheWaitBeforeIt) {
  Running r;
  RawClient c(r.address);
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_FALSE(c.read_answer().empty());
  std::this_thread::sleep_for(300ms);
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_FALSE(c.read_answer().empty());
  ASSERT_TRUE(r.log->wait_for("request.completed", 2));
  const auto second = r.log->named("request.completed")[1];
  std::uint64_t ms = 0;
  for (const auto& [name, value] : second.fields)
    if (name == "ms") ms = value.get<std::uint64_t>();
  EXPECT_GE(ms, 250u);
}

}  // namespace
}  // namespace qv

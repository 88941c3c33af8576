// A Server with TLS listeners over loopback, driven by curl, openssl s_client and a small
// OpenSSL client: HTTPS answers, the plain listener's redirect to the bound HTTPS port, HSTS,
// the certificate by server name, the busy answer and the per-client limit on a TLS listener,
// and stop with TLS connections open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/conn/tls_connection.hpp"
#include "qvserver/src/pipeline/acme_challenges.hpp"
#include "qvserver/src/tls/cert_store.hpp"
#include "support/harness.hpp"
#include "support/test_handler.hpp"
#include "support/tls_client.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::header_of;
using test::RawClient;
using test::TlsTestClient;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Certificates made once per program: a self-signed one for localhost and 127.0.0.1 (its PEM
// written for curl), and shop.test / other.test pairs made with the openssl tool.
struct Certs {
  std::filesystem::path dir;
  SharedTlsConfig self_signed;
  std::string self_signed_pem;  // path
  std::string path(const char* name) const { return (dir / name).string(); }
  std::shared_ptr<const CertifiedKey> key(const char* cert, const char* key) const {
    auto k = certified_key_from_pem(read_file(dir / cert), read_file(dir / key));
    EXPECT_TRUE(k) << (k ? "" : k.error().one_line());
    return k ? k->key : nullptr;
  }
};

const Certs& certs() {
  static const Certs made = [] {
    Certs c;
    char tmpl[] = "/tmp/qv-tls-server-XXXXXX";
    c.dir = ::mkdtemp(tmpl);
    auto ss = self_signed_certificate({"localhost", "127.0.0.1"});
    EXPECT_TRUE(ss);
    c.self_signed = ss->config;
    c.self_signed_pem = c.path("self-signed.pem");
    std::ofstream(c.self_signed_pem) << ss->cert_pem;
    test::run("bash '" QV_SOURCE_DIR "/qvserver/tests/tls/support/make_test_certs.sh' '" + c.dir.string() +
              "' 2>&1");
    EXPECT_TRUE(std::filesystem::exists(c.dir / "shop-cert.pem"));
    return c;
  }();
  static const struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{made.dir};
  return made;
}

struct TlsRunning {
  std::shared_ptr<test::CaptureLog> log = std::make_shared<test::CaptureLog>();
  std::shared_ptr<test::TestHandler> handler = std::make_shared<test::TestHandler>();
  std::unique_ptr<Server> server;
  platform::SocketAddress plain, tls;

  explicit TlsRunning(const std::function<void(ServerConfig&)>& adjust = {}) {
    ServerConfig config = default_server_config();
    config.http = {addr("127.0.0.1:0")};
    config.https = {addr("127.0.0.1:0")};
    config.tls = TlsReady{certs().self_signed};
    config.log = log;
    config.limits.idle_timeout = 1000ms;
    config.drain_time = 3000ms;
    if (adjust) adjust(config);
    server = std::make_unique<Server>(std::move(config), handler);
    auto started = server->start();
    EXPECT_TRUE(started) << (started ? "" : started.error().one_line());
    if (!started) return;
    for (const auto& e : server->bound_addresses()) (e.https ? tls : plain) = e.address;
  }
  std::string https(std::string_view path, std::string_view host = "localhost") const {
    return "https://" + std::string(host) + ":" + std::to_string(tls.port) + std::string(path);
  }
  std::string http(std::string_view path) const { return "http://" + plain.to_string() + std::string(path); }
};

std::string curl(const std::string& args) {
  return test::run("curl -s -S -m 10 --cacert '" + certs().self_signed_pem + "' " + args + " 2>&1");
}

TEST(TlsServerMt, HttpsAnswersAndThePlainListenerRedirectsToTheBoundPort) {
  for (const bool hsts : {true, false}) {
    TlsRunning r([&](ServerConfig& c) { c.hsts = hsts; });
    ASSERT_NE(r.tls.port, 0);
    const auto endpoints = r.server->bound_addresses();
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_FALSE(endpoints[0].https);
    EXPECT_TRUE(endpoints[1].https);
    const auto started = r.log->named("listen.started");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].msg, "https listening on https://127.0.0.1:" + std::to_string(r.tls.port) +
                                  "  (32 workers)");

    // curl verifies the self-signed certificate under both of its names.
    EXPECT_EQ(curl("'" + r.https("/tls") + "'"), "localhost TLSv1.3");
    EXPECT_EQ(curl("--tlsv1.2 --tls-max 1.2 '" + r.https("/tls", "127.0.0.1") + "'"), "- TLSv1.2");
    const std::string head = curl("-D - -o /dev/null '" + r.https("/") + "'");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(header_of(head, "X-Request-Id").size(), 36u);
    EXPECT_EQ(header_of(head, "Strict-Transport-Security"), hsts ? "max-age=31536000" : "") << head;

    // The plain listener redirects to the port the TLS listener actually got, never with HSTS.
    const std::string redirect = curl("-D - -o /dev/null '" + r.http("/a/b?c=1") + "'");
    EXPECT_TRUE(redirect.starts_with("HTTP/1.1 308 ")) << redirect;
    EXPECT_EQ(header_of(redirect, "Location"),
              "https://127.0.0.1:" + std::to_string(r.tls.port) + "/a/b?c=1");
    EXPECT_EQ(header_of(redirect, "Strict-Transport-Security"), "");
    EXPECT_EQ(curl("-L 'http://localhost:" + std::to_string(r.plain.port) + "/tls'"), "localhost TLSv1.3");

    ASSERT_TRUE(r.log->wait_for("request.completed", 6));
    EXPECT_TRUE(r.server->stop());
    EXPECT_EQ(r.log->named("listen.stopped").size(), 2u);
  }
}

TEST(TlsServerMt, OnlyHttpsHasNoPlainListenerAndNoRedirect) {
  TlsRunning r([](ServerConfig& c) { c.http.clear(); });
  const auto endpoints = r.server->bound_addresses();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_TRUE(endpoints[0].https);
  EXPECT_EQ(curl("'" + r.https("/") + "'"), "hello");
}

TEST(TlsServerMt, TheStoreChoosesTheCertificateByServerName) {
  auto store = new_cert_resolver(certs().key("other-cert.pem", "other-key.pem"));
  store->insert_certificate({"shop.test"}, certs().key("shop-cert.pem", "shop-key.pem"));
  auto config = server_tls_config(store);
  ASSERT_TRUE(config);
  TlsRunning r([&](ServerConfig& c) { c.tls = TlsReady{*config}; });
  const std::string port = std::to_string(r.tls.port);
  auto subject = [&](const std::string& args) {
    // -ign_eof: s_client waits for the server to close rather than ending at the end of its input.
    const std::string out =
        test::run("printf 'GET / HTTP/1.1\\r\\nHost: h\\r\\nConnection: close\\r\\n\\r\\n' | "
                  "openssl s_client -ign_eof -connect 127.0.0.1:" + port + " " + args + " 2>/dev/null");
    const auto at = out.find("subject=CN = ");
    return at == std::string::npos ? std::string("none") : out.substr(at + 13, out.find('\n', at) - at - 13);
  };
  EXPECT_EQ(subject("-servername SHOP.TEST.."), "shop.test");
  EXPECT_EQ(subject("-servername nope.test"), "other.test");
  EXPECT_EQ(subject("-noservername"), "other.test");
  EXPECT_EQ(test::run("curl -s -S -m 10 --cacert '" + certs().path("shop-cert.pem") + "' --resolve shop.test:" +
                      port + ":127.0.0.1 'https://shop.test:" + port + "/tls' 2>&1"),
            "shop.test TLSv1.3");
}

TEST(TlsServerMt, CertificateFilesAreLoadedAtStartAndAFailureStopsThePlainListeners) {
  TlsRunning ok([](ServerConfig& c) {
    c.tls = TlsCertificateFiles{certs().path("shop-cert.pem"), certs().path("shop-key.pem")};
  });
  EXPECT_EQ(test::run("curl -s -S -m 10 --cacert '" + certs().path("shop-cert.pem") + "' --resolve shop.test:" +
                      std::to_string(ok.tls.port) + ":127.0.0.1 'https://shop.test:" +
                      std::to_string(ok.tls.port) + "/' 2>&1"),
            "hello");

  struct Case {
    std::string cert, key;
  } cases[] = {
      {certs().path("missing.pem"), certs().path("shop-key.pem")},
      {certs().path("shop-cert.pem"), certs().path("shop-cert.pem")},  // no private key in it
      {certs().path("shop-cert.pem"), certs().path("other-key.pem")},  // not the certificate's key
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<test::CaptureLog>();
    ServerConfig config = default_server_config();
    config.http = {addr("127.0.0.1:0")};
    config.https = {addr("127.0.0.1:0")};
    config.tls = TlsCertificateFiles{c.cert, c.key};
    config.log = log;
    Server s(std::move(config), std::make_shared<test::TestHandler>());
    auto started = s.start();
    ASSERT_FALSE(started) << c.cert << " " << c.key;
    EXPECT_EQ(started.error().message, "loading the certificate");
    EXPECT_FALSE(started.error().causes.empty());
    EXPECT_TRUE(s.bound_addresses().empty());
    // The plain listener had started and was stopped again; no TLS listener was bound.
    ASSERT_EQ(log->named("listen.started").size(), 1u);
    ASSERT_EQ(log->named("listen.stopped").size(), 1u);
    const auto plain = *platform::parse_socket_address(
        log->named("listen.stopped")[0].msg.substr(std::string("stopped listening on http://").size()));
    EXPECT_FALSE(platform::Socket::connect_tcp(plain, 500ms).has_value());
  }
}

TEST(TlsServerMt, TheAcmeStarterRunsOnceThePlainListenerAnswersChallenges) {
  // The starter sees the plain listener already answering a token it publishes, then gives the
  // store whose fallback every handshake gets.
  std::string token_answer;
  std::shared_ptr<StopFlag> stop_seen;
  auto log = std::make_shared<test::CaptureLog>();
  TlsRunning r([&](ServerConfig& c) {
    c.log = log;
    c.tls = TlsAcme{{"shop.test"}, [&](std::shared_ptr<AcmeChallenges> challenges, std::shared_ptr<EventLog> given,
                                       std::shared_ptr<StopFlag> stop) -> Result<std::shared_ptr<CertResolver>> {
                      EXPECT_EQ(given.get(), log.get());
                      EXPECT_TRUE(log->named("listen.started").size() == 1 && !stop->is_set());
                      const std::string plain = log->named("listen.started")[0].msg;
                      const auto from = plain.find("http://");
                      challenges->put("tok", "tok.thumb");
                      token_answer = test::run("curl -s -m 10 '" + plain.substr(from, plain.find(' ', from) - from) +
                                               "/.well-known/acme-challenge/tok'");
                      stop_seen = std::move(stop);
                      return new_cert_resolver(certs().key("shop-cert.pem", "shop-key.pem"));
                    }};
  });
  EXPECT_EQ(token_answer, "tok.thumb");
  EXPECT_EQ(test::run("curl -s -S -m 10 --cacert '" + certs().path("shop-cert.pem") + "' --resolve shop.test:" +
                      std::to_string(r.tls.port) + ":127.0.0.1 'https://shop.test:" + std::to_string(r.tls.port) +
                      "/' 2>&1"),
            "hello");
  ASSERT_TRUE(stop_seen);
  EXPECT_TRUE(r.server->stop());
  EXPECT_TRUE(stop_seen->is_set());  // what the renewal waits on ends with the server

  // The starter's error ends the start, and the plain listener stops again.
  auto failing = std::make_shared<test::CaptureLog>();
  ServerConfig config = default_server_config();
  config.http = {addr("127.0.0.1:0")};
  config.https = {addr("127.0.0.1:0")};
  config.log = failing;
  config.tls = TlsAcme{{"shop.test"}, [](auto, auto, auto) -> Result<std::shared_ptr<CertResolver>> {
                         return fail(Error("the authority is down").wrap("ordering"));
                       }};
  Server s(std::move(config), std::make_shared<test::TestHandler>());
  auto started = s.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().one_line(), "ordering: the authority is down");
  EXPECT_EQ(failing->named("listen.started").size(), 1u);
  EXPECT_EQ(failing->named("listen.stopped").size(), 1u);
}

TEST(TlsServerMt, ASilentClientAfterTheHandshakeIsClosedAtTheIdleTime) {
  TlsRunning r;
  TlsTestClient quiet(r.tls, "localhost", certs().self_signed_pem);
  ASSERT_TRUE(quiet.handshake());
  const auto start = Clock::now();
  EXPECT_TRUE(quiet.closed_silently(4s));
  const auto waited = Clock::now() - start;
  // The server's idle clock starts as it finishes the handshake, a little before the client does.
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 3500ms);
  EXPECT_TRUE(r.log->named("request.completed").empty());

  // Plain HTTP sent to the TLS port gets an alert, never an HTTP answer.
  RawClient plain_to_tls(r.tls);
  plain_to_tls.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string got = plain_to_tls.read_all(3s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], '\x15');  // an alert record
  EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos);
}

// With a connection waiting for the one thread, a TLS connection holding it with nothing to do
// lets it go, closed without a byte: silent past its grace, or a ClientHello begun and stalled
// (judged by its pace since the accept, also while nothing more comes). The time-outs are an
// hour, so a thread that stays with its connection hangs the test.
TEST(TlsServerMt, AHelloThatGivesItsThreadNothingToDoLetsItGoToOneWaiting) {
  const std::pair<const char*, std::string> cases[] = {
      {"silent", ""},
      // A handshake record of 512 bytes and a ClientHello in it, cut after its version.
      {"stalled hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
  };
  for (const auto& [name, sent] : cases) {
    TlsRunning r([](ServerConfig& c) {
      c.workers = 1;
      c.queue = 1;
      c.https_redirect = false;
      c.limits.idle_timeout = 3600s;
      c.limits.request_timeout = 3600s;
    });
    RawClient holder(r.tls);
    if (!sent.empty()) holder.send(sent);
    EXPECT_EQ(curl("'" + r.https("/") + "'"), "hello") << name;
    EXPECT_EQ(holder.read_all(60s), "") << name;
  }
}

TEST(TlsServerMt, ATlsListenerGivesTheBusyAnswerAndCountsClientsWithThePlainOnes) {
  {
    TlsRunning r([](ServerConfig& c) {
      c.workers = 1;
      c.queue = 1;
      c.https_redirect = false;
      c.limits.idle_timeout = 5000ms;
    });
    // A request at the gate holds the one pool thread (a silent connection would give it up to
    // the one waiting).
    RawClient holding(r.plain);
    holding.send("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r.handler->wait_at_gate(1));
    RawClient waiting(r.tls);  // takes the one queue place
    // The next one is refused once no place has freed for a second: the accept thread writes the
    // busy answer in the clear, before any TLS.
    RawClient refused(r.tls);
    EXPECT_EQ(refused.read_all(60s), kBusyAnswer);
    ASSERT_TRUE(r.log->wait_for("conn.busy"));
    EXPECT_EQ(r.log->named("conn.busy")[0].msg, "127.0.0.1 - - 503 0B queue full");
    r.handler->open_gate();
  }
  {
    // One map across the plain and TLS listeners: two connections from 127.0.0.2, one on each,
    // fill its places.
    TlsRunning r([](ServerConfig& c) {
      c.max_per_client = 2;
      c.https_redirect = false;
      c.limits.idle_timeout = 5000ms;
    });
    RawClient plain(r.plain, "127.0.0.2");
    plain.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(plain.read_answer().ends_with("hello"));
    RawClient tls(r.tls, "127.0.0.2");  // silent: served, waiting for its hello
    std::this_thread::sleep_for(200ms);
    RawClient third(r.tls, "127.0.0.2");
    const auto start = Clock::now();
    EXPECT_TRUE(third.closed_silently(3s));
    EXPECT_LT(Clock::now() - start, 2s);  // refused at once, not after the idle time
    EXPECT_EQ(curl("--interface 127.0.0.3 '" + r.https("/", "127.0.0.1") + "'"), "hello");
    EXPECT_TRUE(r.log->named("conn.busy").empty());
  }
}

TEST(TlsServerMt, StopDrainsTlsConnections) {
  TlsRunning r;
  TlsTestClient idle(r.tls, "localhost", certs().self_signed_pem);
  ASSERT_TRUE(idle.handshake());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.read_answer().ends_with("hello"));  // kept alive, now idle

  TlsTestClient busy(r.tls, "localhost", certs().self_signed_pem);
  ASSERT_TRUE(busy.handshake());
  ASSERT_TRUE(busy.send("GET /slow?600 HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 200 && r.handler->handled.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  // Both clients read what comes and close once the server has ended the session, as real
  // clients do, which ends the server's close drain.
  std::string answer;
  bool busy_closed = false, idle_closed = false;
  auto reader = platform::spawn_thread("busy-client", [&] {
    answer = busy.read_answer();
    busy_closed = busy.closed_silently(3s);  // the close notification follows the answer
    busy.socket().close();
  });
  ASSERT_TRUE(reader);
  Clock::time_point idle_end;
  auto idle_reader = platform::spawn_thread("idle-client", [&] {
    idle_closed = idle.closed_silently(3s);
    idle_end = Clock::now();
    idle.socket().close();
  });
  ASSERT_TRUE(idle_reader);
  const auto start = Clock::now();
  EXPECT_TRUE(r.server->stop());
  EXPECT_LT(Clock::now() - start, 2000ms);
  reader->join();
  idle_reader->join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(header_of(answer, "Connection"), "close");  // the answer in progress closes
  EXPECT_TRUE(busy_closed);
  EXPECT_TRUE(idle_closed);
  EXPECT_LT(idle_end - start, 500ms);  // an idle kept connection sees the stop within 200 ms
  EXPECT_TRUE(r.log->named("server.drain_timeout").empty());
  EXPECT_FALSE(platform::Socket::connect_tcp(r.tls, 500ms).has_value());
}

TEST(TlsServerMt, DomainRedirectAsksTheCertificateStore) {
  auto store = new_cert_resolver();
  store->insert_certificate({"Shop.Test"}, certs().key("shop-cert.pem", "shop-key.pem"));
  auto redirect = domain_https_redirect(8443, store);
  TlsRunning r([&](ServerConfig& c) {
    c.https.clear();
    c.middlewares = {redirect};
  });
  auto status = [&](const std::string& host) {
    const std::string head = test::run("curl -s -m 10 -D - -o /dev/null -H 'Host: " + host + "' '" +
                                       r.http("/p?q") + "'");
    return head.substr(9, 3) + " " + header_of(head, "Location");
  };
  EXPECT_EQ(status("SHOP.test.:8080"), "308 https://SHOP.test.:8443/p?q");
  EXPECT_EQ(status("plain.test"), "200 ");
  // Once the store has a certificate for any name, every name is redirected.
  store->set_any_certificate(certs().key("other-cert.pem", "other-key.pem"));
  EXPECT_EQ(status("plain.test"), "308 https://plain.test:8443/p?q");
  EXPECT_TRUE(certificate_check(store)("anything"));
  EXPECT_FALSE(certificate_check(nullptr)("shop.test"));
}

}  // namespace
}  // namespace qv

// The proxy in front of a real Server: python3's http.server as the back end driven with curl,
// and a WebSocket-style upgrade through the plain pump.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/proxy/proxy.hpp"
#include "qvserver/src/tls/tls_config.hpp"
#include "qvserver/tests/conn/support/harness.hpp"
#include "qvserver/tests/conn/support/tls_client.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using platform::Socket;

// Runs a Server whose handler is a ProxyHandler, then checks what the client gets and what the
// back end was sent. Every test takes a loopback port the system picked, puts it into a route,
// starts the server and then asks it for the address it bound, since the server's own port is
// picked too. Requests that no route takes fall to the inner handler, whose 418 can't be mistaken
// for an answer of the proxy or of a back end. The upgrade tests join the back end's thread before
// reading what it recorded, because that string has no lock.
class Teapot final : public RouteHandler {
 public:
  Response handle(const Request&, const RequestContext&) override { return plain_status_response(418); }
};

// python3 -m http.server on port 0 over a fresh folder; stopped when dropped.
struct PythonBackend {
  std::filesystem::path folder;
  FILE* out = nullptr;
  int pid = 0;
  std::uint16_t port = 0;
  PythonBackend() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qv-proxy-XXXXXX";
    folder = ::mkdtemp(tmpl);
    const std::string script =
        "import http.server,os,sys,functools\n"
        "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
        "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
        "print(os.getpid(),s.server_address[1],flush=True)\n"
        "s.serve_forever()\n";
    std::ofstream(folder / "serve.py") << script;
    // `exec` makes python3 take the place of the shell popen starts, so pclose waits for the
    // server process itself.
    out = ::popen(("exec python3 " + (folder / "serve.py").string() + " " + folder.string() + " 2>/dev/null").c_str(),
                  "r");
    // Blocks until the script prints its line. It does so after binding its socket, so a request
    // sent next finds a listener. If python3 fails to start, `pid` and `port` stay 0 and the
    // test's check of the port stops it.
    if (out != nullptr) (void)std::fscanf(out, "%d %hu", &pid, &port);
  }
  ~PythonBackend() {
    // The signal goes first: pclose waits for the child to end, and serve_forever doesn't return
    // by itself. A pid of 0 must not reach kill, which would signal the test's own process group.
    if (pid > 0) ::kill(pid, SIGTERM);
    if (out != nullptr) ::pclose(out);
    std::filesystem::remove_all(folder);
  }
};

struct ProxyServer {
  // Shared by the server, the proxy handler and the test, which counts the logged failures in it.
  std::shared_ptr<test::CaptureLog> log = std::make_shared<test::CaptureLog>();
  std::unique_ptr<Server> server;
  std::string base;
  explicit ProxyServer(std::vector<ProxyRoute> routes) {
    ServerConfig config = default_server_config();
    config.http = {{platform::IpAddress::v4(127, 0, 0, 1), 0}};
    config.log = log;
    config.workers = 4;
    config.upgrade_pump = plain_upgrade_pump();
    server = std::make_unique<Server>(
        std::move(config), std::make_shared<ProxyHandler>(std::move(routes), std::make_shared<Teapot>(), log));
    // EXPECT and not ASSERT, since ASSERT returns from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(server->start());
    base = "http://" + server->bound_addresses().at(0).address.to_string();
  }
};

TEST(ProxyServer, RelaysPythonBackendAnswers) {
  PythonBackend backend;
  ASSERT_GT(backend.port, 0);
  {
    std::ofstream big(backend.folder / "big.bin", std::ios::binary);
    std::string block(1 << 16, 'z');
    // 64 blocks of 65536 bytes are the 4194304 that `wc -c` counts below. The end of the block
    // closes the stream, so the file is complete before it is requested.
    for (int i = 0; i < 64; ++i) big << block;  // 4 MiB
  }
  std::ofstream(backend.folder / "small.txt") << "small";
  ProxyServer proxy({{"/", "127.0.0.1:" + std::to_string(backend.port), 5s}});
  EXPECT_EQ(test::run("curl -s " + proxy.base + "/small.txt"), "small");
  EXPECT_EQ(test::run("curl -s --http1.0 " + proxy.base + "/small.txt"), "small");
  EXPECT_EQ(test::run("curl -s " + proxy.base + "/big.bin | wc -c"), "4194304\n");
  // -I sends HEAD. The length is that of "small", and the Server header is the proxy server's own
  // instead of the one python3 sends.
  const auto head = test::run("curl -s -I " + proxy.base + "/small.txt");
  EXPECT_EQ(test::header_of(head, "Content-Length"), "5") << head;
  EXPECT_EQ(test::header_of(head, "Server"), "QvServer") << head;
}

TEST(ProxyServer, FailuresAnswerPlainText) {
  // Binding and closing at once yields a port nothing listens on, so the proxy's connect is
  // refused.
  auto closed = Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
  const auto port = closed->local_address()->port;
  closed->close();
  ProxyServer proxy({{"/app", "127.0.0.1:" + std::to_string(port), 1s}});
  // curl writes the status behind the body, so one string checks both.
  EXPECT_EQ(test::run("curl -s -w '|%{http_code}' " + proxy.base + "/app/x"), "502 Bad Gateway\n|502");
  // "/apple" begins with "/app" but isn't below it, so it goes to the inner handler and adds no
  // failure to the log.
  EXPECT_EQ(test::run("curl -s -o /dev/null -w '%{http_code}' " + proxy.base + "/apple"), "418");
  EXPECT_EQ(proxy.log->named("proxy.failed").size(), 1u);
}

// A back end that answers the upgrade with "hi" behind its 101 head, then echoes until the
// client goes; `received` is the request head it got.
struct EchoUpgradeBackend {
  Socket listener = *Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
  std::uint16_t port = listener.local_address()->port;
  std::string received;
  // Declared last because members are initialised in order: the thread uses `listener` and
  // `received` from its first step.
  std::thread thread{[this] {
    auto accepted = listener.accept();
    if (!accepted) return;
    const auto& s = accepted->socket;
    (void)s.set_read_timeout(5s);
    std::string buf(4096, '\0');
    // Bytes arriving in the same read as the end of the head land in `received` and are not
    // echoed. The "early" the tests wait for therefore shows that the proxy holds it back until
    // the 101 has come.
    while (received.find("\r\n\r\n") == std::string::npos) {
      auto got = s.recv(buf);
      if (!got || *got == 0) return;
      received.append(buf.data(), *got);
    }
    (void)s.send_all("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nhi");
    while (true) {
      auto got = s.recv(buf);
      if (!got || *got == 0) return;
      (void)s.send_all(std::string_view(buf.data(), *got));
    }
  }};
  ~EchoUpgradeBackend() {
    // A test that got to its end has joined already; one that an ASSERT ended early leaves the
    // join to this.
    if (thread.joinable()) thread.join();
  }
};

// "early" stands behind the empty line: bytes the client sends without waiting for the 101.
constexpr std::string_view kUpgradeRequest =
    "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly";

TEST(ProxyServer, UpgradePumpsThroughThePlainServer) {
  EchoUpgradeBackend backend;
  {
    ProxyServer proxy({{"/ws", "127.0.0.1:" + std::to_string(backend.port), 5s}});
    test::RawClient client(proxy.server->bound_addresses().at(0).address);
    client.send(kUpgradeRequest);
    std::string got;
    std::string buf(256, '\0');
    ASSERT_TRUE(client.socket.set_read_timeout(5s));
    // The head, "hi" and "early" may come in one read or in several, so the search runs over all
    // that has been gathered.
    while (got.find("hiearly") == std::string::npos) {
      auto n = client.socket.recv(buf);
      ASSERT_TRUE(n && *n > 0) << got;
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
    client.send("again");
    std::string echoed;
    while (echoed.size() < 5) {
      auto n = client.socket.recv(buf);
      ASSERT_TRUE(n && *n > 0);
      echoed.append(buf.data(), *n);
    }
    EXPECT_EQ(echoed, "again");
    client.socket.close();
  }
  backend.thread.join();
  EXPECT_NE(backend.received.find("Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n"), std::string::npos)
      << backend.received;
  EXPECT_NE(backend.received.find("X-Forwarded-Proto: http\r\n"), std::string::npos) << backend.received;
}

// The same over HTTPS: the TLS pump moves bytes both ways, the back end's early bytes first, and
// a large message whole.
TEST(ProxyServer, UpgradePumpsThroughTheTlsServer) {
  auto self_signed = self_signed_certificate({"localhost", "127.0.0.1"});
  ASSERT_TRUE(self_signed);
  EchoUpgradeBackend backend;
  auto log = std::make_shared<test::CaptureLog>();
  ServerConfig config = default_server_config();
  config.https = {{platform::IpAddress::v4(127, 0, 0, 1), 0}};
  config.tls = TlsReady{self_signed->config};
  config.log = log;
  config.workers = 2;
  config.tls_upgrade_pump = tls_upgrade_pump();
  std::vector<ProxyRoute> routes{{"/ws", "127.0.0.1:" + std::to_string(backend.port), 5s}};
  Server server(std::move(config), std::make_shared<ProxyHandler>(std::move(routes), std::make_shared<Teapot>(), log));
  ASSERT_TRUE(server.start());
  {
    test::TlsTestClient client(server.bound_addresses().at(0).address, "localhost");
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.send(kUpgradeRequest));
    const auto got = client.read_until("hiearly");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
    // Nothing may stand between the head and "hi", and the back end's bytes come before the echo
    // of the client's.
    EXPECT_TRUE(got.ends_with("\r\n\r\nhiearly")) << got;
    const std::string large(100000, 'x');
    ASSERT_TRUE(client.send(large + "end"));
    // The message holds no other "xend", so the marker matches only at its end. With its 4096-byte
    // buffer the back end needs at least 25 reads for the 100003 bytes.
    EXPECT_EQ(client.read_until("xend"), large + "end");
  }
  backend.thread.join();
  EXPECT_NE(backend.received.find("X-Forwarded-Proto: https\r\n"), std::string::npos) << backend.received;
}

}  // namespace
}  // namespace qv

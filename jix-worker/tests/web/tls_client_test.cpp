// The client's TLS against loopback peers: python3 ssl servers with a test CA, and an openssl
// s_server that speaks only TLS 1.1.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "jix-worker/src/web/http_client.hpp"
#include "jix-worker/tests/app/support/app_fixture.hpp"
#include "platform/process.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;

// Lines of a child's output, each waited for with a deadline that only a hung child reaches: a
// peer making its certificates on a busy machine may take many seconds for its first line.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next line, or "" when none came within 120 s or the output ended.
  std::string next() {
    const auto end = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char block[4096];
      const ssize_t n = ::read(fd_, block, sizeof block);
      if (n <= 0) return "";
      buffer_.append(block, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

class TlsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    qv::platform::ProcessSpec peer;
    peer.command = "python3";
    peer.args = {std::string(QV_TESTS_DIR) + "/support/tls_peer.py", dir_->path().string()};
    peer.environment = {"PATH=/usr/bin:/bin"};
    peer.cwd = dir_->path();
    peer.pipe_stdin = true;
    auto child = qv::platform::spawn_process(peer);
    if (!child) {
      setup_failure_ = "the TLS peer can't start: " + child.error().message;
      return;
    }
    peer_ = new qv::platform::ChildProcess(std::move(*child));
    lines_ = new Lines(peer_->stdout_pipe.get());
    const std::string first = lines_->next();
    if (first.empty()) {
      setup_failure_ = "the TLS peer didn't start";
      return;
    }
    ports_ = nlohmann::json::parse(first)["ports"];
    set_site_test_roots(test::read_file(dir_->file("ca.pem")));
  }
  // A peer that didn't start fails every test (never a skip).
  void SetUp() override {
    if (!setup_failure_.empty()) FAIL() << setup_failure_;
  }
  static void TearDownTestSuite() {
    delete lines_;
    delete peer_;
    delete dir_;
  }

  static std::string url(const std::string& host, const char* kind) {
    return "https://" + host + ":" + std::to_string(ports_[kind].get<int>()) + "/s?x=1";
  }
  static HttpResult get(const std::string& address) {
    auto a = parse_web_address(address);
    if (!a) return std::unexpected("unparsed");
    // No case here is about the time-out: the deadline is one a slow machine never reaches.
    return http_get(*a, kPageAccept, kPageMaxBody, true, std::chrono::steady_clock::now() + 60s);
  }
  // The peer's record of the next connection to `kind`.
  static nlohmann::json record(const char* kind) {
    for (int i = 0; i < 20; ++i) {
      const std::string line = lines_->next();
      if (line.empty()) break;
      auto r = nlohmann::json::parse(line);
      if (r.value("kind", "") == kind) return r;
    }
    return nullptr;
  }

  static inline std::string setup_failure_;
  static inline test::TempDir* dir_ = nullptr;
  static inline qv::platform::ChildProcess* peer_ = nullptr;
  static inline Lines* lines_ = nullptr;
  static inline nlohmann::json ports_;
};

TEST_F(TlsClient, ByIpWithoutSniAndByNameWithSni) {
  auto by_ip = get(url("127.0.0.1", "good"));
  ASSERT_TRUE(by_ip) << by_ip.error();
  EXPECT_EQ(by_ip->status, 200);
  EXPECT_EQ(by_ip->body, "secure");  // the peer closed without a close_notify: the end of the answer
  auto r = record("good");
  EXPECT_TRUE(r["sni"].is_null());
  EXPECT_EQ(r["alpn"], "http/1.1");
  EXPECT_TRUE(r["request"].get<std::string>().starts_with("GET /s?x=1 HTTP/1.1\r\nHost: 127.0.0.1:"));

  auto by_name = get(url("localhost", "good"));
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_EQ(by_name->body, "secure");
  r = record("good");
  EXPECT_EQ(r["sni"], "localhost");
  EXPECT_EQ(r["alpn"], "http/1.1");
}

TEST_F(TlsClient, RefusesWhatDoesNotVerify) {
  // The machine's certificate variables are never read: pointing them at the self-signed leaf
  // changes nothing.
  ::setenv("SSL_CERT_FILE", dir_->file("self.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir_->path().c_str(), 1);
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"wrong", "certificate verify failed: hostname mismatch"},
      {"expired", "certificate verify failed: certificate has expired"},
      {"self", "certificate verify failed: self-signed certificate"},
  };
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(kind);
    auto answer = get(url("localhost", kind));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), text);
    EXPECT_TRUE(record(kind).contains("error"));
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  // A name that the resolver takes but no certificate can be for.
  auto odd = get("https://127.1:" + std::to_string(ports_["good"].get<int>()) + "/");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "that isn't a name a certificate can be for");
}

TEST_F(TlsClient, RefusesTls11) {
  qv::platform::ProcessSpec peer;
  peer.command = "openssl";
  peer.args = {"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0",
               "-cert", dir_->file("good.pem"), "-key", dir_->file("good.key")};
  peer.environment = {"PATH=/usr/bin:/bin"};
  peer.cwd = dir_->path();
  peer.pipe_stdin = true;
  auto server = qv::platform::spawn_process(peer);
  ASSERT_TRUE(server) << server.error().message;
  Lines out(server->stdout_pipe.get());
  std::string port;
  for (int i = 0; i < 5 && port.empty(); ++i) {
    const std::string line = out.next();
    if (line.starts_with("ACCEPT ")) port = line.substr(line.rfind(':') + 1);
    if (line.empty()) break;
  }
  ASSERT_FALSE(port.empty()) << "s_server gave no port";
  auto answer = get("https://127.0.0.1:" + port + "/");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "tlsv1 alert protocol version");
}

}  // namespace
}  // namespace jix

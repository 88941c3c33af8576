// The HTTPS transport against a scripted python3 ssl peer: the exact bytes of each request, the
// 4 MiB limit, chunked answers, the end of an answer with and without the closing alert, the
// authority's name check, and the socket time-out.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "qv-worker/src/lib/base64.hpp"
#include "qvserver/src/acme/acme_transport.hpp"
#include "qvserver/tests/acme/support/scripted_ca.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Checks the HTTPS request function end to end, with a python3 child process as the other side. A
// test lists its steps; the peer object writes them to a temporary folder beside a certificate for
// localhost, starts the child and reads the port it prints. The TLS settings trust the test root
// from that same folder. Request number n meets step n, so the requests must be made in the order
// of the steps. Results are compared as a short outcome line or as the recorded request bytes.
struct Step {
  std::string answer;
  std::string close = "notify";
};

// Runs the peer for the steps; `port()` is where it listens. Dropping it waits for its end.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const std::vector<Step>& steps) {
    const auto [chain, key] = test::test_leaf({"localhost"});
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the child starts.
    std::ofstream(tmp_.path / "cert.pem") << chain;
    std::ofstream(tmp_.path / "key.pem") << key;
    std::ofstream(tmp_.path / "root.pem") << test::test_root().pem;
    Json script = Json::array();
    // Base64 carries the answer through JSON unchanged, with its CR and LF bytes.
    for (const auto& s : steps) script.push_back(Json{{"answer", base64_encode(s.answer)}, {"close", s.close}});
    std::ofstream(tmp_.path / "script.json") << json_dump(script);
    fs::create_directory(tmp_.path / "rec");
    const std::string command = "python3 " + std::string(QV_TESTS_DIR) + "/scripted_tls_peer.py " +
                                (tmp_.path / "cert.pem").string() + " " + (tmp_.path / "key.pem").string() + " " +
                                (tmp_.path / "script.json").string() + " " + (tmp_.path / "rec").string();
    pipe_ = ::popen(command.c_str(), "r");
    char line[32] = {};
    // Blocks until the child prints its port. If it can't start or prints no number, the port
    // stays 0, which the tests check before their first request.
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) port_ = std::atoi(line);
  }
  ~ScriptedPeer() {
    // This runs before the members are destroyed, so the temporary folder still exists while the
    // child finishes.
    if (pipe_) ::pclose(pipe_);
  }
  // A copy would close the same pipe twice.
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  // Another host reaches the same peer under a name its certificate lacks.
  std::string url(std::string_view path, std::string_view host = "localhost") const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  fs::path root() const { return tmp_.path / "root.pem"; }
  std::string recorded(int n) const { return test::slurp(tmp_.path / "rec" / std::to_string(n)); }

 private:
  test::TempFolder tmp_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

// A fatal gtest assertion can't be used in a function that returns a value, so a failure is noted
// here and the null result lets the caller's own assertion end the test.
std::shared_ptr<AcmeTlsConfig> tls_for(const ScriptedPeer& peer) {
  auto tls = build_acme_tls_config(peer.root());
  EXPECT_TRUE(tls) << tls.error().one_line();
  return tls ? *tls : nullptr;
}

// Gives the status, the full body size and at most 40 characters of the body, such as "200 7
// abcdefg", so a body of megabytes never lands in a failure message.
std::string outcome(const Result<AcmeResponse>& r) {
  if (!r) return "error: " + r.error().one_line();
  return std::to_string(r->status) + " " + std::to_string(r->body.size()) + " " + r->body.substr(0, 40);
}

TEST(AcmeTransport, ExactRequestBytes) {
  ScriptedPeer peer({{"HTTP/1.1 201 Created\r\nReplay-Nonce: n1\r\nLocation: https://x/acct/1\r\n\r\n{}"},
                     {"HTTP/1.1 200 OK\r\nReplay-Nonce: n2\r\n\r\n"},
                     {"HTTP/1.1 200 OK\r\n\r\n{\"newNonce\":\"x\"}"}});
  ASSERT_GT(peer.port(), 0);
  auto tls = tls_for(peer);
  ASSERT_TRUE(tls);
  const std::string body = R"({"payload":"","protected":"e30","signature":"sig"})";
  auto posted = acme_https_request(*tls, "POST", peer.url("/acct?x=1"), body, "application/json");
  ASSERT_TRUE(posted) << posted.error().one_line();
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->header("location"), "https://x/acct/1");
  EXPECT_EQ(posted->body, "{}");
  const std::string authority = "localhost:" + std::to_string(peer.port());
  EXPECT_EQ(peer.recorded(0), "POST /acct?x=1 HTTP/1.1\r\nHost: " + authority +
                                  "\r\nUser-Agent: QvServer-acme/0.1\r\nAccept: application/json\r\n"
                                  "Connection: close\r\nContent-Type: application/jose+json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  // The URL has no path here, yet the request line must say "/". Without a body there is no
  // content type or length either.
  auto head = acme_https_request(*tls, "HEAD", peer.url(""), std::nullopt, "*/*");
  ASSERT_TRUE(head) << head.error().one_line();
  EXPECT_EQ(head->header("replay-nonce"), "n2");
  EXPECT_EQ(peer.recorded(1), "HEAD / HTTP/1.1\r\nHost: " + authority +
                                  "\r\nUser-Agent: QvServer-acme/0.1\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  auto got = acme_https_request(*tls, "GET", peer.url("/dir"), std::nullopt, "application/json");
  ASSERT_TRUE(got);
  EXPECT_EQ(peer.recorded(2).find("Content-"), std::string::npos);
}

TEST(AcmeTransport, AnswersAndTheirEnds) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The limit counts the head too: the head is 19 bytes, so this body fills the answer to exactly
  // the limit and one byte more is refused.
  const std::string exact(acme_max_response - head.size(), 'x');
  struct Case {
    Step step;
    std::string expected;
  };
  // In the chunked row the extension ";x=y" is skipped and 4 + 3 bytes make 7; the next row
  // promises 4 bytes and brings 2. A close without the alert is accepted once an answer has come,
  // but is an error when nothing came.
  const std::vector<Case> cases = {
      {{head + exact}, "200 " + std::to_string(exact.size()) + " " + exact.substr(0, 40)},
      {{head + exact + "y"}, "error: ACME response too large"},
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\n\r\n"}, "200 7 abcdefg"},
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab"}, "error: truncated chunk"},
      {{"HTTP/1.1 503 Busy\r\nRetry-After: 3\r\n\r\nlater", "abrupt"}, "503 5 later"},
      {{"", "abrupt"}, "error: unexpected end of file"},
      {{"", "notify"}, "error: malformed HTTP response"},
      {{"garbage", "notify"}, "error: malformed HTTP response"},
  };
  std::vector<Step> steps;
  for (const auto& c : cases) steps.push_back(c.step);
  ScriptedPeer peer(steps);
  ASSERT_GT(peer.port(), 0);
  auto tls = tls_for(peer);
  ASSERT_TRUE(tls);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcome(acme_https_request(*tls, "GET", peer.url("/x"), std::nullopt, "*/*")), cases[i].expected);
  }
}

TEST(AcmeTransport, TheNameAndTheTimeOut) {
  // The refused handshake uses up the first step, so the second request meets the peer that hangs.
  ScriptedPeer peer({{"HTTP/1.1 200 OK\r\n\r\n"}, {"", "hang"}});
  ASSERT_GT(peer.port(), 0);
  auto tls = tls_for(peer);
  ASSERT_TRUE(tls);
  // The leaf names localhost only: its address is refused.
  auto r = acme_https_request(*tls, "GET", peer.url("/", "127.0.0.1"), std::nullopt, "*/*");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().one_line().find("certificate verify failed"), std::string::npos) << r.error().one_line();
  // The socket time-out is one setting; a peer that never answers ends the request with it.
  tls->io_timeout = std::chrono::milliseconds(300);
  auto hung = acme_https_request(*tls, "GET", peer.url("/"), std::nullopt, "*/*");
  ASSERT_FALSE(hung);
  // This is the system's text for EAGAIN, which a socket read gives when its time-out runs out.
  EXPECT_EQ(hung.error().one_line(), "Resource temporarily unavailable");
  // Nothing listens here any more: the connection error.
  auto closed = acme_https_request(*tls, "GET", "https://127.0.0.1:1/", std::nullopt, "*/*");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().one_line(), "Connection refused");
  // The address is the one that just refused a connection, yet the error differs: the scheme is
  // checked before connecting.
  EXPECT_EQ(acme_https_request(*tls, "GET", "http://127.0.0.1:1/", std::nullopt, "*/*").error().one_line(),
            "ACME URLs must be https: http://127.0.0.1:1/");
}

}  // namespace
}  // namespace qv

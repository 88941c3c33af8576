// request_certificate against pebble, the real ACME test server that scripts/start-test-peers.sh
// runs: the challenges are answered by the landed Server from the test's challenge map on
// 127.0.0.N:5002, where pebble's DNS sends its validation.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/socket.hpp"
#include "qvserver/src/acme/acme_request.hpp"
#include "qvserver/src/acme/acme_transport.hpp"
#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/pipeline/middlewares.hpp"
#include "qvserver/tests/acme/support/pebble_peer.hpp"
#include "qvserver/tests/acme/support/scripted_ca.hpp"

namespace qv {
namespace {

using test::loopback_n;
using test::pebble_dir;
using test::pebble_directory;
using test::set_dns;

class NoRoute final : public RouteHandler {
 public:
  Response handle(const Request&, const RequestContext&) override {
    return build_response(404, "text/plain", "not found\n");
  }
};

// Runs two orders over one state folder. The DNS entries and the server must be in place before
// request_certificate, because pebble looks the names up and connects back while that call is
// still waiting.
TEST(AcmePebble, TwoNamesThroughTheChallengeServer) {
  REQUIRE_PEBBLE();
  const int n = loopback_n("pebble_two_names");
  ASSERT_GT(n, 0);
  const std::string ip = "127.0.0." + std::to_string(n);
  // The process id keeps the names of this run apart from those of other runs that use the same
  // pebble.
  const std::string label = "t" + std::to_string(::getpid());
  const std::vector<std::string> names = {"a." + label + ".test", "b." + label + ".test"};
  // The trailing dot makes the name absolute; the removal at the end has to use the same spelling.
  for (const auto& name : names) set_dns(name + ".", ip);

  auto challenges = std::make_shared<AcmeChallenges>();
  ServerConfig sc = default_server_config();
  sc.http = {*platform::parse_socket_address(ip + ":5002")};
  // The same map goes to request_certificate below. With a map of its own, the server would have
  // no tokens to serve.
  sc.middlewares = {std::make_shared<AcmeChallengeResponder>(challenges)};
  sc.https_redirect = false;
  sc.log = std::make_shared<test::CaptureLog>();
  Server server(sc, std::make_shared<NoRoute>());
  auto started = server.start();
  ASSERT_TRUE(started) << started.error().one_line();

  test::TempFolder tmp;
  AcmeConfig base;
  base.directory = pebble_directory;
  base.domains = names;
  base.state_folder = tmp.path / "acme";
  base.ca_file = pebble_dir / "test-root.pem";
  // The state folder gains a subfolder per directory, localhost:14000 becoming localhost_14000, so
  // the paths below must come from config and not from base.
  const AcmeConfig config = acme_config_for_directory(base);
  EXPECT_EQ(config.state_folder, tmp.path / "acme" / "localhost_14000");

  test::CaptureLog log;
  auto key = request_certificate(config, *challenges, log);
  ASSERT_TRUE(key) << key.error().one_line();
  EXPECT_EQ(log.named("acme.account").size(), 1u);
  EXPECT_EQ(log.named("acme.verified").size(), 2u);

  const auto folder = config.state_folder;
  const std::string cert = (folder / "cert.pem").string();
  // The folder and both private keys are for the owner alone; the certificate and the account URL
  // hold nothing secret and are readable by others.
  EXPECT_EQ(test::file_mode(folder), 0700);
  EXPECT_EQ(test::file_mode(folder / "account-key.pem"), 0600);
  EXPECT_EQ(test::file_mode(folder / "cert-key.pem"), 0600);
  EXPECT_EQ(test::file_mode(folder / "cert.pem"), 0644);
  EXPECT_EQ(test::file_mode(folder / "account-url.txt"), 0644);
  // The two key files differ in their line endings: cert-key.pem ends in CR LF, while
  // account-key.pem has no CR at all.
  EXPECT_TRUE(test::slurp(folder / "cert-key.pem").ends_with("-----END PRIVATE KEY-----\r\n"));
  EXPECT_EQ(test::slurp(folder / "account-key.pem").find('\r'), std::string::npos);
  EXPECT_TRUE(read_certificate_folder(folder).has_value());

  // The chain verifies against pebble's issuing root, which QvServer itself is never given.
  const std::string root0 = (tmp.path / "roots0.pem").string();
  // Two roots are in play: test-root.pem vouches for the listener that curl talks to, and the root
  // fetched here is the one that the issued chain leads to.
  test::run("curl -s --cacert " + (pebble_dir / "test-root.pem").string() + " https://127.0.0.1:15000/roots/0 -o " + root0);
  // The file is named twice because openssl verify checks only the first certificate of its
  // argument, the leaf; -untrusted supplies the intermediates that follow it.
  EXPECT_EQ(test::run("openssl verify -CAfile " + root0 + " -untrusted " + cert + " " + cert + " 2>&1"), cert + ": OK\n");
  const std::string shown = test::run("openssl x509 -in " + cert + " -noout -subject -ext subjectAltName 2>&1");
  EXPECT_NE(shown.find("subject=CN = " + names[0] + "\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("DNS:" + names[0]), std::string::npos) << shown;
  EXPECT_NE(shown.find("DNS:" + names[1]), std::string::npos) << shown;

  // A second run reuses the account.
  test::CaptureLog second;
  auto again = request_certificate(config, *challenges, second);
  ASSERT_TRUE(again) << again.error().one_line();
  EXPECT_TRUE(second.named("acme.account").empty());
  EXPECT_EQ(challenges->get("x"), std::nullopt);

  server.stop();
  for (const auto& name : names) set_dns(name + ".", "");
}

// Fetching the directory needs no account and no order, so the TLS check alone decides between
// failure and success.
TEST(AcmePebble, TheAuthorityMustBeTrusted) {
  REQUIRE_PEBBLE();
  test::TempFolder tmp;
  const auto unrelated = tmp.path / "unrelated.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the loop reads it.
  std::ofstream(unrelated) << test::test_root().pem;
  for (const std::optional<std::filesystem::path>& ca : {std::optional<std::filesystem::path>(), std::optional(unrelated)}) {
    SCOPED_TRACE(ca ? "unrelated root" : "no CA file");
    // Building the configuration succeeds in both cases; the refusal comes only with the request.
    auto tls = build_acme_tls_config(ca);
    ASSERT_TRUE(tls) << tls.error().one_line();
    auto r = acme_https_request(**tls, "GET", pebble_directory, std::nullopt, "application/json");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().one_line().find("certificate verify failed"), std::string::npos) << r.error().one_line();
  }
  // The test root of pebble's listener is enough, and the name is checked: 127.0.0.1 is in the
  // listener's certificate too.
  auto tls = build_acme_tls_config(pebble_dir / "test-root.pem");
  ASSERT_TRUE(tls);
  for (const char* url : {"https://localhost:14000/dir", "https://127.0.0.1:14000/dir"}) {
    auto r = acme_https_request(**tls, "GET", url, std::nullopt, "application/json");
    ASSERT_TRUE(r) << url << ": " << r.error().one_line();
    EXPECT_EQ(r->status, 200);
  }
}

}  // namespace
}  // namespace qv

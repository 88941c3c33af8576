// An ACME host restarted while its first order waits at pebble's finalize: the new check thread
// waits for the state folder's lock instead of ordering beside the old one, the old check
// thread ends once its order is done, and the pair in the folder is the one served and loaded
// by the next start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "qvserver/src/node/host_actions.hpp"
#include "qvserver/src/tls/cert_store.hpp"
#include "qvserver/src/tls/der_walk.hpp"
#include "qvserver/tests/acme/support/pebble_peer.hpp"
#include "qvserver/tests/node/support/node_folder_test.hpp"
#include "qvserver/tests/node/support/programs.hpp"

namespace qv::test {
namespace {

// The proxy's request lines ("request METHOD PATH"), in arrival order.
std::vector<std::string> request_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = output.find("request ", at)) != std::string::npos) {
    const auto end = output.find('\n', at);
    lines.push_back(output.substr(at + 8, end - at - 8));
    at = end;
  }
  return lines;
}

std::string served_fingerprint(const std::string& address, const std::string& name) {
  return run("openssl s_client -connect " + address + " -servername " + name +
             " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>&1");
}

class AcmeRestartTest : public NodeTest {};

TEST_F(AcmeRestartTest, ARestartDuringAnOrderWaitsForItThenLoadsThePair) {
  REQUIRE_PEBBLE();
  const int n = loopback_n("node_acme_restart");
  ASSERT_GT(n, 0);
  const std::string ip = "127.0.0." + std::to_string(n);
  const std::string name = "shop.r" + std::to_string(::getpid()) + ".test";
  set_dns(name + ".", ip);

  // Pebble behind the proxy, whose first finalize waits for the test.
  HeldProgram proxy("/usr/bin/python3",
                    {std::string(QV_TESTS_DIR) + "/holding_acme_proxy.py", (pebble_dir / "localhost.pem").string(),
                     (pebble_dir / "localhost-key.pem").string(), (pebble_dir / "test-root.pem").string(), "14000"},
                    "", "\n");
  ASSERT_TRUE(proxy.ready());
  const std::string proxy_port = proxy.output().substr(0, proxy.output().find('\n'));

  NodeSettings s = settings();
  s.acme.directory = "https://127.0.0.1:" + proxy_port + "/dir";
  s.acme.state = dir.path / "acme";
  s.acme.ca = pebble_dir / "test-root.pem";
  HostSettings h = host("shop", {name});
  h.http = {*platform::parse_socket_address(ip + ":5002")};  // where pebble validates
  h.https = {*platform::parse_socket_address(ip + ":5443")};
  h.certificate.kind = HostCertificate::Kind::acme;
  s.hosts = {h};
  auto node = start(s);

  // The first check's order waits at finalize; the restart's check asks for the same folder.
  ASSERT_TRUE(proxy.read_until("held /finalize-order/")) << proxy.output();
  EXPECT_EQ(threads_named("acme-shop"), 1u);
  ASSERT_TRUE(restart_host_now(*node, "shop"));
  ASSERT_TRUE(log->wait_for("cert.requested", 2));
  EXPECT_EQ(threads_named("acme-shop"), 2u);
  ASSERT_TRUE(proxy.write("go\n"));

  // Both orders complete, one after the other: the second starts (its directory read) only
  // once the first has its certificate.
  ASSERT_TRUE(proxy.read_until("answered POST /certZ/", 2)) << proxy.output();
  ASSERT_TRUE(log->wait_for("cert.renewed", 2));
  const auto requests = request_lines(proxy.output());
  std::vector<std::size_t> starts, certificates;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i] == "GET /dir") starts.push_back(i);
    if (requests[i].starts_with("POST /certZ/")) certificates.push_back(i);
  }
  ASSERT_EQ(starts.size(), 2u) << proxy.output();
  ASSERT_EQ(certificates.size(), 2u) << proxy.output();
  EXPECT_LT(certificates[0], starts[1]) << proxy.output();
  EXPECT_EQ(proxy.output().find("failed"), std::string::npos) << proxy.output();

  // The old check thread ends with its order; the new one waits for its next check.
  EXPECT_TRUE(eventually([] { return threads_named("acme-shop") == 1; }));

  // The folder holds a pair that belongs together, and it is what the host serves.
  const auto folder = s.acme.state / "shop" / ("127.0.0.1_" + proxy_port) / name;
  const auto pair = read_certificate_folder(folder);
  ASSERT_TRUE(pair) << folder;
  EXPECT_TRUE(certificate_covers_names(pair->cert_pem, {name}));
  const std::string in_folder = run("openssl x509 -in " + (folder / "cert.pem").string() +
                                    " -noout -fingerprint -sha256 2>&1");
  EXPECT_TRUE(in_folder.starts_with("sha256 Fingerprint=") || in_folder.starts_with("SHA256 Fingerprint="))
      << in_folder;
  EXPECT_EQ(served_fingerprint(ip + ":5443", name), in_folder);

  // The next start loads that pair and asks for nothing.
  ASSERT_TRUE(restart_host_now(*node, "shop"));
  const auto loaded = log->named("cert.loaded");
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_TRUE(loaded.back().msg.starts_with("acme: " + name + ": its own certificate, valid for ")) << loaded.back().msg;
  EXPECT_EQ(served_fingerprint(ip + ":5443", name), in_folder);
  EXPECT_EQ(log->named("cert.requested").size(), 2u);

  node.reset();
  set_dns(name + ".", "");
}

}  // namespace
}  // namespace qv::test

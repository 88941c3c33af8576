// An ACME host of a running node against pebble, behind a proxy that holds each finalize until
// the test lets it go: a restart during an order (the new check thread waits for the state
// folder's lock instead of ordering beside the old one, the old check thread ends once its
// order is done, and the pair in the folder is the one served and loaded by the next start),
// and a forced renewal (marked as under way while it runs, then a new certificate served).
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "qvserver/src/node/host_actions.hpp"
#include "qvserver/src/node/host_renewal.hpp"
#include "qvserver/src/node/node_status.hpp"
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

// openssl's "serial=..." line of a PEM file, or of what the address serves for `name`.
std::string file_serial(const std::filesystem::path& pem) {
  return run("openssl x509 -in " + pem.string() + " -noout -serial 2>&1");
}
std::string served_serial(const std::string& address, const std::string& name) {
  return run("openssl s_client -connect " + address + " -servername " + name +
             " </dev/null 2>/dev/null | openssl x509 -noout -serial 2>&1");
}

class AcmeHostTest : public NodeTest {
 protected:
  void SetUp() override {
    REQUIRE_PEBBLE();
    // Each test has an address of its own, since CTest may run them side by side.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const int n = loopback_n(test.starts_with("ARestart") ? "node_acme_restart" : "node_acme_renewal");
    ASSERT_GT(n, 0);
    ip = "127.0.0." + std::to_string(n);
    set_dns(name + ".", ip);
    proxy = std::make_unique<HeldProgram>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(QV_TESTS_DIR) + "/../acme/holding_acme_proxy.py",
                                 (pebble_dir / "localhost.pem").string(), (pebble_dir / "localhost-key.pem").string(),
                                 (pebble_dir / "test-root.pem").string(), "14000"},
        "", "\n");
    ASSERT_TRUE(proxy->ready());
    proxy_port = proxy->output().substr(0, proxy->output().find('\n'));
  }
  void TearDown() override {
    if (!ip.empty()) set_dns(name + ".", "");
  }

  // Node settings with one ACME host "shop" for `name`, whose orders go through the proxy.
  NodeSettings acme_settings() const {
    NodeSettings s = settings();
    s.acme.directory = "https://127.0.0.1:" + proxy_port + "/dir";
    s.acme.state = dir.path / "acme";
    s.acme.ca = pebble_dir / "test-root.pem";
    HostSettings h = host("shop", {name});
    h.http = {*platform::parse_socket_address(ip + ":5002")};  // where pebble validates
    h.https = {*platform::parse_socket_address(https())};
    h.certificate.kind = HostCertificate::Kind::acme;
    s.hosts = {h};
    return s;
  }
  std::string https() const { return ip + ":5443"; }
  std::filesystem::path group_folder() const {
    return dir.path / "acme" / "shop" / ("127.0.0.1_" + proxy_port) / name;
  }
  // Waits until `count` finalize requests were held, then lets one go on.
  void let_finalize_go(std::size_t count) {
    ASSERT_TRUE(proxy->read_until("held /finalize-order/", count)) << proxy->output();
    ASSERT_TRUE(proxy->write("go\n"));
  }

  const std::string name = "shop.r" + std::to_string(::getpid()) + ".test";
  std::string ip;
  std::unique_ptr<HeldProgram> proxy;
  std::string proxy_port;
};

TEST_F(AcmeHostTest, ARestartDuringAnOrderWaitsForItThenLoadsThePair) {
  auto node = start(acme_settings());

  // The first check's order waits at finalize; the restart's check asks for the same folder.
  ASSERT_TRUE(proxy->read_until("held /finalize-order/")) << proxy->output();
  EXPECT_EQ(threads_named("acme-shop"), 1u);
  ASSERT_TRUE(restart_host_now(*node, "shop"));
  ASSERT_TRUE(log->wait_for("cert.requested", 2));
  EXPECT_EQ(threads_named("acme-shop"), 2u);
  let_finalize_go(1);
  let_finalize_go(2);

  // Both orders complete, one after the other: the second starts (its directory read) only
  // once the first has its certificate.
  ASSERT_TRUE(proxy->read_until("answered POST /certZ/", 2)) << proxy->output();
  ASSERT_TRUE(log->wait_for("cert.renewed", 2));
  const auto requests = request_lines(proxy->output());
  std::vector<std::size_t> starts, certificates;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i] == "GET /dir") starts.push_back(i);
    if (requests[i].starts_with("POST /certZ/")) certificates.push_back(i);
  }
  ASSERT_EQ(starts.size(), 2u) << proxy->output();
  ASSERT_EQ(certificates.size(), 2u) << proxy->output();
  EXPECT_LT(certificates[0], starts[1]) << proxy->output();
  EXPECT_EQ(proxy->output().find("failed"), std::string::npos) << proxy->output();

  // The old check thread ends with its order; the new one waits for its next check.
  EXPECT_TRUE(eventually([] { return threads_named("acme-shop") == 1; }));

  // The folder holds a pair that belongs together, and it is what the host serves.
  const auto pair = read_certificate_folder(group_folder());
  ASSERT_TRUE(pair) << group_folder();
  EXPECT_TRUE(certificate_covers_names(pair->cert_pem, {name}));
  const std::string in_folder = file_serial(group_folder() / "cert.pem");
  EXPECT_TRUE(in_folder.starts_with("serial=")) << in_folder;
  EXPECT_EQ(served_serial(https(), name), in_folder);

  // The next start loads that pair and asks for nothing.
  ASSERT_TRUE(restart_host_now(*node, "shop"));
  const auto loaded = log->named("cert.loaded");
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_TRUE(loaded.back().msg.starts_with("acme: " + name + ": its own certificate, valid for ")) << loaded.back().msg;
  EXPECT_EQ(served_serial(https(), name), in_folder);
  EXPECT_EQ(log->named("cert.requested").size(), 2u);
}

TEST_F(AcmeHostTest, AForcedRenewalIsUnderWayUntilItsCertificateIsServed) {
  auto node = start(acme_settings());
  let_finalize_go(1);
  ASSERT_TRUE(log->wait_for("cert.renewed"));
  const std::string first = served_serial(https(), name);
  EXPECT_EQ(first, file_serial(group_folder() / "cert.pem"));

  const auto renewing = [&] {
    auto status = host_status_list(*node);
    return status ? (*status)["hosts"][0]["certificate"]["renewing"] : Json();
  };
  EXPECT_EQ(renewing(), false);
  ASSERT_TRUE(renew_certificate_now(*node, "shop"));
  ASSERT_TRUE(proxy->read_until("held /finalize-order/", 2)) << proxy->output();
  EXPECT_EQ(renewing(), true);
  EXPECT_EQ(renew_certificate_now(*node, "shop").error().one_line(),
            "a renewal of shop's certificate is already in progress");
  let_finalize_go(2);
  ASSERT_TRUE(log->wait_for("cert.renewed", 2));
  EXPECT_TRUE(eventually([&] { return renewing() == false; }));
  EXPECT_TRUE(eventually([] { return threads_named("renew-shop") == 0; }));

  const std::string second = served_serial(https(), name);
  EXPECT_NE(second, first);
  EXPECT_EQ(second, file_serial(group_folder() / "cert.pem"));
  EXPECT_EQ(log->named("cert.requested").size(), 2u);
}

}  // namespace
}  // namespace qv::test

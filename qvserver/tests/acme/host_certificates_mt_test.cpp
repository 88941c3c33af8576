// One host's certificates used from every side at once: the check thread ordering whatever is
// due, administrators' forced renewals, status reads and the handshakes' certificate lookups,
// against the scripted CA, which fails every third order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "qvserver/src/acme/host_certificates.hpp"
#include "qvserver/tests/acme/support/scripted_ca.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(HostCertificatesMt, CheckThreadForcedRenewalsStatusReadsAndLookupsAtOnce) {
  test::TempFolder tmp;
  auto challenges = std::make_shared<AcmeChallenges>();
  test::ScriptedCa ca(challenges);
  ca.script = [](const test::CaRequest& r, int) -> std::optional<AcmeResponse> {
    static std::atomic<int> orders{0};
    if (!r.url.ends_with("/order") || ++orders % 3 != 0) return std::nullopt;
    AcmeResponse down;
    down.status = 503;
    down.body = R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"down"})";
    down.headers = {{"content-type", "application/problem+json"}};
    return down;
  };
  test::FakeClock clock;
  auto log = std::make_shared<test::CaptureLog>();
  auto stop = std::make_shared<StopFlag>();
  auto ended = std::make_shared<StopFlag>();

  AcmeConfig config;
  config.directory = ca.directory_url();
  config.domains = {"a.test", "www.a.test", "b.test"};
  config.state_folder = tmp.path / "host";
  config.force_renewal = true;  // every check orders whatever isn't backing off
  RenewalSeams seams;
  seams.acme = ca.seams(&clock);
  // The check thread looks again almost at once; the clock stands still, so a failed group
  // waits out its back-off until a forced renewal orders it.
  seams.wait = [](const StopFlag& s, std::chrono::nanoseconds) { return s.wait(1ms); };
  seams.spawn = [ended](std::string name, std::function<void()> body) {
    return platform::spawn_thread(std::move(name), [body = std::move(body), ended] {
      body();
      ended->set();
    });
  };
  auto loaded = load_host_certificates(config, challenges, log, stop, "shop", seams);
  ASSERT_TRUE(loaded) << loaded.error().one_line();
  const std::shared_ptr<AcmeCertificates> certs = *loaded;

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      std::atomic<bool> renewing{true};
      for (int round = 0; round < 4; ++round) {
        renewing.store(true);
        run_forced_renewal(*certs, renewing);
        EXPECT_FALSE(renewing.load());
      }
    });
  }
  std::atomic<int> reads{0};
  threads.emplace_back([&] {
    while (!done.load()) {
      const auto status = certificate_status_list(*certs);
      EXPECT_EQ(status.size(), 2u);
      EXPECT_GE(seconds_to_next_renewal(*certs), 1s);
      ++reads;
    }
  });
  threads.emplace_back([&] {
    while (!done.load()) {
      for (const char* name : {"a.test", "WWW.A.TEST", "b.test", "c.test"}) (void)certs->store->resolve_certificate(name);
    }
  });
  threads[0].join();
  threads[1].join();
  done.store(true);
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();

  stop->set();
  EXPECT_TRUE(ended->wait(20s));
  EXPECT_GT(reads.load(), 0);
  // One order at a time: a second order beside another would reuse its state and show as faults.
  EXPECT_TRUE(ca.faults().empty()) << ca.faults().front();
  EXPECT_GE(log->named("cert.renewed").size(), 8u);
  EXPECT_FALSE(log->named("cert.renew_failed").empty());
  // A forced renewal at the end gives both groups a certificate whatever failed before.
  ca.script = nullptr;
  std::atomic<bool> renewing{true};
  run_forced_renewal(*certs, renewing);
  for (const auto& group : certificate_status_list(*certs)) {
    EXPECT_TRUE(group.validity.has_value());
    EXPECT_FALSE(group.last_error.has_value());
  }
  EXPECT_TRUE(certs->store->resolve_certificate("www.a.test"));
  EXPECT_TRUE(certs->store->resolve_certificate("b.test"));
}

}  // namespace
}  // namespace qv

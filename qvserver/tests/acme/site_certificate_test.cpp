// The stand-alone server's certificate against the in-process scripted CA: the saved
// certificate at start, the renewal loop with its waits, and the renewal thread's start.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/thread.hpp"
#include "qvserver/src/acme/acme_request.hpp"
#include "qvserver/src/acme/site_certificate.hpp"
#include "qvserver/tests/acme/support/scripted_ca.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::CaRequest;

constexpr std::int64_t kOneDay = 86400;

struct SiteFixture {
  test::TempFolder tmp;
  std::shared_ptr<AcmeChallenges> challenges = std::make_shared<AcmeChallenges>();
  test::ScriptedCa ca{challenges};
  test::FakeClock clock;
  test::CaptureLog log;
  AcmeConfig config;

  SiteFixture() {
    config.directory = ca.directory_url();
    config.domains = {"a.test"};
    config.state_folder = tmp.path / "state";
    config.check_interval = 60s;
  }
  AcmeSeams seams() { return ca.seams(&clock); }
  Result<std::shared_ptr<const CertifiedKey>> use_saved() {
    return use_saved_certificate(config, *challenges, log, seams());
  }
  void fail_orders() {
    ca.script = [](const CaRequest& r, int) -> std::optional<AcmeResponse> {
      if (!r.url.ends_with("/order")) return std::nullopt;
      AcmeResponse down;
      down.status = 503;
      down.body = R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"down for repairs"})";
      down.headers = {{"content-type", "application/problem+json"}};
      return down;
    };
  }
  // Runs the loop for `looks` waits (the last one stops it), recording each wait.
  std::vector<std::chrono::nanoseconds> run_loop(CertResolver& store, int looks) {
    std::vector<std::chrono::nanoseconds> waits;
    RenewalSeams rs{seams(), [&](const StopFlag&, std::chrono::nanoseconds w) {
                      waits.push_back(w);
                      return static_cast<int>(waits.size()) >= looks;
                    },
                    {}};
    StopFlag stop;
    acme_renewal_loop(config, *challenges, store, log, stop, rs);
    return waits;
  }
};

TEST(SiteCertificate, DueAtTheOneThirdMarkAndWaitsSaturate) {
  struct Case {
    std::int64_t now, not_before, not_after;
    bool due;
  } cases[] = {
      {60 * kOneDay, 0, 90 * kOneDay, true},             // exactly 30 of 90 days left
      {60 * kOneDay - 1, 0, 90 * kOneDay, false},        // one second more
      {100 * kOneDay, 0, 90 * kOneDay, true},            // expired
      {30 * kOneDay, 90 * kOneDay, 30 * kOneDay, true},  // a negative lifetime counts as 0: due from its end
      {29 * kOneDay, 90 * kOneDay, 30 * kOneDay, false},
  };
  for (const auto& c : cases) EXPECT_EQ(renewal_due(c.now, c.not_before, c.not_after), c.due) << c.now;

  EXPECT_EQ(stop_wait(0s), 0ns);
  EXPECT_EQ(stop_wait(-5s), 0ns);
  EXPECT_EQ(stop_wait(43200s), std::chrono::nanoseconds(43200'000'000'000));
  const std::chrono::nanoseconds longest(std::int64_t{1} << 62);
  EXPECT_EQ(stop_wait(std::chrono::seconds(std::int64_t{1} << 62)), longest);
  EXPECT_EQ(stop_wait(std::chrono::seconds(std::int64_t{1} << 33)), longest);
  // A real wait that long on a raised flag returns at once.
  StopFlag raised;
  raised.set();
  EXPECT_TRUE(raised.wait(stop_wait(std::chrono::seconds(std::int64_t{1} << 62))));
}

TEST(SiteCertificate, TheFirstStartRequestsAndTheSecondUsesTheSavedOne) {
  SiteFixture f;
  auto first = f.use_saved();
  ASSERT_TRUE(first) << first.error().one_line();
  EXPECT_EQ(f.log.named("cert.requested").size(), 1u);
  EXPECT_TRUE(f.log.named("cert.loaded").empty());

  // Ten days later the saved one is used, whatever force_renewal says.
  f.clock.unix_ += 10 * kOneDay;
  f.config.force_renewal = true;
  auto second = f.use_saved();
  ASSERT_TRUE(second);
  EXPECT_EQ(f.log.named("cert.requested").size(), 1u);
  // 90 days from one minute before issue, 10 days on: 80 whole days left.
  EXPECT_EQ(f.log.messages("cert.loaded"),
            std::vector<std::string>{"acme: using saved certificate, valid for 80 more days"});
  EXPECT_EQ((*second)->chain_der(), (*first)->chain_der());
}

TEST(SiteCertificate, ASavedCertificateIsReplacedWhenANameIsMissingOrItIsDue) {
  SiteFixture f;
  f.config.domains = {"a.test", "b.test"};
  ASSERT_TRUE(f.use_saved());

  // It covers a.test: used.
  f.config.domains = {"a.test"};
  ASSERT_TRUE(f.use_saved());
  EXPECT_EQ(f.log.named("cert.requested").size(), 1u);

  // a.test and c.test: replaced after the message.
  f.config.domains = {"a.test", "c.test"};
  ASSERT_TRUE(f.use_saved());
  EXPECT_EQ(f.log.messages("cert.names_changed"),
            std::vector<std::string>{
                "acme: the saved certificate doesn't cover all of a.test, c.test; requesting a new one"});
  EXPECT_EQ(f.log.named("cert.requested").size(), 2u);

  // 10 of its 90 days left: due, so replaced without a message of its own.
  f.clock.unix_ += 80 * kOneDay;
  ASSERT_TRUE(f.use_saved());
  EXPECT_EQ(f.log.named("cert.requested").size(), 3u);
  EXPECT_EQ(f.log.named("cert.names_changed").size(), 1u);
  EXPECT_EQ(f.log.named("cert.loaded").size(), 1u);

  // A damaged key beside the certificate counts as none.
  std::filesystem::resize_file(f.config.state_folder / "cert-key.pem", 10);
  f.clock.unix_ = 1'800'000'000;
  ASSERT_TRUE(f.use_saved());
  EXPECT_EQ(f.log.named("cert.requested").size(), 4u);
}

TEST(SiteCertificate, ADueButValidCertificateWithTheAuthorityDownEndsTheStart) {
  SiteFixture f;
  ASSERT_TRUE(f.use_saved());
  const std::string saved = test::slurp(f.config.state_folder / "cert.pem");
  f.clock.unix_ += 80 * kOneDay;  // still valid for 10 days
  f.fail_orders();
  auto r = f.use_saved();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().one_line().find("down for repairs"), std::string::npos) << r.error().one_line();
  EXPECT_EQ(test::slurp(f.config.state_folder / "cert.pem"), saved);
}

TEST(SiteCertificate, TheLoopRenewsWhatIsDueMissingOrForced) {
  SiteFixture f;
  auto first = f.use_saved();
  ASSERT_TRUE(first);
  auto store = new_cert_resolver(*first);

  // Good: looks at it and needs nothing. The interval is the wait.
  EXPECT_EQ(f.run_loop(*store, 3), std::vector<std::chrono::nanoseconds>(3, 60s));
  EXPECT_EQ(f.log.named("cert.requested").size(), 1u);

  // Deleted cert.pem: requested at the next look, and the store's fallback replaced.
  std::filesystem::remove(f.config.state_folder / "cert.pem");
  f.run_loop(*store, 2);
  EXPECT_EQ(f.log.named("cert.requested").size(), 2u);
  EXPECT_EQ(f.log.messages("cert.renewed"), std::vector<std::string>{"acme: renewed certificate is now in use"});
  const auto renewed = store->resolve_for_handshake(std::nullopt);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->chain_der(), (*first)->chain_der());
  EXPECT_TRUE(std::filesystem::exists(f.config.state_folder / "cert.pem"));

  // Due: renewed.
  f.clock.unix_ += 61 * kOneDay;
  f.run_loop(*store, 2);
  EXPECT_EQ(f.log.named("cert.renewed").size(), 2u);
  f.clock.unix_ -= 61 * kOneDay;

  // An interval of 0 with force_renewal: one request per look, and every look a second apart.
  f.config.check_interval = 0s;
  f.config.force_renewal = true;
  EXPECT_EQ(f.run_loop(*store, 4), std::vector<std::chrono::nanoseconds>(4, 1s));
  EXPECT_EQ(f.log.named("cert.renewed").size(), 5u);

  // The largest interval the settings allow becomes the longest wait.
  f.config.check_interval = std::chrono::seconds(std::int64_t{1} << 62);
  EXPECT_EQ(f.run_loop(*store, 1), std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(std::int64_t{1} << 62)});
}

TEST(SiteCertificate, AFailedRenewalIsLoggedAndTheOldCertificateStays) {
  SiteFixture f;
  auto first = f.use_saved();
  ASSERT_TRUE(first);
  auto store = new_cert_resolver(*first);
  f.fail_orders();
  f.config.force_renewal = true;
  f.run_loop(*store, 3);
  const auto failed = f.log.named("cert.renew_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, LogLevel::error);
  EXPECT_TRUE(failed[0].msg.starts_with("acme: renewal failed, will retry: ")) << failed[0].msg;
  EXPECT_NE(failed[0].msg.find("down for repairs"), std::string::npos) << failed[0].msg;
  EXPECT_EQ(store->resolve_for_handshake("a.test"), *first);
}

TEST(SiteCertificate, TheRenewalThreadIsNamedAndItsStartCanFail) {
  SiteFixture f;
  auto store = new_cert_resolver();
  auto log = std::make_shared<test::CaptureLog>();
  auto stop = std::make_shared<StopFlag>();

  RenewalSeams failing;
  failing.spawn = [](std::string, std::function<void()>) -> Result<std::thread> {
    return fail("the system could not start a thread: Resource temporarily unavailable");
  };
  auto r = start_renewal_thread(f.config, f.challenges, store, log, stop, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "failed to spawn thread: the system could not start a thread: Resource temporarily unavailable");

  // A real thread ends when the flag is raised during its wait, without a look.
  f.config.check_interval = std::chrono::seconds(std::int64_t{1} << 62);
  std::string name;
  auto ended = std::make_shared<StopFlag>();
  RenewalSeams real;
  real.acme = f.seams();
  real.spawn = [&](std::string n, std::function<void()> body) {
    name = n;
    return platform::spawn_thread(std::move(n), [body = std::move(body), ended] {
      body();
      ended->set();
    });
  };
  ASSERT_TRUE(start_renewal_thread(f.config, f.challenges, store, log, stop, real));
  EXPECT_EQ(name, "acme-renewal");
  stop->set();
  EXPECT_TRUE(ended->wait(10s));
  EXPECT_TRUE(log->named("cert.requested").empty());
}

}  // namespace
}  // namespace qv

// A node-mode host's certificates against the in-process scripted CA: grouping, loading from
// the state folder, the due test, back-off, forced checks, the waits, the status and the check
// thread's start and end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/thread.hpp"
#include "qvserver/src/acme/host_certificates.hpp"
#include "qvserver/tests/acme/support/scripted_ca.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::CaRequest;

// Steps a host's certificates through loading, renewal and failure with a fake clock and a CA
// inside the process. Most tests load through the fixture, whose check thread does nothing, then
// move the clock and call the check themselves; one test lets the real thread run. What happened
// is read back from the log, the state folder, the status list and the certificate lookup. The
// clock starts at 1,800,000,000 and moves only when a test changes it, so waits and due times can
// be compared exactly.
constexpr std::int64_t kDay = 86400;
using Groups = std::vector<std::vector<std::string>>;

TEST(HostCertificates, GroupsTheNames) {
  struct Case {
    std::vector<std::string> domains;
    Groups groups;
  } cases[] = {
      {{"a.test", "www.a.test", "b.test", "WWW.B.TEST"}, {{"a.test", "www.a.test"}, {"b.test", "www.b.test"}}},
      {{"www.c.test"}, {{"www.c.test"}}},
      {{"x.test", "www.x.test"}, {{"www.x.test", "x.test"}}},  // the first name is the smallest
      {{"www.www.d.test", "www.d.test", "d.test"}, {{"www.www.d.test"}, {"d.test", "www.d.test"}}},  // one "www." off
      {{"A.test", "a.TEST", "a.test"}, {{"a.test"}}},          // a repeated name is dropped
      {{"www.", ""}, {{"", "www."}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(group_host_names(c.domains), c.groups) << c.domains.size();
}

void write_pair(const std::filesystem::path& folder, const std::pair<std::string, std::string>& pair) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "cert.pem") << pair.first;
  std::ofstream(folder / "cert-key.pem") << pair.second;
}

struct HostFixture {
  test::TempFolder tmp;
  // Must stay above the CA, which is built from it: members are initialised in the order of their
  // declaration.
  std::shared_ptr<AcmeChallenges> challenges = std::make_shared<AcmeChallenges>();
  test::ScriptedCa ca{challenges};
  test::FakeClock clock;
  std::shared_ptr<test::CaptureLog> log = std::make_shared<test::CaptureLog>();
  std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
  AcmeConfig config;
  std::string thread_name;

  HostFixture() {
    config.directory = ca.directory_url();
    config.domains = {"a.test", "www.a.test", "b.test"};
    config.state_folder = tmp.path / "host";
    // Also the longest wait between checks and the back-off from the third failure on.
    config.check_interval = 12h;
  }
  // Loads with a check thread that does nothing, so the test drives the checks.
  std::shared_ptr<AcmeCertificates> load() {
    RenewalSeams seams;
    // The seams get the address of the fixture's clock, so the fixture has to outlive the
    // certificates it loads.
    seams.acme = ca.seams(&clock);
    seams.spawn = [this](std::string name, std::function<void()>) {
      // Copied before the next line moves the name away.
      thread_name = name;
      return platform::spawn_thread(std::move(name), [] {});
    };
    auto certs = load_host_certificates(config, challenges, log, stop, "shop", seams);
    EXPECT_TRUE(certs) << certs.error().one_line();
    if (certs) {
      // Drops the lambda from the loaded object, as it holds a pointer to this fixture.
      auto& t = (*certs)->seams.spawn;
      t = nullptr;
    }
    return certs ? *certs : nullptr;
  }
  void fail_orders() {
    // Only the order request fails; for other requests the empty result leaves the answer to the
    // CA, so a check gets as far as placing its order.
    ca.script = [](const CaRequest& r, int) -> std::optional<AcmeResponse> {
      if (!r.url.ends_with("/order")) return std::nullopt;
      AcmeResponse down;
      down.status = 503;
      down.body = R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"down"})";
      down.headers = {{"content-type", "application/problem+json"}};
      return down;
    };
  }
};

TEST(HostCertificates, LoadsOwnAndSharedCertificatesAndRequestsTheRest) {
  HostFixture f;
  f.config.domains = {"a.test", "www.a.test", "b.test", "c.test"};
  write_pair(f.config.state_folder, test::test_leaf({"a.test", "www.a.test", "c.test"}));  // shared
  write_pair(f.config.state_folder / "c.test", test::test_leaf({"c.test"}));               // its own
  write_pair(f.config.state_folder / "b.test", test::test_leaf({"other.test"}));           // lacks b.test
  // For c.test both pairs would do, and its own wins over the shared one. The pair in b.test's
  // folder doesn't name b.test, so that group starts with none. The 300,000,000 seconds left are
  // 3472.2 days, logged as 3472.
  auto certs = f.load();
  ASSERT_TRUE(certs);
  EXPECT_EQ(f.thread_name, "acme-shop");
  // test_leaf certificates end at 2,100,000,000; the clock says 1,800,000,000.
  EXPECT_EQ(f.log->messages("cert.loaded"),
            (std::vector<std::string>{
                "acme: a.test, www.a.test: the certificate the host's names shared, valid for 3472 more days",
                "acme: b.test: no certificate yet; requesting one",
                "acme: c.test: its own certificate, valid for 3472 more days"}));
  // The lookup ignores case.
  EXPECT_TRUE(certs->store->resolve_certificate("WWW.A.TEST"));
  EXPECT_FALSE(certs->store->resolve_certificate("b.test"));
  EXPECT_TRUE(certs->store->resolve_certificate("c.test"));

  // The first check requests only the group without a certificate, into its own folder.
  check_host_certificates(*certs, false);
  EXPECT_EQ(f.log->messages("cert.requested"),
            std::vector<std::string>{"acme: requesting a certificate for b.test from " + f.ca.directory_url()});
  EXPECT_EQ(f.log->messages("cert.renewed"), std::vector<std::string>{"acme: b.test: the new certificate is in use"});
  EXPECT_TRUE(std::filesystem::exists(f.config.state_folder / "b.test" / "cert.pem"));
  EXPECT_TRUE(certs->store->resolve_certificate("b.test"));

  auto status = certificate_status_list(*certs);
  ASSERT_EQ(status.size(), 3u);
  EXPECT_TRUE(status[0].shared);
  EXPECT_EQ(status[1].names, std::vector<std::string>{"b.test"});
  // The CA's certificates start a minute before the clock's time and end 90 days after it.
  EXPECT_EQ(status[1].validity, (CertificateValidity{1'800'000'000 - 60, 1'800'000'000 + 90 * kDay}));

  // A forced check gives every group its own certificate; the shared group gets its own folder.
  check_host_certificates(*certs, true);
  // One from the first check and three from the forced one, which also renews the groups that
  // weren't due.
  EXPECT_EQ(f.log->named("cert.renewed").size(), 4u);
  EXPECT_TRUE(std::filesystem::exists(f.config.state_folder / "a.test" / "cert.pem"));
  EXPECT_FALSE(certificate_status_list(*certs)[0].shared);
}

TEST(HostCertificates, DueAtTheOneThirdMarkBacksOffAndWaits) {
  HostFixture f;
  f.config.domains = {"a.test"};
  auto certs = f.load();
  ASSERT_TRUE(certs);
  check_host_certificates(*certs, false);
  ASSERT_EQ(f.log->named("cert.renewed").size(), 1u);
  // The certificate isn't due for weeks, so the wait is capped at the check interval.
  EXPECT_EQ(seconds_to_next_renewal(*certs), 12h);

  // Its lifetime is 90 days and a minute: not due a second before a third of it is left, due then.
  f.clock.unix_ = 1'800'000'000 + 90 * kDay - (90 * kDay + 60) / 3 - 1;
  check_host_certificates(*certs, false);
  EXPECT_EQ(f.log->named("cert.requested").size(), 1u);
  // The clock now says 1,805,183,980, which leaves 2,592,020 of the 7,776,060 seconds: exactly a
  // third.
  f.clock.unix_ += 1;
  f.fail_orders();
  check_host_certificates(*certs, false);
  // The request is logged before the order is placed, so this counts failed attempts too.
  EXPECT_EQ(f.log->named("cert.requested").size(), 2u);

  // Failures back off 15, 60, then 720 minutes; the old certificate stays in use.
  std::vector<std::string> delays;
  // The first round only reads the failure made above. The later rounds wait out 900, 3600 and
  // 43200 seconds and fail again, which makes four failures.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      EXPECT_EQ(seconds_to_next_renewal(*certs),
                std::chrono::seconds(std::vector<int>{900, 3600, 43200}[static_cast<std::size_t>(i - 1)]));
      // A request made too early would add a failure and break the count below.
      check_host_certificates(*certs, false);  // not yet
      // Moves by exactly the reported wait, so this also shows that the group is due at the retry
      // time itself and not a second later.
      f.clock.unix_ += seconds_to_next_renewal(*certs).count();
      check_host_certificates(*certs, false);
    }
    const auto failed = f.log->messages("cert.renew_failed");
    ASSERT_EQ(failed.size(), static_cast<std::size_t>(i + 1));
    delays.push_back(failed.back().substr(failed.back().find("next try in ")));
  }
  // The first certificate and the four failed renewals.
  EXPECT_EQ(f.log->named("cert.requested").size(), 5u);
  // The four failures have the same cause, so the last error stands for them all.
  EXPECT_EQ(delays, (std::vector<std::string>{"next try in 15 minutes: " + certificate_status_list(*certs)[0].last_error.value(),
                                              "next try in 60 minutes: " + *certificate_status_list(*certs)[0].last_error,
                                              "next try in 720 minutes: " + *certificate_status_list(*certs)[0].last_error,
                                              "next try in 720 minutes: " + *certificate_status_list(*certs)[0].last_error}));
  const auto first = f.log->named("cert.renew_failed").front();
  EXPECT_EQ(first.level, LogLevel::error);
  EXPECT_TRUE(first.msg.starts_with("acme: a.test: the request failed; its current certificate stays in use; the "
                                    "host's other names are not affected; next try in 15 minutes: "))
      << first.msg;
  // The clock has moved less than a day past the one-third mark, so the old certificate is still
  // valid.
  EXPECT_TRUE(certs->store->resolve_certificate("a.test"));

  // Past the retry time the wait is a second; a forced check during the back-off requests at once.
  f.clock.unix_ += 50000;
  // 50,000 seconds is more than the 43,200 of the back-off; the wait stops at one second and never
  // reaches zero or below.
  EXPECT_EQ(seconds_to_next_renewal(*certs), 1s);
  f.ca.script = nullptr;
  f.clock.unix_ -= 50000;
  // The clock is back inside the back-off, so only the force gets this request made. Its success
  // clears the error and the back-off, and the wait returns to the interval.
  check_host_certificates(*certs, true);
  EXPECT_EQ(f.log->named("cert.requested").size(), 6u);
  EXPECT_EQ(certificate_status_list(*certs)[0].last_error, std::nullopt);
  EXPECT_EQ(seconds_to_next_renewal(*certs), 12h);
}

TEST(HostCertificates, WithAnHourlyCheckTheLaterDelaysAreAnHour) {
  HostFixture f;
  f.config.domains = {"a.test"};
  // From the third failure on the delay equals the check interval: 60 minutes here, 720 with the
  // fixture's 12 hours.
  f.config.check_interval = 1h;
  auto certs = f.load();
  ASSERT_TRUE(certs);
  f.fail_orders();
  for (int i = 0; i < 4; ++i) {
    // An hour is past the first delay of 15 minutes and exactly meets the later ones, so all four
    // checks place an order.
    if (i > 0) f.clock.unix_ += 3600;
    check_host_certificates(*certs, false);
  }
  std::vector<std::string> minutes;
  // Cuts the text off before " minutes", which leaves "next try in 15".
  for (const auto& m : f.log->messages("cert.renew_failed"))
    minutes.push_back(m.substr(m.find("next try in "), m.find(" minutes") - m.find("next try in ")));
  EXPECT_EQ(minutes, (std::vector<std::string>{"next try in 15", "next try in 60", "next try in 60", "next try in 60"}));
  EXPECT_NE(f.log->messages("cert.renew_failed")[0].find("it has no certificate, so it is not served over HTTPS"),
            std::string::npos);
  EXPECT_EQ(seconds_to_next_renewal(*certs), 1h);
}

TEST(HostCertificates, TheCheckThreadChecksAtOnceAndEndsWithTheStopFlag) {
  HostFixture f;
  f.config.domains = {"a.test"};
  auto ended = std::make_shared<StopFlag>();
  RenewalSeams seams;
  seams.acme = f.ca.seams(&f.clock);
  // Runs the real check loop and sets the flag once it returns, so the test can see the thread's
  // end without joining it. The flag is shared, so it stays alive as long as the thread needs it.
  seams.spawn = [ended](std::string name, std::function<void()> body) {
    return platform::spawn_thread(std::move(name), [body = std::move(body), ended] {
      body();
      ended->set();
    });
  };
  auto certs = load_host_certificates(f.config, f.challenges, f.log, f.stop, "shop", seams);
  ASSERT_TRUE(certs);
  // The first check runs at once; the thread then waits a whole interval.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (f.log->named("cert.renewed").empty() && std::chrono::steady_clock::now() < deadline) ended->wait(5ms);
  EXPECT_EQ(f.log->named("cert.renewed").size(), 1u);
  // The check is done but the thread is still in its wait of 12 hours; the stop flag has to cut
  // that short.
  EXPECT_FALSE(ended->is_set());
  f.stop->set();
  EXPECT_TRUE(ended->wait(10s));

  // Without its check thread the whole load fails, rather than returning certificates that nobody
  // renews.
  RenewalSeams failing;
  failing.spawn = [](std::string, std::function<void()>) -> Result<std::thread> { return fail("no threads left"); };
  auto refused = load_host_certificates(f.config, f.challenges, f.log, f.stop, "shop", failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(), "failed to spawn thread: no threads left");

  // A group's first name becomes a folder under the state folder, and ".." would lead out of it.
  // The spawn seam still fails here, so the different error shows that names are checked before
  // the thread is started.
  f.config.domains = {".."};
  auto bad = load_host_certificates(f.config, f.challenges, f.log, f.stop, "shop", failing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().one_line(), "the name .. can't name a folder");
}

TEST(HostCertificates, AForcedRenewalClearsTheRenewingFlag) {
  HostFixture f;
  f.config.domains = {"a.test"};
  auto certs = f.load();
  ASSERT_TRUE(certs);
  // With the orders failing, the flag must still be cleared; left set, it would report a renewal
  // as running for good.
  f.fail_orders();
  std::atomic<bool> renewing{true};
  // Returns only when the check is over, so the flag and the log can be read straight away.
  run_forced_renewal(*certs, renewing);
  EXPECT_FALSE(renewing.load());
  EXPECT_EQ(f.log->named("cert.renew_failed").size(), 1u);
}

}  // namespace
}  // namespace qv

// Two requests into one state folder at once: the second order starts only after the first
// has written its last file, one account is made, and the folder holds a pair that loads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "qvserver/src/acme/acme_request.hpp"
#include "qvserver/tests/acme/support/scripted_ca.hpp"

namespace qv {
namespace {

TEST(AcmeFolderLock, SecondOrderWaitsForTheFirst) {
  test::TempFolder tmp;
  auto challenges = std::make_shared<AcmeChallenges>();
  test::ScriptedCa ca(challenges);
  test::FakeClock clock;
  test::CaptureLog log;

  std::mutex mu;
  std::condition_variable cv;
  int finalizes = 0;
  bool release = false;
  ca.on_finalize = [&] {
    std::unique_lock<std::mutex> lock(mu);
    if (++finalizes > 1) return;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
  };

  AcmeConfig config;
  config.directory = ca.directory_url();
  config.domains = {"a.test"};
  config.state_folder = tmp.path / "state";
  AcmeConfig same = config;
  same.state_folder = tmp.path.string() + "/./state/";  // the same folder, written otherwise

  Result<std::shared_ptr<const CertifiedKey>> first = fail("not run"), second = fail("not run");
  std::thread a([&] { first = request_certificate(config, *challenges, log, ca.seams(&clock)); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return finalizes == 1; }));
  }
  std::thread b([&] { second = request_certificate(same, *challenges, log, ca.seams(&clock)); });
  // The second request is under way; with a broken lock its directory request would come now.
  EXPECT_FALSE(ca.wait_count("/dir", 2, std::chrono::milliseconds(300)));
  {
    const std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().one_line();
  ASSERT_TRUE(second) << second.error().one_line();

  // Every request of the first order comes before the second order's directory request.
  const auto reqs = ca.requests();
  std::size_t second_dir = 0, first_cert = 0;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].url.ends_with("/dir") && i > 0) second_dir = i;
    if (reqs[i].url.ends_with("/cert/1") && first_cert == 0) first_cert = i;
  }
  EXPECT_LT(first_cert, second_dir);
  EXPECT_EQ(ca.count("/account"), 1);
  EXPECT_EQ(log.named("acme.account").size(), 1u);
  EXPECT_TRUE(read_certificate_folder(config.state_folder, 1'800'000'000).has_value());
  EXPECT_TRUE(ca.faults().empty());
}

}  // namespace
}  // namespace qv

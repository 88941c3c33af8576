// A site's sign-in and password change called from many threads at once by one client: no more
// tries get an answer other than 429 than the per-login limit allows, and good sign-ins one
// after another are never refused by the client's limit of 30.
#include <gtest/gtest.h>

#include <map>

#include "qvserver/tests/calls/support/calls_fixture.hpp"
#include "qvserver/tests/support/at_once.hpp"

namespace qv {
namespace {

using namespace qv::test;

const std::string kPassword = "ann's long password";
constexpr std::string_view kCheapHash =
    "pbkdf2-sha256$1000$cXYtdGVzdC1zYWx0LTE2Yg==$DqKlamCuo47AHzFmtpXbYI+fD9+mvRU4zhEAgGP1pqQ=";  // of kPassword

struct SignInThrottleMt : CallsTest {
  void SetUp() override {
    CallsTest::SetUp();
    // A connection for every call at once: a call that finds the five tries still being checked
    // waits for them with its connection, then decides.
    build(true, 32);
    account("ann@x.test", kPassword, "Ann", std::nullopt, {});
  }
};

TEST_F(SignInThrottleMt, WrongPasswordsTogetherStopAtFive) {
  EXPECT_EQ(statuses_at_once(32, [&](int) { return post("qv.login", {{"login", "ann@x.test"}, {"password", "wrong"}}); }),
            (std::map<std::uint16_t, int>{{403, 5}, {429, 27}}));
  EXPECT_EQ(post("qv.login", {{"login", "ann@x.test"}, {"password", kPassword}}).status, 429);
}

TEST_F(SignInThrottleMt, WrongCurrentPasswordsTogetherStopAtFive) {
  Jar signed_in;
  sign_in(signed_in, "ann@x.test", kPassword);
  const auto statuses = statuses_at_once(16, [&](int) {
    Jar mine = signed_in;
    return post("qv.set_password", {{"current", "not it at all"}, {"password", "a new long password"}}, &mine);
  });
  EXPECT_EQ(statuses, (std::map<std::uint16_t, int>{{403, 5}, {429, 11}}));
}

TEST_F(SignInThrottleMt, GoodSignInsTogetherAreAllLetIn) {
  sql("UPDATE qv_users SET password_hash = '" + std::string(kCheapHash) + "'");
  EXPECT_EQ(statuses_at_once(16,
                             [&](int) {
                               return post("qv.login", {{"login", "ann@x.test"}, {"password", kPassword}});
                             }),
            (std::map<std::uint16_t, int>{{200, 16}}));
}

TEST_F(SignInThrottleMt, GoodSignInsOneAfterAnotherAreNeverRefused) {
  // The password stored with a small count, which the hash text carries, keeps 40 checks quick.
  sql("UPDATE qv_users SET password_hash = '" + std::string(kCheapHash) + "'");
  for (int i = 0; i < 40; ++i) {
    const Response in = post("qv.login", {{"login", "ann@x.test"}, {"password", kPassword}});
    ASSERT_EQ(in.status, 200) << "sign-in " << i + 1 << ": " << body_of(in);
  }
  EXPECT_EQ(calls->sign_in_throttle.addresses.size(), 0u);
  EXPECT_EQ(calls->sign_in_throttle.pairs.size(), 0u);
}

}  // namespace
}  // namespace qv

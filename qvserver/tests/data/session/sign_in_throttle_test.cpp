// The sign-in throttle operations over a throttle with the sites' limits and a clock the test
// moves.
#include <gtest/gtest.h>

#include <string>

#include "qvserver/src/data/session/sign_in_throttle.hpp"
#include "qvserver/tests/lib/manual_clock.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

const platform::IpAddress kClient = platform::IpAddress::v4(192, 0, 2, 7);
const platform::IpAddress kMapped =
    platform::IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7});

struct SignInThrottleOps : testing::Test {
  test::ManualClock clock;
  SignInThrottle throttle{5, 30, clock.clock()};

  void fail(const platform::IpAddress& who, const SignInLogin& login, int times = 1) {
    for (int i = 0; i < times; ++i) record_failed_sign_in(throttle, who, login);
  }
  bool blocked(const platform::IpAddress& who, const SignInLogin& login) {
    return sign_in_wait(throttle, who, login).blocked;
  }
};

TEST_F(SignInThrottleOps, TheKeyFoldsTheAddressAndTheLogin) {
  const SignInKey key = login_throttle_key(kMapped, std::string_view("  \xc3\x80lice@Example.org\xe3\x80\x80"));
  EXPECT_EQ(key.address, kClient);
  EXPECT_EQ(std::get<std::optional<std::string>>(key.login), "\xc3\xa0lice@example.org");
  const std::string long_login = std::string(300, 'X');
  const SignInKey cut = login_throttle_key(kClient, std::string_view(long_login));
  EXPECT_EQ(std::get<std::optional<std::string>>(cut.login), std::string(256, 'x'));
  const SignInKey none = login_throttle_key(kClient, std::optional<std::string_view>());
  EXPECT_EQ(std::get<std::optional<std::string>>(none.login), std::nullopt);
  EXPECT_EQ(std::get<std::int64_t>(login_throttle_key(kClient, std::int64_t{42}).login), 42);
  // The text "42" and the account id 42 are different keys, and so are no login and "".
  EXPECT_NE(login_throttle_key(kClient, std::string_view("42")).failure_key().text(),
            login_throttle_key(kClient, std::int64_t{42}).failure_key().text());
  EXPECT_NE(login_throttle_key(kClient, std::string_view("")).failure_key().text(),
            none.failure_key().text());
}

TEST_F(SignInThrottleOps, FiveFailuresBlockTheLoginInAllItsForms) {
  fail(kClient, std::string_view("Alice"), 2);
  fail(kClient, std::string_view("  alice "), 1);
  fail(kMapped, std::string_view("ALICE"), 1);  // the mapped address is the same client
  EXPECT_FALSE(blocked(kClient, std::string_view("alice")));
  fail(kClient, std::string_view("alice\t"));
  const FailureWait wait = sign_in_wait(throttle, kMapped, std::string_view("aLiCe"));
  EXPECT_TRUE(wait.blocked);
  EXPECT_EQ(wait.seconds_left, 900u);
  clock.advance(899s + 500ms);
  EXPECT_EQ(sign_in_wait(throttle, kClient, std::string_view("alice")).seconds_left, 1u);  // fractions dropped, at least 1

  // Another login, another address, and the account id keys are still free.
  EXPECT_FALSE(blocked(kClient, std::string_view("bob")));
  EXPECT_FALSE(blocked(platform::IpAddress::v4(192, 0, 2, 8), std::string_view("alice")));
  EXPECT_FALSE(blocked(kClient, std::int64_t{1}));
  clock.advance(500ms);
  EXPECT_FALSE(blocked(kClient, std::string_view("alice")));
}

TEST_F(SignInThrottleOps, AccountIdsCountApartAndClearingKeepsTheAddressCount) {
  fail(kClient, std::int64_t{7}, 5);
  EXPECT_TRUE(blocked(kClient, std::int64_t{7}));
  EXPECT_FALSE(blocked(kClient, std::string_view("7")));
  EXPECT_FALSE(blocked(kClient, std::int64_t{8}));
  clear_failed_sign_ins(throttle, kMapped, std::int64_t{7});
  EXPECT_FALSE(blocked(kClient, std::int64_t{7}));
  EXPECT_EQ(throttle.addresses.failures(FailureKey::address(kClient)), 5u);
}

TEST_F(SignInThrottleOps, TheAddressLimitIsThirtyAndTheLongerWaitWins) {
  for (int i = 0; i < 29; ++i) fail(kClient, std::string_view("user" + std::to_string(i)));
  EXPECT_FALSE(blocked(kClient, std::string_view("fresh")));
  clock.advance(100s);
  fail(kClient, std::optional<std::string_view>());  // the site administration's form: no login
  const FailureWait by_address = sign_in_wait(throttle, kClient, std::string_view("fresh"));
  EXPECT_TRUE(by_address.blocked);
  EXPECT_EQ(by_address.seconds_left, 800u);  // the address's window began with the first failure
  // A key blocked later than its address: the longer of the two waits.
  fail(kClient, std::string_view("late"), 5);
  EXPECT_EQ(sign_in_wait(throttle, kClient, std::string_view("late")).seconds_left, 900u);
  EXPECT_EQ(sign_in_wait(throttle, kClient, std::string_view("user0")).seconds_left, 800u);
}

}  // namespace
}  // namespace qv

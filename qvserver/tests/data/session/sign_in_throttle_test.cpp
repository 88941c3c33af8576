// The sign-in throttle operations over a throttle with the sites' limits and a clock the test
// moves.
#include "qvserver/src/data/session/sign_in_throttle.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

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
    for (int i = 0; i < times; ++i) {
      auto attempt = reserve_sign_in(throttle, who, login);
      ASSERT_TRUE(attempt) << "failure " << i + 1 << " was refused";
      attempt->failed();
    }
  }
  // The wait of an attempt that is refused; not blocked when it would be tried.
  FailureWait wait_for(const platform::IpAddress& who, const SignInLogin& login) {
    auto attempt = reserve_sign_in(throttle, who, login);
    return attempt ? FailureWait{} : attempt.error();
  }
  bool blocked(const platform::IpAddress& who, const SignInLogin& login) { return wait_for(who, login).blocked; }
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
  const FailureWait wait = wait_for(kMapped, std::string_view("aLiCe"));
  EXPECT_TRUE(wait.blocked);
  EXPECT_EQ(wait.seconds_left, 900u);
  clock.advance(899s + 500ms);
  EXPECT_EQ(wait_for(kClient, std::string_view("alice")).seconds_left, 1u);  // fractions dropped, at least 1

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
  reserve_sign_in(throttle, kMapped, std::int64_t{6})->succeeded();  // another account's success clears nothing
  EXPECT_TRUE(blocked(kClient, std::int64_t{7}));
  fail(kClient, std::string_view("ann"), 4);
  reserve_sign_in(throttle, kMapped, std::string_view("ann"))->succeeded();
  EXPECT_FALSE(blocked(kClient, std::string_view("ann")));
  EXPECT_EQ(throttle.pairs.failures(login_throttle_key(kClient, std::string_view("ann")).failure_key()), std::nullopt);
  EXPECT_EQ(throttle.addresses.failures(FailureKey::address(kClient)), 9u);
}

TEST_F(SignInThrottleOps, TheAddressLimitIsThirtyAndTheLongerWaitWins) {
  for (int i = 0; i < 24; ++i) fail(kClient, std::string_view("user" + std::to_string(i)));
  EXPECT_FALSE(blocked(kClient, std::string_view("fresh")));
  clock.advance(100s);
  fail(kClient, std::optional<std::string_view>());  // no login
  // A key blocked later than its address: the longer of the two waits.
  fail(kClient, std::string_view("late"), 5);
  const FailureWait by_address = wait_for(kClient, std::string_view("fresh"));
  EXPECT_TRUE(by_address.blocked);
  EXPECT_EQ(by_address.seconds_left, 800u);  // the address's window began with the first failure
  EXPECT_FALSE(blocked(platform::IpAddress::v4(192, 0, 2, 8), std::string_view("fresh")));
  EXPECT_EQ(wait_for(kClient, std::string_view("late")).seconds_left, 900u);
  EXPECT_EQ(wait_for(kClient, std::string_view("user0")).seconds_left, 800u);
}

TEST_F(SignInThrottleOps, HeldTriesCountAndAreGivenBackUnlessTheyFail) {
  const SignInLogin ann = std::string_view("ann");
  const FailureKey pair = login_throttle_key(kClient, ann).failure_key();
  const FailureKey address = FailureKey::address(kClient);
  {
    std::vector<SignInTry> held;
    for (int i = 0; i < 5; ++i) held.push_back(*reserve_sign_in(throttle, kClient, ann));
    EXPECT_FALSE(blocked(kClient, std::string_view("bob")));  // 5 of the address's 30
    held[0].failed();
  }  // four given back: one failure counted, for the key and for the address
  EXPECT_EQ(throttle.pairs.failures(pair), 1u);
  EXPECT_EQ(throttle.addresses.failures(address), 1u);
  // A refusal by the address gives back the try the key's table held.
  fail(kClient, std::string_view("many"), 4);
  for (int i = 0; i < 25; ++i) fail(kClient, std::string_view("x" + std::to_string(i)));
  EXPECT_TRUE(blocked(kClient, std::string_view("many")));
  EXPECT_FALSE(throttle.pairs.wait(login_throttle_key(kClient, std::string_view("many")).failure_key()).blocked);
  // A try that was never checked counts nothing, and its entry goes with it.
  { auto given_back = reserve_sign_in(throttle, platform::IpAddress::v4(192, 0, 2, 9), std::int64_t{3}); }
  EXPECT_EQ(throttle.pairs.failures(login_throttle_key(kClient, std::int64_t{3}).failure_key()), std::nullopt);
  EXPECT_EQ(throttle.addresses.failures(FailureKey::address(platform::IpAddress::v4(192, 0, 2, 9))), std::nullopt);
}

// Until `count` attempts wait in the table (an attempt that must come to wait does).
void until_waiting(const FailureTable& table, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (table.waiting() != count && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(table.waiting(), count);
}

TEST_F(SignInThrottleOps, AnAttemptWaitsOutHeldTriesThenDecides) {
  const SignInLogin ann = std::string_view("ann");
  std::vector<SignInTry> held;
  for (int i = 0; i < 5; ++i) held.push_back(*reserve_sign_in(throttle, kClient, ann));
  // Five tries held and nothing failed: a sixth is not refused but waits for one of them to end.
  auto sixth = std::async(std::launch::async,
                          [&] { return reserve_sign_in(throttle, kMapped, std::string_view(" ANN")); });
  until_waiting(throttle.pairs, 1);
  held[0].succeeded();
  auto let_in = sixth.get();
  ASSERT_TRUE(let_in);
  held[0] = std::move(*let_in);
  // Three failures and two held: the next one waits again, and is refused when the failures
  // reach the limit.
  for (int i = 0; i < 3; ++i) held[i].failed();
  auto seventh = std::async(std::launch::async, [&] { return reserve_sign_in(throttle, kClient, ann); });
  until_waiting(throttle.pairs, 1);
  held[3].failed();
  held[4].failed();
  const auto refused = seventh.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().seconds_left, 900u);
  EXPECT_EQ(throttle.pairs.failures(login_throttle_key(kClient, ann).failure_key()), 5u);
  EXPECT_EQ(throttle.pairs.waiting(), 0u);
}

}  // namespace
}  // namespace qv

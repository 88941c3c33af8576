#include "qvserver/src/lib/failure_table.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "qvserver/src/lib/client_address.hpp"
#include "qvserver/src/lib/secret_random.hpp"
#include "qvserver/tests/lib/manual_clock.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using platform::IpAddress;

IpAddress ip(std::string_view text) { return *platform::parse_ip_address(text); }

TEST(FailureTable, BlocksAtTheLimitForTheRestOfAFixedWindow) {
  struct Case {
    std::chrono::milliseconds after_first;  // when the wait is asked, from the first failure
    bool blocked;
    std::uint64_t seconds_left;
  };
  const Case cases[] = {
      {0ms, true, 900},       {60'000ms, true, 840},   {839'400ms, true, 60},
      {899'000ms, true, 1},   {899'500ms, true, 1},    {899'999ms, true, 1},
      {900'000ms, false, 0},  {1'500'000ms, false, 0},
  };
  for (const auto& c : cases) {
    test::ManualClock t;
    FailureTable table(5, t.clock());
    const auto a = ip("192.0.2.7");
    for (int i = 0; i < 4; ++i) {
      table.note_address_failure(a);
      EXPECT_FALSE(table.address_wait(a).blocked) << "after " << i + 1 << " failures";
    }
    table.note_address_failure(a);  // the fifth, still in the window begun by the first
    t.advance(c.after_first);
    const auto w = table.address_wait(a);
    EXPECT_EQ(w.blocked, c.blocked) << c.after_first.count();
    EXPECT_EQ(w.seconds_left, c.seconds_left) << c.after_first.count();
  }
}

TEST(FailureTable, WindowIsFixedAndRefusedAttemptsAreNotCounted) {
  test::ManualClock t;
  FailureTable table(5, t.clock());
  const auto a = ip("192.0.2.7");
  table.note_address_failure(a);
  t.advance(100s);
  for (int i = 0; i < 4; ++i) table.note_address_failure(a);  // later failures don't move the window
  t.advance(700s);
  ASSERT_TRUE(table.address_wait(a).blocked);
  EXPECT_EQ(table.address_wait(a).seconds_left, 100u);
  // A caller refused by the wait counts nothing, so the client is free 900 s after its first failure.
  t.advance(100s);
  EXPECT_FALSE(table.address_wait(a).blocked);
  EXPECT_EQ(table.failures(FailureKey::address(a)), 5u);
  // The next failure starts a new window with one failure.
  table.note_address_failure(a);
  EXPECT_EQ(table.failures(FailureKey::address(a)), 1u);
  EXPECT_FALSE(table.address_wait(a).blocked);
}

TEST(FailureTable, ForgettingClearsOnlyThatKey) {
  test::ManualClock t;
  FailureTable table(2, t.clock());
  const auto a = ip("192.0.2.7");
  const auto b = ip("2001:db8::1");
  table.forget_address(a);  // nothing to forget
  EXPECT_EQ(table.size(), 0u);
  for (int i = 0; i < 2; ++i) {
    table.note_address_failure(a);
    table.note_address_failure(b);
  }
  table.forget_address(a);
  EXPECT_FALSE(table.address_wait(a).blocked);
  EXPECT_TRUE(table.address_wait(b).blocked);
  EXPECT_EQ(table.size(), 1u);
}

TEST(FailureTable, MappedAddressesShareTheirIpv4Entry) {
  test::ManualClock t;
  FailureTable table(5, t.clock());
  for (int i = 0; i < 3; ++i) table.note_address_failure(ip("127.0.0.1"));
  for (int i = 0; i < 2; ++i) table.note_address_failure(ip("::ffff:127.0.0.1"));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.address_wait(ip("127.0.0.1")).blocked);
  EXPECT_TRUE(table.address_wait(ip("::ffff:127.0.0.1")).blocked);
  // Other IPv6 forms near the mapped one are addresses of their own.
  EXPECT_FALSE(table.address_wait(ip("::127.0.0.1")).blocked);
  EXPECT_FALSE(table.address_wait(ip("::fffe:127.0.0.1")).blocked);
}

TEST(FailureTable, KeysOfAddressLoginAndAccountAreApart) {
  test::ManualClock t;
  FailureTable table(1, t.clock());
  const auto a = ip("192.0.2.7");
  table.note_login_failure(a, "alice");
  EXPECT_TRUE(table.login_wait(a, "alice").blocked);
  EXPECT_FALSE(table.login_wait(a, "bob").blocked);
  EXPECT_FALSE(table.login_wait(a, "").blocked);            // the empty login text ...
  EXPECT_FALSE(table.login_wait(a, std::nullopt).blocked);  // ... and no login are other keys
  table.note_login_failure(a, std::nullopt);
  EXPECT_TRUE(table.login_wait(a, std::nullopt).blocked);
  EXPECT_FALSE(table.login_wait(a, "").blocked);
  EXPECT_FALSE(table.address_wait(a).blocked);
  EXPECT_FALSE(table.wait(FailureKey::account(a, 7)).blocked);
  table.note_failure(FailureKey::account(a, 7));
  EXPECT_TRUE(table.wait(FailureKey::account(a, 7)).blocked);
  EXPECT_FALSE(table.wait(FailureKey::account(a, 8)).blocked);
  EXPECT_TRUE(table.login_wait(ip("::ffff:192.0.2.7"), "alice").blocked);
  table.forget_login(a, "alice");
  EXPECT_FALSE(table.login_wait(a, "alice").blocked);
  EXPECT_TRUE(table.login_wait(a, std::nullopt).blocked);
}

TEST(FailureTable, ThinsPassedWindowsOnlyAboveTenThousandEntries) {
  test::ManualClock t;
  FailureTable table(5, t.clock());
  auto nth = [](std::uint32_t i) {
    return IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                         static_cast<std::uint8_t>(i));
  };
  for (std::uint32_t i = 0; i < 4000; ++i) table.note_address_failure(nth(i));
  t.advance(900s);
  for (std::uint32_t i = 4000; i < 9999; ++i) table.note_address_failure(nth(i));
  // 9,999 entries: the 10,000th failure thins nothing.
  table.note_address_failure(nth(9999));
  EXPECT_EQ(table.size(), 10000u);
  // 10,000 entries, 4,000 of them 900 s old: the next failure leaves 6,000 plus its own.
  table.note_address_failure(nth(10000));
  EXPECT_EQ(table.size(), 6001u);
  EXPECT_FALSE(table.failures(FailureKey::address(nth(0))).has_value());
  EXPECT_EQ(table.failures(FailureKey::address(nth(4000))), 1u);
}

TEST(FailureTable, HeldTriesCountTowardTheLimitUntilTheyEnd) {
  test::ManualClock t;
  FailureTable table(3, t.clock());
  const auto key = FailureKey::address(ip("192.0.2.7"));
  auto first = table.reserve(key);
  ASSERT_TRUE(first);
  t.advance(10s);
  table.note_failure(key);
  auto third = table.reserve(key);
  ASSERT_TRUE(third);
  // One failure and two tries held fill the limit of 3; the wait runs from the first try.
  const auto refused = table.reserve(key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().seconds_left, 890u);
  EXPECT_TRUE(table.wait(key).blocked);
  EXPECT_TRUE(table.note_failure_unless_refused(key).blocked);
  EXPECT_EQ(table.failures(key), 1u);
  // A try given back frees its place; a failed one keeps it as a failure.
  first->give_back();
  first->failed();  // ended already: nothing more
  EXPECT_FALSE(table.wait(key).blocked);
  third->failed();
  EXPECT_EQ(table.failures(key), 2u);
  // Forgetting clears the failures, not the tries still held.
  auto a = table.reserve(key);
  ASSERT_TRUE(a);
  table.forget(key);
  EXPECT_EQ(table.failures(key), 0u);
  auto b = table.reserve(key);
  auto c = table.reserve(key);
  ASSERT_TRUE(b && c);
  EXPECT_FALSE(table.reserve(key));
  c->succeeded();  // the key's failures are gone; a and b still hold theirs
  EXPECT_FALSE(table.note_failure_unless_refused(key).blocked);
  EXPECT_TRUE(table.note_failure_unless_refused(key).blocked);
  EXPECT_EQ(table.failures(key), 1u);
}

TEST(FailureTable, TriesThatDontFailLeaveNoEntry) {
  test::ManualClock t;
  FailureTable table(5, t.clock());
  const auto key = FailureKey::login(ip("192.0.2.7"), "ann");
  {
    auto held = table.reserve(key);
    ASSERT_TRUE(held);
    EXPECT_EQ(table.size(), 1u);
    FailureTable::Reservation moved = std::move(*held);
    auto other = table.reserve(key);
    ASSERT_TRUE(other);
    moved = std::move(*other);  // the first try is given back, the second taken over
    EXPECT_EQ(table.failures(key), 0u);
  }
  EXPECT_EQ(table.size(), 0u);
  table.reserve(key)->succeeded();
  EXPECT_EQ(table.size(), 0u);
}

TEST(FailureTable, ACheckThatOutlastsItsWindowFailsIntoANewOne) {
  test::ManualClock t;
  FailureTable table(2, t.clock());
  const auto key = FailureKey::address(ip("192.0.2.7"));
  table.note_failure(key);
  auto slow = table.reserve(key);
  ASSERT_TRUE(slow);
  t.advance(900s);
  // The old window's failure has lapsed; the held try still counts in the next window.
  auto next = table.reserve(key);
  ASSERT_TRUE(next);
  const auto refused = table.reserve(key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().seconds_left, 900u);
  t.advance(5s);
  slow->failed();
  EXPECT_EQ(table.failures(key), 1u);
  next->failed();
  EXPECT_EQ(table.failures(key), 2u);
  EXPECT_EQ(table.wait(key).seconds_left, 895u);  // the window began when the new try was taken
}

TEST(FailureTable, ThinningKeepsTheEntriesOfHeldTries) {
  test::ManualClock t;
  FailureTable table(5, t.clock());
  auto nth = [](std::uint32_t i) {
    return FailureKey::address(IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                             static_cast<std::uint8_t>(i)));
  };
  table.note_failure(nth(0));
  auto held = table.reserve(nth(0));
  ASSERT_TRUE(held);
  for (std::uint32_t i = 1; i < 10001; ++i) table.note_failure(nth(i));
  t.advance(900s);
  table.note_failure(nth(10001));  // every other window has passed
  EXPECT_EQ(table.size(), 2u);
  held->failed();
  EXPECT_EQ(table.failures(nth(0)), 1u);
}

TEST(ClientAddress, FoldsOnlyTheMappedForm) {
  EXPECT_EQ(fold_client_address(ip("::ffff:10.1.2.3")), ip("10.1.2.3"));
  EXPECT_EQ(fold_client_address(ip("10.1.2.3")), ip("10.1.2.3"));
  EXPECT_EQ(fold_client_address(ip("::1")), ip("::1"));
  EXPECT_EQ(fold_client_address(ip("1::ffff:10.1.2.3")), ip("1::ffff:10.1.2.3"));
}

TEST(SecretRandom, HexLengthAndComparison) {
  const auto a = random_hex_secret(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, random_hex_secret(16));
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
  EXPECT_TRUE(same_secret("", ""));
}

}  // namespace
}  // namespace qv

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

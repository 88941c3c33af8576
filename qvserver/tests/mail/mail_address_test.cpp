/*
 * Pins which addresses check_mail_address accepts and which bare domains is_valid_mail_domain
 * accepts, mostly by pairs on either side of a length or placement rule.
 */
#include "qvserver/src/mail/mail_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(MailAddress, Checks) {
  const std::string l64(64, 'a');
  const std::string label63(63, 'b');
  // 63 + 63 + 63 + 61 bytes and three periods make 253, with no label over 63, so the case built
  // from it turns on the address's total length.
  const std::string long_domain = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'c');
  const std::pair<std::string, bool> cases[] = {
      {"a@example.com", true},
      {l64 + "@x.io", true},
      {l64 + "a@x.io", false},
      {"x@" + long_domain, false},  // 255 bytes in all, a domain of 253
      {"a.b@x.io", true},
      {".a@x.io", false},
      {"a.@x.io", false},
      {"a..b@x.io", false},
      {"a+b!#$%&'*/=?^_`{|}~-@x.io", true},
      {"a b@x.io", false},
      {"@x.io", false},
      {"a@localhost", false},
      {"a@-x.io", false},
      {"a@x-.io", false},
      {"a@x..io", false},
      {"a@x.io.", false},
      {"noat", false},
      {"a@b@x.io", false},
  };
  for (const auto& [address, ok] : cases) EXPECT_EQ(check_mail_address(address), ok) << address;
  // A single label passes here although a@localhost fails above: the period is asked for by the
  // address check, not by the domain check.
  EXPECT_TRUE(is_valid_mail_domain("localhost"));
  EXPECT_TRUE(is_valid_mail_domain(label63 + ".x"));
  EXPECT_FALSE(is_valid_mail_domain(std::string(64, 'x') + ".y"));
  EXPECT_FALSE(is_valid_mail_domain(""));
  EXPECT_FALSE(is_valid_mail_domain(".x"));
  EXPECT_FALSE(is_valid_mail_domain("x_y.z"));
}

}  // namespace
}  // namespace qv

/*
 * Checks the DER time reader, the walkers that take validity and DNS names out of a certificate,
 * and the check that a PEM certificate covers a list of names. Certificates come from the
 * generated test folder as bytes or text, while the time and length cases are byte strings built
 * by hand. Expected times are Unix seconds. Several cases give the same damaged bytes to both
 * walkers, to show which damage stops both and which costs just the names.
 */
#include "qvserver/src/tls/der_walk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvserver/tests/tls/support/tls_test_support.hpp"

namespace qv {
namespace {

using test::cert_der;
using test::cert_text;
using testing::ElementsAre;

// The span borrows the characters, so the text must outlive it; callers here pass literals and
// named strings.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ReadDerTime, Table) {
  struct Case {
    std::uint8_t tag;
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The two-digit years of tag 23 turn at 50: 49 is 2049, whose last second is 2524607999, and 50
  // is 1950, hence the negative value. The first tag 24 row is the very next second, 2524608000.
  const Case cases[] = {
      {23, "491231235959Z", 2524607999},
      {23, "500101000000Z", -631152000},
      {23, "240101000000Z", 1704067200},
      {24, "20500101000000Z", 2524608000},
      {24, "20510101123456Z", 2556189296},
      {24, "20500101000000.5Z", std::nullopt},  // fraction
      {24, "500101000000Z", std::nullopt},      // UTCTime form under tag 24
      {23, "20500101000000Z", std::nullopt},    // GeneralizedTime form under tag 23
      {23, "4912312359590", std::nullopt},      // no Z
      {23, "4912312359+1Z", std::nullopt},      // not a number
      {23, "491231235959+0100", std::nullopt},  // offset
      {23, "", std::nullopt},
      {12, "491231235959Z", std::nullopt},      // another tag
      {23, "49123123595\xc3\xa9", std::nullopt},
      // Fields out of range are taken as read: month 13 of 2023 is January 2024.
      {24, "20231301000000Z", 1704067200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_der_time(c.tag, bytes(c.text)), c.want) << c.text;
  }
}

TEST(CertificateValidity, UtcAndGeneralizedTimesAndVersion1) {
  // 2024-01-01 to 2034-01-01, both at midnight UTC.
  const CertificateValidity v3{1704067200, 2019686400};
  EXPECT_EQ(certificate_validity(cert_der("san.der")), v3);
  EXPECT_EQ(certificate_validity(cert_der("v1.der")), v3);  // no version element
  // The dates come back as written, without a look at the clock: 2020 to 2021 here, 2040 to 2041
  // below.
  EXPECT_EQ(certificate_validity(cert_der("expired.der")), (CertificateValidity{1577836800, 1609459200}));
  EXPECT_EQ(certificate_validity(cert_der("future.der")), (CertificateValidity{2208988800, 2240611200}));
  // The end is the table's 20510101123456Z, a year that tag 23 can't express.
  EXPECT_EQ(certificate_validity(cert_der("generalized.der")), (CertificateValidity{1704067200, 2556189296}));
}

TEST(CertificateDnsNames, SubjectAltNamesOnly) {
  EXPECT_THAT(*certificate_dns_names(cert_der("san.der")), ElementsAre("a.test", "b.test"));
  EXPECT_THAT(*certificate_dns_names(cert_der("critical.der")), ElementsAre("crit.test"));
  // An empty list means the certificate was read and has no DNS names; malformed input gives no
  // value at all.
  EXPECT_TRUE(certificate_dns_names(cert_der("cnonly.der"))->empty());
  EXPECT_TRUE(certificate_dns_names(cert_der("v1.der"))->empty());
}

TEST(CertificateDer, EveryCutIsRefused) {
  const auto der = cert_der("san.der");
  // Runs from the empty input to one byte short of the whole. The outer length then claims more
  // than is there, so both walkers must refuse.
  for (std::size_t n = 0; n < der.size(); ++n) {
    const std::span<const std::uint8_t> cut(der.data(), n);
    EXPECT_FALSE(certificate_validity(cut).has_value()) << n;
    EXPECT_FALSE(certificate_dns_names(cut).has_value()) << n;
  }
}

TEST(CertificateDer, ExtensionRunningPastItsListLosesTheNamesOnly) {
  auto der = cert_der("san.der");
  // The subjectAltName extension is the last one: make its SEQUENCE claim one byte more.
  const std::vector<std::uint8_t> oid = {0x06, 0x03, 0x55, 0x1D, 0x11};
  auto it = std::search(der.begin(), der.end(), oid.begin(), oid.end());
  ASSERT_NE(it, der.end());
  const auto at = static_cast<std::size_t>(it - der.begin());
  ASSERT_GE(at, 2u);
  // The identifier is the extension's first element, so the SEQUENCE tag and its one-byte length
  // stand right before it.
  ASSERT_EQ(der[at - 2], 0x30);
  // Adding one must stay in the short form: 0x7F + 1 would be 0x80, which has another meaning.
  ASSERT_LT(der[at - 1], 0x7F);
  der[at - 1] += 1;
  EXPECT_FALSE(certificate_dns_names(der).has_value());
  EXPECT_EQ(certificate_validity(der), (CertificateValidity{1704067200, 2019686400}));
}

TEST(CertificateDer, LengthForms) {
  // Certificate { TBS { serial, alg, issuer, Validity { UTCTime, UTCTime } } } with a long-form
  // length, then the same with forms that must be refused.
  const std::string t1 = "\x17\x0d" "240101000000Z";
  // The literal is split after \x0d because a hex escape would swallow the digits that follow.
  // 0x0d is the 13 characters of the time.
  const std::string t2 = "\x17\x0d" "340101000000Z";
  const std::string validity = std::string("\x30") + char(t1.size() + t2.size()) + t1 + t2;
  // The sizes are given because a plain literal would end at its zero byte.
  const std::string head = std::string("\x02\x01\x01", 3) + std::string("\x30\x00", 2) + std::string("\x30\x00", 2);
  const std::string tbs_body = head + validity;
  // 0x81 says one length byte follows: 7 bytes of head and 32 of validity make 39. The short form
  // would hold that too, and the walker takes either.
  const std::string tbs = std::string("\x30\x81") + char(tbs_body.size()) + tbs_body;
  const std::string cert = std::string("\x30") + char(tbs.size()) + tbs;
  EXPECT_EQ(certificate_validity(bytes(cert)), (CertificateValidity{1704067200, 2019686400}));
  std::string indefinite = cert;
  // Index 3 is the inner length byte, after the two outer header bytes and the inner tag.
  indefinite[3] = '\x80';  // long form with no length bytes
  EXPECT_FALSE(certificate_validity(bytes(indefinite)));
  // Five length bytes that still spell 42: the count is what gets refused, as the same value in
  // four bytes passes below.
  const std::string five = std::string("\x30\x85\x00\x00\x00\x00", 6) + char(tbs.size()) + tbs;
  EXPECT_FALSE(certificate_validity(bytes(five)));
  const std::string four = std::string("\x30\x84\x00\x00\x00", 5) + char(tbs.size()) + tbs;
  EXPECT_TRUE(certificate_validity(bytes(four)));
}

TEST(CertificateCoversNames, Table) {
  const std::string san = cert_text("san.pem");
  EXPECT_TRUE(certificate_covers_names(san, {"a.test", "B.TEST"}));
  // An empty list is covered by a certificate that can be read, but not by text without one, as
  // the last two checks show.
  EXPECT_TRUE(certificate_covers_names(san, {}));
  EXPECT_FALSE(certificate_covers_names(san, {"a.test", "c.test"}));
  EXPECT_FALSE(certificate_covers_names(san, {"127.0.0.1"}));  // an IP entry is no DNS name
  EXPECT_FALSE(certificate_covers_names(cert_text("cnonly.pem"), {"cn-only.test"}));
  // The first certificate block counts, after a key block.
  EXPECT_TRUE(certificate_covers_names(cert_text("keyfirst.pem"), {"a.test"}));
  EXPECT_FALSE(certificate_covers_names(cert_text("ec.key"), {}));
  EXPECT_FALSE(certificate_covers_names("-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n", {}));
}

}  // namespace
}  // namespace qv

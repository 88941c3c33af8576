// The certificate record of the node status for ACME hosts: the dates of the group that ends
// first, and one entry per group.
#include <gtest/gtest.h>

#include "qvserver/src/node/node_status.hpp"

namespace qv {
namespace {

// Checks the JSON status record built from a set of ACME certificate groups at a fixed time. The
// helpers turn plain values into groups and pass them to certificate_status, so neither a real
// certificate nor the clock is involved. The top-level dates come from a single group, while the
// names array reports each group separately.
constexpr std::int64_t kDay = 86400;
// 2027-01-15T08:00:00Z in Unix seconds; the date strings expected below are offsets from it, so
// changing it means recomputing them.
constexpr std::int64_t kNow = 1'800'000'000;

ManagedCertificate group(std::vector<std::string> names, std::optional<CertificateValidity> validity,
                         std::optional<std::string> error = std::nullopt, bool shared = false) {
  ManagedCertificate m;
  m.config.domains = std::move(names);
  m.validity = validity;
  m.last_error = std::move(error);
  m.shared = shared;
  return m;
}

Json acme_status(std::vector<ManagedCertificate> groups, bool renewing = false) {
  AcmeRuntimeCertificate acme;
  acme.certificates = std::make_shared<AcmeCertificates>();
  acme.certificates->entries = std::move(groups);
  // The flag is written through the pointer that a default-constructed AcmeRuntimeCertificate
  // already holds; only the certificates need allocating here.
  acme.renewing->store(renewing);
  return certificate_status(RuntimeCertificate{acme}, kNow);
}

TEST(AcmeCertificateStatus, DatesOfTheGroupThatEndsFirst) {
  const CertificateValidity later{kNow - 10 * kDay, kNow + 80 * kDay};
  // The extra 100 seconds show up as 08:01:40 in not_after but don't add a day: 2592100 / 86400
  // gives 30.
  const CertificateValidity sooner{kNow - 60 * kDay, kNow + 30 * kDay + 100};
  // The soonest group comes last and one without dates sits between, so neither taking the first
  // group nor stopping at a missing validity would pass.
  const Json s = acme_status({group({"a.test", "www.a.test"}, later),
                              group({"b.test"}, std::nullopt, "the order failed"),
                              group({"c.test"}, sooner, std::nullopt, true)},
                             true);
  EXPECT_EQ(s["kind"], "acme");
  EXPECT_EQ(s["not_before"], "2026-11-16T08:00:00.000Z");  // sooner's
  EXPECT_EQ(s["not_after"], "2027-02-14T08:01:40.000Z");
  EXPECT_EQ(s["days_left"], 30);
  EXPECT_EQ(s["renewing"], true);
  // Entries keep the order of the groups, not of their end dates.
  ASSERT_EQ(s["names"].size(), 3u);
  EXPECT_EQ(s["names"][0]["names"], Json::array({"a.test", "www.a.test"}));
  EXPECT_EQ(s["names"][0]["days_left"], 80);
  EXPECT_EQ(s["names"][0]["error"], nullptr);
  EXPECT_EQ(s["names"][1]["not_after"], nullptr);
  EXPECT_EQ(s["names"][1]["days_left"], nullptr);
  EXPECT_EQ(s["names"][1]["error"], "the order failed");
  EXPECT_EQ(s["names"][2]["shared"], true);
  EXPECT_EQ(s["names"][0]["shared"], false);
}

TEST(AcmeCertificateStatus, NoDatesATieAndPastTheEnd) {
  const Json none = acme_status({group({"a.test"}, std::nullopt), group({"b.test"}, std::nullopt)});
  EXPECT_EQ(none["not_before"], nullptr);
  EXPECT_EQ(none["not_after"], nullptr);
  EXPECT_EQ(none["days_left"], nullptr);
  EXPECT_EQ(none["renewing"], false);
  EXPECT_EQ(none["names"].size(), 2u);

  // On a tie the first group's dates are shown (they differ only in not_before).
  const Json tie = acme_status({group({"a.test"}, CertificateValidity{kNow - kDay, kNow + 5 * kDay}),
                                group({"b.test"}, CertificateValidity{kNow - 2 * kDay, kNow + 5 * kDay})});
  EXPECT_EQ(tie["not_before"], "2027-01-14T08:00:00.000Z");

  // Past its end: the days are negative and rounded toward zero.
  const Json past = acme_status({group({"a.test"}, CertificateValidity{kNow - 90 * kDay, kNow - kDay - 5})});
  // -86405 seconds / 86400 gives -1, where rounding down would give -2.
  EXPECT_EQ(past["days_left"], -1);
  EXPECT_EQ(past["names"][0]["days_left"], -1);

  EXPECT_EQ(acme_status({})["not_after"], nullptr);
  // Without any certificate the whole record is null, unlike the empty ACME list above, whose
  // record is still indexed by key.
  EXPECT_EQ(certificate_status(RuntimeCertificate{}, kNow), nullptr);
}

}  // namespace
}  // namespace qv

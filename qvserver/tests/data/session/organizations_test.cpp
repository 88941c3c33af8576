// The organization and role rules; member_view's membership query runs on the test cluster.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvserver/src/data/session/organizations.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv {
namespace {

using Roles = std::vector<std::string>;

// The entries are chosen to tell cases apart: b is an account role without any-organization roles,
// while "empty" is listed with none. The IPv6 address is stored without brackets, the form a Host
// value is reduced to before the lookup.
Memberships settings() {
  MembershipSettings m;
  m.account_roles = {"a", "b", "admin"};
  m.proxy_roles = {"admin"};
  m.domain_organizations = {{"north.example", 11}, {"::1", 12}};
  m.any_organization = {{"a", {"d"}}, {"admin", {"d", "e"}}, {"empty", {}}};
  return m;
}

// The second Host header is always a mapped one, so a lookup that went past an unknown first value
// would wrongly answer 11.
Headers host(const std::string& value) { return {{"accept", "*/*"}, {"host", value}, {"host", "north.example"}}; }

TEST(Organizations, OrganizationForHost) {
  const Memberships m = settings();
  // The port and the final dot go and the letters are folded, which leaves north.example and so
  // 11.
  EXPECT_EQ(organization_for_host(m, host("North.Example.:8443")), 11);
  EXPECT_EQ(organization_for_host(m, host(" north.example ")), 11);
  // Cutting at the first colon would break this value; the brackets have to be handled first to
  // get ::1.
  EXPECT_EQ(organization_for_host(m, host("[::1]:8080")), 12);
  EXPECT_EQ(organization_for_host(m, host("south.example")), std::nullopt);  // only the first Host counts
  EXPECT_EQ(organization_for_host(m, {}), std::nullopt);
  EXPECT_EQ(organization_for_host(std::nullopt, host("north.example")), std::nullopt);
}

TEST(Organizations, AccountAndAnyOrganizationRoles) {
  const Memberships m = settings();
  // Filters the stored roles in their own order and leaves repeats in; effective_roles is what
  // removes them.
  EXPECT_EQ(account_roles_of(m, {"x", "b", "a", "b"}), (Roles{"b", "a", "b"}));
  EXPECT_EQ(account_roles_of(std::nullopt, {"a"}), Roles{});

  EXPECT_EQ(any_organization_roles(m, {"b"}), std::nullopt);
  // admin brings d and e, then a brings d again, which is dropped. With b alone the answer is an
  // empty optional, which differs from the empty list that "empty" gives.
  EXPECT_EQ(any_organization_roles(m, {"admin", "a"}), (Roles{"d", "e"}));
  EXPECT_EQ(any_organization_roles(m, {"empty"}), Roles{});  // present and empty
  EXPECT_EQ(any_organization_roles(std::nullopt, {"a"}), std::nullopt);
}

TEST(Organizations, EffectiveRolesKeepOrderAndDropRepeats) {
  const Memberships m = settings();
  // Tenant 7 is listed twice to show that only its first entry counts.
  const std::vector<Membership> member_of = {{5, {"x"}}, {7, {"b", "c"}}, {7, {"ignored"}}};
  // The account roles a and b come first, the membership adds c because b is already there, and
  // the any-organization entry of a adds d last.
  EXPECT_EQ(effective_roles(m, {"a", "b"}, member_of, 7), (Roles{"a", "b", "c", "d"}));
  // Without a chosen organization neither the membership roles nor the d of role a are added.
  EXPECT_EQ(effective_roles(m, {"a", "b"}, member_of, std::nullopt), (Roles{"a", "b"}));
  EXPECT_EQ(effective_roles(m, {"b"}, member_of, 99), (Roles{"b"}));  // no membership there
  EXPECT_EQ(effective_roles(m, {"a"}, member_of, 99), (Roles{"a", "d"}));
}

struct MemberViews : test::PgDatabaseTest {
  std::int64_t id = 0;
  void SetUp() override {
    PgDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ensure_account_tables(c));
    // The ids are given explicitly so that the tests can name users 1, 2 and 3 directly.
    sql("INSERT INTO qv_users (id, host, login, password_hash) VALUES (1, 'h', 'one', 'x'), (2, 'h', 'two', 'x'), "
        "(3, 'h', 'none', 'x')");
    // User 1 has one membership, user 2 has two, and the only one of user 3 is switched off next:
    // the three situations member_view has to tell apart.
    sql("INSERT INTO qv_memberships (user_id, tenant, roles) VALUES (1, 40, '{m1}'), (2, 50, '{b,c}'), "
        "(2, 60, '{z}'), (3, 70, '{q}')");
    sql("UPDATE qv_memberships SET active = false WHERE user_id = 3");
  }

  MemberView view(const Memberships& m, std::int64_t user_id, const Roles& roles, const Headers& headers = {},
                  std::optional<std::int64_t> own_tenant = std::nullopt) {
    // The fallback organization 99 appears in no membership and no host mapping, so a view with
    // tenant 99 can only have got it from here.
    auto v = member_view(m, 99, c, SiteUser{user_id, "Name", own_tenant, roles}, headers);
    EXPECT_TRUE(v) << v.error().text();
    return v.value_or(MemberView{});
  }
};

TEST_F(MemberViews, WithoutSettingsNoQueryRuns) {
  // The unopened connection makes any query fail, so success shows that the memberships were not
  // read.
  PgConnection dead{PgStream()};
  auto own = member_view(std::nullopt, 99, dead, SiteUser{1, "N", 8, {"anything", "x"}}, host("north.example"));
  ASSERT_TRUE(own);
  // Without settings the mapped host has no effect and the user's own tenant 8 goes before the
  // fallback 99. The roles pass through unfiltered, though no settings list them.
  EXPECT_EQ(own->tenant, 8);
  EXPECT_EQ(own->roles, (Roles{"anything", "x"}));
  EXPECT_EQ(own->user_id, 1);
  EXPECT_EQ(own->user_name, "N");
  EXPECT_FALSE(own->memberships);
  EXPECT_FALSE(own->must_choose);
  auto client = member_view(std::nullopt, 99, dead, SiteUser{1, "N", std::nullopt, {}}, {});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->tenant, 99);
  auto neither = member_view(std::nullopt, std::nullopt, dead, SiteUser{1, "N", std::nullopt, {}}, {});
  ASSERT_TRUE(neither);
  EXPECT_EQ(neither->tenant, std::nullopt);
}

TEST_F(MemberViews, ChoosingTheOrganization) {
  const Memberships m = settings();
  const MemberView single = view(m, 1, {"b", "stored-only"});
  // With one active membership and no any-organization role there is nothing to choose, so tenant
  // 40 is taken and its role m1 is added.
  EXPECT_EQ(single.tenant, 40);
  EXPECT_FALSE(single.must_choose);
  EXPECT_EQ(single.roles, (Roles{"b", "m1"}));  // a stored role that isn't an account role is dropped
  EXPECT_EQ(single.memberships, (std::vector<Membership>{{40, {"m1"}}}));

  // Two memberships and no mapped host leave the choice open, so the roles of both organizations
  // are held back and only the account role remains.
  const MemberView two = view(m, 2, {"b"});
  EXPECT_EQ(two.tenant, std::nullopt);
  EXPECT_TRUE(two.must_choose);
  EXPECT_EQ(two.roles, Roles{"b"});
  EXPECT_EQ(two.memberships->size(), 2u);

  const MemberView none = view(m, 3, {"b"});  // its one membership is inactive
  EXPECT_EQ(none.tenant, 99);
  EXPECT_FALSE(none.must_choose);
  // With settings the list is present even when it is empty; without them it is absent altogether.
  EXPECT_TRUE(none.memberships->empty());

  const MemberView any = view(m, 1, {"a"});  // an any-organization role: choose even with one
  EXPECT_EQ(any.tenant, std::nullopt);
  EXPECT_TRUE(any.must_choose);
  // The role d that a brings is left out until an organization has been chosen.
  EXPECT_EQ(any.roles, Roles{"a"});

  // A mapped host settles the organization before the number of memberships matters, so the user
  // with two of them isn't asked.
  const MemberView by_host = view(m, 2, {"a", "b"}, host("NORTH.example:443"));
  EXPECT_EQ(by_host.tenant, 11);  // not a member there: account and any-organization roles only
  EXPECT_FALSE(by_host.must_choose);
  EXPECT_EQ(by_host.roles, (Roles{"a", "b", "d"}));

  // Changes a copy so that the host leads to tenant 50, where user 2 is a member. The membership
  // then adds c and role a adds d, while b, held twice, appears once.
  MembershipSettings to_50 = *m;
  to_50.domain_organizations = {{"fifty.example", 50}};
  const MemberView mapped = view(to_50, 2, {"a", "b"}, host("fifty.example"));
  EXPECT_EQ(mapped.tenant, 50);
  EXPECT_EQ(mapped.roles, (Roles{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace qv

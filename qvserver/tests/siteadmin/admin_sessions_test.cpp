// The node's session and entry-code tables on a clock the test moves, and the cookie reader.
#include <gtest/gtest.h>

#include <memory>

#include "qvserver/src/siteadmin/admin_sessions.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The time sits behind a shared_ptr, so a table built from clock() sees every later advance(). The
// returned function holds its own reference and stays valid even after the FakeClock is gone.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000h);
  MonotonicClock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

const std::string kToken(43, 'A');

// Each value becomes a cookie header of its own, so a case can spread its cookies over several
// headers; an empty list gives a request without any.
Request with_cookies(std::vector<std::string> values) {
  Request r;
  for (auto& v : values) r.headers.emplace_back("cookie", std::move(v));
  return r;
}

TEST(AdminSessionCookie, ReadsOnlyAWellFormedToken) {
  const std::string t42(42, 'a'), t44(44, 'a');
  const std::string good = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";
  ASSERT_EQ(good.size(), 43u);
  struct Case {
    std::vector<std::string> cookies;
    std::optional<std::string> token;
  };
  // The rows with 42 and 44 characters fail on length alone. Those ending in "+" or "/" have the
  // right 43 and fail on the character, which belongs to standard base64 and not to the URL-safe
  // form. The cookie's name must match exactly, in case and up to the "=". In the last row two
  // pieces are well formed and the first one wins.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"qv_site_admin=" + good}, good},
      {{"a=1; qv_site_admin=" + good + "; b=2"}, good},
      {{"a=1;qv_site_admin=" + good}, good},
      {{"  qv_site_admin=" + good + "  "}, good},
      {{"qv_site_admin=" + t42}, std::nullopt},
      {{"qv_site_admin=" + t44}, std::nullopt},
      {{"qv_site_admin=" + std::string(42, 'a') + "+"}, std::nullopt},
      {{"qv_site_admin=" + std::string(42, 'a') + "/"}, std::nullopt},
      {{"qv_site_admin =" + good}, std::nullopt},
      {{"xqv_site_admin=" + good}, std::nullopt},
      {{"QV_SITE_ADMIN=" + good}, std::nullopt},
      // A malformed piece is passed over for a later one, in the same header or another.
      {{"qv_site_admin=" + t42 + "; qv_site_admin=" + good}, good},
      {{"qv_site_admin=bad", "x=1; qv_site_admin=" + good}, good},
      {{"qv_site_admin=" + kToken, "qv_site_admin=" + good}, kToken},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admin_session_cookie(with_cookies(c.cookies)), c.token) << ::testing::PrintToString(c.cookies);
  }
  Request other;
  other.headers = {{"x-cookie", "qv_site_admin=" + good}};
  EXPECT_EQ(admin_session_cookie(other), std::nullopt);
}

// The limit counts from the last use and not from the sign-in: the second use comes 3,598 s after
// the insert and still succeeds.
TEST(AdminSessionTable, IdleEndAt1800SecondsAndEveryUseRenews) {
  FakeClock t;
  AdminSessionTable table(t.clock());
  table.insert("k", AdminSession{"blog", "Ann", 7, {}, {}});
  t.advance(1799s);
  auto found = table.use("k", "blog");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Ann");
  EXPECT_EQ(found->id, 7);
  // Used at 1,799 s, it is good for another 1,799 s, and not at 1,800.
  t.advance(1799s);
  EXPECT_TRUE(table.use("k", "blog"));
  t.advance(1800s);
  EXPECT_FALSE(table.use("k", "blog"));
  // An ended session stays until the next sign-in of the node removes it.
  EXPECT_EQ(table.size(), 1u);
  table.insert("k2", AdminSession{"shop", "Bob", 0, "bob", {}});
  EXPECT_EQ(table.size(), 1u);
}

TEST(AdminSessionTable, ASessionCountsOnlyOnItsOwnHost) {
  FakeClock t;
  AdminSessionTable table(t.clock());
  table.insert("k", AdminSession{"blog", "Ann", 7, {}, {}});
  // A use on the wrong host is refused but does not end the session, which its own host still
  // finds two lines below. The key is compared with regard to case.
  EXPECT_FALSE(table.use("k", "shop"));
  EXPECT_FALSE(table.use("K", "blog"));
  EXPECT_TRUE(table.use("k", "blog"));
  table.remove("k");
  EXPECT_FALSE(table.use("k", "blog"));
}

// Sign-ins are matched by the fourth field of the session, on whatever site they are. The
// displayed name plays no part, so "d", which has that field empty, stays. Entry codes not yet
// redeemed end as well; otherwise one could still open a new session afterwards.
TEST(AdminSessionTable, EndingANodeAdministratorsSignInsLeavesOthers) {
  FakeClock t;
  auto sessions = std::make_shared<AdminSessionTable>(t.clock());
  EntryCodeTable codes(t.clock());
  sessions->insert("a", AdminSession{"blog", "root (server administrator)", 0, "root", {}});
  sessions->insert("b", AdminSession{"shop", "root (server administrator)", 0, "root", {}});
  sessions->insert("c", AdminSession{"blog", "other (server administrator)", 0, "other", {}});
  sessions->insert("d", AdminSession{"blog", "root", 3, {}, {}});  // a site's own administrator named root
  const std::string root_code = codes.issue("blog", "root");
  const std::string other_code = codes.issue("blog", "other");
  end_node_admin_sign_ins(sessions.get(), &codes, "root");
  EXPECT_FALSE(sessions->use("a", "blog"));
  EXPECT_FALSE(sessions->use("b", "shop"));
  EXPECT_TRUE(sessions->use("c", "blog"));
  EXPECT_TRUE(sessions->use("d", "blog"));
  EXPECT_EQ(codes.redeem(root_code, "blog"), std::nullopt);
  EXPECT_EQ(codes.redeem(other_code, "blog"), "other");
  end_node_admin_sign_ins(nullptr, nullptr, "root");  // a node without its tables
}

// A code ends when it is redeemed on its own site or when 60 seconds have passed.
TEST(EntryCodeTable, OneUseOnItsOwnSiteWithin60Seconds) {
  FakeClock t;
  EntryCodeTable codes(t.clock());
  const std::string code = issue_entry_code(codes, "blog", "root");
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Another site's refusal leaves it for its own site.
  EXPECT_EQ(codes.redeem(code, "shop"), std::nullopt);
  EXPECT_EQ(codes.size(), 1u);
  t.advance(59s);
  // Redeeming gives back the administrator's name the code was issued for and uses the code up, so
  // the same call fails right after.
  EXPECT_EQ(codes.redeem(code, "blog"), "root");
  EXPECT_EQ(codes.redeem(code, "blog"), std::nullopt);

  const std::string late = codes.issue("blog", "root");
  // The limit is exclusive: 59 s is still good, exactly 60 s is not. The late attempt also removes
  // the code, unlike an ended session, which stays in its table when a use is refused.
  t.advance(60s);
  EXPECT_EQ(codes.redeem(late, "blog"), std::nullopt);
  EXPECT_EQ(codes.size(), 0u);
  // Issuing drops the expired codes too.
  codes.issue("blog", "a");
  t.advance(60s);
  codes.issue("blog", "b");
  // The code for "a" is exactly 60 s old when "b" is issued, so only the new one is left.
  EXPECT_EQ(codes.size(), 1u);
}

}  // namespace
}  // namespace qv

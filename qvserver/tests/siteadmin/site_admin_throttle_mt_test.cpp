// The site administration's sign-in called from many threads at once by one client, for a site's
// own administrator and for a node administrator: no more tries get an answer other than 429
// than the per-login limit allows. And the logins without a site administrator on a host are
// counted for the whole node, so a second site is no fresh five guesses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "qvserver/src/siteadmin/site_admin_sign_in.hpp"
#include "qvserver/src/siteadmin/site_admin_state.hpp"
#include "qvserver/tests/support/at_once.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// "node password 1", "site password 1" and "shop password 1" hashed with 1,000 iterations.
constexpr std::string_view kNodePassword1 =
    "pbkdf2-sha256$1000$cXYtdGVzdC1zYWx0LTE2Yg==$S5rsh57yKXFBrB7+1cpsh8JWGDNMrZ+sgb50/WyY6GQ=";
constexpr std::string_view kSitePassword1 =
    "pbkdf2-sha256$1000$cXYtdGVzdC1zYWx0LTE2Yg==$h/e2G+ghgWTedKIWlJxhFuzIKHvnGxedmmlqgJTjNd0=";
constexpr std::string_view kShopPassword1 =
    "pbkdf2-sha256$1000$cXYtdGVzdC1zYWx0LTE2Yg==$yCmagBTpARuWGRO4eM3vkcx7OasHZbv/tMzlN2jGt5o=";

struct SiteAdminThrottleMt : testing::Test {
  fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "qv-site-admin-mt-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  NodeStore store = open_node_db(dir / "node.db").value();
  // Two hosts of one node: the node's session table and its table of node-wide sign-ins.
  std::shared_ptr<AdminSessionTable> sessions = std::make_shared<AdminSessionTable>();
  std::shared_ptr<FailureTable> node_logins = std::make_shared<FailureTable>(kAdminSignInsPerLogin);
  SiteAdminSignIn blog = host("blog");
  SiteAdminSignIn shop = host("shop");

  // The passwords are stored with a small count, which the hash text carries, to keep the many
  // checks quick; a login that matches no row still costs a derivation of the decoy's full count.
  SiteAdminThrottleMt() {
    EXPECT_TRUE(put_node_admin(store, "root", kNodePassword1, "t"));
    EXPECT_TRUE(put_site_admin(store, "blog", "ann", "Ann", kSitePassword1, "t"));
  }
  ~SiteAdminThrottleMt() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  SiteAdminSignIn host(const std::string& name) {
    SiteAdminSignIn sign_in = new_site_admin(name, store, sessions, nullptr);
    sign_in.node_logins = node_logins;
    return sign_in;
  }
  static Response login(SiteAdminSignIn& on, const std::string& who, const std::string& password) {
    RequestContext context;
    context.client_ip = platform::IpAddress::v4(192, 0, 2, 7);
    return site_admin_sign_in(on, "login", Json{{"login", who}, {"password", password}}, Request{}, context);
  }
};

TEST_F(SiteAdminThrottleMt, WrongPasswordsTogetherStopAtFive) {
  for (const std::string who : {"ann", "root", "nobody"}) {
    EXPECT_EQ(test::statuses_at_once(24, [&](int) { return login(blog, who, "wrong"); }),
              (std::map<std::uint16_t, int>{{403, 5}, {429, 19}}))
        << who;
  }
}

TEST_F(SiteAdminThrottleMt, RightPasswordsTogetherAreAllLetIn) {
  for (const auto& [who, password] :
       {std::pair{"ann", "site password 1"}, std::pair{"root", "node password 1"}}) {
    EXPECT_EQ(test::statuses_at_once(24, [&](int) { return login(blog, who, password); }),
              (std::map<std::uint16_t, int>{{200, 24}}))
        << who;
  }
}

TEST_F(SiteAdminThrottleMt, BlanksAndLetterCaseAroundASiteLoginAreOneKey) {
  for (const std::string who : {"ann", " ann", "  ann ", "\tANN", "   Ann"})
    ASSERT_EQ(login(blog, who, "wrong").status, 403);
  EXPECT_EQ(login(blog, "    ann", "site password 1").status, 429);
}

TEST_F(SiteAdminThrottleMt, LoginsWithoutASiteAdministratorCountForTheWholeNode) {
  for (const std::string who : {"root", "nobody"}) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(login(blog, who, "wrong").status, 403) << who;
    const Response refused = login(shop, " " + who + " ", "node password 1");
    EXPECT_EQ(refused.status, 429) << who;
  }
  // A site's own administrator keeps the host's key: five failures on one site leave the other
  // site's row of the same login alone.
  ASSERT_TRUE(put_site_admin(store, "shop", "ann", "Ann at the shop", kShopPassword1, "t"));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login(blog, "ann", "wrong").status, 403);
  EXPECT_EQ(login(blog, "ann", "site password 1").status, 429);
  EXPECT_EQ(login(shop, "ann", "shop password 1").status, 200);
}

}  // namespace
}  // namespace qv

// The overview's summary and the flags of hosts with each mix of features, and the switches.
#include <gtest/gtest.h>

#include "qvserver/src/siteadmin/site_admin_state.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The baseline the tests build on: an HTTP address and two domains, with no HTTPS address, page
// path, resource, connection or worker set. A test adds what it needs, so what the summary reports
// beyond the site's own files comes from that change.
HostSettings bare_host() {
  HostSettings h;
  h.name = "blog";
  h.domains = {"blog.localhost", "www.blog.localhost"};
  h.http = {platform::SocketAddress{}};
  return h;
}

// An unknown key gives a null value. detail() and on() then throw when they convert null to a
// string or bool, so a missing feature fails the test instead of passing as an empty text or
// false.
Json feature(const Json& summary, std::string_view key) {
  for (const auto& f : summary["features"])
    if (f["key"] == key) return f;
  return nullptr;
}

std::string detail(const Json& summary, std::string_view key) { return feature(summary, key)["detail"]; }
bool on(const Json& summary, std::string_view key) { return feature(summary, key)["on"]; }

// Filled while still mutable and returned as a pointer to const, the form a Definition holds.
std::shared_ptr<const ModelDef> model_with_roles(std::vector<std::string> roles) {
  auto m = std::make_shared<ModelDef>();
  m->roles = std::move(roles);
  return m;
}

TEST(SiteSummary, AStaticSiteWithoutHttps) {
  HostSettings h = bare_host();
  h.certificate.kind = HostCertificate::Kind::acme;  // no HTTPS address: it doesn't count
  // The two flags describe the node, not the host: first whether it has a mail server, then
  // whether it has a database connection. With both true, a feature that is off here is off
  // because of the host.
  const Json s = site_summary(h, true, true);
  EXPECT_EQ(s["certificate"], "none: the site answers on http only");
  EXPECT_EQ(s["description"], nullptr);
  EXPECT_EQ(s["domains"], Json::array({"blog.localhost", "www.blog.localhost"}));
  EXPECT_EQ(s["https"], false);
  EXPECT_EQ(s["site"], "blog");
  std::vector<std::string> keys;
  for (const auto& f : s["features"]) keys.push_back(f["key"]);
  // The features are an array, so this pins their order as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"pages", "data", "accounts", "database", "mail", "organizations",
                                            "functions", "forwarding", "landings"}));
  // The whole object is compared, so an extra or renamed member fails here. The other features are
  // checked by single members.
  EXPECT_EQ(feature(s, "pages"), Json::parse(R"({"detail":"the site's own files","key":"pages","on":true,"title":"Web pages"})"));
  EXPECT_EQ(detail(s, "data"), "models, queries and objects are not in use");
  EXPECT_EQ(detail(s, "accounts"), "people can't sign in to this site");
  EXPECT_FALSE(on(s, "accounts"));
  EXPECT_EQ(detail(s, "database"), "not in use");
  EXPECT_FALSE(on(s, "mail"));  // the node's mail needs the data layer
  EXPECT_EQ(detail(s, "mail"), "through the node's mail server");
  // The detail has to be an empty string: null would throw in detail().
  for (const std::string key : {"organizations", "functions", "forwarding", "landings"}) {
    EXPECT_FALSE(on(s, key)) << key;
    EXPECT_EQ(detail(s, key), "") << key;
  }
}

TEST(SiteSummary, CertificateTexts) {
  const std::pair<HostCertificate::Kind, std::string> cases[] = {
      {HostCertificate::Kind::none, "none"},
      {HostCertificate::Kind::acme, "issued and renewed automatically"},
      {HostCertificate::Kind::files, "from certificate files"},
      {HostCertificate::Kind::self_signed, "a test certificate"},
  };
  for (const auto& [kind, text] : cases) {
    HostSettings h = bare_host();
    // An HTTPS address is what makes the kind count. Kind none then reads "none", not the
    // http-only sentence that a host without such an address gets.
    h.https = {platform::SocketAddress{}};
    h.certificate.kind = kind;
    const Json s = site_summary(h, false, true);
    EXPECT_EQ(s["certificate"], text);
    EXPECT_EQ(s["https"], true);
  }
}

TEST(SiteSummary, CountsWithTheirNouns) {
  HostSettings h = bare_host();
  h.description = "A blog";
  h.page_paths = {"/app"};
  h.resources["m"] = Definition{model_with_roles({})};
  h.resources["q1"] = Definition{std::make_shared<const QueryDef>()};
  h.resources["q2"] = Definition{std::make_shared<const QueryDef>()};
  h.resources["o"] = Definition{std::make_shared<const ObjectTypeDef>()};
  // A function is counted under "functions" and left out of the data line, while the FileResource
  // below is part of the data line.
  h.resources["f"] = FunctionResource{"native"};
  h.resources["p1"] = FileResource{};
  h.proxy_routes = {ProxyRoute{"/api", "127.0.0.1:1", 10s}};
  h.landings = {{"a.localhost", "a.html"}, {"b.localhost", "b.html"}};
  // The host's own connection is named, database first and then host, even though the node has a
  // database too.
  h.connection = ConnectionSettings{};
  h.connection->connect.database = "site_blog";
  h.connection->connect.host = "db.local";
  Json s = site_summary(h, false, true);
  EXPECT_EQ(s["description"], "A blog");
  // The noun follows each count, and for files the joining word changes as well: "1 panel or
  // file", but "2 panels and files" further down.
  EXPECT_EQ(detail(s, "data"), "1 model, 2 queries, 1 object, 1 panel or file");
  EXPECT_EQ(detail(s, "accounts"), "sign-in, roles and sessions");
  EXPECT_EQ(detail(s, "database"), "site_blog on db.local");
  EXPECT_TRUE(on(s, "database"));
  EXPECT_EQ(detail(s, "mail"), "this node has no mail server set");
  // Function resources without a worker: off, with their count.
  EXPECT_FALSE(on(s, "functions"));
  EXPECT_EQ(detail(s, "functions"), "1 function");
  EXPECT_EQ(detail(s, "forwarding"), "1 route");
  EXPECT_TRUE(on(s, "forwarding"));
  EXPECT_EQ(detail(s, "landings"), "2 landings");

  // The same host goes on with its page path, description and landings. The data line therefore
  // stays in use and writes its zeros out, where the bare host got "not in use".
  h.resources.clear();
  h.resources["p1"] = FileResource{};
  h.resources["p2"] = FileResource{};
  h.connection.reset();
  // The reverse of the case above: a worker without function resources is on with an empty detail.
  // The flag follows the worker and the text follows the count.
  h.worker = HostWorker{};
  h.memberships = MembershipSettings{};
  h.proxy_routes.push_back(ProxyRoute{"/b", "127.0.0.1:1", 10s});
  s = site_summary(h, true, true);
  EXPECT_EQ(detail(s, "data"), "0 models, 0 queries, 0 objects, 2 panels and files");
  EXPECT_EQ(detail(s, "accounts"), "sign-in, roles and sessions, by organization");
  EXPECT_EQ(detail(s, "database"), "the site's tables are in the node's shared database");
  // Mail needs both sides: the node's mail server, now flagged as present, and the data layer,
  // which the static site lacked.
  EXPECT_TRUE(on(s, "mail"));
  EXPECT_TRUE(on(s, "organizations"));
  EXPECT_TRUE(on(s, "functions"));
  EXPECT_EQ(detail(s, "functions"), "");
  EXPECT_EQ(detail(s, "forwarding"), "2 routes");

  // The switch wins over the memberships set above: the text no longer mentions organizations.
  h.accounts = false;
  s = site_summary(h, true, true);
  EXPECT_FALSE(on(s, "accounts"));
  EXPECT_EQ(detail(s, "accounts"), "switched off: nobody can sign in with the server's accounts");

  // Neither the host nor the node has a database: the sign-ins can't work.
  h.accounts = true;
  // The host's own connection was reset above, so the third flag alone decides here. The accounts
  // switch is on again, which leaves the database as the only reason given.
  s = site_summary(h, true, false);
  EXPECT_FALSE(on(s, "accounts"));
  EXPECT_EQ(detail(s, "accounts"), "this node has no database connection: nobody can sign in");
  EXPECT_EQ(detail(s, "database"), "this node has no database connection");
}

TEST(SiteFeatures, FlagsRolesAndSwitches) {
  HostSettings h = bare_host();
  h.page_paths = {"/app"};
  h.client.tenant = 4;
  h.resources["a"] = Definition{model_with_roles({"staff", "admin"})};
  h.resources["b"] = Definition{model_with_roles({"Staff", "admin"})};
  auto q = std::make_shared<QueryDef>();
  // A role starting with a byte above ASCII, on a query instead of a model, to show that both
  // kinds of definition add to the site's roles.
  q->roles = {"\xc3\xa9t\xc3\xa9", "b"};
  h.resources["c"] = Definition{std::shared_ptr<const QueryDef>(q)};
  auto sign_in = new_site_admin("blog", std::nullopt, nullptr, nullptr);
  auto admin = site_features(h, nullptr, std::move(sign_in), nullptr, false, nullptr);
  // Duplicates are dropped and the rest sorted by bytes. "admin" from two models appears once,
  // "Staff" and "staff" stay two roles, and 0xC3 sorts after the ASCII letters.
  EXPECT_EQ(admin->site_roles, (std::vector<std::string>{"Staff", "admin", "b", "staff", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(admin->tenant, 4);
  EXPECT_TRUE(admin->data_on);
  EXPECT_FALSE(admin->data_switched_by_document);
  EXPECT_FALSE(admin->own_database);
  EXPECT_FALSE(admin->accounts_manageable);  // no site pool
  EXPECT_FALSE(admin->provisioning || admin->data_folder || admin->worker || admin->backend || admin->entry_codes);
  EXPECT_EQ(admin->sign_in.limiter->pairs.limit(), 5u);
  EXPECT_EQ(admin->sign_in.limiter->addresses.limit(), 30u);
  ASSERT_TRUE(admin->sign_in.sessions);  // a table of its own when none is given

  // Without the data folder nothing can be switched.
  Json sw = feature_switches(*admin);
  // The switches still report the present state; only the permission to change it is missing.
  EXPECT_EQ(sw["data"]["on"], true);
  EXPECT_EQ(sw["accounts"]["on"], true);
  for (const std::string k : {"data", "accounts"})
    for (const std::string m : {"can_switch_on", "can_switch_off"}) EXPECT_EQ(sw[k][m], false) << k << m;
  // The folder alone makes the difference for accounts. The switches are a snapshot, so they have
  // to be computed again after a change.
  set_site_admin_links(*admin, std::nullopt, std::filesystem::path("/srv"), nullptr);
  sw = feature_switches(*admin);
  EXPECT_EQ(sw["accounts"]["can_switch_off"], true);
  EXPECT_EQ(sw["data"]["can_switch_off"], false);  // data came from host.json
  // With data already on, the text ends here; the extra sentence checked below appears only when
  // data is off.
  EXPECT_EQ(sw["accounts"]["on_text"],
            "People can sign in to this site with accounts kept by the server, and the Accounts screen appears in "
            "the menu.");
  // Accounts depend on the data layer. Turning only data_on off reports accounts as off too,
  // offers to switch them on, and adds to the text that data comes on with them.
  admin->data_on = false;
  sw = feature_switches(*admin);
  EXPECT_EQ(sw["accounts"]["on"], false);
  EXPECT_EQ(sw["accounts"]["can_switch_on"], true);
  EXPECT_TRUE(sw["accounts"]["on_text"].get<std::string>().ends_with(
      " The framework's data features are switched on with it."));
}

}  // namespace
}  // namespace qv

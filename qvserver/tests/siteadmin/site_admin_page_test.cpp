// The /qv-admin handler over a real node store: its routes and refusals with their headers, the
// origin check, the dispatcher's order, sign-in of both kinds of administrator, the throttle,
// entry codes, and the feature switch writing the site's settings document.
#include "qvserver/src/siteadmin/site_admin_page.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "qvserver/src/siteadmin/site_admin_api.hpp"
#include "qvserver/src/siteadmin/site_admin_sign_in.hpp"
#include "qvserver/src/store/api_token.hpp"
#include "qvserver/src/store/password_hash.hpp"
#include "qvserver/src/webassets/web_assets.hpp"
#include "qvserver/tests/conn/support/harness.hpp"
#include "qvserver/tests/store/support/failing_store.hpp"
#include "qvserver/tests/store/support/store_fixture.hpp"

namespace qv {
namespace {

// The order matters: the tests compare these as the ordered end of an answer's header list.
const std::vector<std::pair<std::string, std::string>> kSix = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"X-Robots-Tag", "noindex, nofollow"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy", std::string(kAdminContentSecurityPolicy)},
};

// Stands in for the rest of the site. Its echo of the path and its own header show that a request
// was passed on untouched, and the counter shows how many were.
class Inner final : public RouteHandler {
 public:
  Response handle(const Request& request, const RequestContext&) override {
    ++calls;
    return add_header(build_response(200, "text/plain", "inner " + request.path), "X-Inner", "1");
  }
  int calls = 0;
};

// A body of another kind gives an empty string, so an empty result doesn't prove that the body was
// empty bytes.
std::string body_of(const Response& r) {
  const auto* b = std::get_if<BytesBody>(&r.body);
  return b ? b->bytes : std::string();
}

// Returns each value of that name in order, so a test can tell a missing header from one sent
// twice. Names are compared by exact case.
std::vector<std::string> header_values(const Response& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.headers)
    if (n == name) out.push_back(v);
  return out;
}

// The shape of a refusal by one of the page's functions, with the same text under two keys.
// Refusals of the address, method or panel use the shorter shape of error() below.
std::string page_refusal(std::string_view text) {
  return Json{{"error", text}, {"message", text}, {"success", false}}.dump();
}
std::string error(std::string_view text) { return Json{{"error", text}}.dump(); }

// The store, the sessions and the entry codes belong to the fixture, while admin is made anew by
// build(). A test can therefore turn the same node into another host, or change the host's
// settings, and keep who is signed in.
struct SiteAdminTest : ::testing::Test {
  store_test::TempFolder dir;
  // dir is declared first because the database file lies in it: the folder exists before the store
  // opens and is removed after the store is gone.
  NodeStore store = open_node_db(dir / "node.db").value();
  std::shared_ptr<test::CaptureLog> log = std::make_shared<test::CaptureLog>();
  std::shared_ptr<AdminSessionTable> sessions = std::make_shared<AdminSessionTable>();
  std::shared_ptr<EntryCodeTable> codes = std::make_shared<EntryCodeTable>();
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
  // Counts how often the site asked to be restarted with new settings; nothing is really reloaded.
  int reloads = 0;
  std::shared_ptr<SiteAdmin> admin;

  void SetUp() override { build(host("blog")); }

  static HostSettings host(std::string name) {
    HostSettings h;
    // The domain must be made before name is moved from on the next line.
    h.domains = {name + ".localhost"};
    h.name = std::move(name);
    return h;
  }
  // Replaces admin but leaves the cookie and the tables alone. With folder false the site gets no
  // data folder, the case in which no feature can be switched.
  void build(const HostSettings& h, bool folder = true) {
    admin = site_features(h, inner, new_site_admin(h.name, store, sessions, log), nullptr, false, log);
    set_site_admin_links(*admin, std::nullopt, folder ? std::optional(dir.path()) : std::nullopt,
                         [this] { ++reloads; });
    admin->entry_codes = codes;
  }

  // The host header follows the current site, so "blog" sends blog.localhost. The cookie header is
  // left out while there is no cookie.
  Request request(std::string method, std::string path, std::optional<std::string> query = std::nullopt,
                  std::string body = "") const {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    r.headers = {{"host", admin->site_name + ".localhost"}};
    if (!cookie.empty()) r.headers.emplace_back("cookie", cookie);
    r.body = std::move(body);
    return r;
  }
  // The address is the same for each request, so failed sign-ins add up as those of one client.
  // The secure flag decides whether a cookie is marked Secure.
  RequestContext context(bool secure = false) const {
    RequestContext c;
    c.host = admin->site_name;
    c.request_id = "req-1";
    c.client_ip = platform::IpAddress::v4(127, 0, 0, 1);
    c.secure = secure;
    return c;
  }
  // Without data the body is the text "null", which is valid JSON.
  Response call(std::string_view name, const Json& data = nullptr, bool secure = false) {
    return site_admin_page(*admin, request("POST", "/qv-admin/api/" + std::string(name), std::nullopt, data.dump()),
                           context(secure));
  }
  // Keeps the cookie of a sign-in answer for the following requests.
  void keep_cookie(const Response& r) {
    // Cuts at the first semicolon, so "qv_site_admin=abc; Path=/" is kept as "qv_site_admin=abc",
    // the form a browser sends back.
    for (const auto& v : header_values(r, "Set-Cookie")) cookie = v.substr(0, v.find(';'));
  }
  // A session for the site's administrator Ann (id 1) put straight into the table.
  void sign_in_directly() {
    // 43 characters is the length of a real token. The table is keyed by the token's hash while
    // the cookie carries the token itself, so both must come from the same string.
    const std::string token(43, 'T');
    sessions->insert(token_hash(token), AdminSession{admin->site_name, "Ann", 1, {}, {}});
    cookie = "qv_site_admin=" + token;
  }
  std::string cookie;
};

TEST(SiteOriginMatches, Table) {
  struct Case {
    Headers headers;
    bool ok;
  };
  const Case cases[] = {
      {{}, true},
      {{{"host", "blog.localhost"}}, true},
      {{{"origin", "http://blog.localhost"}}, false},
      {{{"origin", "http://blog.localhost"}, {"host", "blog.localhost"}}, true},
      {{{"origin", "https://BLOG.localhost"}, {"host", "blog.LOCALHOST"}}, true},
      {{{"origin", "http://blog.localhost:8080"}, {"host", "blog.localhost:8080"}}, true},
      {{{"origin", "http://blog.localhost:8080"}, {"host", "blog.localhost"}}, false},
      {{{"origin", "http://blog.localhost"}, {"host", "blog.localhost:8080"}}, false},
      {{{"origin", "http://shop.localhost"}, {"host", "blog.localhost"}}, false},
      {{{"origin", "null"}, {"host", "blog.localhost"}}, false},
      {{{"origin", "blog.localhost"}, {"host", "blog.localhost"}}, false},
      // Only the first of each header counts.
      {{{"origin", "http://blog.localhost"}, {"origin", "http://evil"}, {"host", "blog.localhost"}}, true},
      {{{"origin", "http://evil"}, {"origin", "http://blog.localhost"}, {"host", "blog.localhost"}}, false},
      {{{"origin", "http://blog.localhost"}, {"host", "evil"}, {"host", "blog.localhost"}}, false},
  };
  // The headers are printed with a failure, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(site_origin_matches(c.headers), c.ok) << ::testing::PrintToString(c.headers);
}

// Nobody is signed in here, so the rows also show the order of the checks: a 403 means that the
// address, the method and the form of the name were already accepted.
TEST_F(SiteAdminTest, RoutesAndRefusalsWithTheSixHeadersAfterTheirOwn) {
  // The longest key allowed. With 128 characters the request gets as far as the sign-in check and
  // its 403; with one more it is a 400.
  const std::string n128(128, 'k');
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> query;
    std::string body;
    int status;
    std::string answer;
    std::optional<std::string> allow;
  };
  // The two ways to run a function differ. Under /api/ a body that isn't JSON doesn't stop whoami,
  // while /execute/ wants valid JSON whose "function" equals the name in the address. Names aren't
  // percent-decoded, so who%61mi is refused and not read as whoami. For a resource the key's form
  // is checked before the session, so "a/b" gives 400 and ".hidden" gives 403.
  const Case cases[] = {
      {"GET", "/qv-admin/nothing", std::nullopt, "", 404, error("nothing here"), std::nullopt},
      {"GET", "/qv-admin/api", std::nullopt, "", 404, error("nothing here"), std::nullopt},
      {"POST", "/qv-admin/api", std::nullopt, "", 405, error("GET or HEAD"), "GET, HEAD"},
      {"GET", "/qv-admin/qv/", std::nullopt, "", 404, error("nothing here"), std::nullopt},
      {"DELETE", "/qv-admin/start.js", std::nullopt, "", 405, error("GET or HEAD"), "GET, HEAD"},
      {"GET", "/qv-admin/api/whoami", std::nullopt, "", 405, error("the admin API takes POST"), "POST"},
      {"POST", "/qv-admin/api/whoami", std::nullopt, "not json", 200,
       R"({"admin":null,"site":"blog","success":true})", std::nullopt},
      {"POST", "/qv-admin/api/", std::nullopt, "", 403, page_refusal("sign in as a site administrator"),
       std::nullopt},
      {"PUT", "/qv-admin/qv", std::nullopt, "", 400,
       error("expected ?/resource/<key> or ?/execute/<function>"), std::nullopt},
      {"GET", "/qv-admin/qv", "/execute", "", 400, error("expected ?/resource/<key> or ?/execute/<function>"),
       std::nullopt},
      {"GET", "/qv-admin/qv", "/resourc", "", 400, error("expected ?/resource/<key> or ?/execute/<function>"),
       std::nullopt},
      {"GET", "/qv-admin/qv", "/resource/", "", 400, error("not a resource key"), std::nullopt},
      {"PUT", "/qv-admin/qv", "/resource/master_pnl", "", 405, error("a resource is read with GET"),
       "GET, HEAD"},
      {"GET", "/qv-admin/qv", "/resource/" + n128 + "k", "", 400, error("not a resource key"), std::nullopt},
      {"GET", "/qv-admin/qv", "/resource/a/b", "", 400, error("not a resource key"), std::nullopt},
      {"GET", "/qv-admin/qv", "/resource/" + n128, "", 403, error("sign in as a site administrator"),
       std::nullopt},
      {"GET", "/qv-admin/qv", "/resource/.hidden", "", 403, error("sign in as a site administrator"),
       std::nullopt},
      {"GET", "/qv-admin/qv", "/resource/worker_pnl", "", 403, error("sign in as a site administrator"),
       std::nullopt},
      {"GET", "/qv-admin/qv", "/execute/whoami", "", 405, error("a function is run with POST"), "POST"},
      {"POST", "/qv-admin/qv", "/execute/", "", 400, error("not a function name"), std::nullopt},
      {"POST", "/qv-admin/qv", "/execute/who%61mi", "", 400, error("not a function name"), std::nullopt},
      {"POST", "/qv-admin/qv", "/execute/whoami", "{", 400, error("the body is not valid JSON"),
       std::nullopt},
      {"POST", "/qv-admin/qv", "/execute/whoami", "[]", 400,
       error("the body must name the same \"function\" as the address"), std::nullopt},
      {"POST", "/qv-admin/qv", "/execute/whoami", R"({"function":"whoam"})", 400,
       error("the body must name the same \"function\" as the address"), std::nullopt},
      {"POST", "/qv-admin/qv", "/execute/whoami", R"({"function":"whoami"})", 200,
       R"({"admin":null,"site":"blog","success":true})", std::nullopt},
      {"POST", "/qv-admin/qv", "/execute/menu", R"({"function":"menu","data":[1]})", 403,
       page_refusal("sign in as a site administrator"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query.value_or("(none)"));
    Response r = site_admin_page(*admin, request(c.method, c.path, c.query, c.body), context());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.answer);
    // A row without an expected value demands that the header is absent, not just that it isn't
    // looked at.
    EXPECT_EQ(header_values(r, "Allow"), c.allow ? std::vector{*c.allow} : std::vector<std::string>{});
    // The six come last, in order, after whatever the answer had, and each replaces one of its
    // name (an error's own no-store): each comes once.
    ASSERT_GE(r.headers.size(), kSix.size());
    const std::vector<Header> tail(r.headers.end() - static_cast<std::ptrdiff_t>(kSix.size()), r.headers.end());
    EXPECT_EQ(tail, std::vector<Header>(kSix.begin(), kSix.end()));
    for (const auto& [name, value] : kSix) EXPECT_EQ(header_values(r, name), std::vector{value}) << name;
  }
  // Even the unknown addresses below /qv-admin/ are answered here and don't fall through to the
  // site.
  EXPECT_EQ(inner->calls, 0);
}

TEST_F(SiteAdminTest, TheRedirectAndTheWrappedHandlerGetNoHeaders) {
  // The query is dropped: the Location has no "a=1". Comparing the whole header list also proves
  // that none of the six was added.
  Response r = site_admin_page(*admin, request("GET", "/qv-admin", "a=1"), context());
  EXPECT_EQ(r.status, 308);
  EXPECT_EQ(r.headers, (Headers{{"Location", "/qv-admin/"}}));
  EXPECT_EQ(body_of(r), "");
  // Near misses of the prefix: a longer word, other letter case, the root and one letter short.
  // The prefix must match exactly and end at a slash or at the end of the path.
  for (const std::string path : {"/qv-adminx", "/QV-ADMIN/", "/", "/qv-admi"}) {
    Response passed = site_admin_page(*admin, request("GET", path), context());
    EXPECT_EQ(body_of(passed), "inner " + path);
    EXPECT_EQ(passed.headers, (Headers{{"Content-Type", "text/plain"}, {"X-Inner", "1"}}));
  }
  // Four paths, four calls; the redirect above didn't reach the site.
  EXPECT_EQ(inner->calls, 4);
}

// The shared files are the console's bytes and the page and its start script the site
// administration's own, all from the built-in table, each with its type, its own headers and
// then the six; HEAD answers the same head.
TEST_F(SiteAdminTest, TheFilesComeFromTheBuiltInTable) {
  // name is what follows /qv-admin/ in the address, and path is the key in the built-in table. The
  // empty name is the page itself.
  struct File {
    std::string name, path, type;
  };
  const File files[] = {{"quarvel.js", "shared/quarvel.js", "text/javascript; charset=utf-8"},
                        {"qv-password.js", "shared/qv-password.js", "text/javascript; charset=utf-8"},
                        {"shell.css", "shared/shell.css", "text/css; charset=utf-8"},
                        {"", "site-admin/index.html", "text/html; charset=utf-8"},
                        {"start.js", "site-admin/start.js", "text/javascript; charset=utf-8"}};
  for (const auto& [name, path, type] : files) {
    const WebAsset* asset = find_web_asset(path);
    ASSERT_NE(asset, nullptr) << path;
    // The handler hands back the same bytes for HEAD as for GET, so the body check holds for both.
    for (const std::string method : {"GET", "HEAD"}) {
      Response r = site_admin_page(*admin, request(method, "/qv-admin/" + name), context());
      EXPECT_EQ(r.status, 200) << name;
      EXPECT_EQ(body_of(r), std::string(asset->bytes)) << name;
      // The full list is compared, so one header too many fails as well as one missing.
      std::vector<Header> want{{"Content-Type", type}};
      want.insert(want.end(), kSix.begin(), kSix.end());
      EXPECT_EQ(r.headers, want) << name;
    }
  }
  // Every panel's markup and code is built in, under the key the page asks for.
  for (const std::string key : {"master_pnl", "signin_pnl", "overview_pnl", "accounts_pnl", "worker_pnl",
                                "backend_pnl"}) {
    // A panel is two assets, its markup under the key and its script under the key with "_code"
    // added; one without the other fails here.
    const auto markup = builtin_admin_asset(key);
    const auto code = builtin_admin_asset(key + "_code");
    ASSERT_TRUE(markup && code) << key;
    EXPECT_EQ(markup->content_type, "text/html; charset=utf-8") << key;
    EXPECT_EQ(code->content_type, "text/javascript; charset=utf-8") << key;
    // The script registers itself under a key and the markup asks for that key. This check and the
    // next hold the two spellings together, so renaming a panel means changing both files.
    EXPECT_NE(code->bytes.find("qv.code(\"" + key + "_code\""), std::string_view::npos) << key;
    EXPECT_NE(markup->bytes.find("<script qv-code=\"" + key + "_code\"></script>"), std::string_view::npos) << key;
  }
  EXPECT_FALSE(builtin_admin_asset("nothing_pnl"));
}

TEST_F(SiteAdminTest, CallsFromAnotherOriginAreRefused) {
  // whoami answers without a session, so a refusal here can only come from the origin check.
  Request r = request("POST", "/qv-admin/api/whoami");
  r.headers.emplace_back("origin", "http://shop.localhost");
  EXPECT_EQ(body_of(site_admin_page(*admin, r, context())),
            error("the call must come from this site's own admin page"));
  // The same request through the other address. Its body is empty, which /execute/ wouldn't
  // accept, yet the answer is 403: the origin is checked before the body.
  r.query = "/execute/whoami";
  r.path = "/qv-admin/qv";
  EXPECT_EQ(site_admin_page(*admin, r, context()).status, 403);
}

TEST_F(SiteAdminTest, PanelsByKeyAndSignIn) {
  // Replaces the built-in table by two known names, so a test result doesn't depend on which
  // panels are built in.
  admin->assets = [](std::string_view name) -> std::optional<AdminAsset> {
    if (name == "master_pnl" || name == "overview_pnl_code") return AdminAsset{"panel", "text/html; charset=utf-8"};
    return std::nullopt;
  };
  const auto get = [&](const std::string& key) {
    return site_admin_page(*admin, request("GET", "/qv-admin/qv", "/resource/" + key), context());
  };
  // This panel is given out before sign-in, while the one below needs a session.
  EXPECT_EQ(get("master_pnl").status, 200);
  EXPECT_EQ(body_of(get("master_pnl")), "panel");
  EXPECT_EQ(get("overview_pnl_code").status, 403);
  // The session is the only change between the 403 above and the 200 below for the same key.
  sign_in_directly();
  EXPECT_EQ(get("overview_pnl_code").status, 200);
  // A panel the site doesn't have, and one that isn't built in yet.
  EXPECT_EQ(body_of(get("worker_pnl")), error("no resource 'worker_pnl'"));
  EXPECT_EQ(body_of(get("overview_pnl")), error("no resource 'overview_pnl'"));
  EXPECT_EQ(body_of(get("nothing")), error("no resource 'nothing'"));
}

TEST_F(SiteAdminTest, TheSessionCheckComesBeforeTheName) {
  // Real, unknown and incomplete names get one answer, so without a session a caller can't learn
  // which functions exist.
  for (const std::string name : {"menu", "nothing", "accounts", "accounts.list", "worker.status", "feature.set"})
    EXPECT_EQ(body_of(call(name)), page_refusal("sign in as a site administrator")) << name;
  // enter is one of the calls that work without a session. A ticket that isn't a string is refused
  // with the same words as a used one.
  EXPECT_EQ(body_of(call("enter", Json{{"ticket", 5}})),
            page_refusal("that way in has been used or has run out"));
  sign_in_directly();
  // "accounts" and "feature" are only the first halves of function names, and "Menu" shows that
  // case counts.
  for (const std::string name : {"nothing", "accounts", "feature", "Menu"}) {
    Response r = call(name);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body_of(r), error("no admin function '" + name + "'"));
  }
  EXPECT_EQ(body_of(call("menu")), R"({"menu":[{"key":"overview","panel":"overview_pnl","title":"Overview"}],"success":true})");
  // The menu is made from admin at each call, so setting these members is enough and no rebuild is
  // needed. An empty back-end part already brings its entry; the worker's stays away because that
  // part is unset.
  admin->accounts_manageable = true;
  admin->backend = SiteBackendPart{};
  EXPECT_EQ(body_of(call("menu")),
            R"({"menu":[{"key":"overview","panel":"overview_pnl","title":"Overview"},)"
            R"({"key":"accounts","panel":"accounts_pnl","title":"Accounts"},)"
            R"({"key":"backend","panel":"backend_pnl","title":"Back end"}],"success":true})");
}

TEST_F(SiteAdminTest, ASiteAdministratorSignsInWithTheExactCookie) {
  ASSERT_TRUE(put_site_admin(store, "blog", "ann", "Ann Example", hash_password("correct horse 1"), "t"));
  // A missing field is a 400 about the form of the call, not the 403 of a wrong password.
  Response bad = call("login", Json{{"login", "ann"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body_of(bad), page_refusal("give \"login\" and \"password\""));
  // The second round sends the first round's cookie, which is what lets the new session replace
  // the old one.
  for (const bool secure : {false, true}) {
    // The login is trimmed and its case ignored: "  ANN " finds the row stored as "ann". The
    // display name comes from the row.
    Response r = call("login", Json{{"login", "  ANN "}, {"password", "correct horse 1"}}, secure);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), R"({"admin":{"name":"Ann Example"},"site":"blog","success":true})");
    const auto set = header_values(r, "Set-Cookie");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_TRUE(set[0].starts_with("qv_site_admin="));
    // 14 is the length of "qv_site_admin=" and 43 that of the token, so the text from position 57
    // on must be just the attributes. A token of another length fails here too.
    EXPECT_EQ(set[0].substr(14 + 43), secure ? "; Path=/; HttpOnly; SameSite=Lax; Secure" : "; Path=/; HttpOnly; SameSite=Lax");
    EXPECT_EQ(header_values(r, "Cache-Control"), std::vector<std::string>{"no-store"});
    keep_cookie(r);
  }
  // The second sign-in on the same browser replaced the first.
  EXPECT_EQ(sessions->size(), 1u);
  EXPECT_EQ(body_of(call("whoami")), R"({"admin":{"name":"Ann Example"},"site":"blog","success":true})");
  const auto events = log->named("site_admin.signed_in");
  // Both sign-ins are logged, although only one session is left.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].msg, "site administrator Ann Example signed in");
  EXPECT_EQ(events[0].host, "blog");
  EXPECT_EQ(events[0].req, "req-1");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, Json>>{{"user_id", 1}}));
  // Another host of the node doesn't know it.
  const std::string blog_cookie = cookie;
  // The session table is shared with this host, so the null that follows comes from the session
  // belonging to "blog" and not from a lost table.
  build(host("shop"));
  cookie = blog_cookie;
  EXPECT_EQ(body_of(call("whoami")), R"({"admin":null,"site":"shop","success":true})");
  build(host("blog"));
  cookie = blog_cookie;
  Response out = call("logout");
  EXPECT_EQ(body_of(out), R"({"admin":null,"site":"blog","success":true})");
  // A browser drops a cookie only when name and path match, so the answer repeats them with an
  // empty value and Max-Age=0.
  EXPECT_EQ(header_values(out, "Set-Cookie"), std::vector<std::string>{"qv_site_admin=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"});
  // Logging out also removes the session itself, so the old cookie is worthless even if it is sent
  // again.
  EXPECT_EQ(sessions->size(), 0u);
}

TEST_F(SiteAdminTest, ANodeAdministratorSignsInButNeverOverASiteRow) {
  ASSERT_TRUE(put_node_admin(store, "root", hash_password("node password 1"), "t"));
  // "both" exists as a site's and as a node's administrator with different passwords, to show
  // which row decides.
  ASSERT_TRUE(put_site_admin(store, "blog", "both", "Both Site", hash_password("site password 1"), "t"));
  ASSERT_TRUE(put_node_admin(store, "both", hash_password("node password 1"), "t"));
  Response r = call("login", Json{{"login", "Root"}, {"password", "node password 1"}});
  ASSERT_EQ(r.status, 200);
  // The j in the delimiter is needed because the text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(body_of(r), R"j({"admin":{"name":"root (server administrator)"},"site":"blog","success":true})j");
  keep_cookie(r);
  // A node administrator is logged as having entered, with the account's name, and not as signed
  // in with a user id.
  ASSERT_EQ(log->named("site_admin.entered").size(), 1u);
  EXPECT_EQ(log->named("site_admin.entered")[0].msg, "server administrator root entered the site's administration");
  EXPECT_EQ(log->named("site_admin.entered")[0].fields, (std::vector<std::pair<std::string, Json>>{{"account", "root"}}));
  EXPECT_TRUE(log->named("site_admin.signed_in").empty());
  // There are two layers to check: whether the lookup worked, and whether it found a session.
  auto found = find_admin_session(admin->sign_in, request("GET", "/"));
  ASSERT_TRUE(found && *found);
  // Id 0 together with an account name marks a node administrator; a site's own administrator has
  // the id of a row.
  EXPECT_EQ((*found)->id, 0);
  EXPECT_EQ((*found)->account, "root");
  // The site's own row decides alone.
  EXPECT_EQ(body_of(call("login", Json{{"login", "both"}, {"password", "node password 1"}})),
            page_refusal("wrong login or password"));
  // An unknown login gets the same words as a wrong password, so the answer doesn't reveal which
  // logins exist.
  EXPECT_EQ(body_of(call("login", Json{{"login", "nobody"}, {"password", "node password 1"}})),
            page_refusal("wrong login or password"));
  // Ending the node administrator's sign-ins signs this browser out.
  end_node_admin_sign_ins(sessions.get(), codes.get(), "root");
  EXPECT_EQ(call("menu").status, 403);
}

// A password set in the store alone, as the command line does beside a running node, ends the
// sign-ins made under the old one at their next use.
TEST_F(SiteAdminTest, APasswordSetSinceTheSignInEndsIt) {
  ASSERT_TRUE(put_site_admin(store, "blog", "ann", "Ann", hash_password("site password 1"), "t"));
  ASSERT_TRUE(put_node_admin(store, "root", hash_password("node password 1"), "t"));
  // One row for each kind of administrator. reset writes the new password straight into the store
  // and doesn't touch the session table.
  const struct {
    const char* login;
    const char* password;
    std::function<void()> reset;
  } cases[] = {
      {"ann", "site password 1",
       [&] {
         ASSERT_TRUE(put_site_admin(store, "blog", "ann", "Ann", hash_password("site password 2"), "t"));
       }},
      {"root", "node password 1",
       [&] { ASSERT_TRUE(put_node_admin(store, "root", hash_password("node password 2"), "t")); }},
  };
  for (const auto& c : cases) {
    // Each round starts without the cookie of the one before, which would otherwise be sent along.
    cookie.clear();
    Response r = call("login", Json{{"login", c.login}, {"password", c.password}});
    ASSERT_EQ(r.status, 200) << c.login;
    keep_cookie(r);
    // The session must work first; only then does the 403 below show the effect of the new
    // password.
    EXPECT_EQ(call("menu").status, 200) << c.login;
    c.reset();
    EXPECT_EQ(call("menu").status, 403) << c.login;
    EXPECT_EQ(body_of(call("whoami")), R"({"admin":null,"site":"blog","success":true})") << c.login;
    // The outdated session is removed at that use, not just refused.
    EXPECT_EQ(sessions->size(), 0u) << c.login;
  }
  // A sign-in under the new password holds.
  keep_cookie(call("login", Json{{"login", "ann"}, {"password", "site password 2"}}));
  EXPECT_EQ(call("menu").status, 200);
}

// While the store can't be read, a signed-in administrator's calls, panels and whoami answer the
// store's error and the session stays; an entry code that can't make a session stays usable.
TEST_F(SiteAdminTest, AStoreThatCantBeReadKeepsTheSessionAndTheEntryCode) {
  ASSERT_TRUE(put_node_admin(store, "root", hash_password("node password 1"), "t"));
  keep_cookie(call("login", Json{{"login", "root"}, {"password", "node password 1"}}));
  // Kept aside because the cookie is cleared below to try the entry code as a fresh browser.
  const std::string signed_in = cookie;
  const std::string code = issue_entry_code(*codes, "blog", "root");
  const auto db = dir / "node.db";
  // The real database is moved aside and not deleted, so the later part can bring it back with the
  // same accounts.
  std::filesystem::rename(db, dir / "node.db.aside");
  std::filesystem::create_directory(db);  // no file to open: every read fails
  const std::string unreadable = db.string() + ": unable to open database file";
  // whoami must not answer "admin": null here. That would look like being signed out, when the
  // truth is that the session couldn't be checked.
  for (const std::string name : {"menu", "whoami"}) {
    Response r = call(name);
    EXPECT_EQ(r.status, 500) << name;
    EXPECT_EQ(body_of(r), page_refusal(unreadable)) << name;
  }
  Response panel =
      site_admin_page(*admin, request("GET", "/qv-admin/qv", "/resource/overview_pnl"), context());
  EXPECT_EQ(panel.status, 500);
  EXPECT_EQ(body_of(panel), error(unreadable));
  // Without a cookie, enter depends on the code alone and isn't helped by the session.
  cookie.clear();
  Response entered = call("enter", Json{{"ticket", code}});
  EXPECT_EQ(entered.status, 500);
  EXPECT_EQ(body_of(entered), page_refusal(unreadable));
  EXPECT_TRUE(header_values(entered, "Set-Cookie").empty());
  // The code is still in the table after the failure, so it can be tried again below.
  EXPECT_EQ(codes->size(), 1u);
  EXPECT_EQ(log->named("site_admin.entered").size(), 1u);  // the password sign-in's only
  // The directory has to go first, as a file can't be renamed over it.
  std::filesystem::remove(db);
  std::filesystem::rename(dir / "node.db.aside", db);
  cookie = signed_in;
  // The old cookie works again without a new sign-in: the failed checks left the session in the
  // table.
  EXPECT_EQ(call("menu").status, 200);
  EXPECT_EQ(body_of(call("whoami")),
            R"j({"admin":{"name":"root (server administrator)"},"site":"blog","success":true})j");
  cookie.clear();
  EXPECT_EQ(call("enter", Json{{"ticket", code}}).status, 200);
  EXPECT_EQ(codes->size(), 0u);
  // The password's session and the code's. The cookie was cleared before the code was used, so the
  // second didn't replace the first.
  EXPECT_EQ(sessions->size(), 2u);
}

// A store that can't be read at any call a sign-in makes, for a site's own administrator and a
// node administrator: the sign-in answers the store's error with no cookie and counts no
// failure, or it makes a session that outlives its first use.
TEST_F(SiteAdminTest, ABusyStoreAtAnyCallOfASignInMakesNoDeadSessionAndCountsNothing) {
  ASSERT_TRUE(put_site_admin(store, "blog", "ann", "Ann", hash_password("site password 1"), "t"));
  ASSERT_TRUE(put_node_admin(store, "root", hash_password("node password 1"), "t"));
  // Works on the same database file as the fixture's store. Below, fail_at(n) makes the nth
  // following call fail once, and 0 lets them through.
  store_test::FailingStore failing(dir / "node.db");
  const std::pair<const char*, const char*> accounts[] = {{"ann", "site password 1"}, {"root", "node password 1"}};
  for (const auto& [login, password] : accounts) {
    SCOPED_TRACE(login);
    const Json data{{"login", login}, {"password", password}};
    cookie.clear();
    failing.fail_at(0);
    ASSERT_EQ(call("login", data).status, 200);
    // A run without failures measures how many calls a sign-in makes, so the loop still covers
    // them if that number changes.
    const int calls = failing.calls();
    ASSERT_GE(calls, 1);
    // The call after the sign-in's own is its session's first use.
    for (int n = 1; n <= calls + 1; ++n) {
      SCOPED_TRACE(n);
      cookie.clear();
      failing.fail_at(n);
      const Response r = call("login", data);
      // A failure during the sign-in must show as the store's error, never as a wrong password,
      // and must leave no cookie behind.
      if (n <= calls) {
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(body_of(r), page_refusal(store_test::kBusyStore));
        EXPECT_TRUE(header_values(r, "Set-Cookie").empty());
        continue;
      }
      ASSERT_EQ(r.status, 200);
      keep_cookie(r);
      const Response first = call("menu");
      // The one planned failure is used up here, so the next call for the menu reads the store
      // normally and must find the session still there.
      EXPECT_EQ(first.status, 500);
      EXPECT_EQ(body_of(first), page_refusal(store_test::kBusyStore));
      EXPECT_EQ(call("menu").status, 200) << "the session outlives the busy use";
    }
    // More busy answers than the limit, from one address: the right password still signs in.
    for (int i = 0; i < 6; ++i) {
      cookie.clear();
      failing.fail_at(1);
      EXPECT_EQ(call("login", data).status, 500);
    }
    failing.fail_at(0);
    // A 429 here would mean that the busy answers were counted as failed sign-ins.
    EXPECT_EQ(call("login", data).status, 200);
  }
}

TEST_F(SiteAdminTest, TheThrottleCountsCaseAndTrailingSpaceVariantsOfOneLogin) {
  ASSERT_TRUE(put_site_admin(store, "blog", "ann", "Ann", hash_password("correct horse 1"), "t"));
  // Taken before the first try, so the time measured below is at least as long as the throttle's
  // own.
  const auto first_failure = std::chrono::steady_clock::now();
  // The five spellings must add up under one login. Counted apart, they would stay below the limit
  // and the next call would succeed.
  for (const std::string login : {"ann", "ANN", "Ann ", "aNn\t", "ann"})
    EXPECT_EQ(call("login", Json{{"login", login}, {"password", "wrong"}}).status, 403) << login;
  // The right password doesn't help once the limit is reached; it is refused with 429 and not
  // checked into a session.
  Response r = call("login", Json{{"login", "Ann"}, {"password", "correct horse 1"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(body_of(r), page_refusal("too many failed sign-ins; try again in 15 minutes"));
  const auto retry = header_values(r, "Retry-After");
  ASSERT_EQ(retry.size(), 1u);
  // Each wrong password costs a whole derivation, which takes seconds on a loaded machine.
  const auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - first_failure);
  // 15 minutes are 900 seconds, less the time already spent. One more second is allowed for
  // rounding down: after 3 seconds, values from 896 to 900 pass.
  EXPECT_GE(std::stoi(retry[0]), 899 - spent.count());
  EXPECT_LE(std::stoi(retry[0]), 900);
  // Another login from the same address still gets through.
  EXPECT_EQ(call("login", Json{{"login", "bob"}, {"password", "wrong"}}).status, 403);
}

TEST_F(SiteAdminTest, WithoutAStoreALoginIsUnavailable) {
  // The site keeps running without a store; only signing in is refused, with a text of its own and
  // not as a wrong password.
  admin->sign_in.store.reset();
  EXPECT_EQ(body_of(call("login", Json{{"login", "a"}, {"password", "b"}})),
            page_refusal("this server's own store is unavailable"));
  // Called directly, past the dispatcher. The sign-in part doesn't know enter, and its error shows
  // the name with the prefix it uses.
  EXPECT_EQ(body_of(site_admin_sign_in(admin->sign_in, "enter", nullptr, request("POST", "/"), context())),
            error("no function 'qv.site_admin.enter'"));
}

TEST_F(SiteAdminTest, AnEntryCodeOpensItsOwnSiteOnce) {
  const std::string code = issue_entry_code(*codes, "blog", "root");
  // The code is tried at the wrong site first. The refusal doesn't say that the code belongs
  // elsewhere, and the code must survive it, as the next step uses it.
  build(host("shop"));
  EXPECT_EQ(body_of(call("enter", Json{{"ticket", code}})),
            page_refusal("that way in has been used or has run out"));
  build(host("blog"));
  // The call is marked secure, so the cookie of this way in must carry Secure just like that of a
  // password sign-in.
  Response r = call("enter", Json{{"ticket", code}}, true);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), R"j({"admin":{"name":"root (server administrator)"},"site":"blog","success":true})j");
  ASSERT_EQ(header_values(r, "Set-Cookie").size(), 1u);
  EXPECT_TRUE(header_values(r, "Set-Cookie")[0].ends_with("; Secure"));
  EXPECT_EQ(log->named("site_admin.entered").size(), 1u);
  // The same code a second time: the successful use has taken it out of the table.
  EXPECT_EQ(call("enter", Json{{"ticket", code}}).status, 403);
  // admin loses its table while the fixture still holds it, so even a code issued a moment ago is
  // refused.
  admin->entry_codes.reset();
  EXPECT_EQ(call("enter", Json{{"ticket", issue_entry_code(*codes, "blog", "root")}}).status, 403);
}

TEST_F(SiteAdminTest, FeatureSetWritesTheDocumentAndAsksForOneReload) {
  sign_in_directly();
  // The text "true" isn't accepted for the boolean.
  EXPECT_EQ(body_of(call("feature.set", Json{{"key", "accounts"}, {"on", "true"}})),
            page_refusal("give the feature's \"key\" and \"on\": true or false"));
  EXPECT_EQ(body_of(call("feature.set", Json{{"key", "mail"}, {"on", true}})),
            page_refusal("mail can't be switched here"));
  // Data off: accounts reads as off even though its switch is on, so switching it on is allowed
  // and switches data on after it.
  EXPECT_EQ(body_of(call("feature.set", Json{{"key", "accounts"}, {"on", false}})),
            page_refusal("It is already that way."));
  EXPECT_EQ(body_of(call("feature.set", Json{{"key", "data"}, {"on", false}})),
            page_refusal("It is already that way."));
  Response r = call("feature.set", Json{{"key", "accounts"}, {"on", true}});
  EXPECT_EQ(body_of(r), R"({"message":"Saved. The site is restarting with it.","success":true})");
  // Two settings change, accounts and data, but the site is asked to restart once.
  EXPECT_EQ(reloads, 1);
  // The call named only accounts, yet data stands in the document as well, because accounts
  // doesn't work without it.
  EXPECT_EQ(get_document(store, "site:blog").value(), "{\n  \"accounts\": true,\n  \"data\": true\n}");
  const auto events = log->named("site_admin.feature");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].msg, "site administrator: accounts switched on");
  // Only the feature that was asked for is logged, not data, which came along with it. The 1 is
  // the id given by sign_in_directly().
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, Json>>{{"by", 1}, {"feature", "accounts"}, {"on", true}}));
  // Until the restart the old flags hold.
  EXPECT_EQ(call("feature.set", Json{{"key", "accounts"}, {"on", true}}).status, 200);
  // The flags in admin date from build(), so the repeated call isn't refused as already done and
  // asks for another restart.
  EXPECT_EQ(reloads, 2);
  // Data put on by a page path of host.json, not by the document, can't be switched off here.
  HostSettings h = host("blog");
  h.page_paths = {"/app"};
  build(h);
  EXPECT_EQ(
      body_of(call("feature.set", Json{{"key", "data"}, {"on", false}})),
      page_refusal("That can't be switched from this page. It is set in the site's own settings file."));
  // Now the site's data setting itself is on, so it can be switched off despite the page path.
  h.data = true;
  build(h);
  EXPECT_EQ(call("feature.set", Json{{"key", "data"}, {"on", false}}).status, 200);
  // Only data changes; the accounts entry saved earlier is kept.
  EXPECT_EQ(get_document(store, "site:blog").value(), "{\n  \"accounts\": true,\n  \"data\": false\n}");
  // Without the data folder nothing can be switched.
  build(h, false);
  EXPECT_EQ(call("feature.set", Json{{"key", "accounts"}, {"on", false}}).status, 409);
  // Two for accounts and one for data. The refused calls, the 409 included, added none.
  EXPECT_EQ(reloads, 3);
}

TEST_F(SiteAdminTest, AFailedWriteIsLoggedAndAsksForNoReload) {
  sign_in_directly();
  std::ofstream(dir / "a-file") << "x";
  // Set past build() on purpose: a folder is given, so the call gets as far as writing and fails
  // there, unlike the 409 for having no folder.
  admin->data_folder = dir / "a-file";  // no node.db can be made below a file
  Response r = call("feature.set", Json{{"key", "data"}, {"on", true}});
  // The page gets a general sentence with no detail; the cause goes only to the log.
  EXPECT_EQ(body_of(r), page_refusal("The setting couldn't be saved. The server's log says why."));
  EXPECT_EQ(r.status, 500);
  // No restart is asked for when nothing was saved.
  EXPECT_EQ(reloads, 0);
  ASSERT_EQ(log->named("call.failed").size(), 1u);
  // The message starts with the function's name, so the log shows which call failed; the rest is
  // the cause and is printed if the check fails.
  EXPECT_TRUE(log->named("call.failed")[0].msg.starts_with("feature.set: ")) << log->named("call.failed")[0].msg;
}

TEST_F(SiteAdminTest, OverviewAndTheDatabaseChoiceWithoutProvisioning) {
  sign_in_directly();
  // Parsed and checked by field, so parts of the answer that don't matter here can change freely.
  const Json answer = Json::parse(body_of(call("overview")));
  EXPECT_EQ(answer["database"], Json::parse(R"({"can_switch_on":false,"own":false,"why_not":"This server isn't set up to create databases. The server's administrator can set it up."})"));
  EXPECT_EQ(answer["overview"]["site"], "blog");
  // data is off and can be switched on, as the fixture gives a data folder; creating a database
  // needs more than that.
  EXPECT_EQ(answer["switches"]["data"]["can_switch_on"], true);
  EXPECT_EQ(answer["switches"]["accounts"]["on"], false);
  // The refusal has the same words as "why_not" above, so the page and the call give one reason.
  EXPECT_EQ(body_of(call("database.enable")),
            page_refusal(
                "This server isn't set up to create databases. The server's administrator can set it up."));
  HostSettings h = host("blog");
  // Even empty connection settings count as a database of the site's own. The server still can't
  // create databases, so this answer also shows that the check for an existing one comes first.
  h.connection = ConnectionSettings{};
  build(h);
  EXPECT_EQ(body_of(call("database.enable")), page_refusal("This site already has a database of its own."));
}

}  // namespace
}  // namespace qv

// The page-call endpoint: which requests it takes, its refusals in their order, file resources,
// and the dispatch of names that reach no database (a host without a pool).
#include <gtest/gtest.h>

#include "qvserver/tests/calls/support/calls_fixture.hpp"

namespace qv {
namespace {

using namespace qv::test;  // the fixture, its requests and answer readers

// Runs the endpoint with a null pool, so a name that needs the database is answered with 503 while
// all checks before that point work as usual. The base SetUp still has to run first, as it makes
// the settings and the page file.
struct Endpoint : test::CallsTest {
  void SetUp() override {
    test::CallsTest::SetUp();
    build(false);
  }
  // Builds a request by hand where post() would fix the method, path and address. The query is
  // optional because a missing one and an empty one are different inputs. The headers are those of
  // a valid call from the site's own page, so a test changes just the part it is about.
  Request request(std::string method, std::string path, std::optional<std::string> query, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    r.headers = {{"host", "site.test"}, {"origin", "http://site.test"}, {"content-type", "application/json"}};
    r.body = std::move(body);
    return r;
  }
};

TEST_F(Endpoint, AddressAndMethodChecksInTheirOrder) {
  const std::string expected = R"({"error":"expected ?/resource/<key> or ?/execute/<function>"})";
  const std::string malformed = R"({"error":"a malformed key or function name"})";
  // The longest name that is accepted: 128 characters get as far as the 404 for an unknown
  // function, and one more is malformed.
  const std::string n128(128, 'a');
  struct Case {
    std::string method;
    std::optional<std::string> query;
    int status;
    std::string body;
  };
  // The shape of the address is checked first, then the name, then the method, and last whether
  // the function exists. An empty key after "/resource/" counts as a malformed name, while
  // "/resource" without the slash isn't an address of either kind.
  const Case cases[] = {
      {"GET", std::nullopt, 400, expected},
      {"GET", "", 400, expected},
      {"GET", "/resource", 400, expected},
      {"GET", "/other/x", 400, expected},
      {"GET", "/resource/", 400, malformed},
      {"POST", "/execute/", 400, malformed},
      {"POST", "/execute/qv%2", 400, malformed},
      {"POST", "/execute/a%zz", 400, malformed},
      {"POST", "/execute/a%FF", 400, malformed},  // not UTF-8
      {"POST", "/execute/.hidden", 400, malformed},
      {"POST", "/execute/a+b", 400, malformed},  // "+" stays "+", which no name holds
      {"POST", "/execute/a&b=1", 400, malformed},
      {"POST", "/execute/" + n128 + "a", 400, malformed},
      {"GET", "/execute/%zz", 400, malformed},  // the name is checked before the method
      {"PUT", "/execute/x", 405, R"({"error":"execute uses POST"})"},
      {"GET", "/execute/x", 405, R"({"error":"execute uses POST"})"},
      {"POST", "/resource/page", 405, R"({"error":"get_resource uses GET"})"},
      {"POST", "/execute/" + n128, 404, R"({"error":"no function ')" + n128 + "'\"}"},
      {"POST", "/execute/a.b-c_d", 404, R"({"error":"no function 'a.b-c_d'"})"},
  };
  for (const auto& k : cases) {
    Request r = request(k.method, "/app", k.query);
    // The body must name the same function as the address, or a well-formed name would end in a
    // 400 for the body instead of the expected 404. The 9 is the length of "/execute/":
    // "/execute/a.b-c_d" gives the name "a.b-c_d".
    if (k.method == "POST" && k.query && k.query->starts_with("/execute/")) {
      auto name = k.query->substr(9);
      r.body = Json{{"function", name}}.dump();
    }
    Response answer = calls->handle(r, test::call_context());
    SCOPED_TRACE(k.method + " " + k.query.value_or("(none)"));
    EXPECT_EQ(answer.status, k.status);
    EXPECT_EQ(body_of(answer), k.body);
    EXPECT_EQ(headers_named(answer, "cache-control"), std::vector<std::string>{"no-store"});
    if (k.status == 405) {
      EXPECT_EQ(header_names(answer), (std::vector<std::string>{"Content-Type", "Cache-Control", "Allow"}));
      // The only POST among the 405 cases goes to a resource, which allows GET and HEAD; the
      // others, PUT and GET, go to execute, which allows POST.
      EXPECT_EQ(headers_named(answer, "allow")[0], k.method == "POST" ? "GET, HEAD" : "POST");
    }
  }
}

TEST_F(Endpoint, OtherPathsGoToTheInnerHandler) {
  // The site's one page path is "/app", matched exactly: neither a trailing slash nor a longer
  // name counts, even with a query that would be a valid call. Status 299 and the echoed path come
  // from the fixture's inner handler.
  for (const std::string path : {"/app/", "/", "/apps", "/index.html"}) {
    Response answer = calls->handle(request("GET", path, "/execute/x"), test::call_context());
    EXPECT_EQ(answer.status, 299) << path;
    EXPECT_EQ(body_of(answer), "inner " + path);
  }
}

TEST_F(Endpoint, AnEncodedNameIsDecoded) {
  // qv%2Elogin is qv.login, which reaches the built-in functions (here: no pool, 503).
  Request r = request("POST", "/app", "/execute/qv%2Elogin", R"({"function":"qv.login"})");
  EXPECT_EQ(body_of(calls->handle(r, test::call_context())),
            R"({"error":"this node has no database connection","message":"this node has no database connection","success":false})");
}

TEST_F(Endpoint, OriginMediaTypeAndBody) {
  struct Case {
    std::string what;
    std::function<void(Request&)> change;
    bool secure;
    int status;
    std::string error;
  };
  // Returns a change that removes every header of this name and puts the new value, if there is
  // one, at the front; nullopt leaves the header out. The inner lambda captures by value because
  // it outlives the parameters of set.
  const auto set = [](std::string name, std::optional<std::string> value) {
    return [name, value](Request& r) {
      std::erase_if(r.headers, [&](const Header& h) { return h.first == name; });
      if (value) r.headers.emplace(r.headers.begin(), name, *value);
    };
  };
  const std::string origin = "calls must come from this site's own pages";
  const std::string media = "send the call as application/json";
  const std::string invalid = "the body is not valid JSON";
  const std::string no_function = "the body must name the \"function\" to call";
  // One level beyond the limit. It is refused as invalid JSON and not for lacking a function, so
  // the depth counts during parsing, before the shape of the body is looked at.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  // The enclosing object is a level too: 999 arrays inside it make 1000, the deepest that passes.
  const std::string ok_depth = "{\"function\":\"nope\",\"data\":" + std::string(999, '[') + std::string(999, ']') + "}";
  // A 404 for 'nope' means that the request passed every check. The origin must match the Host
  // header in scheme, name and port, ignoring case, and the scheme follows the secure flag; with
  // several origins the first decides. The explicit length 25 in the NUL case is needed because a
  // string made from the bare literal would end at the NUL: 19 characters of JSON, the NUL, "junk"
  // and the literal's own terminator.
  const Case cases[] = {
      {"host with case and port", [&](Request& r) { set("host", "SiTe.Test:8080")(r); set("origin", "http://site.test:8080")(r); }, false, 404, "no function 'nope'"},
      {"https origin over http", [&](Request& r) { set("host", "site.test:8080")(r); set("origin", "https://site.test:8080")(r); }, false, 403, origin},
      {"origin without the port", [&](Request& r) { set("host", "site.test:8080")(r); set("origin", "http://site.test")(r); }, false, 403, origin},
      {"https over tls", set("origin", "HTTPS://site.test"), true, 404, "no function 'nope'"},
      {"http over tls", set("origin", "http://site.test"), true, 403, origin},
      {"no origin", set("origin", std::nullopt), false, 403, origin},
      {"no host", set("host", std::nullopt), false, 403, origin},
      {"a second origin doesn't count", [](Request& r) { r.headers.emplace_back("origin", "http://evil.test"); }, false, 404, "no function 'nope'"},
      {"the first origin counts", [](Request& r) { r.headers.emplace(r.headers.begin(), "origin", "http://evil.test"); }, false, 403, origin},
      {"mixed-case media type", set("content-type", " Application/JSON ; charset=utf-8"), false, 404, "no function 'nope'"},
      {"text/plain", set("content-type", "text/plain"), false, 415, media},
      {"no media type", set("content-type", std::nullopt), false, 415, media},
      {"not JSON", [](Request& r) { r.body = "{"; }, false, 400, invalid},
      {"NUL after the object", [](Request& r) { r.body = std::string("{\"function\":\"nope\"}\0junk", 25); }, false, 400, invalid},
      {"nested too deep", [&](Request& r) { r.body = deep; }, false, 400, invalid},
      {"999 levels of data pass", [&](Request& r) { r.body = ok_depth; }, false, 404, "no function 'nope'"},
      {"an array", [](Request& r) { r.body = "[]"; }, false, 400, no_function},
      {"no function member", [](Request& r) { r.body = "{\"data\":1}"; }, false, 400, no_function},
      {"a number as function", [](Request& r) { r.body = "{\"function\":5}"; }, false, 400, no_function},
      {"another name", [](Request& r) { r.body = "{\"function\":\"a\"}"; }, false, 400, "the call names 'a' but the address names 'nope'"},
  };
  for (const auto& k : cases) {
    // Unchanged, this request passes all checks, and the spaces around the JSON do no harm. No
    // resource is called nope, so it ends in the 404.
    Request r = request("POST", "/app", "/execute/nope", R"( {"function":"nope"} )");
    k.change(r);
    Response answer = calls->handle(r, test::call_context(k.secure));
    EXPECT_EQ(answer.status, k.status) << k.what;
    // The whole body is compared, so these early refusals carry only "error", without the
    // "message" and "success" of a call that was dispatched.
    EXPECT_EQ(body_of(answer), Json({{"error", k.error}}).dump()) << k.what;
  }
}

TEST_F(Endpoint, FileResources) {
  Response got = calls->handle(request("GET", "/app", "/resource/page"), test::call_context());
  EXPECT_EQ(got.status, 200);
  ASSERT_TRUE(std::holds_alternative<FileBody>(got.body));
  // The fixture wrote "hello page" into the file, which is 10 bytes.
  EXPECT_EQ(std::get<FileBody>(got.body).length, 10u);
  const auto tag = headers_named(got, "etag");
  ASSERT_EQ(tag.size(), 1u);
  Response head = calls->handle(request("HEAD", "/app", "/resource/page"), test::call_context());
  EXPECT_EQ(head.status, 200);
  Request conditional = request("GET", "/app", "/resource/page");
  // Sending the tag back as the client's cached version has to give 304 instead of the file.
  conditional.headers.emplace_back("if-none-match", tag[0]);
  EXPECT_EQ(calls->handle(conditional, test::call_context()).status, 304);
  // A model, an unlisted key and a function resource get the same 404: only files are served by
  // this address.
  for (const std::string key : {"items", "nothing", "remote"}) {
    Response answer = calls->handle(request("GET", "/app", "/resource/" + key), test::call_context());
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(body_of(answer), "{\"error\":\"no resource '" + key + "'\"}");
  }
}

TEST_F(Endpoint, DispatchWithoutADatabaseOrWorker) {
  const std::string no_db =
      R"({"error":"this node has no database connection","message":"this node has no database connection","success":false})";
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  // The name is resolved before the database is needed, so qv.nothing is a 404 and not a 503. The
  // qv.site_admin functions run without a pool; login gets as far as missing its data. A file such
  // as page is listed but can't be called, and remote is known but has nothing to run it.
  const Case cases[] = {
      {"items", 503, no_db},
      {"item_list", 503, no_db},
      {"probe", 503, no_db},
      {"qv.whoami", 503, no_db},
      {"qv.nothing", 404, R"({"error":"no function 'qv.nothing'"})"},
      {"qv.site_admin.login", 400,
       R"({"error":"give \"login\" and \"password\"","message":"give \"login\" and \"password\"","success":false})"},
      {"qv.site_admin.whoami", 200, R"({"admin":null,"site":"site.test","success":true})"},
      {"qv.site_admin.enter", 404, R"({"error":"no function 'qv.site_admin.enter'"})"},
      {"page", 404, R"({"error":"no function 'page'"})"},
      {"remote", 501, R"({"error":"'remote' is listed, but no adapter can run 'native' functions yet"})"},
  };
  for (const auto& k : cases) {
    // Null data leaves the "data" member out of the body altogether.
    Response answer = post(k.name, nullptr);
    EXPECT_EQ(answer.status, k.status) << k.name;
    EXPECT_EQ(body_of(answer), k.body) << k.name;
    // Without a database no visitor's cookie is set, in contrast to the data calls, where even a
    // refusal brings one.
    EXPECT_TRUE(headers_named(answer, "set-cookie").empty()) << k.name;
  }
  // A node without a pool is no failed call: its 503 leaves no event, while an unreachable
  // database does write one.
  EXPECT_TRUE(log->named("call.failed").empty());
}

// The page functions of the site administration run on the handler's own sign-in, which has no
// store: a full login is refused as unavailable, and a sign-out clears the cookie site-wide.
TEST_F(Endpoint, SiteAdminPageFunctionsHaveNoStore) {
  const std::string unavailable = "this server's own store is unavailable";
  // Both fields are given, so the call gets past the 400 for missing data and fails only at the
  // store.
  Response login = post("qv.site_admin.login", Json{{"login", "ann"}, {"password", "secret secret"}});
  EXPECT_EQ(login.status, 503);
  EXPECT_EQ(body_of(login), Json({{"error", unavailable}, {"message", unavailable}, {"success", false}}).dump());
  // Nobody is signed in here, yet the sign-out succeeds and still clears the cookie.
  Response logout = post("qv.site_admin.logout", nullptr);
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(body_of(logout), R"({"admin":null,"site":"site.test","success":true})");
  // The empty value with Max-Age=0 makes a browser drop the cookie, and Jar::take also removes a
  // cookie with an empty value.
  EXPECT_EQ(headers_named(logout, "set-cookie"),
            std::vector<std::string>{"qv_site_admin=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"});
}

}  // namespace
}  // namespace qv

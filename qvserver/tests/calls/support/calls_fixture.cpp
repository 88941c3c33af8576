/*
 * Sets up a small site over a test database and plays the browser against its page-call handler,
 * without a network in between. SetUp makes the folder, the settings and the tables; build() then
 * creates the handler from them, so a test that changes the settings builds again. post() turns a
 * name and its data into a request, hands it to the handler and lets the jar take the answer's
 * cookies, so later posts with the same jar continue the session. Accounts and memberships are
 * written through the test's own connection, while sign_in goes through the endpoint like any
 * other call.
 */
#include "qvserver/tests/calls/support/calls_fixture.hpp"

#include <unistd.h>

#include <fstream>

#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/lib/ascii_text.hpp"

namespace qv::test {
namespace {

// Stands for the rest of the server: status 299 and the echoed path show a test that the endpoint
// passed the request on.
class InnerHandler final : public RouteHandler {
 public:
  Response handle(const Request& request, const RequestContext&) override {
    return build_response(299, "text/plain", "inner " + request.path);
  }
};

template <class T>
std::shared_ptr<const T> parsed(const DefinitionResult<T>& r) {
  EXPECT_TRUE(r) << "a fixture definition doesn't parse";
  return std::make_shared<const T>(*r);
}

}  // namespace

// Keeps only name and value and ignores attributes such as Path or Max-Age. An empty value deletes
// the cookie: in "qv_site_admin=; Path=/" the "=" is at 13 and the ";" at 14, so the token has 14
// - 13 - 1 = 0 characters. Without a ";" the count becomes huge and substr stops at the end of the
// string.
void Jar::take(const Response& answer) {
  for (const auto& value : headers_named(answer, "set-cookie")) {
    const auto eq = value.find('=');
    const auto end = value.find(';');
    const std::string name = value.substr(0, eq);
    const std::string token = value.substr(eq + 1, end - eq - 1);
    if (token.empty())
      cookies.erase(name);
    else
      cookies[name] = token;
  }
}

// Joins the pairs as a browser sends them, for example "a=1; b=2".
std::string Jar::header() const {
  std::string out;
  for (const auto& [name, value] : cookies) {
    if (!out.empty()) out += "; ";
    out += name + "=" + value;
  }
  return out;
}

// A body that isn't held as bytes, such as a file, gives an empty string, so this can be used in
// any failure message.
std::string body_of(const Response& answer) {
  const auto* bytes = std::get_if<BytesBody>(&answer.body);
  return bytes ? bytes->bytes : std::string();
}

// With exceptions turned off, a body that isn't JSON gives a discarded value instead of throwing.
Json json_of(const Response& answer) { return Json::parse(body_of(answer), nullptr, false); }

// Only the answer's header names are lowercased, so name must be given in lower case: "Set-Cookie"
// would find nothing. The lengths are compared first, which keeps std::equal from reading past the
// end of name.
std::vector<std::string> headers_named(const Response& answer, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : answer.headers)
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          // The cast is needed because tolower is undefined for negative char values.
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      out.push_back(v);
  return out;
}

// Keeps order, spelling and duplicates, so tests can compare the exact header list.
std::vector<std::string> header_names(const Response& answer) {
  std::vector<std::string> out;
  for (const auto& h : answer.headers) out.push_back(h.first);
  return out;
}

// Puts the name into both the address and the body, which the endpoint requires to agree. The
// address gets it as it is, without percent-encoding. Null data is left out, and an empty jar adds
// no cookie header.
Request call_request(std::string_view name, const Json& data, const Jar* jar) {
  Request r;
  r.method = "POST";
  r.path = "/app";
  r.query = "/execute/" + std::string(name);
  r.headers = {{"host", "site.test"}, {"origin", "http://site.test"}, {"content-type", "application/json"}};
  if (jar && !jar->cookies.empty()) r.headers.emplace_back("cookie", jar->header());
  Json body{{"function", name}};
  if (!data.is_null()) body["data"] = data;
  r.body = body.dump();
  return r;
}

// The host is fixed whatever Host header a request carries; the tests look for this host and
// request id in the logged events.
RequestContext call_context(bool secure, platform::IpAddress client) {
  RequestContext c;
  c.host = "site.test";
  c.request_id = "req-1";
  c.client_ip = client;
  c.secure = secure;
  return c;
}

// The definitions are parsed here but not compared with the tables. That lets ghost name the
// column nothing_here, which items doesn't have, and fail only when it is called. The guarded
// model uses the same table as items and differs by its roles.
HostSettings site_settings(const std::filesystem::path& root) {
  HostSettings h;
  h.name = "site.test";
  h.root = root;
  h.domains = {"site.test"};
  h.page_paths = {"/app"};
  h.resources["page"] = FileResource{root / "page.txt", "text/plain"};
  h.resources["items"] = Definition(parsed(parse_model_definition(
      R"({"model": "Item", "table": "items", "fields": ["name", "qty"]})")));
  h.resources["guarded"] = Definition(parsed(parse_model_definition(
      R"({"model": "Guarded", "table": "items", "fields": ["name"], "roles": ["editor", "admin"]})")));
  h.resources["ghost"] = Definition(parsed(parse_model_definition(
      R"({"model": "Ghost", "table": "items", "fields": ["name", "nothing_here"]})")));
  h.resources["item_list"] = Definition(parsed(parse_query_definition(
      R"({"query": "Items", "table": "items", "columns": ["id", "name", "qty"], "sort": ["id"]})")));
  // Each method brings about one outcome: a count, a failed cast, a duplicate key on the second
  // call, and a missing table. The raw string needs its own delimiter because "values (1)"
  // followed by a quote would end a plain one.
  h.resources["probe"] = Definition(parsed(parse_object_type(R"json({"object": "Probe", "state": {"total": 0},
    "methods": {"count": {"sql": "select count(*)::int as total from items"},
                "bad_number": {"sql": "select 'abc'::int as total"},
                "twice": {"sql": "insert into uniq (k) values (1)"},
                "missing": {"sql": "select 1 as total from no_such_table"}}})json")));
  h.resources["remote"] = FunctionResource{"native"};
  return h;
}

void CallsTest::SetUp() {
  PgDatabaseTest::SetUp();
  // A writable array, since mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/qv-calls-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  root = folder;
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // test reads it.
  std::ofstream(root / "page.txt") << "hello page";
  settings = site_settings(root);
  sql("create table items (id serial primary key, name text, qty int)");
  sql("create table uniq (k int primary key)");
  sql("insert into items (name, qty) values ('a', 1), ('b', 2)");
}

// The handler is let go before its folder is deleted. The error code keeps a failed removal from
// throwing.
void CallsTest::TearDown() {
  calls.reset();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// Replaces any earlier handler but passes the same log, so events from before a rebuild remain in
// it.
void CallsTest::build(bool pool, std::size_t connections) {
  calls = new_site_calls(settings, std::make_shared<InnerHandler>(),
                         pool ? make_pg_pool(db.config(), std::chrono::seconds(60), connections) : nullptr, log);
}

Response CallsTest::post(std::string_view name, const Json& data, Jar* jar, bool secure, platform::IpAddress client) {
  auto request = call_request(name, data, jar);
  // Over TLS the endpoint accepts only an https origin, so the default one has to be changed to
  // match.
  if (secure)
    for (auto& [n, v] : request.headers)
      if (n == "origin") v = "https://site.test";
  Response answer = calls->handle(request, call_context(secure, client));
  if (jar) jar->take(answer);
  return answer;
}

// Returns the user's id, or 0 after recording a test failure. These are the account's own roles;
// those within a tenant are given by member().
std::int64_t CallsTest::account(const std::string& login, const std::string& password, const std::string& name,
                                std::optional<std::int64_t> tenant, const std::vector<std::string>& roles) {
  auto id = upsert_site_user(c, "site.test", login, password, name, tenant, roles);
  EXPECT_TRUE(id) << (id ? "" : id.error());
  return id.value_or(0);
}

void CallsTest::member(std::int64_t user, std::int64_t tenant, const std::vector<std::string>& roles) {
  auto made = upsert_membership(c, user, tenant, roles);
  EXPECT_TRUE(made) << (made ? "" : made.error());
}

// Leaves the session in the jar; posts without that jar stay anonymous.
Json CallsTest::sign_in(Jar& jar, const std::string& login, const std::string& password) {
  Response answer = post("qv.login", {{"login", login}, {"password", password}}, &jar);
  EXPECT_EQ(answer.status, 200) << body_of(answer);
  return json_of(answer);
}

}  // namespace qv::test

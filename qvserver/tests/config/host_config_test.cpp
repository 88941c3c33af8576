// load_host_config through a node folder: every step's problems and the record it builds.
#include <gtest/gtest.h>

#include <filesystem>

#include "qvserver/src/store/node_store.hpp"
#include "support/node_folder.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::lines;
using testing::NodeFolder;
using Lines = std::vector<std::string>;

// Left open on purpose: a test closes it with "}" or adds members through with().
const std::string kBase = R"({"schema":1,"name":"a","domains":["a.example"],"listen":{"http":["127.0.0.1:8080"]})";
// The problem belongs to the host as a whole, so the key before the colon is empty.
const std::string kNotLoaded = "E : host \"a\" not loaded";

// Host "a" with `host_json`; gives its problems (and the settings when it loaded).
Lines host_problems(const NodeFolder& f, std::string_view host_json, std::optional<HostSettings>* out = nullptr,
                    std::string_view entry_extra = "") {
  // Both files are rewritten on each call, so one folder can serve many cases. entry_extra goes
  // inside the host's entry right after "root" and therefore has to begin with a comma.
  f.host("a", host_json);
  f.write("server.json", R"({"schema":1,"hosts":[{"name":"a","root":"sites/a")" + std::string(entry_extra) + "}]}");
  auto r = f.load();
  // When the load fails as a whole there is no record to hand over, and *out keeps what it held
  // before.
  if (!r) return lines(r.error());
  if (out) *out = r->hosts.empty() ? std::nullopt : std::optional<HostSettings>(r->hosts[0]);
  // A host is either loaded or named in rejected: an empty hosts must go with exactly {"a"}, and a
  // loaded host with any other value.
  EXPECT_EQ(r->hosts.empty(), r->rejected == std::vector<std::string>{"a"});
  return lines(r->problems);
}

// The members follow kBase's own, so they come without a comma at the front and without the
// closing brace.
std::string with(std::string_view members) { return kBase + "," + std::string(members) + "}"; }

// Runs a table of host.json texts through one folder and compares the full list of problems, order
// included. A warning (W) leaves the host loaded. Errors (E) found after the schema check end with
// kNotLoaded, while a wrong schema number stops the reading at once: the schema 2 case also has
// another name and no domains, and neither is mentioned.
TEST(HostConfig, StepProblems) {
  NodeFolder f;
  // Just the certificate exists and not certs/k.pem, so the case that names both files is refused
  // for the key alone.
  f.write("sites/a/certs/c.pem", "x");
  // A file, for the landing that has to be a folder.
  f.write("sites/a/docs/a.html", "x");
  f.mkdir("sites/a/landings/vumi");
  // This folder exists, so the landing "Private/land" is refused for lying under private/,
  // whatever the case of its letters, and not for being absent.
  f.mkdir("sites/a/private/land");
  struct Case {
    // In the range cases the values sit one step outside: workers 0 and 1025 for 1..1024, and a
    // max_age of 315360001 where ten years of 365 days are 315360000 seconds, which passes. The
    // tenant 9223372036854775808 is one more than a signed 64-bit integer holds.
    std::string host_json;
    // Problems come in the order of the loader's steps, not of the file. Configured headers are
    // reported by name, so "Bad Name" precedes "Content-Type" though it is written later. The role
    // "ghost" comes last among the memberships because it is checked against account_roles after
    // the section has been read.
    Lines problems;
  };
  // Byte order marks at the front are skipped, even two. Column 25 in the missing name case is the
  // closing brace, the last character of that text. " A.Example. " is trimmed, lower-cased and
  // loses its dot, which makes "a.example" after it the duplicate. With ports 1, 2, 3 for http and
  // 3, 2 for https, both 2 and 3 clash, yet one error is given, for 2, the earlier in the http
  // list.
  const Case cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + kBase + "}", {}},
      {R"({"schema":1,"domains":[]})", {"E : missing field `name` at line 1 column 25", kNotLoaded}},
      {R"({"schema":2,"name":"b","domains":[]})", {"E schema: this build understands schema 1, not 2"}},
      {R"({"schema":1,"name":"A","domains":["a.example"],"listen":{"http":["127.0.0.1:80"]}})",
       {"E name: is \"A\", but server.json lists this host as \"a\"", kNotLoaded}},
      {R"({"schema":1,"name":"a","domains":[" A.Example. ","a.example","a_b","a..b","::1"],"listen":{"http":["127.0.0.1:80"]}})",
       {"E domains[1]: \"a.example\" is listed twice",
        "E domains[2]: \"a_b\" is not a valid host name or IP address",
        "E domains[3]: \"a..b\" is not a valid host name or IP address", kNotLoaded}},
      {R"({"schema":1,"name":"a","domains":[],"listen":{"http":["127.0.0.1:80"]}})",
       {"E domains: list at least one name the host answers to", kNotLoaded}},
      {R"({"schema":1,"name":"a","domains":["a.example"]})",
       {"E listen: no addresses: give \"listen\" here, or defaults.listen in server.json", kNotLoaded}},
      {R"({"schema":1,"name":"a","domains":["a.example"],"listen":{}})",
       {"E listen: give at least one http or https address", kNotLoaded}},
      {R"({"schema":1,"name":"a","domains":["a.example"],"certificate":{"self_signed":true},)"
       R"("listen":{"http":["127.0.0.1:1","127.0.0.1:2","127.0.0.1:3"],"https":["127.0.0.1:3","127.0.0.1:2"]}})",
       {"E listen: 127.0.0.1:2 is listed as both http and https", kNotLoaded}},
      {R"({"schema":1,"name":"a","domains":["a.example"],"listen":{"https":["127.0.0.1:8443"]}})",
       {"E certificate: https addresses need a certificate", kNotLoaded}},
      {with(R"("certificate":{"self_signed":true})"),
       {"W certificate: no https addresses, so the certificate isn't used"}},
      {with(R"("certificate":{})"),
       {"E certificate: choose exactly one: \"acme\": true, \"cert\" + \"key\", or \"self_signed\": true",
        "W certificate: no https addresses, so the certificate isn't used", kNotLoaded}},
      {with(R"("certificate":{"acme":true,"self_signed":true})"),
       {"E certificate: choose exactly one: \"acme\": true, \"cert\" + \"key\", or \"self_signed\": true",
        "W certificate: no https addresses, so the certificate isn't used", kNotLoaded}},
      {with(R"("certificate":{"cert":"certs/c.pem"})"),
       {"E certificate: give both \"cert\" and \"key\"",
        "W certificate: no https addresses, so the certificate isn't used", kNotLoaded}},
      {with(R"("certificate":{"cert":"certs/c.pem","key":"certs/k.pem"})"),
       {"E certificate.key: file ROOT/certs/k.pem doesn't exist",
        "W certificate: no https addresses, so the certificate isn't used", kNotLoaded}},
      {R"({"schema":1,"name":"a","domains":["localhost","www.qv-test.com"],"certificate":{"acme":true},)"
       R"("listen":{"http":["127.0.0.1:80"],"https":["127.0.0.1:443"]}})",
       {"W domains: names that can't get a public certificate (localhost, IP addresses, internal names) "
        "are left out of it"}},
      {R"({"schema":1,"name":"a","domains":["localhost"],"certificate":{"acme":true},"listen":{"https":["127.0.0.1:443"]}})",
       {"E certificate.acme: ACME (HTTP-01) needs an http address reachable on port 80",
        "E certificate.acme: none of the domains can get a public certificate (localhost, IP addresses and "
        "internal names can't); use \"self_signed\" or \"cert\" + \"key\"",
        kNotLoaded}},
      {with(R"("redirect_http":true,"hsts":true,"workers":0,"queue":0,"per_ip":{"connections":10001,"requests_per_minute":0})"),
       {"E redirect_http: there are no https addresses to redirect to", "E hsts: HSTS needs https addresses",
        "E workers: 0 is outside 1..1024", "E per_ip.connections: 10001 is outside 1..10000",
        "E per_ip.requests_per_minute: 0 is outside 1..1000000", kNotLoaded}},
      {with(R"("workers":1025)"), {"E workers: 1025 is outside 1..1024", kNotLoaded}},
      {with(R"("waiting_clients":100001)"), {"E waiting_clients: 100001 is outside 0..100000", kNotLoaded}},
      // Request rules.
      {with(R"("access":[{"path":"x","allow":["1.2.3.4"]},{},{"deny":["1.2.3.4","nope"]}],)"
            R"("cache":[{"max_age":1},{"path":"p","max_age":315360001},{"type":"image/","max_age":315360000}],)"
            R"("limits":{"max_headers":7},"default_document":"a/b.html",)"
            R"("headers":{"Content-Type":"x","X-Ok":" v\t1 ","Bad Name":"x","X-Nl":"a\nb","TE":"x"},"error_pages":{})"),
       {"E access[0].path: must start with /", "E access[1]: give \"allow\", \"deny\" or both",
        "E access[2].deny[1]: \"nope\" is not an address or network (e.g. \"10.0.0.0/8\")",
        "E cache[0]: give a \"path\" prefix, a content \"type\" prefix, or both",
        "E cache[1].path: must start with /", "E cache[1].max_age: at most ten years, in seconds",
        "E limits.max_headers: 7 is outside 8..1000",
        "E default_document: \"a/b.html\" must be a plain file name",
        "E headers.Bad Name: not a valid header name",
        "E headers.Content-Type: this header is set by the server and can't be configured",
        "E headers.TE: this header is set by the server and can't be configured",
        "E headers.X-Nl: the value must not contain line breaks or control characters",
        "W error_pages: custom error pages aren't supported; ignored", kNotLoaded}},
      {with(R"("default_document":".hidden")"), {"E default_document: \".hidden\" must be a plain file name", kNotLoaded}},
      {with(R"("default_document":"a%2Fb")"), {"E default_document: \"a%2Fb\" must be a plain file name", kNotLoaded}},
      {with(R"("default_document":"")"), {"E default_document: \"\" must be a plain file name", kNotLoaded}},
      // Client, memberships, landings.
      {with(R"("client":[])"),
       {"E client: an object with \"namespace\", \"start_panel\" and \"tenant\"", kNotLoaded}},
      {with(R"("client":{"namespace":"-x","start_panel":".a","tenant":2.5,"x":1,"y":2})"),
       {"E client.namespace: 1-63 lower-case letters, digits and hyphens", "E client.start_panel: a resource key",
        "E client.tenant: a whole number", "E client.x: unknown key", "E client.y: unknown key", kNotLoaded}},
      {with(R"("client":{"tenant":9223372036854775808})"), {"E client.tenant: a whole number", kNotLoaded}},
      {with(R"("memberships":{"account_roles":["admin","admin","Bad"],"proxy_roles":"x",)"
            R"("any_organization":{"admin":["r"],"ghost":["r"],"bad":"x"},)"
            R"("domain_organizations":{"A.EXAMPLE":0,"other.example":"x"},"zz":1})"),
       {"E memberships.account_roles[1]: a role name (lower-case letters, digits, _ and -), listed once",
        "E memberships.account_roles[2]: a role name (lower-case letters, digits, _ and -), listed once",
        "E memberships.any_organization.bad: a list of role names",
        "E memberships.domain_organizations.A.EXAMPLE: an organization id (a whole number above 0)",
        "E memberships.domain_organizations.other.example: not one of the host's domains",
        "E memberships.proxy_roles: a list of role names", "E memberships.zz: unknown key",
        "E memberships.any_organization.ghost: list it in account_roles too", kNotLoaded}},
      {with(R"("memberships":5)"),
       {"E memberships: an object with \"account_roles\" and \"domain_organizations\"", kNotLoaded}},
      {with(R"("landings":{"a.example":"/landings/vumi/","other.example":"x"})"),
       {"E landings.other.example: not one of the host's domains", kNotLoaded}},
      {with(R"("landings":{"a.example":"Private/land"})"),
       {"E landings.a.example: a landing folder can't be under private/", kNotLoaded}},
      {with(R"("landings":{"a.example":"docs/a.html"})"),
       {"E landings.a.example: the folder \"docs/a.html\" doesn't exist inside the host's root", kNotLoaded}},
      {with(R"("landings":{"a.example":"../x"})"),
       {"E landings.a.example: \"../x\" must be a folder inside the host's root, like \"landings/vumi\"", kNotLoaded}},
      // Connection, later-phase keys, routes.
      {with(R"("connection":{"url":"postgres://a@b/c","password":"${file:../../outside.pw}"},"connections":{})"),
       {"E connection.password: can't read the secret file \"../../outside.pw\"",
        "W connections: further named database connections aren't supported; ignored",
        kNotLoaded}},
      {with(R"("routes":[{"path":"/app","qv":{}},{"path":"/x","qv":{"a":1}}],"resources":{"f":{"source":"function","adapter":"native","hosting":"out-of-process"}})"),
       {"E routes[1].qv: has no settings yet; write {}",
        "E resources.f.hosting: an out-of-process function needs a worker: add \"worker\": { \"command\": "
        "\"...\" } to this host's entry in server.json",
        kNotLoaded}},
  };
  // Counted from the host's root sites/a, "../../outside.pw" is this file. It exists, so the
  // connection case is about a secret outside the root and not about an absent one.
  f.write("outside.pw", "pw");
  for (const auto& c : cases) {
    // A copy, because the table is const and the paths are filled in below.
    Lines expected = c.problems;
    for (auto& l : expected) {
      // Replaces the four letters of ROOT and keeps the slash, so "ROOT/certs/k.pem" becomes the
      // folder's sites/a followed by "/certs/k.pem". The folder's place isn't known when the table
      // is written.
      if (const auto at = l.find("ROOT/"); at != std::string::npos) l.replace(at, 4, (f.dir() / "sites/a").string());
    }
    EXPECT_EQ(host_problems(f, c.host_json), expected) << c.host_json;
  }
}

TEST(HostConfig, AnotherAcmeDirectoryDecidesForItselfWhichNamesItCertifies) {
  // A test CA certifies *.test and localhost: nothing is refused or warned. The default
  // (public) directory's refusal is in the table above.
  NodeFolder f;
  // With the default directory, "localhost" in an ACME host brings a warning or, if no other name
  // is left, an error. Here both names are of that sort and the list must stay empty.
  f.host("a", R"({"schema":1,"name":"a","domains":["shop.test","localhost"],"certificate":{"acme":true},)"
              R"("listen":{"http":["127.0.0.1:80"],"https":["127.0.0.1:443"]}})");
  // Written by hand because the server.json of host_problems has no "acme" section.
  f.write("server.json", R"({"schema":1,"acme":{"directory":"https://localhost:14000/dir"},)"
                         R"("hosts":[{"name":"a","root":"sites/a"}]})");
  auto r = f.load();
  ASSERT_TRUE(r);
  EXPECT_EQ(lines(r->problems), Lines{});
  EXPECT_EQ(r->hosts.size(), 1u);
}

TEST(HostConfig, MissingFileAndRecord) {
  NodeFolder f;
  // The root has to exist, so that the absent host.json is the one thing wrong.
  f.mkdir("sites/a");
  f.write("server.json", R"({"schema":1,"hosts":[{"name":"a","root":"sites/a"}]})");
  auto r = f.load();
  ASSERT_TRUE(r);
  // The load as a whole succeeds: one host without its file is a problem in the list and not a
  // failure of the node. "<root>" is literal text in the message; the full path is in the
  // problem's file.
  EXPECT_EQ(lines(r->problems),
            Lines{"E : host \"a\": no host.json at <root>/private/config/host.json; host not loaded"});
  EXPECT_EQ(r->problems[0].file, (f.dir() / "sites/a/private/config/host.json").string());

  // A landing folder must exist when the host is loaded, or the landing is refused.
  f.mkdir("sites/a/landings/vumi");
  std::optional<HostSettings> h;
  // The same folder now gets its host.json, with names, slashes and blanks that the loader has to
  // normalize. An empty list of problems means that the record below comes from a file without
  // even a warning.
  EXPECT_EQ(host_problems(f,
                          R"({"schema":1,"name":"a","domains":["A.example.","b.example"],"certificate":{"self_signed":true},)"
                          R"("listen":{"http":["127.0.0.1:80"],"https":["127.0.0.1:443"]},"hsts":true,)"
                          R"("access":[{"deny":["10.0.0.0/8"]}],"headers":{"X-B":" 2 ","X-A":"1"},)"
                          R"("client":{"tenant":-5,"namespace":"my-site"},"memberships":{},)"
                          R"("landings":{"B.EXAMPLE":"/landings/vumi/"},"connection":"postgres://app@db/main"})",
                          &h),
            Lines{});
  ASSERT_TRUE(h);
  // Lower-cased and without the trailing dot. The landing lookup below relies on the same form:
  // "B.EXAMPLE" is found as "b.example".
  EXPECT_EQ(h->domains, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(h->certificate.kind, HostCertificate::Kind::self_signed);
  // The file doesn't set redirect_http, so this is the value the loader fills in for a host with
  // both http and https addresses.
  EXPECT_TRUE(h->redirect_http);
  EXPECT_TRUE(h->hsts);
  // An access rule without a path covers the whole site.
  EXPECT_EQ(h->access.at(0).path, "/");
  // Sorted by name with the values trimmed, although the file gives X-B first.
  EXPECT_EQ(h->headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}, {"X-B", "2"}}));
  // A negative tenant is accepted here, unlike the organization ids in domain_organizations, which
  // must be above 0.
  EXPECT_EQ(h->client.tenant, -5);
  EXPECT_EQ(h->client.name_space, "my-site");
  // An empty "memberships" object still yields a record, with no roles in it.
  ASSERT_TRUE(h->memberships);
  EXPECT_TRUE(h->memberships->account_roles.empty());
  // The slashes around "/landings/vumi/" are dropped before it is joined to the root; as an
  // absolute path it would replace the root.
  EXPECT_EQ(h->landings.at("b.example"), f.dir() / "sites/a/landings/vumi");
  EXPECT_EQ(h->default_document, "index.html");
  EXPECT_EQ(h->config_file, f.dir() / "sites/a/private/config/host.json");
  ASSERT_TRUE(h->connection);
  // Without site settings, accounts are on and data is off, even though the host has a connection.
  EXPECT_TRUE(h->accounts);
  EXPECT_FALSE(h->data);
}

// Settings kept outside host.json are merged into the host's record. They come from a file or from
// a document in the node's store, and the steps build on each other: the file stays in place
// throughout, and each stored document replaces the one before.
TEST(HostConfig, SiteSettings) {
  NodeFolder f;
  // The line break at the end isn't part of the secret: the password checked below is "site-pw".
  // The reference is resolved from the node folder here, not from the host's root.
  f.write("secrets/a.pw", "site-pw\n");
  std::optional<HostSettings> h;
  // The messages name this path even when the faulty document came from the store.
  const std::string file = (f.dir() / "site-settings" / "a.json").string();
  // The old file, when the store has no document.
  f.write("site-settings/a.json",
          R"({"data":true,"accounts":false,"connection":{"url":"postgres://a@db/a","password":"${file:secrets/a.pw}"}})");
  // kBase has neither routes nor a connection, so the page path "/app" and the connection checked
  // below come from the site settings.
  EXPECT_EQ(host_problems(f, kBase + "}", &h), Lines{});
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->data);
  EXPECT_FALSE(h->accounts);
  EXPECT_EQ(h->page_paths, std::vector<std::string>{"/app"});
  EXPECT_EQ(h->connection->connect.password, "site-pw");
  // A page-call route of its own: no /app, data stays off; the host's own connection wins.
  EXPECT_EQ(host_problems(f, with(R"("routes":[{"path":"/calls","qv":{}}],"connection":"postgres://own@db/x")"), &h),
            Lines{"W routes: an \"qv\" route but no resources"});
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->data);
  EXPECT_EQ(h->connection->connect.user, "own");
  // The store's document comes first.
  {
    // The block closes the store before the next load works on the same folder.
    auto store = open_node_db(f.dir() / "node.db");
    ASSERT_TRUE(store);
    // The document is taken whole and not merged with the file: its "yes" is reported although the
    // file has a valid true.
    ASSERT_TRUE(put_document(*store, "site:a", R"({"data":"yes"})"));
  }
  EXPECT_EQ(host_problems(f, kBase + "}"), (Lines{"E site-settings.data: true or false, in " + file, kNotLoaded}));
  {
    auto store = open_node_db(f.dir() / "node.db");
    // Written under the same key, so it takes the place of the previous document. Both "zeta" and
    // "beta" are unknown, and one of them is reported: "beta", though it is written second.
    ASSERT_TRUE(put_document(*store, "site:a", R"({"zeta":1,"beta":2,"data":true})"));
  }
  EXPECT_EQ(host_problems(f, kBase + "}"), (Lines{"E site-settings.beta: unknown key in " + file, kNotLoaded}));
  {
    auto store = open_node_db(f.dir() / "node.db");
    // Valid JSON that isn't an object is refused as a whole, without a key below site-settings.
    ASSERT_TRUE(put_document(*store, "site:a", "[1]"));
  }
  EXPECT_EQ(host_problems(f, kBase + "}"), (Lines{"E site-settings: " + file + " is not a JSON object", kNotLoaded}));
}

// Follows a worker entry of server.json into the host's record, then checks a worker that has
// nothing to run.
TEST(HostConfig, WorkerAndCatalog) {
  NodeFolder f;
  f.write("bin/worker", "x");
  std::optional<HostSettings> h;
  // "f" is native and out-of-process, so it belongs to the worker; "g" has an adapter that isn't
  // supported, which costs a warning but not the host.
  const std::string fn = R"("routes":[{"path":"/app","qv":{}}],"resources":{"f":{"source":"function","adapter":"native","hosting":"out-of-process"},"g":{"source":"function","adapter":"js"}})";
  EXPECT_EQ(host_problems(f, with(fn), &h, R"(,"worker":{"command":"bin/worker","args":["-v"],"timeout_seconds":5})"),
            Lines{"W resources: 1 function(s) listed whose adapter isn't supported; a call to them answers 501"});
  ASSERT_TRUE(h && h->worker);
  // The catalog lists the functions the worker must provide, so "g" is left out.
  EXPECT_EQ(h->worker->catalog, std::vector<std::string>{"f"});
  // A relative command with a folder in it is resolved against the node folder, which is also the
  // directory the worker runs in.
  EXPECT_EQ(h->worker->settings.program.command, (f.dir() / "bin/worker").string());
  EXPECT_EQ(h->worker->settings.program.cwd, f.dir());
  EXPECT_EQ(h->worker->settings.timeout, std::chrono::seconds(5));
  // The bare command "node" names no file in this folder and still draws no complaint. The one
  // warning is that no function needs the worker, and the host loads with it.
  EXPECT_EQ(host_problems(f, kBase + "}", &h, R"(,"worker":{"command":"node"})"),
            Lines{"W resources: this host has a worker in server.json, but no function with \"adapter\": "
                  "\"native\" and \"hosting\": \"out-of-process\" for it to run"});
}

}  // namespace
}  // namespace qv

// load_server_config over fixture node folders: the source, every node-wide check, and the
// records it builds.
#include <gtest/gtest.h>

#include "qvserver/src/store/node_store.hpp"
#include "support/node_folder.hpp"

namespace qv {
namespace {

using testing::lines;
using testing::NodeFolder;
using Lines = std::vector<std::string>;

// Loads server.json, or the node's database in its place, and compares the settings and problem
// lines that come back. A load gives either settings, whose problems are then warnings or concern
// single hosts, or an error list that stops the node; the tests read whichever side applies.
// Node-wide checks run as a table without usable hosts, while this host file serves the tests that
// need one accepted host. The node id is tested apart from loading, on settings filled in by hand.
constexpr std::string_view kHostA =
    R"({"schema":1,"name":"a","domains":["a.example"],"listen":{"http":["127.0.0.1:8080"]}})";

// Problem lists are compared whole, so both the wording and the order in which sections are
// checked are fixed here. A new check that reports earlier or later than expected breaks these
// cases.
TEST(NodeConfig, NodeWideProblems) {
  // Starts with a comma and closes the outer object. The JSON text in front of it must therefore
  // leave that object open.
  const std::string none_hosts = R"(,"hosts":[]})";
  struct Case {
    std::string server_json;
    Lines problems;
    // True together with a problem means that the problem is only a warning, as for mail without a
    // connection.
    bool configured;
  };
  // Two faults end the load at once: a wrong schema hides the bad log level and host name beside
  // it, and a missing server_root hides the bad level. Other sections report all their faults
  // together. Node ids show both rules: "abc_defg" has 8 characters but an underscore, "abcdefg"
  // has only 7, and "abcd-fgh" passes. Zero is refused for workers but accepted for queue and
  // max_body, which is why those two have no line. Leading byte order marks are skipped, even two
  // of them.
  const Case cases[] = {
      {R"({"schema":2,"logs":{"level":"LOUD"},"hosts":[{"name":"BAD","root":"x"}]})",
       {"E schema: this build understands schema 1, not 2"}, false},
      {R"({"Schema":1,"hosts":[]})",
       {"E : unknown field `Schema`, expected one of `schema`, `node`, `server_root`, `connection`, "
        "`provisioning`, `mail`, `defaults`, `acme`, `logs`, `admin`, `api`, `access`, `hosts` at line 1 "
        "column 9"},
       false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"schema\":1,\"hosts\":[]}", {}, true},
      {R"({"schema":1,"server_root":"nope","logs":{"level":"x"},"hosts":[]})",
       {"E server_root: folder \"nope\" doesn't exist"}, false},
      {R"({"schema":1,"node":{"id":"abc_defg"})" + none_hosts,
       {"E node.id: use \"auto\", or 8-64 letters, digits and hyphens"}, false},
      {R"({"schema":1,"node":{"id":"abcdefg"})" + none_hosts,
       {"E node.id: use \"auto\", or 8-64 letters, digits and hyphens"}, false},
      {R"({"schema":1,"node":{"id":"abcd-fgh"})" + none_hosts, {}, true},
      {R"({"schema":1,"mail":{"server":"smtp.example.com","helo":"n.example.com","from":"a@example.com"})" +
           none_hosts,
       {"W mail: mail is sent from the outbox in the node's database, and this node has no "
        "\"connection\": nothing will be sent"},
       true},
      {R"({"schema":1,"mail":{"server":"smtp.example.com","helo":"n.example.com","from":"a@example.com",)"
       R"("username":"u"})" + none_hosts,
       {"E mail: give \"username\" and \"password\" together, or neither"}, false},
      {R"({"schema":1,"mail":{"Port":25,"zz":1,"server":5})" + none_hosts, {"E mail.Port: unknown key"}, false},
      {R"({"schema":1,"mail":[])" + none_hosts, {"E mail: an object with \"server\", \"helo\" and \"from\""}, false},
      {R"({"schema":1,"mail":{"server":"-x","helo":"localhost","from":"a@localhost","port":"587",)"
       R"("max_per_hour":0,"username":"","password":5,"ca":"missing.pem"})" + none_hosts,
       {"E mail.server: the mail server's name, e.g. \"smtp.example.com\"",
        "E mail.helo: the name this node announces to the mail server, e.g. \"node1.example.com\"",
        "E mail.from: the sender address of every message, e.g. \"noreply@example.com\"",
        "E mail.port: a port number; 587 when left out",
        "E mail.max_per_hour: 1 to 100000 messages; 200 when left out",
        "E mail.username: the name to sign in to the mail server with",
        "E mail.password: a secret reference such as \"${file:mail.pw}\"",
        "E mail.ca: a PEM file of certificate authorities; this one doesn't exist"},
       false},
      {R"({"schema":1,"defaults":{"workers":0,"queue":0,"websockets_max":{},"per_ip":{"connections":0,)"
       R"("requests_per_minute":0},"limits":{"max_body":0,"max_head":100,"idle_seconds":3601}})" + none_hosts,
       {"W defaults.websockets_max: a limit on WebSockets isn't supported; ignored",
        "E defaults.workers: 0 is outside 1..1024", "E defaults.per_ip.connections: 0 is outside 1..10000",
        "E defaults.limits.max_head: 100 is outside 1024..1048576",
        "E defaults.limits.idle_seconds: 3601 is outside 1..3600",
        "E defaults.per_ip.requests_per_minute: 0 is outside 1..1000000"},
       false},
      {R"({"schema":1,"defaults":{"workers":1025,"listen":{"http":["x"],"https":["1.2.3.4:0"]}})" + none_hosts,
       {"E defaults.listen.http[0]: \"x\" is not an address:port (e.g. \"0.0.0.0:443\" or \"[::]:443\")",
        "E defaults.listen.https[0]: port 0 isn't allowed in configuration",
        "E defaults.workers: 1025 is outside 1..1024"},
       false},
      {R"({"schema":1,"node":{"waiting_clients":100001},"defaults":{"waiting_clients":200000})" + none_hosts,
       {"E defaults.waiting_clients: 200000 is outside 0..100000",
        "E node.waiting_clients: 100001 is outside 0..100000"},
       false},
      {R"({"schema":1,"access":{"allow":["10.0.0.0/8","bad"],"deny":["::1/129"]})" + none_hosts,
       {"E access.allow[1]: \"bad\" is not an address or network (e.g. \"10.0.0.0/8\")",
        "E access.deny[0]: \"::1/129\" is not an address or network (e.g. \"10.0.0.0/8\")"},
       false},
      {R"({"schema":1,"admin":{"listen":["127.0.0.2:9443","0.0.0.0:9443","10.0.0.1:9443"],"session_minutes":4},)"
       R"("api":{"listen":["[::2]:9442"]})" + none_hosts,
       {"E admin.listen: 0.0.0.0:9443: the console listens on loopback addresses only; reach it from "
        "elsewhere through an SSH tunnel",
        "E admin.session_minutes: 4 is outside 5..720",
        "E api.listen: [::2]:9442: the port for programs listens on loopback addresses only, like the console"},
       false},
      {R"({"schema":1,"acme":{"directory":"http://ca.example/dir","environment":"nope","email":"a b@c",)"
       R"("ca":"missing.pem","renew_check_hours":169})" + none_hosts,
       {"E acme.directory: must be an https:// URL", "E acme.ca: file SERVER_ROOT/missing.pem doesn't exist",
        "E acme.email: \"a b@c\" doesn't look like an email address",
        "E acme.renew_check_hours: 169 is outside 1..168"},
       false},
      {R"({"schema":1,"acme":{"environment":"Staging","email":"nobody"},"logs":{"level":"INFO",)"
       R"("retain_days":0,"max_mb":100001})" + none_hosts,
       {"E acme.environment: \"Staging\": use \"staging\" or \"production\"",
        "E acme.email: \"nobody\" doesn't look like an email address",
        "E logs.level: \"INFO\": use trace, debug, info, warn, error or fatal",
        "E logs.retain_days: 0 is outside 1..3650", "E logs.max_mb: 100001 is outside 1..100000"},
       false},
      {R"({"schema":1,"connection":{"url":"postgres://a@b/c","pool":0},"provisioning":"mysql://x")" + none_hosts,
       {"E connection.pool: 1 to 256 connections",
        "E provisioning.url: not a postgres:// URL (expected postgres://user@host:port/database)"},
       false},
  };
  for (const auto& c : cases) {
    NodeFolder f;
    // A copy, because the table is const and the folder's path is known only once the case runs.
    Lines expected = c.problems;
    for (auto& l : expected) {
      // 11 is the length of "SERVER_ROOT"; the first one in a line is replaced by the real folder.
      if (const auto at = l.find("SERVER_ROOT"); at != std::string::npos) l.replace(at, 11, f.dir().string());
    }
    f.write("server.json", c.server_json);
    auto r = f.load();
    EXPECT_EQ(r.has_value(), c.configured) << c.server_json;
    // The error list of a failed load can hold warnings too: the case with websockets_max expects
    // a "W" line before its errors.
    EXPECT_EQ(r ? lines(r->problems) : lines(r.error()), expected) << c.server_json;
    if (!r) {
      // Node-wide problems carry the path of server.json, which lines() doesn't show, so it is
      // checked separately.
      for (const auto& p : r.error()) EXPECT_EQ(p.file, f.server_json().string());
    }
  }
}

// The outboxes drained are those of the node's database and of every host's own, so a host with
// a connection of its own is enough for mail to go out.
TEST(NodeConfig, MailWithoutTheNodesConnectionWarnsOnlyWhenNoHostHasOne) {
  const Lines warning{"W mail: mail is sent from the outbox in the node's database, and this node has no "
                      "\"connection\": nothing will be sent"};
  // The same node is loaded twice, and only the host's connection differs.
  for (const bool own_connection : {false, true}) {
    NodeFolder f;
    std::string host(kHostA);
    // Inserts before the last brace, so the key lands in the outer object and not in "listen",
    // which closes one brace earlier.
    if (own_connection) host.insert(host.size() - 1, R"(,"connection":"postgres://app@db/a")");
    f.host("a", host);
    f.write("server.json", R"({"schema":1,"mail":{"server":"smtp.example.com","helo":"n.example.com",)"
                           R"("from":"a@example.com"},"hosts":[{"name":"a","root":"sites/a"}]})");
    auto r = f.load();
    // gtest evaluates the streamed message only when the assertion fails, so r.error() isn't
    // touched when the load succeeded.
    ASSERT_TRUE(r) << ::testing::PrintToString(lines(r.error()));
    ASSERT_EQ(r->hosts.size(), 1u);
    // Makes sure that the inserted key was really read; otherwise the warning check would prove
    // nothing.
    EXPECT_EQ(r->hosts[0].connection.has_value(), own_connection);
    EXPECT_EQ(lines(r->problems), own_connection ? Lines{} : warning) << host;
  }
}

TEST(NodeConfig, RecordsAndDefaults) {
  NodeFolder f;
  // The line end is not part of the password: mail->password is "secret" below.
  f.write("mail.pw", "secret\n");
  // The content is no certificate, and the load still reports nothing: the file only has to exist
  // at this stage.
  f.write("ca.pem", "x");
  f.host("a", kHostA);
  // Sets some keys of each section and leaves others out, so the checks below see given values and
  // defaults side by side. Host "b" has a missing root, which does no harm while it is inactive.
  f.write("server.json", R"({"schema":1,"node":{"name":"n1"},
    "mail":{"server":"smtp.example.com","helo":"n.example.com","from":"a@example.com","username":"u",
            "password":"${file:mail.pw}","ca":"ca.pem","port":25},
    "connection":"postgres://app@db/main",
    "admin":{"plain":true},
    "acme":{"environment":"production","renew_check_hours":24,"state":"certs"},
    "logs":{"max_mb":1,"level":"warn"},
    "defaults":{"listen":{"https":["0.0.0.0:443"]},"limits":{"max_body":0},"hsts":true},
    "hosts":[{"name":"a","root":"sites/a"},{"name":"b","root":"missing","active":false}]})");
  auto r = f.load();
  ASSERT_TRUE(r) << ::testing::PrintToString(lines(r.error()));
  EXPECT_TRUE(r->problems.empty()) << ::testing::PrintToString(lines(r->problems));
  EXPECT_EQ(r->node_name, "n1");
  // Loading doesn't choose an id. The field stays empty without "node.id", and read_node_id() then
  // finds or makes one.
  EXPECT_FALSE(r->node_id);
  EXPECT_EQ(r->server_root, f.dir());
  ASSERT_TRUE(r->mail);
  EXPECT_EQ(r->mail->password, "secret");
  EXPECT_EQ(r->mail->port, 25);
  // Left out above, so this is the default that the max_per_hour message names.
  EXPECT_EQ(r->mail->max_per_hour, 200u);
  EXPECT_EQ(*r->mail->ca, f.dir() / "ca.pem");
  ASSERT_TRUE(r->connection);
  // The connection was given as a bare URL, which leaves the pool at its default.
  EXPECT_EQ(r->connection->pool, 8u);
  // Only "admin" is configured, and that alone brings the port for programs with it.
  ASSERT_TRUE(r->admin && r->api);
  EXPECT_EQ(r->admin->listen.at(0).to_string(), "127.0.0.1:9443");
  EXPECT_EQ(r->admin->session, std::chrono::minutes(30));
  EXPECT_EQ(r->api->listen.at(0).to_string(), "127.0.0.1:9442");
  // Taken over from admin's "plain":true; an "api" without "admin" has false, as shown further
  // down.
  EXPECT_TRUE(r->api->plain);
  // The console's folder below the server root. A host can't have it as its root.
  EXPECT_EQ(r->api->folder, f.dir() / "admin");
  EXPECT_EQ(r->acme.directory, kAcmeProductionDirectory);
  EXPECT_EQ(r->acme.renew_check, std::chrono::hours(24));
  // Relative paths in server.json are taken from the server root.
  EXPECT_EQ(r->acme.state, f.dir() / "certs");
  // max_mb counts units of 1024 * 1024 bytes, so 1 becomes 1048576.
  EXPECT_EQ(r->logs.max_bytes, 1048576u);
  EXPECT_EQ(r->logs.level, LogLevel::warn);
  EXPECT_EQ(r->logs.folder, f.dir() / "logs");
  // A given zero is kept and not mistaken for an absent value.
  EXPECT_EQ(r->defaults.limits.max_body, 0u);
  // Defaults fill in key by key: "limits" is present but sets only max_body, so max_head keeps its
  // default.
  EXPECT_EQ(r->defaults.limits.max_head, 16384u);
  EXPECT_EQ(r->defaults.workers, 32u);
  EXPECT_EQ(r->inactive, std::vector<std::string>{"b"});
  ASSERT_EQ(r->hosts.size(), 1u);
  // The host's own listen replaces both default lists; HSTS needs https.
  EXPECT_TRUE(r->hosts[0].https.empty());
  EXPECT_FALSE(r->hosts[0].hsts);
  EXPECT_FALSE(r->hosts[0].redirect_http);
  // The host file has no limits, so the node's value reaches the host, zero included.
  EXPECT_EQ(r->hosts[0].limits.max_body, 0u);

  // api absent, admin absent: no port for programs; api without admin: plain false.
  f.write("server.json", R"({"schema":1,"hosts":[]})");
  r = f.load();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->admin || r->api);
  // Without an "acme" section the staging directory is used; production has to be asked for.
  EXPECT_EQ(r->acme.directory, kAcmeStagingDirectory);
  f.write("server.json", R"({"schema":1,"api":{},"hosts":[]})");
  r = f.load();
  ASSERT_TRUE(r && r->api);
  EXPECT_FALSE(r->api->plain);
  // "enabled":false is the way to have the console without the port for programs, which "admin"
  // would otherwise bring.
  f.write("server.json", R"({"schema":1,"admin":{},"api":{"enabled":false},"hosts":[]})");
  r = f.load();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->admin && !r->api);
}

TEST(NodeConfig, SourceChoice) {
  NodeFolder f;
  {
    // The block closes the store before the load reads it.
    auto store = open_node_db(f.dir() / "node.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE(put_document(*store, "settings", R"({"schema":1,"node":{"name":"from-store"},"hosts":[]})"));
  }
  auto r = f.load();  // server.json is missing: the store beside it holds the settings
  ASSERT_TRUE(r);
  EXPECT_EQ(r->node_name, "from-store");
  // A path to the database itself is also accepted and read as the source.
  r = load_server_config(f.dir() / "node.db");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->node_name, "from-store");
  // The store still holds its settings, but an existing server.json wins over them.
  f.write("server.json", R"({"schema":1,"node":{"name":"from-file"},"hosts":[]})");
  r = f.load();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->node_name, "from-file");

  // Opening creates a database without a "settings" document.
  NodeFolder empty;
  { ASSERT_TRUE(open_node_db(empty.dir() / "node.db")); }
  auto e = load_server_config(empty.dir() / "node.db");
  ASSERT_FALSE(e);
  EXPECT_EQ(lines(e.error()), Lines{"E : " + (empty.dir() / "node.db").string() + " holds no settings for the node"});
  // With neither a file nor stored settings, the problem is reported for server.json, the path
  // that was asked for, and not for the store beside it.
  e = empty.load();
  ASSERT_FALSE(e);
  EXPECT_EQ(lines(e.error()), Lines{"E : can't read the file: No such file or directory"});
}

// The order is: an id from the settings, then a valid one in the node-id file, then a new one that
// is written to that file.
TEST(NodeId, ExplicitKeptOrMade) {
  NodeFolder f;
  NodeSettings s;
  s.server_root = f.dir();
  s.node_id = "explicit-id";
  // A valid id of 8 characters, so the explicit one wins by rank and not because the file is
  // unusable.
  f.write("node-id", "abcdefgh\n");
  EXPECT_EQ(read_node_id(s).value(), "explicit-id");
  s.node_id.reset();
  // Blanks and line ends around the id are dropped before it is checked.
  f.write("node-id", "  abcd-efgh\r\n");
  EXPECT_EQ(read_node_id(s).value(), "abcd-efgh");
  // Too short, a character that isn't allowed, and empty: each makes the file's content count as
  // no id, and it is replaced without an error.
  for (const char* bad : {"abcdefg", "abc_defgh", ""}) {
    f.write("node-id", bad);
    const auto id = read_node_id(s).value();
    // A version 4 UUID as text: 32 hexadecimal digits and 4 hyphens make 36 characters.
    ASSERT_EQ(id.size(), 36u) << bad;
    // The groups have 8, 4, 4, 4 and 12 digits, so the third begins at 8+1+4+1 = 14 with the
    // version digit.
    EXPECT_EQ(id[14], '4');
    // The fourth group begins at 14+4+1 = 19; its first digit holds the variant and can only be 8,
    // 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(read_node_id(s).value(), id);  // read back, not made again
  }
  // A new id can't be stored in a folder that doesn't exist. The call fails then, since an
  // unstored id would change at each start.
  s.server_root = f.dir() / "missing";
  EXPECT_FALSE(read_node_id(s));
}

}  // namespace
}  // namespace qv

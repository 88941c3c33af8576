// The equalities a reload decides with.
#include <gtest/gtest.h>

#include <functional>

#include "support/node_folder.hpp"

namespace qv {
namespace {

using testing::NodeFolder;

// Pins which differences between two settings count as a change and which don't. load_host writes
// a host file and server.json into the folder and loads them, so the hosts compared have passed
// through the real loader; the other tests build records directly. The usual pattern is an
// untouched base, a copy with one member altered, and a comparison of the two. Each load
// overwrites the files of the one before, and callers keep the returned value.
HostSettings load_host(const NodeFolder& f, std::string_view members) {
  // The extra members are pasted in before the closing brace, so the text must be empty or start
  // with a comma.
  f.host("a", R"({"schema":1,"name":"a","domains":["a.example","b.example"],"listen":{"http":["127.0.0.1:80"]})" +
                  std::string(members) + "}");
  f.write("server.json", R"({"schema":1,"hosts":[{"name":"a","root":"sites/a"}]})");
  auto r = f.load();
  EXPECT_TRUE(r && r->hosts.size() == 1);
  // A failed EXPECT doesn't stop the function, so a failed load needs a value to return here
  // instead of reading a host that isn't there.
  return r && !r->hosts.empty() ? r->hosts[0] : HostSettings{};
}

TEST(SettingsEq, HostSettings) {
  NodeFolder f;
  // The page resource in the text below names this file, and the loader checks that such a file
  // exists.
  f.write("sites/a/docs/a.html", "x");
  const std::string rich =
      R"(,"headers":{"X-A":"1","X-B":"2"},"connection":{"url":"postgres://app@DB.example/main","pool":8},)"
      R"("routes":[{"path":"/app","qv":{}}],"resources":{"page":{"source":"web","path":"docs/a.html"}},)"
      R"("access":[{"deny":["10.0.0.0/8"]}],"cache":[{"type":"image/","max_age":60}])";
  const auto base = load_host(f, rich);
  // Two separate loads of the same text must compare equal, or a reload would see a change where
  // there is none.
  EXPECT_TRUE(host_settings_eq(base, load_host(f, rich)));
  // Replaces the first occurrence of a text in a fresh copy of rich, loads it and tells whether
  // the host now differs from base. Changes therefore don't add up from call to call.
  auto changed = [&](std::string from, std::string_view to) {
    std::string text = rich;
    const auto at = text.find(from);
    // Reports a search text that no longer occurs in rich; replace would then throw for the
    // position npos.
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return !host_settings_eq(base, load_host(f, text));
  };
  EXPECT_FALSE(changed("DB.example", "db.EXAMPLE"));  // host names ignore ASCII case
  EXPECT_TRUE(changed(R"("pool":8)", R"("pool":9)"));
  EXPECT_TRUE(changed("/main", "/main?tls=on"));       // the TLS choice is part of the connection
  EXPECT_TRUE(changed("/main", "/main?tls=on&ca=x.pem"));
  EXPECT_TRUE(changed(R"("X-A":"1","X-B":"2")", R"("X-A":"1","X-B":"3")"));
  EXPECT_TRUE(changed(R"("max_age":60)", R"("max_age":61)"));
  // The address stays the same and only the prefix length differs, which is enough to change the
  // rule.
  EXPECT_TRUE(changed("10.0.0.0/8", "10.0.0.0/9"));
  // Swapping two domains changes the host.
  auto swapped = base;
  std::swap(swapped.domains[0], swapped.domains[1]);
  EXPECT_FALSE(host_settings_eq(base, swapped));
  auto with_slash = base;
  // Another spelling of the same folder: the root is compared as a path, not as text.
  with_slash.root = base.root.string() + "/./";
  EXPECT_TRUE(host_settings_eq(base, with_slash));
  auto worker = base;
  // A host with a worker differs from one without. The copy made next shows that the worker's own
  // settings count too, here 30 against 31 seconds.
  worker.worker = HostWorker{WorkerSettings{ProgramSpec{"w", {}, "/"}, std::chrono::seconds(30)}, {}};
  EXPECT_FALSE(host_settings_eq(base, worker));
  auto later = worker;
  later.worker->settings.timeout = std::chrono::seconds(31);
  EXPECT_FALSE(host_settings_eq(worker, later));
}

// Dots, doubled slashes and a trailing slash don't matter, but case does. path_within compares
// whole path components, so /srv/ab isn't within /srv/a although its text starts that way, and a
// folder counts as within itself.
TEST(SettingsEq, Paths) {
  EXPECT_TRUE(path_eq("/srv/a", "/srv/a/"));
  EXPECT_TRUE(path_eq("/srv/./a", "/srv//a"));
  EXPECT_FALSE(path_eq("/srv/A", "/srv/a"));
  EXPECT_TRUE(path_within("/srv/a/b", "/srv/a"));
  EXPECT_TRUE(path_within("/srv/a", "/srv/a/"));
  EXPECT_FALSE(path_within("/srv/ab", "/srv/a"));
}

TEST(SettingsEq, MailAndAcme) {
  MailSettings m{"smtp.example.com", "n.example.com", "a@example.com", "u", "p", "/etc/ca.pem", 200, 587};
  auto n = m;
  EXPECT_TRUE(mail_settings_eq(m, n));
  // The CA file is compared as a path, so the extra dot makes no difference.
  n.ca = "/etc/./ca.pem";
  EXPECT_TRUE(mail_settings_eq(m, n));
  n.password = "q";
  EXPECT_FALSE(mail_settings_eq(m, n));
  // Starts again from m, so that each comparison below differs in a single member.
  n = m;
  // An absent user name isn't the same as a given one.
  n.username.reset();
  EXPECT_FALSE(mail_settings_eq(m, n));
  n = m;
  n.max_per_hour = 201;
  EXPECT_FALSE(mail_settings_eq(m, n));

  NodeSettings a;
  a.acme.directory = "https://ca/dir";
  a.acme.state = "/srv/acme";
  auto b = a;
  b.acme.state = "/srv/acme/";
  EXPECT_TRUE(settings_part_eq(a, b));
  // The state still has its trailing slash, just shown to be equal, so the difference comes from
  // renew_check alone.
  b.acme.renew_check = std::chrono::hours(24);
  EXPECT_FALSE(settings_part_eq(a, b));
  b = a;
  b.acme.email = "x@y.z";
  EXPECT_FALSE(settings_part_eq(a, b));
}

TEST(SettingsEq, NodeWideGroup) {
  NodeSettings base;
  base.acme.state = "/srv/acme";
  base.logs.folder = "/srv/logs";
  // Two networks are needed, because one of the changes below swaps them to show that their order
  // counts.
  base.access.allow = {*parse_ip_network("10.0.0.0/8"), *parse_ip_network("192.168.0.0/16")};
  const MailSettings mail{"smtp.example.com", "n.example.com", "a@example.com", "u", "p", std::nullopt, 200, 587};
  using Change = std::function<void(NodeSettings&)>;
  // Each entry alters one thing that the node-wide comparison must notice. A change has to move
  // the member off its value in base, or the entry would prove nothing.
  const std::vector<std::pair<const char*, Change>> different = {
      {"node.name", [](NodeSettings& s) { s.node_name = "other"; }},
      {"defaults.workers", [](NodeSettings& s) { s.defaults.workers += 1; }},
      {"defaults.queue", [](NodeSettings& s) { s.defaults.queue += 1; }},
      {"defaults.waiting_clients", [](NodeSettings& s) { s.defaults.waiting_clients += 1; }},
      {"node.waiting_clients", [](NodeSettings& s) { s.waiting_clients += 1; }},
      {"per_ip.connections", [](NodeSettings& s) { s.defaults.connections += 1; }},
      {"access.allow order", [](NodeSettings& s) { std::swap(s.access.allow[0], s.access.allow[1]); }},
      {"access.deny", [](NodeSettings& s) { s.access.deny.push_back(*parse_ip_network("10.1.0.0/16")); }},
      {"acme.email", [](NodeSettings& s) { s.acme.email = "x@example.com"; }},
      {"logs.folder", [](NodeSettings& s) { s.logs.folder = "/srv/logs2"; }},
      {"logs.retain_days", [](NodeSettings& s) { s.logs.retain_days += 1; }},
      {"logs.max_mb", [](NodeSettings& s) { s.logs.max_bytes += 1048576; }},
      {"logs.level", [](NodeSettings& s) { s.logs.level = LogLevel::debug; }},
      {"mail added", [&](NodeSettings& s) { s.mail = mail; }},
  };
  for (const auto& [what, change] : different) {
    // A new copy for every entry, so that one change can't hide behind another.
    auto other = base;
    change(other);
    EXPECT_FALSE(node_wide_settings_eq(base, other)) << what;
  }
  // Changes the node-wide comparison must pass over: other spellings of a path, and members
  // outside the group. The split runs through the per-address limits: connections is in the group
  // above, requests_per_minute is here. A member that joins or leaves the comparison has to move
  // between the two tables.
  const std::vector<std::pair<const char*, Change>> same = {
      {"logs.folder as another path text", [](NodeSettings& s) { s.logs.folder = "/srv/./logs/"; }},
      {"acme.state as another path text", [](NodeSettings& s) { s.acme.state = "/srv//acme"; }},
      {"defaults.listen", [](NodeSettings& s) { s.defaults.http.push_back({platform::IpAddress::v4(127, 0, 0, 1), 80}); }},
      {"per_ip.requests_per_minute", [](NodeSettings& s) { s.defaults.requests_per_minute = 60; }},
      {"limits", [](NodeSettings& s) { s.defaults.limits.max_body += 1; }},
      {"hsts", [](NodeSettings& s) { s.defaults.hsts = true; }},
      {"node.id", [](NodeSettings& s) { s.node_id = "other-node-id"; }},
      {"admin", [](NodeSettings& s) { s.admin = AdminSettings{}; }},
      {"server_root", [](NodeSettings& s) { s.server_root = "/elsewhere"; }},
      {"hosts", [](NodeSettings& s) { s.hosts.emplace_back().name = "a"; }},
  };
  for (const auto& [what, change] : same) {
    auto other = base;
    change(other);
    EXPECT_TRUE(node_wide_settings_eq(base, other)) << what;
  }
  // Mail: both absent equal, one absent different, both present compared whole.
  auto a = base;
  auto b = base;
  a.mail = mail;
  b.mail = mail;
  EXPECT_TRUE(node_wide_settings_eq(a, b));
  // Both sides have mail at this point, so this shows that presence alone isn't compared.
  b.mail->from = "b@example.com";
  EXPECT_FALSE(node_wide_settings_eq(a, b));
  EXPECT_FALSE(node_wide_settings_eq(base, a));
}

}  // namespace
}  // namespace qv

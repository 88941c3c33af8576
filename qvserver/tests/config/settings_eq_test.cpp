// The equalities a reload decides with.
#include <gtest/gtest.h>

#include "support/node_folder.hpp"

namespace qv {
namespace {

using testing::NodeFolder;

HostSettings load_host(const NodeFolder& f, std::string_view members) {
  f.host("a", R"({"schema":1,"name":"a","domains":["a.example","b.example"],"listen":{"http":["127.0.0.1:80"]})" +
                  std::string(members) + "}");
  f.write("server.json", R"({"schema":1,"hosts":[{"name":"a","root":"sites/a"}]})");
  auto r = f.load();
  EXPECT_TRUE(r && r->hosts.size() == 1);
  return r && !r->hosts.empty() ? r->hosts[0] : HostSettings{};
}

TEST(SettingsEq, HostSettings) {
  NodeFolder f;
  f.write("sites/a/docs/a.html", "x");
  const std::string rich =
      R"(,"headers":{"X-A":"1","X-B":"2"},"connection":{"url":"postgres://app@DB.example/main","pool":8},)"
      R"("routes":[{"path":"/app","qv":{}}],"resources":{"page":{"source":"web","path":"docs/a.html"}},)"
      R"("access":[{"deny":["10.0.0.0/8"]}],"cache":[{"type":"image/","max_age":60}])";
  const auto base = load_host(f, rich);
  EXPECT_TRUE(host_settings_eq(base, load_host(f, rich)));
  auto changed = [&](std::string from, std::string_view to) {
    std::string text = rich;
    const auto at = text.find(from);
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
  EXPECT_TRUE(changed("10.0.0.0/8", "10.0.0.0/9"));
  // Swapping two domains changes the host.
  auto swapped = base;
  std::swap(swapped.domains[0], swapped.domains[1]);
  EXPECT_FALSE(host_settings_eq(base, swapped));
  auto with_slash = base;
  with_slash.root = base.root.string() + "/./";
  EXPECT_TRUE(host_settings_eq(base, with_slash));
  auto worker = base;
  worker.worker = HostWorker{WorkerSettings{ProgramSpec{"w", {}, "/"}, std::chrono::seconds(30)}, {}};
  EXPECT_FALSE(host_settings_eq(base, worker));
  auto later = worker;
  later.worker->settings.timeout = std::chrono::seconds(31);
  EXPECT_FALSE(host_settings_eq(worker, later));
}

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
  n.ca = "/etc/./ca.pem";
  EXPECT_TRUE(mail_settings_eq(m, n));
  n.password = "q";
  EXPECT_FALSE(mail_settings_eq(m, n));
  n = m;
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
  b.acme.renew_check = std::chrono::hours(24);
  EXPECT_FALSE(settings_part_eq(a, b));
  b = a;
  b.acme.email = "x@y.z";
  EXPECT_FALSE(settings_part_eq(a, b));
}

}  // namespace
}  // namespace qv

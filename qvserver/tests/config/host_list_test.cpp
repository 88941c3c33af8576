// The merged host list: names, roots, the server's own folders, workers, conflicts, and the
// node store's sites.
#include <gtest/gtest.h>

#include "qvserver/src/store/node_store.hpp"
#include "support/node_folder.hpp"

namespace qv {
namespace {

using testing::lines;
using testing::NodeFolder;
using Lines = std::vector<std::string>;

// Builds small node folders, loads them, and checks which hosts are accepted, refused or inactive
// and the exact problem lines. host_json() makes a minimal host file; its extra text is spliced in
// before the closing brace, so it must begin with a comma. load() writes a server.json around a
// hosts array and flattens either result into an Outcome. The tests keep apart two kinds of
// failure: a bad or repeated name makes the whole configuration fail, while a bad root, worker or
// clash costs only the host concerned.
std::string host_json(std::string_view name, std::string_view domain, std::string_view listen,
                      std::string_view extra = "") {
  return R"({"schema":1,"name":")" + std::string(name) + R"(","domains":[")" + std::string(domain) +
         R"("],"listen":)" + std::string(listen) + std::string(extra) + "}";
}

// One load in comparable form. When configured is false only problems is filled and the three name
// lists stay empty, so a test must check configured before it reads anything into an empty list.
struct Outcome {
  bool configured = false;
  Lines problems;
  std::vector<std::string> hosts;
  std::vector<std::string> rejected;
  std::vector<std::string> inactive;
};

// Replaces server.json on each call but leaves host files and node.db alone, so a test can call it
// repeatedly on one folder and change only the hosts array.
Outcome load(const NodeFolder& f, std::string_view hosts) {
  f.write("server.json", R"({"schema":1,"hosts":)" + std::string(hosts) + "}");
  Outcome o;
  auto r = f.load();
  o.configured = r.has_value();
  if (!r) {
    o.problems = lines(r.error());
    return o;
  }
  o.problems = lines(r->problems);
  for (const auto& h : r->hosts) o.hosts.push_back(h.name);
  o.rejected = r->rejected;
  o.inactive = r->inactive;
  return o;
}

TEST(HostList, NamesAndStoreSites) {
  NodeFolder f;
  f.host("a", host_json("a", "a.example", R"({"http":["127.0.0.1:80"]})"));
  f.host("s", host_json("s", "s.example", R"({"http":["127.0.0.1:80"]})"));
  {
    // The block closes this handle before load() reads the same database.
    auto store = open_node_db(f.dir() / "node.db");
    ASSERT_TRUE(store);
    // The root "elsewhere" has no folder. The load below still reports nothing, which shows that
    // the store row was dropped before its root was checked.
    ASSERT_TRUE(add_site_row(*store, "a", "elsewhere", "2026-01-01T00:00:00Z"));
    ASSERT_TRUE(add_site_row(*store, "s", "sites/s", "2026-01-02T00:00:00Z"));
  }
  // A store site named like a file entry is dropped silently; the others come last.
  auto o = load(f, R"([{"name":"a","root":"sites/a"}])");
  ASSERT_TRUE(o.configured) << ::testing::PrintToString(o.problems);
  EXPECT_EQ(o.hosts, (std::vector<std::string>{"a", "s"}));
  EXPECT_TRUE(o.problems.empty());

  // An inactive entry's name is still reserved, and its missing root is never looked at.
  o = load(f, R"([{"name":"x","root":"missing","active":false},{"name":"x","root":"sites/a"},{"name":"Bad","root":"r"}])");
  EXPECT_FALSE(o.configured);
  // The index counts inactive entries too: the inactive "x" is hosts[0], so the clash is reported
  // at hosts[1]. The missing root "r" of "Bad" goes unreported, because name problems end the load
  // before roots are looked at.
  EXPECT_EQ(o.problems, (Lines{"E hosts[1].name: host \"x\" is listed twice",
                               "E hosts[2].name: use 1-63 lower-case letters, digits and hyphens"}));
  {
    auto store = open_node_db(f.dir() / "node.db");
    // add_site_row() accepts this name; the rule for names is applied when the list is loaded.
    ASSERT_TRUE(add_site_row(*store, "Bad-Site", "sites/s", "2026-01-03T00:00:00Z"));
  }
  // With no file entries the store's "a" is no longer hidden, yet its missing root "elsewhere"
  // isn't reported: the bad name ends the load first.
  o = load(f, "[]");
  EXPECT_FALSE(o.configured);
  EXPECT_EQ(o.problems, Lines{"E site \"Bad-Site\" (added in Server administration).name: use 1-63 lower-case "
                              "letters, digits and hyphens"});
}

TEST(HostList, RootsAndOwnFolders) {
  NodeFolder f;
  f.write("server.json", "{}");
  f.host("a", host_json("a", "a.example", R"({"http":["127.0.0.1:80"]})"));
  // One text serves both directions: a root above the server's files, such as ".", and a root at
  // or below one of its folders, such as "admin" or "logs/inner".
  const std::string own = "its root would contain the server's own files (server.json, certificates or logs); host not loaded";
  struct Case {
    std::string root;
    std::string problem;  // empty: loads
  };
  // These folders must exist, or the cases would get the "doesn't exist" problem instead. They
  // have no host file, and the single problem expected for each shows that the root is refused
  // without a complaint about that.
  f.mkdir("logs/inner");
  f.mkdir("admin");
  f.mkdir("secrets/x");
  f.mkdir("site-settings");
  f.mkdir("holder/acme");
  const Case cases[] = {
      {"sites/a", ""},
      {"nope", "E hosts[0].root: host \"a\": folder \"nope\" doesn't exist; host not loaded"},
      {".", "E hosts[0].root: host \"a\": " + own},
      {"logs/inner", "E hosts[0].root: host \"a\": " + own},
      {"admin", "E hosts[0].root: host \"a\": " + own},
      {"secrets/x", "E hosts[0].root: host \"a\": " + own},
      {"site-settings", "E hosts[0].root: host \"a\": " + own},
  };
  for (const auto& c : cases) {
    auto o = load(f, R"([{"name":"a","root":")" + c.root + R"("}])");
    // A refused root leaves the node configured; the host only moves to rejected.
    ASSERT_TRUE(o.configured) << c.root;
    if (c.problem.empty()) {
      EXPECT_EQ(o.hosts, std::vector<std::string>{"a"}) << ::testing::PrintToString(o.problems);
    } else {
      EXPECT_EQ(o.problems, Lines{c.problem}) << c.root;
      EXPECT_EQ(o.rejected, std::vector<std::string>{"a"});
    }
  }
  // A root that holds the ACME state folder.
  f.write("server.json", R"({"schema":1,"acme":{"state":"holder/acme"},"hosts":[{"name":"a","root":"holder"}]})");
  // Loaded directly, because load() would overwrite server.json with one that has no "acme" key.
  // "holder" is refused only because the configured state folder lies below it.
  auto r = f.load();
  ASSERT_TRUE(r);
  EXPECT_EQ(lines(r->problems), Lines{"E hosts[0].root: host \"a\": " + own});
}

TEST(HostList, Workers) {
  NodeFolder f;
  f.host("a", host_json("a", "a.example", R"({"http":["127.0.0.1:80"]})"));
  // This makes bin/ exist, so "bin/missing" fails for the absent program and not for an absent
  // folder.
  f.write("bin/w", "x");
  // Pairs of a worker value and the one problem it gives. With two unknown keys, "zz" written
  // before "yy", only "yy" is reported: the first in sorted order, not in file order.
  const std::pair<std::string, std::string> cases[] = {
      {R"("x")", "E hosts[0].worker: give the program: { \"command\": \"apps/notes/worker.exe\" }"},
      {R"({"zz":1,"yy":2,"command":"w"})", "E hosts[0].worker.yy: unknown key"},
      {R"({"command":""})", "E hosts[0].worker.command: name the worker's program"},
      {R"({"command":"bin/missing"})",
       "E hosts[0].worker.command: program \"bin/missing\" doesn't exist (has the worker been built?)"},
      {R"({"command":"w","args":[1]})", "E hosts[0].worker.args: must be a list of strings"},
      {R"({"command":"w","cwd":"nope"})", "E hosts[0].worker.cwd: folder \"nope\" doesn't exist"},
      {R"({"command":"w","timeout_seconds":0})",
       "E hosts[0].worker.timeout_seconds: a whole number of seconds from 1 to 3600"},
      {R"({"command":"w","timeout_seconds":1.5})",
       "E hosts[0].worker.timeout_seconds: a whole number of seconds from 1 to 3600"},
  };
  for (const auto& [worker, problem] : cases) {
    auto o = load(f, R"([{"name":"a","root":"sites/a","worker":)" + worker + "}]");
    ASSERT_TRUE(o.configured);
    EXPECT_EQ(o.problems, Lines{problem}) << worker;
    // A faulty worker refuses its host as a whole; the host isn't loaded without the worker.
    EXPECT_EQ(o.rejected, std::vector<std::string>{"a"});
  }
  // A command without a slash is a program name; a cwd that isn't text is the server root.
  auto o = load(f, R"([{"name":"a","root":"sites/a","worker":{"command":"node","cwd":5,"timeout_seconds":3600}}])");
  // The timeout of 3600 also shows that the upper limit is included.
  EXPECT_EQ(o.hosts, std::vector<std::string>{"a"});
}

// Hosts are taken in list order and compared with those already accepted. "a" comes first and wins
// its clashes; a refused host claims nothing.
TEST(HostList, Conflicts) {
  NodeFolder f;
  // Several hosts may share one http address: "a" and "b" both load with this listen value.
  const std::string plain = R"({"http":["127.0.0.1:80"]})";
  f.host("a", host_json("a", "a.example", plain, R"(,"default":true)"));
  // Port 81 differs from a's port, so this shows that a domain belongs to one host across
  // addresses.
  f.host("dup", host_json("dup", "a.example", R"({"http":["127.0.0.1:81"]})"));
  // The same address and port as "a", but for https. One address can't serve both, whatever the
  // domains are.
  f.host("tls", host_json("tls", "t.example", R"({"https":["127.0.0.1:80"]})", R"(,"certificate":{"self_signed":true})"));
  f.host("def", host_json("def", "d.example", plain, R"(,"default":true)"));
  // The default is per address, not per node: this host loads as the default for port 82 although
  // "a" is already the default for port 80.
  f.host("def2", host_json("def2", "e.example", R"({"http":["127.0.0.1:82"]})", R"(,"default":true)"));
  f.host("b", host_json("b", "b.example", plain));
  const auto entry = [](std::string_view name, std::string_view root) {
    return R"({"name":")" + std::string(name) + R"(","root":")" + std::string(root) + R"("})";
  };
  // The last entry, "again", points at a's folder, so the host file found there carries the name
  // "a". That mismatch refuses it.
  auto o = load(f, "[" + entry("a", "sites/a") + "," + entry("dup", "sites/dup") + "," + entry("tls", "sites/tls") +
                       "," + entry("def", "sites/def") + "," + entry("def2", "sites/def2") + "," +
                       entry("b", "sites/b") + "," + entry("again", "sites/a") + "]");
  ASSERT_TRUE(o.configured);
  EXPECT_EQ(o.hosts, (std::vector<std::string>{"a", "def2", "b"}));
  EXPECT_EQ(o.rejected, (std::vector<std::string>{"dup", "tls", "def", "again"}));
  const Lines expected = {
      "E hosts[1]: host \"dup\" not loaded: domain \"a.example\" already belongs to host \"a\"",
      "E hosts[2]: host \"tls\" not loaded: 127.0.0.1:80 is http for one host and https for host \"a\"",
      "E hosts[3]: host \"def\" not loaded: host \"a\" is already the default for 127.0.0.1:80",
      "E name: is \"a\", but server.json lists this host as \"again\"",
      "E : host \"again\" not loaded",
  };
  EXPECT_EQ(o.problems, expected);
  // The same root twice, names matching: nested.
  f.host("n", host_json("n", "n.example", plain));
  // The inner host gets its own name and domain and shares only the plain http address, so the
  // nested root is the one thing left to refuse it for.
  f.mkdir("sites/n/inner/private/config");
  f.write("sites/n/inner/private/config/host.json", host_json("m", "m.example", plain));
  o = load(f, "[" + entry("n", "sites/n") + "," + entry("m", "sites/n/inner") + "]");
  EXPECT_EQ(o.problems, Lines{"E hosts[1]: host \"m\" not loaded: its root and host \"n\"'s root are nested"});
}

// Roots are nested when one is a folder of the other, whatever sorts between them; the first
// accepted host that clashes is named, even when a later one clashes in an earlier way.
TEST(HostList, NestedRootsAndTheFirstClash) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> hosts;  // name, root below sites/
    Lines problems;
  };
  const std::string plain = R"({"http":["127.0.0.1:80"]})";
  // In text order "s/a", "s/a-b" and "s/a/c" follow each other, since "-" sorts before "/".
  // Comparing only neighbours in a sorted list would therefore miss that "s/a" holds "s/a/c". In
  // the third case "t/x" holds two accepted roots; "t/x/b" sorts first, but "y" was accepted first
  // and is named. In the last, "u/p" is a prefix of "u/pq" as text but not as a folder.
  const std::vector<Case> cases = {
      {"a folder below, a name that sorts between",
       {{"a", "s/a"}, {"ab", "s/a-b"}, {"c", "s/a/c"}},
       {"E hosts[2]: host \"c\" not loaded: its root and host \"a\"'s root are nested"}},
      {"a folder above, a name that sorts between",
       {{"c", "s/a/c"}, {"ab", "s/a-b"}, {"a", "s/a"}},
       {"E hosts[2]: host \"a\" not loaded: its root and host \"c\"'s root are nested"}},
      {"above two: the first accepted is named",
       {{"y", "t/x/y"}, {"b", "t/x/b"}, {"x", "t/x"}},
       {"E hosts[2]: host \"x\" not loaded: its root and host \"y\"'s root are nested"}},
      {"a name that begins like another's is not nested", {{"p", "u/p"}, {"pq", "u/pq"}}, {}},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so host files of an earlier case can't be found below a later
    // root.
    NodeFolder f;
    std::string entries;
    for (const auto& [name, root] : c.hosts) {
      // Each domain is derived from the host's name, which leaves the roots as the only possible
      // clash.
      f.write("sites/" + root + "/private/config/host.json", host_json(name, name + ".example", plain));
      if (!entries.empty()) entries += ",";
      entries += R"({"name":")" + name + R"(","root":"sites/)" + root + R"("})";
    }
    const auto o = load(f, "[" + entries + "]");
    ASSERT_TRUE(o.configured) << c.what;
    EXPECT_EQ(o.problems, c.problems) << c.what;
  }
  // The earliest host with any clash decides, and its first reason: "n" below "p" is refused for
  // its root before "q", accepted later, could be named for the domain.
  NodeFolder f;
  f.host("p", host_json("p", "p.example", plain));
  f.host("q", host_json("q", "q.example", plain));
  // "n" clashes twice: by its root with "p", and by its domain with "q". Checking all domains
  // before all roots would name "q" instead.
  f.write("sites/p/n/private/config/host.json", host_json("n", "q.example", plain));
  const auto o = load(f, R"([{"name":"p","root":"sites/p"},{"name":"q","root":"sites/q"},)"
                         R"({"name":"n","root":"sites/p/n"}])");
  EXPECT_EQ(o.problems, Lines{"E hosts[2]: host \"n\" not loaded: its root and host \"p\"'s root are nested"});
}

}  // namespace
}  // namespace qv

// Routes, the back-end program and resources of a host.
#include <gtest/gtest.h>

#include "qvserver/src/config/host_settings.hpp"
#include "support/node_folder.hpp"

namespace qv {
namespace {

using testing::lines;
using testing::NodeFolder;
using Lines = std::vector<std::string>;

// Runs JSON for routes, programs and resources through the configuration readers and compares the
// problems they report with exact lists. read() parses the texts, passes them to
// read_routes_and_resources and gathers its result, its output arguments and the problem lines in
// one Read, so a test can check messages and accepted values together. Each expected line starts
// with E or W and the JSON path it concerns. Paths resolve against a NodeFolder, so a test creates
// the files and folders it needs before it reads.
struct Read {
  Lines problems;
  RoutesAndResources result;
  std::vector<ProxyRoute> proxies;
  std::optional<ProgramSpec> program;
  std::vector<std::string> catalog;
};

// An empty text stands for an absent key: the reader then gets nullptr, which differs from a key
// that holds an empty or wrong value. Programs are refused unless the caller passes allow_process
// as true.
Read read(const NodeFolder& f, std::string_view routes, std::string_view resources, bool allow_process = false) {
  std::vector<Problem> list;
  ProblemSink sink("host.json", list);
  Read r;
  // The parsed values stay in locals because the reader takes their addresses. Empty text isn't
  // valid JSON, so it must not reach parse.
  const Json ro = routes.empty() ? Json() : Json::parse(routes);
  const Json re = resources.empty() ? Json() : Json::parse(resources);
  r.result = read_routes_and_resources(sink, f.dir(), routes.empty() ? nullptr : &ro,
                                       resources.empty() ? nullptr : &re, allow_process, r.proxies, r.program,
                                       r.catalog);
  // Formatted only after the reader has returned, since the sink fills the list during the call.
  r.problems = lines(list);
  return r;
}

TEST(Routes, Problems) {
  NodeFolder f;
  f.mkdir("app");
  // In the five-route case, index 2 takes /app and index 4 repeats it, while /app/ at index 3
  // counts as another path. A proxy path is stricter: /api/ is refused for its trailing slash. The
  // private folder is matched without regard to case, and a qv route and a proxy may both use /.
  // For timeout_seconds 0 fails and 86400 passes, so the route at index 6 stands and index 7 is
  // its duplicate.
  const std::pair<std::string, Lines> cases[] = {
      {"{}", {"E routes: must be a list of routes"}},
      {R"([5])", {"E routes[0]: each route is an object: { \"path\": \"/app\", \"qv\": {} }"}},
      {R"([{"zz":1}])", {"E routes[0].zz: unknown key"}},
      {R"([{"qv":{}}])", {"E routes[0].path: give the route's path, e.g. \"/app\""}},
      {R"([{"path":"/a","qv":{},"proxy":{}}])",
       {"E routes[0]: choose exactly one kind: \"qv\", \"extension\", \"workflow\" or \"proxy\""}},
      {R"([{"path":"/a"}])", {"E routes[0]: choose exactly one kind: \"qv\", \"extension\", \"workflow\" or \"proxy\""}},
      {R"([{"path":"/","qv":{}},{"path":"/","proxy":{"upstream":"http://h:1"}}])",
       {"W routes: an \"qv\" route but no resources"}},
      {R"([{"path":"/a","workflow":1}])", {"W routes[0]: workflow routes aren't supported; ignored"}},
      {R"([{"path":"a","qv":{}},{"path":"/Private/x","qv":{}},{"path":"/app","qv":{}},{"path":"/app/","qv":{}},{"path":"/app","qv":{}}])",
       {"E routes[0].path: must be a plain path starting with /", "E routes[1].path: can't be under /private",
        "E routes[4].path: \"/app\" is routed twice", "W routes: an \"qv\" route but no resources"}},
      {R"([{"path":"/api/","proxy":{"upstream":"http://127.0.0.1:1"}},{"path":"/","proxy":5},)"
       R"({"path":"/b","proxy":{"upstream":"https://x:1"}},{"path":"/c","proxy":{"x":1}},{"path":"/d","proxy":{}},)"
       R"({"path":"/e","proxy":{"upstream":"http://h:1","timeout_seconds":0}},{"path":"/f","proxy":{"upstream":"http://h:1","timeout_seconds":86400}},)"
       R"({"path":"/f","proxy":{"upstream":"http://h:2"}}])",
       {"E routes[0].path: must be a plain path starting with /, without a trailing /",
        "E routes[1].proxy: give the back end: { \"upstream\": \"http://127.0.0.1:3101\" }",
        "E routes[2].proxy.upstream: must start with http:// (a back end close by; https isn't supported)",
        "E routes[3].proxy.x: unknown key",
        "E routes[4].proxy.upstream: give the back end's address, e.g. \"http://127.0.0.1:3101\"",
        "E routes[5].proxy.timeout_seconds: must be 1 to 86400", "E routes[7].path: \"/f\" is routed twice"}},
      {R"([{"path":"/p","proxy":{"upstream":"http://h:1","process":{"command":"node"}}}])",
       {"E routes[0].proxy.process: this host may not start a program: add \"allow_process\": true to its entry "
        "in server.json"}},
  };
  // The whole list is compared, so a missing, extra or reordered problem fails the case.
  // allow_process keeps its default here, which the last case relies on.
  for (const auto& [routes, expected] : cases) EXPECT_EQ(read(f, routes, "").problems, expected) << routes;

  // The first route with a process claims the host's single program. The later two are refused for
  // that reason alone: the third names a folder that doesn't exist, yet no problem about its cwd
  // is listed.
  auto r = read(f,
                R"([{"path":"/p","proxy":{"upstream":"http://127.0.0.1:3101/","process":{"command":"node","args":["s.js"],"cwd":"app"}}},)"
                R"({"path":"/q","proxy":{"upstream":"http://h:2","process":{"command":"x"}}},)"
                R"({"path":"/r","proxy":{"upstream":"http://h:3","process":{"command":"y","cwd":"nope"}}}])",
                "", true);
  EXPECT_EQ(r.problems, (Lines{"E routes[1].proxy.process: a host runs one program",
                               "E routes[2].proxy.process: a host runs one program"}));
  // ASSERT stops the test here, because the next lines dereference the optional.
  ASSERT_TRUE(r.program);
  EXPECT_EQ(r.program->cwd, f.dir() / "app");
  EXPECT_EQ(r.program->args, std::vector<std::string>{"s.js"});
  // Refusing a second or third program doesn't drop its route, so all three proxies remain.
  ASSERT_EQ(r.proxies.size(), 3u);
  // The scheme and the trailing slash are removed, which leaves host and port.
  EXPECT_EQ(r.proxies[0].upstream, "127.0.0.1:3101");
  // This route gives no timeout_seconds, so it shows the default of ten minutes.
  EXPECT_EQ(r.proxies[0].timeout, std::chrono::seconds(600));
}

// Calls read_program directly with the path "p", which therefore opens each message. Every refused
// value gives an empty result and exactly one problem.
TEST(Routes, Programs) {
  NodeFolder f;
  const std::pair<std::string, std::string> cases[] = {
      {R"("node")", "E p: give the program: { \"command\": \"node\", \"args\": [\"server.js\"], \"cwd\": \"...\" }"},
      {R"({"command":"n","env":{}})", "E p.env: unknown key"},
      {R"({"command":""})", "E p.command: name the program to run, e.g. \"node\""},
      {R"({"command":"n","args":"x"})", "E p.args: must be a list of strings"},
      {R"({"command":"n","cwd":"nope"})", "E p.cwd: folder \"nope\" doesn't exist"},
  };
  for (const auto& [value, problem] : cases) {
    // A fresh list for each case keeps an earlier problem out of the next comparison.
    std::vector<Problem> list;
    ProblemSink sink("host.json", list);
    EXPECT_FALSE(read_program(sink, "p", f.dir(), Json::parse(value)));
    EXPECT_EQ(lines(list), Lines{problem}) << value;
  }
  std::vector<Problem> list;
  ProblemSink sink("host.json", list);
  // A cwd that isn't a string doesn't refuse the program; it runs in the host folder, as if no cwd
  // were given.
  const auto p = read_program(sink, "p", f.dir(), Json::parse(R"({"command":"n","cwd":7})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cwd, f.dir());
}

TEST(Resources, Problems) {
  NodeFolder f;
  f.write("docs/a.html", "x");
  f.write("docs/data.bin7", "x");
  f.write("private/a.html", "x");
  // The target lies outside the host folder while the link to it lies inside. The reader must
  // judge where the link leads, not where it stands, and so reports docs/link.html as not inside
  // the root.
  f.write("../qv-outside-file.html", "x");
  std::filesystem::create_symlink(f.dir() / "../qv-outside-file.html", f.dir() / "docs/link.html");
  // One character over the limit of 128.
  const std::string key129(129, 'k');
  // Some entries here are meant to pass and so have no line in the expected list: content1 with a
  // leading slash in its path, typed with an upper-case type and a charset, givenext with spaces
  // around its type, and fn1 and fn2.
  const auto r = read(f, "",
                      R"({"web1":{"source":"web","path":"private/a.html"},"content1":{"source":"content","path":"/private/a.html"},)"
                      R"("typed":{"source":"content","path":"docs/a.html","type":"TEXT/HTML; charset=utf-8"},)"
                      R"("wrongtype":{"source":"web","path":"docs/a.html","type":"image/png"},)"
                      R"("unknownext":{"source":"web","path":"docs/data.bin7"},)"
                      R"("givenext":{"source":"web","path":"docs/data.bin7","type":" application/x-thing "},)"
                      R"("badtype":{"source":"web","path":"docs/data.bin7","type":"nothing"},)"
                      R"("missing":{"source":"web","path":"docs/none.html"},"link":{"source":"web","path":"docs/link.html"},)"
                      R"("folder":{"source":"web","path":"docs"},"nopath":{"source":"web"},"dots":{"source":"web","path":"../x"},)"
                      R"(".hidden":{"source":"web"},")" + key129 + R"(":{},"qv.login":{"source":"function"},)"
                      R"("notobj":5,"extra":{"source":"web","zz":1},"nosource":{"path":"x"},"later":{"source":"db"},)"
                      R"("fn1":{"source":"function","adapter":"native","hosting":"out-of-process"},)"
                      R"("fn2":{"source":"function","adapter":"native","hosting":"in-process"},)"
                      R"("fn3":{"source":"function"},"fn4":{"source":"function","adapter":"a","hosting":"remote"},)"
                      R"("model1":{"source":"model"}})");
  // Problems come in byte order of the resource keys, not in the order written above: .hidden is
  // first and the long k key falls between folder and later. The two warnings about the catalog as
  // a whole follow the entries.
  const Lines expected = {
      "E resources..hidden: keys are 1-128 letters, digits, _, - and ., not starting with .",
      "E resources.badtype.type: not a media type, e.g. \"text/html\"",
      "E resources.dots.path: must be a plain relative path inside the host root",
      "E resources.extra.zz: unknown key",
      "E resources.fn3.adapter: a function names the adapter that runs it",
      "E resources.fn4.hosting: \"in-process\" or \"out-of-process\"",
      "E resources.folder.path: \"docs\" is not a file inside the host root",
      "E resources." + key129 + ": keys are 1-128 letters, digits, _, - and ., not starting with .",
      "W resources.later.source: db resources aren't supported; ignored",
      "E resources.link.path: \"docs/link.html\" is not a file inside the host root",
      "E resources.missing.path: file \"docs/none.html\" doesn't exist",
      "E resources.model1.path: give the definition file's path, e.g. \"private/models/members.json\"",
      "E resources.nopath.path: give the file's path within the host root",
      "E resources.nosource.source: one of \"web\", \"content\", \"model\", \"query\", \"object\", \"function\" "
      "(later: \"file\", \"db\", \"extension\")",
      "E resources.notobj: each entry is an object with a \"source\"",
      "E resources.qv.login: names starting with \"qv.\" are reserved for the built-in functions",
      "E resources.unknownext.type: the file's extension isn't a known type; give its \"type\"",
      "E resources.web1.path: a \"web\" resource is a public file; files under private/ are \"content\"",
      "E resources.wrongtype.type: \"image/png\" doesn't match the file, which is text/html",
      "W resources: 1 function(s) listed whose adapter isn't supported; a call to them answers 501",
      "W resources: no \"qv\" route, so nothing can reach the catalog",
  };
  EXPECT_EQ(r.problems, expected);
  // Of the four fn entries only fn1, native and out-of-process, is put in this list. The
  // in-process fn2 is still kept among the resources, as checked below.
  EXPECT_EQ(r.catalog, std::vector<std::string>{"fn1"});
  ASSERT_TRUE(r.result.resources.contains("typed"));
  const auto& typed = std::get<FileResource>(r.result.resources.at("typed"));
  // Only the first nine characters are compared: they show that TEXT/HTML was lowered, whatever
  // follows them.
  EXPECT_EQ(typed.type.substr(0, 9), "text/html");
  EXPECT_EQ(typed.file, f.dir() / "docs/a.html");
  // The spaces around the given type are gone. An explicit type is what lets a file with an
  // unknown extension in.
  EXPECT_EQ(std::get<FileResource>(r.result.resources.at("givenext")).type, "application/x-thing");
  EXPECT_TRUE(r.result.resources.contains("content1"));
  EXPECT_TRUE(r.result.resources.contains("fn2"));
  // The file lies beside the host folder, not in it, so the test removes it itself.
  std::filesystem::remove(f.dir() / "../qv-outside-file.html");
  // A value of the wrong kind ends with this one problem; the warning about a missing qv route
  // isn't added.
  EXPECT_EQ(read(f, "", "[]").problems, Lines{"E resources: must be an object of entries by key"});
}

}  // namespace
}  // namespace qv

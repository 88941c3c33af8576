// The static-file handler over a site folder made at run time.
#include "qvserver/src/http/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "qvserver/tests/http/support/site_fixture.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;
using testing::body_text;
using testing::make_request;
using testing::response_header;

// Every test goes through the real handler built over a site folder on disk. GoogleTest makes a
// new fixture object for each test, so SetUp rebuilds the handler each time and a test may rewrite
// files under the root.
class StaticFilesTest : public ::testing::Test {
 protected:
  // The host land.example is mapped to the folder landing inside the site. The ASSERT matters
  // because the next line dereferences the result. A fatal failure in SetUp also keeps the test
  // body from running with a null handler.
  void SetUp() override {
    auto made = static_files_for_host(site.root(), "", {{"land.example", "landing"}});
    ASSERT_TRUE(made.has_value()) << made.error().one_line();
    files = *made;
  }
  // Sends a GET straight into serve, with no socket involved. Header names are given in lower case
  // throughout these tests.
  Response get(std::string_view target, Headers headers = {}) {
    return files->serve(make_request("GET", target, std::move(headers)));
  }
  // Sets a file's modification time to a known second.
  void set_mtime(const fs::path& relative, long seconds) {
    // The first entry is the access time and the second the modification time. Zero microseconds
    // keep the value on a whole second, so ETag and Last-Modified can be compared with fixed text.
    struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes((site.root() / relative).c_str(), tv), 0);
  }

  // Declared before the handler, so it is destroyed after it and the folder outlives the object
  // that reads it.
  testing::SiteFixture site;
  std::shared_ptr<StaticFiles> files;
};

TEST_F(StaticFilesTest, ServesAFileWithItsHeadersInOrder) {
  // Both validators derive from this second: 1700000000 is 6553f100 in hex, and the ten bytes of
  // the file give the "a" in front of it.
  set_mtime("ten.txt", 1'700'000'000);
  // The query takes no part in finding the file.
  Response r = get("/ten.txt?ignored=1");
  ASSERT_EQ(r.status, 200);
  const Headers expected = {{"Content-Type", "text/plain; charset=utf-8"},
                            {"Accept-Ranges", "bytes"},
                            {"ETag", "\"a-6553f100\""},
                            {"Cache-Control", "no-cache"},
                            {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}};
  // Compares the whole list, so an extra, missing or reordered header fails too.
  EXPECT_EQ(r.headers, expected);
  EXPECT_EQ(body_text(r), "0123456789");
  // HEAD gets the same answer; the writer leaves the body out.
  Response head = files->serve(make_request("HEAD", "/ten.txt"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, expected);
}

// A file that isn't there or may not be read is not found; any other failure to open it (no
// descriptor left, the disk failing) says nothing about the file and is answered 503.
TEST(StaticFileOpenFailures, NotFoundOnlyForAMissingFileOrPermission) {
  const std::map<int, int> table = {{ENOENT, 404}, {ENOTDIR, 404}, {ENAMETOOLONG, 404}, {ELOOP, 404},
                                    {ENXIO, 404},  {EACCES, 404},  {EPERM, 404},        {EMFILE, 503},
                                    {ENFILE, 503}, {ENOMEM, 503},  {EIO, 503},          {EAGAIN, 503}};
  // The error text is printed on a mismatch because the bare number differs between systems.
  for (const auto& [err, status] : table) EXPECT_EQ(open_failure_status(err), status) << std::strerror(err);
}

// Two kinds of refusal are kept apart. A target that can't be decoded is 400: a cut-off escape,
// non-hex digits, or bytes that aren't UTF-8, as C3 must be followed by a continuation byte and 28
// is not one. A target that decodes but names something not served is 404, whatever the reason, so
// the answer doesn't tell a private file from a missing one.
TEST_F(StaticFilesTest, PathRules) {
  struct Case {
    const char* target;
    int status;
    const char* body;  // for 200
  };
  // Rules apply to the decoded path: %2F acts as a slash, so /a%2Fb.html and //a///b.html reach
  // the same file, and %2e%2e is refused just like a plain dot-dot. Device names such as aux and
  // LPT3 are refused even with an extension, while com0 is an ordinary name.
  const Case cases[] = {
      {"/", 200, "<h1>home</h1>"},
      {"/a%2Fb.html", 200, "a-b"},
      {"//a///b.html", 200, "a-b"},
      {"/com0.html", 200, "com0"},
      {"/alias.txt", 200, "linked inside"},  // a link inside the site
      {"/innerlink/x.txt", 200, "inner"},    // a folder link inside the site
      {"/a%2", 400, nullptr},
      {"/%ZZ", 400, nullptr},
      {"/%C3%28", 400, nullptr},
      {"/a%00b", 404, nullptr},
      {"/a%5Cb.html", 404, nullptr},
      {"/C:x", 404, nullptr},
      {"/.well-known/x", 404, nullptr},
      {"/a/..", 404, nullptr},
      {"/a/%2e%2e/ten.txt", 404, nullptr},
      {"/ten.txt.", 404, nullptr},
      {"/ten.txt%20", 404, nullptr},
      {"/aux.html", 404, nullptr},
      {"/LPT3", 404, nullptr},
      {"/a%7C", 404, nullptr},
      {"/file.bin", 404, nullptr},  // extension outside the table
      {"/README", 404, nullptr},
      {"/missing.html", 404, nullptr},
      {"/Private/config/host.json", 404, nullptr},
      {"/private/config/host.json", 404, nullptr},
      {"/linkpriv/config/host.json", 404, nullptr},  // the private folder through a link
      {"/escape.html", 404, nullptr},                // a link out of the site
      {"/key.html", 404, nullptr},
      {"/indexlink/", 404, nullptr},          // an index that is a link out of the site
      {"/landing/index.html", 404, nullptr},  // a landing folder's file to another host
      {"/to-landing.html", 404, nullptr},     // the same through a link
      {"/docs/", 404, nullptr},               // a folder without an index
      {"/ten.txt/", 404, nullptr},            // a file asked for as a folder
      {"/ten.txt%2f", 404, nullptr},
      {"/alias.txt/", 404, nullptr},  // the same through a link
  };
  for (const auto& c : cases) {
    Response r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The body is null in the rows with another status, so it may be compared only here.
    if (c.status == 200) {
      EXPECT_EQ(body_text(r), c.body) << c.target;
    } else {
      EXPECT_EQ(response_header(r, "Content-Type"), "text/plain; charset=utf-8") << c.target;
      // An error body is the status, a space, the reason phrase and a newline, in the same shape
      // as "405 Method Not Allowed" further down.
      EXPECT_EQ(body_text(r), std::to_string(c.status) + " " +
                                  std::string(reason_phrase(static_cast<std::uint16_t>(c.status))) + "\n")
          << c.target;
    }
  }
}

// A folder asked for without its final slash is redirected to the path with one, so that relative
// links in its index resolve inside the folder.
TEST_F(StaticFilesTest, FolderRedirectAndIndex) {
  Response r = get("/docs?x=1");
  EXPECT_EQ(r.status, 301);
  // The query is not carried over, and Location is the only header. The extra parentheses keep the
  // macro from splitting the braces at their comma.
  EXPECT_EQ(r.headers, (Headers{{"Location", "/docs/"}}));
  EXPECT_TRUE(std::holds_alternative<EmptyBody>(r.body));
  // The path exactly as received, but never a protocol-relative address.
  EXPECT_EQ(response_header(get("/%64ocs"), "Location"), "/%64ocs/");
  // A browser reads a Location that starts with two slashes as another host, so a leading run of
  // slashes is cut to one.
  EXPECT_EQ(response_header(get("//evil.com"), "Location"), "/evil.com/");
  EXPECT_EQ(response_header(get("///evil.com"), "Location"), "/evil.com/");
  Response sub = get("/sub/");
  EXPECT_EQ(sub.status, 200);
  EXPECT_EQ(response_header(sub, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(body_text(sub), "sub index");
}

// The sub folder has an index.html too, as the test above shows, so getting "start" proves that
// the configured name is used in its place. The content type follows the extension of the document
// found, not the folder.
TEST_F(StaticFilesTest, DefaultDocumentReplacesIndex) {
  site.write("root/sub/start.txt", "start");
  auto made = static_files_for_host(site.root(), "start.txt", {});
  ASSERT_TRUE(made.has_value());
  Response r = (*made)->serve(make_request("GET", "/sub/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(response_header(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(body_text(r), "start");
}

TEST_F(StaticFilesTest, LandingFolderServesItsOwnHostFirst) {
  // The host is matched without regard to case, a trailing dot or the port, so this still selects
  // land.example.
  Response home = get("/", {{"host", "LAND.example.:8080"}});
  EXPECT_EQ(body_text(home), "landing home");
  EXPECT_EQ(body_text(get("/only-here.html", {{"host", "land.example"}})), "landing only");
  // The root is the second base.
  EXPECT_EQ(body_text(get("/ten.txt", {{"host", "land.example"}})), "0123456789");
  // Falling back to the root brings no looser rules: a folder without an index stays 404.
  EXPECT_EQ(get("/docs/", {{"host", "land.example"}}).status, 404);
  // The landing folder's files are reachable only under its own host.
  EXPECT_EQ(get("/only-here.html", {{"host", "other.example"}}).status, 404);
  EXPECT_EQ(body_text(get("/", {{"host", "other.example"}})), "<h1>home</h1>");
}

TEST_F(StaticFilesTest, MethodsOtherThanGetAndHead) {
  // Methods are case-sensitive, so "get" is refused like PUT. The file exists, which shows that
  // the 405 comes from the method and not from the path.
  for (const char* method : {"PUT", "POST", "get", "OPTIONS"}) {
    Response r = files->serve(make_request(method, "/index.html"));
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(response_header(r, "Allow"), "GET, HEAD");
    EXPECT_EQ(body_text(r), "405 Method Not Allowed\n");
  }
}

// A compressed copy stored beside the file is sent in its place when the request accepts it. With
// br and gzip equally welcome, br is chosen.
TEST_F(StaticFilesTest, StoredVariantChosenByWeights) {
  // The time is set on the .br file because the validators come from the variant: its two bytes
  // give "2", and the "-br" suffix keeps its tag apart from the plain file's.
  set_mtime("app.js.br", 1'700'000'000);
  Response br = get("/app.js", {{"accept-encoding", "gzip, br"}});
  ASSERT_EQ(br.status, 200);
  // Accept-Ranges is absent, since ranges are served from the plain file only.
  EXPECT_EQ(br.headers, (Headers{{"Content-Type", "text/javascript; charset=utf-8"},
                                 {"Content-Encoding", "br"},
                                 {"Vary", "Accept-Encoding"},
                                 {"ETag", "\"2-6553f100-br\""},
                                 {"Cache-Control", "no-cache"},
                                 {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}}));
  EXPECT_EQ(body_text(br), "BR");

  // A weight of 0 rules a coding out, so "br;q=0, gzip" leaves gzip, and ruling out both leaves
  // the plain file. Names match in any case, and an unreadable weight doesn't rule the coding out.
  const std::pair<const char*, const char*> choices[] = {
      {"br;q=0, gzip", "GZIP"},
      {"br;q=0, *", "BR"},
      {"BR", "BR"},
      {"br; Q=0", "BR"},
      {"gzip;q=0.5", "GZIP"},
      {"identity", "console.log('plain');"},
      {"br;q=0,gzip;q=0", "console.log('plain');"},
      {"br;q=x", "BR"},
      {"*;q=0", "console.log('plain');"},
  };
  for (const auto& [accept, body] : choices) {
    Response r = get("/app.js", {{"accept-encoding", accept}});
    EXPECT_EQ(body_text(r), body) << accept;
    // Vary is needed even when the plain file is chosen: without it a cache could hand one
    // client's choice to another that accepts different codings.
    EXPECT_EQ(response_header(r, "Vary"), "Accept-Encoding") << accept;
  }
  // No Accept-Encoding: the plain file, still with Vary.
  Response plain = get("/app.js");
  EXPECT_EQ(response_header(plain, "Content-Encoding"), std::nullopt);
  EXPECT_EQ(response_header(plain, "Accept-Ranges"), "bytes");
  EXPECT_EQ(response_header(plain, "Vary"), "Accept-Encoding");
  // Only a .gz beside the file.
  EXPECT_EQ(body_text(get("/only.css", {{"accept-encoding", "br, gzip"}})), "GZ-CSS");
  // Without any variant there is no Vary.
  EXPECT_EQ(response_header(get("/ten.txt", {{"accept-encoding", "br"}}), "Vary"), std::nullopt);
}

// A variant that breaks the path rules counts as not being there. The plain file is served, and
// with no choice left to describe there is no Vary either.
TEST_F(StaticFilesTest, VariantsMeetTheSameRulesAsTheirFile) {
  for (const char* target : {"/esc.js", "/pv.js"}) {  // .br out of the site; .gz in the private folder
    Response r = get(target, {{"accept-encoding", "br, gzip"}});
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(response_header(r, "Content-Encoding"), std::nullopt) << target;
    EXPECT_EQ(response_header(r, "Vary"), std::nullopt) << target;
  }
}

TEST_F(StaticFilesTest, RangeWithAVariantServesThePlainFile) {
  // Positions are inclusive, so 0-6 is seven bytes, "console" from the start of the plain script.
  // The range sets br aside although it is accepted, but Vary stays because a variant exists.
  Response r = get("/app.js", {{"accept-encoding", "br"}, {"range", "bytes=0-6"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(body_text(r), "console");
  EXPECT_EQ(response_header(r, "Vary"), "Accept-Encoding");
  EXPECT_EQ(response_header(r, "Content-Encoding"), std::nullopt);
}

TEST_F(StaticFilesTest, SingleByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  };
  // For ten bytes, -3 means the last three, 10-3=7 up to 9. A suffix of 20 is cut to the whole
  // file and an end of 100 to 9. A well-formed range that selects nothing, such as 10- or -0,
  // gives 416. Reversed, multiple or malformed ranges are ignored and the whole file is sent, as
  // is a number too large for 64 bits.
  const Case cases[] = {
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=3-100", 206, "bytes 3-9/10", "3456789"},
      {" bytes= +2 - 3 ", 206, "bytes 2-3/10", "23"},
      {"bytes=10-", 416, "bytes */10", "416 Range Not Satisfiable\n"},
      {"bytes=-0", 416, "bytes */10", "416 Range Not Satisfiable\n"},
      {"bytes=5-2", 200, nullptr, "0123456789"},
      {"bytes=0-1,3-4", 200, nullptr, "0123456789"},
      {"bytes=x-", 200, nullptr, "0123456789"},
      {"items=0-1", 200, nullptr, "0123456789"},
      {"Bytes=0-1", 200, nullptr, "0123456789"},
      {"bytes=-", 200, nullptr, "0123456789"},
      {"bytes=5", 200, nullptr, "0123456789"},
      {"bytes=--1", 200, nullptr, "0123456789"},
      {"bytes=99999999999999999999-", 200, nullptr, "0123456789"},
  };
  for (const auto& c : cases) {
    Response r = get("/ten.txt", {{"range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    // A null entry means the header must be absent. The test for null comes first because a string
    // can't be built from a null pointer.
    EXPECT_EQ(response_header(r, "Content-Range"),
              c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt)
        << c.range;
    EXPECT_EQ(body_text(r), c.body) << c.range;
    // 416 carries none of the file headers.
    EXPECT_EQ(response_header(r, "ETag").has_value(), c.status != 416) << c.range;
  }
  // An empty file has no byte to select, so even a range starting at 0 can't be satisfied.
  EXPECT_EQ(get("/empty.txt", {{"range", "bytes=-1"}}).status, 416);
  EXPECT_EQ(get("/empty.txt", {{"range", "bytes=0-"}}).status, 416);
}

TEST_F(StaticFilesTest, IfRangeMustEqualTheTag) {
  const std::string tag = *response_header(get("/ten.txt"), "ETag");
  // Spaces around the tag are ignored. The range is applied only because the rest equals the
  // current tag.
  Response applied = get("/ten.txt", {{"range", "bytes=0-1"}, {"if-range", " " + tag + " "}});
  EXPECT_EQ(applied.status, 206);
  // A value that differs from the tag, be it a weak form or a date, drops the range and yields the
  // whole file, so a client never joins a part to an older copy.
  for (const std::string& other :
       {std::string("\"other\""), std::string("W/") + tag, std::string("Tue, 14 Nov 2023 22:13:20 GMT")}) {
    Response r = get("/ten.txt", {{"range", "bytes=0-1"}, {"if-range", other}});
    EXPECT_EQ(r.status, 200) << other;
    EXPECT_EQ(body_text(r), "0123456789");
  }
}

TEST_F(StaticFilesTest, IfNoneMatchGivesNotModified) {
  const std::string tag = *response_header(get("/ten.txt"), "ETag");
  for (const std::string& value : {std::string("*"), "\"x\", " + tag, tag}) {
    // The range is sent along to show that If-None-Match is decided first: a match gives 304, not
    // 206.
    Response r = get("/ten.txt", {{"if-none-match", value}, {"range", "bytes=0-1"}});
    EXPECT_EQ(r.status, 304) << value;
    // Must stop the test on failure, as the lines below index into the list.
    ASSERT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.headers[0], (Header{"Accept-Ranges", "bytes"}));
    // Only the name is checked, because this test doesn't fix the file's time.
    EXPECT_EQ(r.headers[1].first, "ETag");
    EXPECT_EQ(r.headers[2], (Header{"Cache-Control", "no-cache"}));
    EXPECT_EQ(r.headers[3].first, "Last-Modified");
    EXPECT_TRUE(std::holds_alternative<EmptyBody>(r.body));
  }
  for (const std::string& value : {"W/" + tag, std::string("\"x\""), std::string("")}) {
    EXPECT_EQ(get("/ten.txt", {{"if-none-match", value}}).status, 200) << value;
  }
  // A variant's own tag.
  const std::string br_tag = *response_header(get("/app.js", {{"accept-encoding", "br"}}), "ETag");
  Response r = get("/app.js", {{"accept-encoding", "br"}, {"if-none-match", br_tag}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(response_header(r, "Content-Encoding"), "br");
  EXPECT_EQ(response_header(r, "Vary"), "Accept-Encoding");
  // Without Accept-Encoding the plain file is chosen, and its tag differs from the variant's, so
  // the same value no longer matches.
  EXPECT_EQ(get("/app.js", {{"if-none-match", br_tag}}).status, 200);
}

// Every answer follows the disk as it is at that request: a file rewritten, swapped for a link
// out of the site or for a FIFO, removed, a variant added or removed, a file shrunk after its
// answer was made.
TEST_F(StaticFilesTest, EachAnswerSeesTheDiskAsItIsNow) {
  const fs::path file = site.root() / "fresh.txt";
  site.write("root/fresh.txt", "one");
  Response first = get("/fresh.txt");
  EXPECT_EQ(body_text(first), "one");
  // The new text is four bytes instead of three on purpose. The tag holds only size and whole
  // seconds, so two writes within one second would share a tag if their lengths were equal.
  site.write("root/fresh.txt", "two!");
  Response second = get("/fresh.txt");
  EXPECT_EQ(body_text(second), "two!");
  EXPECT_NE(response_header(second, "ETag"), response_header(first, "ETag"));

  fs::remove(file);
  // The old file has to go first, as creating a link fails on an existing name. The target is
  // relative to the folder that holds the link, so it leads out of the root.
  fs::create_symlink("../outside/secret.html", file);
  EXPECT_EQ(get("/fresh.txt").status, 404);
  fs::remove(file);
  // Opening a FIFO for reading normally blocks until a writer appears, so a handler that opened it
  // that way would hang here.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(get("/fresh.txt").status, 404);  // and never waits for a writer
  fs::remove(file);
  EXPECT_EQ(get("/fresh.txt").status, 404);

  site.write("root/fresh.js", "plain");
  const Headers gzip = {{"accept-encoding", "gzip"}};
  // Taken before any variant exists, so the Vary seen after the next write can only come from the
  // new .gz file.
  EXPECT_EQ(response_header(get("/fresh.js", gzip), "Vary"), std::nullopt);
  site.write("root/fresh.js.gz", "GZ");
  Response added = get("/fresh.js", gzip);
  EXPECT_EQ(response_header(added, "Vary"), "Accept-Encoding");
  EXPECT_EQ(body_text(added), "GZ");
  fs::remove(site.root() / "fresh.js.gz");
  fs::create_symlink("../outside/esc.js.br", site.root() / "fresh.js.gz");
  Response linked = get("/fresh.js", gzip);
  EXPECT_EQ(response_header(linked, "Vary"), std::nullopt);
  EXPECT_EQ(body_text(linked), "plain");
  fs::remove(site.root() / "fresh.js.gz");
  EXPECT_EQ(body_text(get("/fresh.js", gzip)), "plain");

  // The answer holds the file it was made from; a later truncation shows as a short read,
  // which the writer turns into an error rather than a short body.
  site.write("root/fresh.txt", "0123456789");
  Response made = get("/fresh.txt");
  // Shortens the same file in place instead of replacing it, so the answer already made sees the
  // change.
  fs::resize_file(file, 4);
  ASSERT_TRUE(std::holds_alternative<FileBody>(made.body));
  // The length was fixed when the answer was made and stays 10, although only four bytes can now
  // be read.
  EXPECT_EQ(std::get<FileBody>(made.body).length, 10u);
  EXPECT_EQ(body_text(made), "0123");
}

TEST(StaticFilesBuild, UnresolvableFoldersFail) {
  // The root's error is the system's reason alone: the caller names the folder.
  auto missing = new_static_files("/nonexistent/qv-site-folder");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().one_line(), "No such file or directory");
  testing::SiteFixture site;
  auto landing = static_files_for_host(site.root(), "", {{"x.example", "no-such-landing"}});
  ASSERT_FALSE(landing.has_value());
  // The path in the message is the resolved one, so the expected text is built from the canonical
  // root. It would differ if the temporary folder were reached through a link.
  EXPECT_EQ(landing.error().one_line(), "the landing folder of x.example " +
                                            (fs::canonical(site.root()) / "no-such-landing").string() +
                                            " can't be used: No such file or directory");
  // The root is stored resolved: "a/.." comes back as the site folder itself.
  auto ok = new_static_files(site.root() / "a" / "..");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->root(), fs::canonical(site.root()));
  EXPECT_EQ((*ok)->index(), "index.html");
}

TEST(EntityTag, HexSizeAndTime) {
  // Size and seconds are in hex: 1234 is 4*256 + 13*16 + 2, hence 4d2. The suffix goes inside the
  // quotes.
  EXPECT_EQ(entity_tag(1234, 1'700'000'000, ""), "\"4d2-6553f100\"");
  EXPECT_EQ(entity_tag(300, 1'700'000'000, "-br"), "\"12c-6553f100-br\"");
  // A time before 1970 is written as 0, so no minus sign gets into the tag.
  EXPECT_EQ(entity_tag(0, -5, ""), "\"0-0\"");
}

TEST(ServeFileEntry, AnswersAGivenFile) {
  testing::SiteFixture site;
  // The caller names the file and its type, so the request path plays no part, yet stored variants
  // are still chosen from Accept-Encoding.
  Response r = serve_file_entry(site.root() / "app.js", "text/javascript; charset=utf-8",
                                make_request("GET", "/whatever", {{"accept-encoding", "gzip"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_text(r), "GZIP");
  // A folder is not a file to send, so it is answered like a missing one, with no redirect.
  EXPECT_EQ(serve_file_entry(site.root() / "docs", "text/plain", make_request("GET", "/")).status, 404);
  EXPECT_EQ(serve_file_entry(site.root() / "nothing.txt", "text/plain", make_request("GET", "/")).status,
            404);
  // A variant that is a link out of the file's folder is not used.
  Response esc = serve_file_entry(site.root() / "esc.js", "text/javascript",
                                  make_request("GET", "/", {{"accept-encoding", "br"}}));
  EXPECT_EQ(body_text(esc), "esc");
}

}  // namespace
}  // namespace qv

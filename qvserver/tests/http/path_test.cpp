// Path decoding and checking, the content-type table and host names from Host headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvserver/src/http/host_name.hpp"
#include "qvserver/src/http/mime.hpp"
#include "qvserver/src/http/site_path.hpp"

namespace qv {
namespace {

// The bad values are escapes cut short, digits that aren't hex, and bytes that aren't valid UTF-8,
// such as the overlong slash %C0%AF and the surrogate %ED%A0%80. A plus stays a plus, since only
// form data uses it for a space.
TEST(DecodePath, DecodesEscapesAndRefusesMalformedOnes) {
  EXPECT_EQ(decode_path_segments("/a%2Fb%20c+d%41%61"), "/a/b c+dAa");
  EXPECT_EQ(decode_path_segments("/caf%C3%A9"), "/caf\xC3\xA9");
  for (const char* bad : {"/a%2", "/a%", "/%ZZ", "/%g0", "/%C3%28", "/%C0%AF", "/%ED%A0%80", "/\xFF"}) {
    EXPECT_EQ(decode_path_segments(bad), std::unexpected(PathError::BadRequest)) << bad;
  }
}

// Splitting happens after decoding, so %2F separates like a written slash, and empty segments
// vanish. The root is a success with no segments, which callers must not take for a refusal.
TEST(ResolveSitePath, AcceptsOrdinarySegmentsKeepingCase) {
  using V = std::vector<std::string>;
  EXPECT_EQ(resolve_site_path("/"), V{});
  EXPECT_EQ(resolve_site_path("//a///B/"), (V{"a", "B"}));
  EXPECT_EQ(resolve_site_path("/a%2Fb"), (V{"a", "b"}));
  EXPECT_EQ(resolve_site_path("%2Fa"), (V{"a"}));  // decoding comes first
  EXPECT_EQ(resolve_site_path("/com0.html"), (V{"com0.html"}));
  // "lpt10" is longer than a device name, and "con" counts only before the first dot.
  EXPECT_EQ(resolve_site_path("/lpt10/x.con"), (V{"lpt10", "x.con"}));
  EXPECT_EQ(resolve_site_path("/a.b.c/%E2%82%AC"), (V{"a.b.c", "\xE2\x82\xAC"}));
}

// BadRequest means the text can't be decoded; NotFound means it decodes but has a forbidden form.
// Dot segments are refused here, not resolved as normalised_request_path does. Device names are
// matched on the part before the first dot, ignoring case: "nul.tar.gz" has the stem "nul".
TEST(ResolveSitePath, RefusesEveryForbiddenForm) {
  struct Case {
    const char* path;
    PathError error;
  };
  const Case cases[] = {
      {"/a%2", PathError::BadRequest},
      {"/%ZZ", PathError::BadRequest},
      {"/%C3%28", PathError::BadRequest},
      {"", PathError::NotFound},
      {"a/b", PathError::NotFound},
      {"/a%00b", PathError::NotFound},
      {"/a%5Cb", PathError::NotFound},
      {"/C:x", PathError::NotFound},
      {"/.well-known/x", PathError::NotFound},
      {"/a/..", PathError::NotFound},
      {"/a/%2E%2E/b", PathError::NotFound},
      {"/.", PathError::NotFound},
      {"/x.", PathError::NotFound},
      {"/x%20", PathError::NotFound},
      {"/aux.html", PathError::NotFound},
      {"/LPT3", PathError::NotFound},
      {"/CON.txt", PathError::NotFound},
      {"/nul.tar.gz", PathError::NotFound},
      {"/d/CONIN$", PathError::NotFound},
      {"/conout$.x", PathError::NotFound},
      {"/Com9", PathError::NotFound},
      {"/a%7C", PathError::NotFound},
      {"/a<b", PathError::NotFound},
      {"/a%3E", PathError::NotFound},
      {"/a%22", PathError::NotFound},
      {"/a%3F", PathError::NotFound},
      {"/a*", PathError::NotFound},
      {"/a%09b", PathError::NotFound},
      {"/a%7Fb", PathError::NotFound},
      {"/a%C2%85b", PathError::NotFound},
      {"/a%C2%9F", PathError::NotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_site_path(c.path), std::unexpected(c.error)) << c.path;
  }
  // U+00A0 is above the refused range.
  EXPECT_TRUE(resolve_site_path("/a%C2%A0b").has_value());
}

// Different spellings of a path must give one text, or a rule for /members would miss some of
// them. Unlike resolve_site_path, this turns an empty path into "/", and it keeps a trailing
// slash.
TEST(NormalisedPath, MeetsTheFormsAnAccessRuleNames) {
  EXPECT_EQ(normalised_request_path("/%6Dembers/x"), "/members/x");
  EXPECT_EQ(normalised_request_path("//members/x"), "/members/x");
  EXPECT_EQ(normalised_request_path("/members/"), "/members/");
  EXPECT_EQ(normalised_request_path("/members"), "/members");
  EXPECT_EQ(normalised_request_path("/"), "/");
  EXPECT_EQ(normalised_request_path(""), "/");
  EXPECT_EQ(normalised_request_path("/public/../members/x"), "/members/x");
  EXPECT_EQ(normalised_request_path("/public/%2e%2e/members"), "/members");
  // Going up from the root drops nothing, so both leading ".." vanish; the last "." leaves the
  // slash before it in place.
  EXPECT_EQ(normalised_request_path("/../../members/./x/."), "/members/x/");
  EXPECT_EQ(normalised_request_path("/a%2F%2Fb"), "/a/b");
  // A backslash separates as a slash does, written or encoded.
  EXPECT_EQ(normalised_request_path("/x\\..\\members"), "/members");
  EXPECT_EQ(normalised_request_path("/x%5C..%5cmembers\\"), "/members/");
  EXPECT_EQ(normalised_request_path("\\members\\\\x"), "/members/x");
  EXPECT_EQ(normalised_request_path("/a%2"), std::nullopt);
  EXPECT_EQ(normalised_request_path("/%FF"), std::nullopt);
}

TEST(MimeType, TableByLastExtensionIgnoringCase) {
  const std::pair<const char*, const char*> known[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.HTM", "text/html; charset=utf-8"},
      {"x/y.css", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.xml", "application/xml"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"a.ico", "image/x-icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.pdf", "application/pdf"},
      {"a.mp4", "video/mp4"},
      {"a.webm", "video/webm"},
      {"a.tar.html", "text/html; charset=utf-8"},
  };
  for (const auto& [path, type] : known) EXPECT_EQ(mime_type_for(path), type) << path;
  // Only what follows the last dot of the last segment counts: "a.html.br" is looked up as br, and
  // the dot in "dir.html" belongs to a folder. An unknown extension gives no value, not a default
  // type.
  for (const char* none : {"README", "a.bin", "a.html.br", "a.", "dir.html/file", "a.js.gz", "a.htmlx"}) {
    EXPECT_EQ(mime_type_for(none), std::nullopt) << none;
  }
}

// The port goes first and the dots after it: "example.com..:80" becomes "example.com..", then
// "example.com". The other way round, the text would end in a digit and keep its dots. A bare
// "::1" must not lose its last group, though that looks like a port.
TEST(HostName, CutsOnlyANumericPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"Example.COM", "example.com"},
      {" example.com:8080 ", "example.com"},
      {"x:", "x"},
      {"::1", "::1"},
      {"[::1]:8443", "::1"},
      {"[::1", "::1"},
      {"example.com.", "example.com"},
      {"example.com..:80", "example.com"},
      {"a:b", "a:b"},
      {"", ""},
      {"1.2.3.4:80", "1.2.3.4"},
      {"...", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(host_name_from_header(in), out) << in;
}

}  // namespace
}  // namespace qv

/*
 * Checks how web addresses are read, written and compared, with tables that pair an input with the
 * expected result or a refusal. Parsing comes first: the site key and link tests feed its result
 * onward, and its own test writes each accepted address back to text and parses it again. The
 * later tests cover completing typed text, reducing an address to a site's key or host, and
 * resolving a page's links. The inputs are literals and nothing is looked up or fetched.
 */
#include "jix-worker/src/web/web_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace jix {
namespace {

// One row of the parse table. A null host marks a refusal, and the loop then skips the remaining
// fields, so their "" and 0 are only fillers.
struct Parsed {
  const char* text;
  const char* host;  // nullptr: refused
  const char* path;
  std::uint16_t port;
  bool https;
  // The canonical text, which differs from the input where parsing dropped a fragment or default
  // port, or lowered the case of the scheme and host.
  const char* written;
};

TEST(WebAddress, ParseAndWriteBack) {
  // 249 letters and ".com" make 253 characters, the longest host accepted; one more letter makes
  // 254, which is refused at the end of this test.
  const std::string host253 = std::string(249, 'a') + ".com";
  const std::string host254 = "b" + host253;
  // Ports are judged by value, not by digit count: 0080 is 80 and a long run of zeros before 65535
  // passes, while 65536 is refused. Port 80 vanishes from the written text under http but stays
  // under https, whose default is 443. Blanks around the text are trimmed, Unicode ones too, but a
  // blank inside the path refuses it, even just before a fragment.
  const Parsed cases[] = {
      {" \u00a0HTTPS://10.1.2.3:8443/A/b?Q=1#top\u3000\t", "10.1.2.3", "/A/b?Q=1", 8443, true,
       "https://10.1.2.3:8443/A/b?Q=1"},
      {"http://10.1.2.3:80/", "10.1.2.3", "/", 80, false, "http://10.1.2.3/"},
      {"https://10.1.2.3:80/", "10.1.2.3", "/", 80, true, "https://10.1.2.3:80/"},
      {"https://10.1.2.3?q", "10.1.2.3", "/?q", 443, true, "https://10.1.2.3/?q"},
      {"https://10.1.2.3", "10.1.2.3", "/", 443, true, "https://10.1.2.3/"},
      {"https://10.1.2.3#x", "10.1.2.3", "/", 443, true, "https://10.1.2.3/"},
      {"https://10.1.2.3:0", "10.1.2.3", "/", 0, true, "https://10.1.2.3:0/"},
      {"https://10.1.2.3:0080", "10.1.2.3", "/", 80, true, "https://10.1.2.3:80/"},
      {"hTTp://Ex_Ample.ORG/%7E/\u00e9?a#b#c", "ex_ample.org", "/%7E/\u00e9?a", 80, false,
       "http://ex_ample.org/%7E/\u00e9?a"},
      {"https://a.b:1:2/", nullptr, "", 0, false, ""},
      {"https://10.1.2.3:", nullptr, "", 0, false, ""},
      {"https://10.1.2.3:65536", nullptr, "", 0, false, ""},
      {"https://10.1.2.3:+80", nullptr, "", 0, false, ""},
      {"https://10.1.2.3:0000000000000000000000000000000000000000065535", "10.1.2.3", "/", 65535, true,
       "https://10.1.2.3:65535/"},
      {"https://10.1.2.3:99999999999999999999999999999999999999999", nullptr, "", 0, false, ""},
      {"https://u@10.1.2.3/", nullptr, "", 0, false, ""},
      {"https://[::1]/", nullptr, "", 0, false, ""},
      {"https://a%41.com/", nullptr, "", 0, false, ""},
      {"https://\u00e9.com/", nullptr, "", 0, false, ""},
      {"https:///x", nullptr, "", 0, false, ""},
      {"https://10.1.2.3/a b", nullptr, "", 0, false, ""},
      {"https://10.1.2.3/a\x7f", nullptr, "", 0, false, ""},
      {"https://10.1.2.3/a\tb", nullptr, "", 0, false, ""},
      {"https://10.1.2.3/a\u00a0#x", nullptr, "", 0, false, ""},
      {"ftp://10.1.2.3/", nullptr, "", 0, false, ""},
      {"10.1.2.3/", nullptr, "", 0, false, ""},
      {"https:/10.1.2.3/", nullptr, "", 0, false, ""},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_web_address(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->path, c.path);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->https, c.https);
    EXPECT_EQ(web_address_text(*a), c.written);
    // The written text must parse to an equal address, so that storing the text loses nothing.
    EXPECT_EQ(parse_web_address(web_address_text(*a)), a);
  }
  EXPECT_TRUE(parse_web_address("https://" + host253 + "/"));
  EXPECT_FALSE(parse_web_address("https://" + host254 + "/"));
}

TEST(WebAddress, Normalize) {
  // A null result means refused. Text without a scheme gets https, so ":443" is then the default
  // port and disappears. A single name such as "intranet" is refused, but localhost is let through
  // without a dot.
  const std::pair<std::string, const char*> cases[] = {
      {"10.1.2.3/x", "https://10.1.2.3/x"},
      {"ftp://10.1.2.3", nullptr},
      {"a.b/x?next=http://c.d", nullptr},  // "://" anywhere names another scheme
      {"intranet", nullptr},
      {"localhost:3000", "https://localhost:3000/"},
      {"HTTP://LOCALHOST", "http://localhost/"},
      {"  www.Example.com:443#top ", "https://www.example.com/"},
      {"", nullptr},
      {" \u2003 ", nullptr},
      {"https://localhost.", "https://localhost./"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = normalize_web_address(text);
    if (want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
      // Normalizing twice must change nothing, or a stored address could differ from itself when
      // it is entered again.
      EXPECT_EQ(normalize_web_address(*got), got);
    }
  }
  // 2000 characters (two-byte ones in the path) pass, 2001 don't.
  const std::string head = "https://a.b/";
  // The head has 12 characters, so 1987 letters and one accented letter make 2000 characters but
  // 2001 bytes. Passing shows that the limit counts characters, not bytes.
  const std::string at_limit = head + std::string(2000 - head.size() - 1, 'x') + "\u00e9";
  EXPECT_EQ(normalize_web_address(at_limit), at_limit);
  EXPECT_FALSE(normalize_web_address(at_limit + "y"));
  // A bare host of 2000 characters would be 2008 with its scheme: refused, so that every
  // canonical text is accepted again.
  const std::string bare = "a.b/" + std::string(1996, 'x');
  EXPECT_FALSE(normalize_web_address(bare));
  EXPECT_TRUE(normalize_web_address("a.b/" + std::string(1988, 'x')));
}

TEST(WebAddress, SiteKeyAndSiteHost) {
  // The parse result is dereferenced unchecked, so each text given here must be one that parses.
  auto key = [](const char* text) { return site_key(*parse_web_address(text)); };
  EXPECT_EQ(key("http://www.10.1.2.3/"), key("https://10.1.2.3"));
  EXPECT_EQ(key("https://10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(key("https://10.1.2.3:8443/a/"), "10.1.2.3:8443/a");
  // The closing slash goes even when it belongs to the query, and the next case loses two of them.
  EXPECT_EQ(key("https://10.1.2.3/a?b/"), "10.1.2.3/a?b");
  EXPECT_EQ(key("https://10.1.2.3/a//"), "10.1.2.3/a");
  EXPECT_NE(key("https://10.1.2.3/A"), key("https://10.1.2.3/a"));
  EXPECT_NE(key("https://10.1.2.3:8080/"), key("https://10.1.2.3/"));
  EXPECT_EQ(key("https://www.10.1.2.3:8443/"), "10.1.2.3:8443");

  const std::pair<const char*, const char*> hosts[] = {
      {"", ""},
      {"10.1.2.3", ""},
      {"https://10.1.2.3/a", "10.1.2.3"},
      {"http://10.1.2.3:8080/", "10.1.2.3:8080"},
      {"https://10.1.2.3:80/", "10.1.2.3:80"},
      {"http://10.1.2.3:80/", "10.1.2.3"},
      {"https://WWW.example.com:8443/x", "example.com:8443"},
      {"https://www./", ""},
      {"https://wwwx.example.com/", "wwwx.example.com"},
  };
  for (const auto& [url, want] : hosts) EXPECT_EQ(site_host(url), want) << url;
}

TEST(WebAddress, ResolveLink) {
  const WebAddress base = *parse_web_address("https://10.1.2.3/a/b/c?x");
  // A relative link replaces what follows the base path's last slash, so "d" turns /a/b/c into
  // /a/b/d, while "?y" keeps the c and replaces only the query. Surplus ".." steps stop at the
  // root, empty segments survive, and dots inside a query are left alone. In "a/b:c" the colon
  // comes after a slash, so it doesn't end a scheme.
  const std::pair<const char*, const char*> paths[] = {
      {"d", "/a/b/d"},
      {"../d", "/a/d"},
      {"./", "/a/b/"},
      {"..", "/a/"},
      {"?y", "/a/b/c?y"},
      {"/e/./f/../g", "/e/g"},
      {"/../../h", "/h"},
      {"a/b:c", "/a/b/a/b:c"},
      {" d#frag ", "/a/b/d"},
      {"../../../..", "/"},
      {"x//y/../z", "/a/b/x//z"},
      {"/p?q/../r", "/p?q/../r"},
      {".", "/a/b/"},
      {"/", "/"},
  };
  for (const auto& [link, want] : paths) {
    SCOPED_TRACE(link);
    auto r = resolve_link(base, link);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, want);
    EXPECT_EQ(r->host, "10.1.2.3");
    EXPECT_TRUE(r->https);
  }
  for (const char* refused : {"mailto:x", "javascript:void(0)", "data:image/png;base64,AAAA", "#top", "",
                              "  ", "a b", "//[::1]/"}) {
    EXPECT_FALSE(resolve_link(base, refused)) << refused;
  }
  // A link starting with "//" borrows only the scheme: the base's port 8080 must not follow it to
  // another host, while the plain relative link at the end keeps its base's 8443.
  auto relative_scheme = resolve_link(*parse_web_address("http://10.1.2.3:8080/a"), "//10.9.9.9/z");
  ASSERT_TRUE(relative_scheme);
  EXPECT_EQ(web_address_text(*relative_scheme), "http://10.9.9.9/z");
  auto absolute = resolve_link(base, "HTTP://10.5.5.5:81/../q");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(web_address_text(*absolute), "http://10.5.5.5:81/../q");  // taken as it is
  auto port_kept = resolve_link(*parse_web_address("https://10.1.2.3:8443/a/b"), "c");
  ASSERT_TRUE(port_kept);
  EXPECT_EQ(web_address_text(*port_kept), "https://10.1.2.3:8443/a/c");
}

}  // namespace
}  // namespace jix

/*
 * Checks the steps of a site check one at a time and then joined. Tables cover reading a tag's
 * attribute, listing a page's icon links, naming an image by its bytes and decoding data: links;
 * the CheckSite tests then run check_site against a loopback server and compare its result, detail
 * and icon, often with the exact list of targets asked for. That list is the proof of what was not
 * fetched, so an extra request shows up as a failure. Routes are set before start(), and a route
 * given twice plays its replies in turn.
 */
#include "jix-worker/src/web/site_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/tests/web/support/fixture_server.hpp"
#include "qv-worker/src/lib/base64.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;
using test::FixtureServer;
using test::http_answer;

// Changes ASCII letters only and keeps the length, so a position found in the lowered copy is the
// same position in the original tag. That lets names match in either case while values keep
// theirs.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

TEST(TagAttribute, Table) {
  struct Case {
    const char* tag;
    const char* name;
    const char* value;  // nullptr: none
  };
  // A name counts only after whitespace, so "data-href" and a text that starts with "href" give
  // nothing. Quotes aren't tracked while searching: the href inside the title is found, and its
  // unquoted value runs to the next space with the closing quote still on it. "&amp;" is decoded,
  // "&lt;" is left as written, and a value cut off by the end of the text is still returned.
  const Case cases[] = {
      {"<link rel=icon href=/a.png>", "href", "/a.png"},
      {"<LINK REL=\"Shortcut Icon\" HREF='/A.png'>", "rel", "Shortcut Icon"},
      {"<LINK REL=\"Shortcut Icon\" HREF='/A.png'>", "href", "/A.png"},
      {"<link data-href=/x href=/y>", "href", "/y"},
      {"<link data-href=/x>", "href", nullptr},
      {"href=/start", "href", nullptr},
      {"<link href\u00a0=\u3000\"/u\">", "href", "/u"},  // White_Space around "="
      {"<link href \"/no-equals\">", "href", nullptr},
      {"<link href=\" /t \">", "href", "/t"},
      {"<link href=\"/open", "href", "/open"},
      {"<link href=", "href", ""},
      {"<link href=/i.png?a=1&amp;b=2>", "href", "/i.png?a=1&b=2"},
      {"<link href=/x&lt;>", "href", "/x&lt;"},
      {"<link title=\"a href=/in-title\" href=/real>", "href", "/in-title\""},
      {"<link\thref=/tab>", "href", "/tab"},
      {"<link hrefx=/a href=/b>", "href", "/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " / " + c.name);
    const std::string tag = c.tag;
    auto got = tag_attribute(tag, lower(tag), c.name);
    if (c.value == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.value);
    }
  }
}

TEST(HeadScan, Table) {
  using V = std::vector<std::string>;
  // Plain icons come before the apple-touch ones, which keep the page's order. Among plain icons
  // 32x32 leads, one without sizes follows and 16x16 is last, so /a, /b, /c come out as /c, /b,
  // /a. The scan ends at the head's closing tag or the body's opening one, and each byte that
  // isn't UTF-8 becomes U+FFFD.
  const std::vector<std::pair<std::string, V>> cases = {
      {"<LINK REL=\"Shortcut Icon\" HREF=/a.png>", {"/a.png"}},
      {"<link rel=icon sizes=16x16 href=/s.png><link rel=icon sizes=\"32x32\" href=/b.png>", {"/b.png", "/s.png"}},
      {"<link rel=apple-touch-icon-precomposed href=/t.png><link rel=apple-touch-icon href=/u.png>"
       "<link rel=icon href=/i.png>",
       {"/i.png", "/t.png", "/u.png"}},
      {"<link rel=mask-icon href=/m.svg><link rel=stylesheet href=/s.css>", {}},
      {"<head></head><link rel=icon href=/late.png>", {}},
      {"<body><link rel=icon href=/late.png>", {}},
      {"<link rel=icon href=/first.png></HEAD><link rel=icon href=/late.png>", {"/first.png"}},
      {"<link rel=icon href=\"\"><link href=/norel.png><link rel=icon href=/ok.png>", {"/ok.png"}},
      {"<link rel=icon sizes=16x16 href=/a><link rel=icon href=/b><link rel=icon sizes=32x32 href=/c>",
       {"/c", "/b", "/a"}},
      {"<link rel=icon href=/no-close", {"/no-close"}},
      {"<link rel=icon href=/x.png\xff\xfe>", {"/x.png\xef\xbf\xbd\xef\xbf\xbd"}},
      {"not html at all", {}},
  };
  for (const auto& [page, want] : cases) {
    SCOPED_TRACE(page);
    EXPECT_EQ(icon_candidates(page), want);
  }
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kGif = "GIF89a....";

TEST(IconBytes, SniffingTable) {
  // Rows in pairs sit on either side of a length: an icon needs 23 bytes where 22 fail, WEBP 13
  // where 12 fail, PNG its full 8. The svg tag must come near the start, since 2048 spaces before
  // it are too many. Explicit lengths keep the zero bytes, which would end a plain C string.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {kPng, "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), nullptr},
      {std::string("\0\0\1\0", 4) + std::string(19, 'x'), "image/x-icon"},
      {std::string("\0\0\1\0", 4) + std::string(18, 'x'), nullptr},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {kGif, "image/gif"},
      {"RIFF....WEBPx", "image/webp"},
      {"RIFF....WEBP", nullptr},
      {"\xEF\xBB\xBF\n\n  <?xml version='1.0'?><svg/>", "image/svg+xml"},
      {"<SVG xmlns='x'>", "image/svg+xml"},
      {"<!-- c --><svg>", "image/svg+xml"},
      {"<!DOCTYPE svg><svg>", "image/svg+xml"},
      {"<?xml version='1.0'?><html/>", nullptr},
      {"<!-- c -->" + std::string(2048, ' ') + "<svg>", nullptr},
      {"<html><body>error</body></html>", nullptr},
      {"", nullptr},
  };
  for (const auto& [bytes, type] : cases) {
    SCOPED_TRACE(bytes.substr(0, 40));
    auto got = sniff_icon_type(bytes);
    if (type == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, type);
    }
  }
}

TEST(IconBytes, DataLinks) {
  const std::string gif64 = qv::base64_encode(kGif);
  struct Case {
    std::string link;
    const char* type;  // nullptr: fails
  };
  // A link needs ";base64" before its comma, in either case, while "data:" itself must be
  // lower-case. Whitespace in the payload is skipped, but a stray "*" fails it. The last two rows
  // sit on the size cap: 6 + 102394 bytes are 102400 and pass, one more fails.
  const std::vector<Case> cases = {
      {"data:image/png;base64," + gif64, "image/gif"},  // the written type isn't used
      {"data:image/png," + gif64, nullptr},
      {"data:;base64," + gif64, "image/gif"},
      {"data:;BASE64,R0lG ODlh\nLi4u\tLg==", "image/gif"},
      {"data:base64," + gif64, nullptr},
      {"data:," + gif64, nullptr},
      {"data:;base64" + gif64, nullptr},
      {"data:;base64,R0lGODlh*i4uLg", nullptr},
      {"data:;base64,", nullptr},
      {"DATA:;base64," + gif64, nullptr},
      {"data:;base64," + qv::base64_encode("GIF89a" + std::string(102394, 'x')), "image/gif"},
      {"data:;base64," + qv::base64_encode("GIF89a" + std::string(102395, 'x')), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 40));
    auto got = decode_data_link(c.link);
    if (c.type == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->type, c.type);
      EXPECT_TRUE(got->bytes.starts_with("GIF89a"));
    }
  }
  // "-" and "_" count as 62 and 63; bits left over are dropped.
  auto url_safe = decode_data_link("data:;base64," + qv::base64_encode(kGif + "\xfb\xff"));
  ASSERT_TRUE(url_safe);
  // The last three bytes, 2E FB FF, encode as "Lvv/" in one alphabet and "Lvv_" in the other, so
  // this link differs from the first in that character alone.
  auto same = decode_data_link("data:;base64," + qv::base64_encode(kGif + "\xfb\xff", qv::Base64Alphabet::url));
  ASSERT_TRUE(same);
  EXPECT_EQ(url_safe->bytes, same->bytes);
}

std::string html_page(const std::string& head) {
  return "<html><head>" + head + "</head><body>hello</body></html>";
}

TEST(CheckSite, OutcomesAndTheRequestsTheyMake) {
  struct Case {
    const char* name;
    int status;
    const char* result;
    const char* detail;
  };
  const Case cases[] = {
      {"204", 204, "ok", ""},
      {"403", 403, "refused", "the site is there, but answers a program with 403"},
      {"404", 404, "not_found", "the site says the page isn't there (404)"},
      {"410", 410, "not_found", "the site says the page isn't there (410)"},
      {"500", 500, "error", "the site answered 500"},
      {"304", 304, "error", "the site answered 304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureServer server;
    // The page links /i.png, which has no route; it must not show up in the targets below. A 204
    // has no body, so it gets none.
    server.route("/p", http_answer(c.status, c.status == 204 ? "" : html_page("<link rel=icon href=/i.png>")));
    server.route("/favicon.ico", http_answer(200, kPng));
    server.start();
    const SiteCheck check = check_site(server.url("/p"));
    EXPECT_EQ(check.result, c.result);
    EXPECT_EQ(check.detail, c.detail);
    EXPECT_EQ(check.moved_to, "");
    ASSERT_TRUE(check.icon);  // the favicon is tried whatever the status
    EXPECT_EQ(check.icon->type, "image/png");
    EXPECT_EQ(check.icon->bytes, kPng);
    // A page that isn't 2xx isn't read for links.
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/p", "/favicon.ico"}));
  }
}

TEST(CheckSite, NoAnswerAndBadAddressLookForNoIcon) {
  const SiteCheck bad = check_site("ftp://127.0.0.1/");
  EXPECT_EQ(bad.result, "bad_address");
  EXPECT_EQ(bad.detail, "that isn't a web address");
  EXPECT_FALSE(bad.icon);

  FixtureServer server;
  server.route("/p", "garbage\r\n\r\n");
  server.start();
  const SiteCheck garbled = check_site(server.url("/p"));
  EXPECT_EQ(garbled.result, "no_answer");
  EXPECT_EQ(garbled.detail, "its answer isn't a web page's");
  EXPECT_FALSE(garbled.icon);
  // Without an answer from the page the favicon isn't tried either.
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/p"}));
}

TEST(CheckSite, MovedOnlyAfterPermanentRedirectsToAnotherAddress) {
  FixtureServer server;
  server.route("/old", http_answer(301, "", {"Location: /new"}));
  // A permanent hop followed by a temporary one: the fetch as a whole isn't permanent, so the
  // result is "ok" and not "moved".
  server.route("/temp", http_answer(301, "", {"Location: /hop"}));
  server.route("/hop", http_answer(302, "", {"Location: /new"}));
  server.route("/same", http_answer(301, "", {"Location: /same?x"}));
  // A second reply for the same target: the first request to /same gets the 301, later ones this
  // 200. The chain /same, /same?x, /same is permanent throughout but ends where it began.
  server.route("/same", http_answer(200, "back"));
  server.route("/same?x", http_answer(308, "", {"Location: /same"}));
  server.route("/new", http_answer(200, "<html></html>"));
  server.route("/gone", http_answer(301, "", {"Location: /missing"}));
  server.start();
  SiteCheck moved = check_site(server.url("/old"));
  EXPECT_EQ(moved.result, "moved");
  EXPECT_EQ(moved.detail, "");
  EXPECT_EQ(moved.moved_to, server.url("/new"));
  EXPECT_EQ(check_site(server.url("/temp")).result, "ok");
  SiteCheck back = check_site(server.url("/same"));  // ends at the checked address
  EXPECT_EQ(back.result, "ok");
  EXPECT_EQ(back.moved_to, "");
  // The 404 at the end outweighs the permanent redirect: the new address isn't offered when no
  // page is there.
  SiteCheck missing = check_site(server.url("/gone"));
  EXPECT_EQ(missing.result, "not_found");
  EXPECT_EQ(missing.moved_to, "");
}

TEST(CheckSite, IconRules) {
  FixtureServer server;
  const std::string gif64 = qv::base64_encode(kGif);
  // Three links: the first an HTML error page, the second a 404, the third a redirect to an icon.
  server.route("/three", http_answer(200, html_page("<link rel=icon href=/e.png><link rel=icon href=/m.png>"
                                                    "<link rel=icon href=/r.png><link rel=icon href=/never.png>")));
  server.route("/e.png", http_answer(200, "<html>oops</html>"));
  server.route("/r.png", http_answer(302, "", {"Location: /real.png"}));
  server.route("/real.png", http_answer(200, kPng));
  server.route("/data", http_answer(200, html_page("<link rel=icon href=\"data:image/png;base64," + gif64 + "\">")));
  server.route("/fav", http_answer(200, html_page("<link rel=icon href=/favicon.ico>")));
  server.route("/big", http_answer(200, html_page("<link rel=icon href=/big.png><link rel=icon href=DATA:x>")));
  // 12 bytes of kPng and 102400 more make 102412, just over the 102400 allowed.
  server.route("/big.png", http_answer(200, kPng + std::string(102400, 'x')));
  server.start();

  SiteCheck three = check_site(server.url("/three"));
  ASSERT_TRUE(three.icon);
  EXPECT_EQ(three.icon->bytes, kPng);
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/three", "/e.png", "/m.png", "/r.png", "/real.png"}));

  SiteCheck data = check_site(server.url("/data"));
  ASSERT_TRUE(data.icon);
  EXPECT_EQ(data.icon->type, "image/gif");
  EXPECT_EQ(server.targets().back(), "/data");  // decoded without a request

  // Its only candidate is the favicon: one request, not two; not found, so no icon.
  EXPECT_FALSE(check_site(server.url("/fav")).icon);
  auto t = server.targets();
  EXPECT_EQ(std::vector<std::string>(t.end() - 2, t.end()), (std::vector<std::string>{"/fav", "/favicon.ico"}));

  // An icon over 100 KB fails; "DATA:" in capitals is no data link (and no address either).
  EXPECT_FALSE(check_site(server.url("/big")).icon);
  t = server.targets();
  // The capital-letter link leaves no trace between the two; the favicon, tried last, has no route
  // and gets a 404.
  EXPECT_EQ(std::vector<std::string>(t.end() - 3, t.end()),
            (std::vector<std::string>{"/big", "/big.png", "/favicon.ico"}));
}

TEST(CheckSite, APageFetchedTooLateIsNoAnswer) {
  FixtureServer server;
  server.route("/p", http_answer(200, "<html></html>"));
  server.start();
  // The deadline has passed before the call, so the 200 on the route makes no difference and the
  // check ends as a timeout.
  const SiteCheck late = check_site(server.url("/p"), std::chrono::steady_clock::now());
  EXPECT_EQ(late.result, "no_answer");
  EXPECT_EQ(late.detail, "it took too long to answer");
}

}  // namespace
}  // namespace jix

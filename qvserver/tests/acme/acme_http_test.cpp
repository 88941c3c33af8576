// The transport's pure parts: URL splitting, the request head, reading answers, the problem
// line, the integer parser's texts, retry-after, the authority's JSON, and folder names.
#include <gtest/gtest.h>

#include "qvserver/src/acme/acme_config.hpp"
#include "qvserver/src/acme/acme_http.hpp"
#include "qvserver/src/acme/acme_order.hpp"

namespace qv {
namespace {

std::string result_text(const Result<AcmeUrl>& r) {
  if (!r) return "error: " + r.error().one_line();
  return r->host + " " + std::to_string(r->port) + " " + r->authority + " " + r->path;
}

TEST(AcmeHttp, SplitsUrls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://ca.test/dir", "ca.test 443 ca.test /dir"},
      {"https://ca.test", "ca.test 443 ca.test /"},
      {"https://ca.test:14000/a/b?x=1&y=/z", "ca.test 14000 ca.test:14000 /a/b?x=1&y=/z"},
      {"https://[::1]/dir", "[::1] 443 [::1] /dir"},
      {"https://[::1]:8443/dir", "[::1] 8443 [::1]:8443 /dir"},
      {"https://ca.test:/dir", "error: cannot parse integer from empty string"},
      {"https://ca.test:65536/", "error: number too large to fit in target type"},
      {"https://ca.test:99999999999999999999999/", "error: number too large to fit in target type"},
      {"https://ca.test:0/", "ca.test 0 ca.test:0 /"},
      {"HTTPS://ca.test/dir", "error: ACME URLs must be https: HTTPS://ca.test/dir"},
      {"http://ca.test/dir", "error: ACME URLs must be https: http://ca.test/dir"},
      {"", "error: ACME URLs must be https: "},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(result_text(split_acme_url(url)), expected) << url;
}

TEST(AcmeHttp, RequestHeads) {
  const auto url = *split_acme_url("https://ca.test:14000/new-order");
  EXPECT_EQ(acme_request_head("POST", url, "application/json", 17),
            "POST /new-order HTTP/1.1\r\nHost: ca.test:14000\r\nUser-Agent: QvServer-acme/0.1\r\n"
            "Accept: application/json\r\nConnection: close\r\nContent-Type: application/jose+json\r\n"
            "Content-Length: 17\r\n\r\n");
  EXPECT_EQ(acme_request_head("HEAD", *split_acme_url("https://ca.test"), "*/*", std::nullopt),
            "HEAD / HTTP/1.1\r\nHost: ca.test\r\nUser-Agent: QvServer-acme/0.1\r\nAccept: */*\r\n"
            "Connection: close\r\n\r\n");
}

TEST(AcmeHttp, IntegerParserTexts) {
  EXPECT_EQ(parse_unsigned("", 10, 65535).error().message, "cannot parse integer from empty string");
  EXPECT_EQ(parse_unsigned("+", 10, 65535).error().message, "cannot parse integer from empty string");
  EXPECT_EQ(parse_unsigned("1x", 10, 65535).error().message, "invalid digit found in string");
  EXPECT_EQ(parse_unsigned("-1", 10, 65535).error().message, "invalid digit found in string");
  EXPECT_EQ(parse_unsigned("65536", 10, 65535).error().message, "number too large to fit in target type");
  EXPECT_EQ(*parse_unsigned("65535", 10, 65535), 65535u);
  EXPECT_EQ(*parse_unsigned("ffffffffffffffff", 16, UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(parse_unsigned("10000000000000000", 16, UINT64_MAX).error().message,
            "number too large to fit in target type");
  EXPECT_EQ(*parse_unsigned("1A", 16, UINT64_MAX), 26u);
}

std::string read_text(std::string_view bytes) {
  auto r = read_http_response(bytes);
  if (!r) return "error: " + r.error().one_line();
  std::string out = std::to_string(r->status);
  for (const auto& [n, v] : r->headers) out += " [" + n + "=" + v + "]";
  return out + " body=" + r->body;
}

TEST(AcmeHttp, ReadsAnswers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nxyz", "200 [a=b] body=xyz"},
      {"HTTP/1.1 204\r\n\r\n", "204 body="},
      {"HTTP/1.1  200 OK\r\n\r\n", "error: malformed status line"},
      {"HTTP/1.1 abc OK\r\n\r\n", "error: malformed status line"},
      {"HTTP/1.1 70000 OK\r\n\r\n", "error: malformed status line"},
      {"HTTP/1.1\r\n\r\n", "error: malformed status line"},
      {"HTTP/1.1 200 OK\r\n  X-Thing  :  two words \r\nx-thing:again\r\nno colon\r\n\r\n",
       "200 [x-thing=two words] [x-thing=again] body="},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nlonger than announced", "200 [content-length=2] body=longer than announced"},
      {"HTTP/1.1 200 OK\r\n", "error: malformed HTTP response"},
      {"abc", "error: malformed HTTP response"},
      {"\r\n\r\n", "error: malformed status line"},
      {"HTTP/1.1 200 \xff\r\n\r\n", "error: invalid utf-8 sequence of 1 bytes from index 13"},
      {"HTTP/1.1 200 \xe2\x82\r\n\r\n", "error: incomplete utf-8 byte sequence from index 13"},
      {"HTTP/1.1 200 \xe2\x82x\r\n\r\n", "error: invalid utf-8 sequence of 2 bytes from index 13"},
      // Chunked bodies.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3\r\nabc\r\n1a;ext=1\r\n"
       "abcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: x\r\n\r\n",
       "200 [transfer-encoding=gzip, Chunked] body=abcabcdefghijklmnopqrstuvwxyz"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "error: bad chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "error: bad chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc\r\n", "error: truncated chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", "error: invalid digit found in string"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nabc\r\n", "error: cannot parse integer from empty string"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc\r\n", "error: truncated chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nabc\r\n", "error: truncated chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       "error: number too large to fit in target type"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n",
       "200 [transfer-encoding=chunked] body=ab"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(read_text(bytes), expected) << bytes;
}

TEST(AcmeHttp, DescribesProblems) {
  const auto describe = [](int status, std::string body) {
    AcmeResponse r;
    r.status = static_cast<std::uint16_t>(status);
    r.body = std::move(body);
    return describe_problem(r);
  };
  EXPECT_EQ(describe(400, R"({"type":"urn:ietf:params:acme:error:malformed"})"),
            "400 urn:ietf:params:acme:error:malformed: ");
  EXPECT_EQ(describe(403, R"({"type":"t","detail":"d","x":1})"), "403 t: d");
  EXPECT_EQ(describe(403, R"({"type":5,"detail":["d"]})"), "403 : ");
  EXPECT_EQ(describe(403, "[1,2]"), "403 : ");
  const std::string html = "<html>" + std::string(300, 'x') + "</html>";
  EXPECT_EQ(describe(502, html), "502 " + html.substr(0, 200));
  // 200 characters, not bytes; invalid sequences become U+FFFD.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(describe(500, wide), "500 " + wide.substr(0, 400));
  EXPECT_EQ(describe(500, "a\xff" "b"), "500 a\xEF\xBF\xBD" "b");
  EXPECT_EQ(describe(500, ""), "500 ");
}

TEST(AcmeHttp, JsonIsBounded) {
  EXPECT_TRUE(parse_acme_json(R"({"a":[[1]]})"));
  const std::string deep(4u << 20, '[');
  auto r = parse_acme_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "JSON nested more than 64 levels deep at byte 64");
  EXPECT_FALSE(parse_acme_json(std::string_view("{\"a\":1}\0", 8)));
  EXPECT_FALSE(parse_acme_json("{"));
  EXPECT_FALSE(parse_acme_json(""));
}

TEST(AcmeHttp, RetryAfter) {
  using std::chrono::seconds;
  const std::vector<std::pair<std::optional<std::string_view>, seconds>> cases = {
      {"120", seconds(60)}, {"0", seconds(1)}, {std::nullopt, seconds(2)}, {"", seconds(2)},
      {"5", seconds(5)}, {"60", seconds(60)}, {" 5", seconds(2)}, {"+5", seconds(2)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", seconds(2)}, {"999999999999999999999999999999", seconds(60)},
  };
  for (const auto& [value, wait] : cases) EXPECT_EQ(retry_after_wait(value), wait) << value.value_or("(none)");
}

TEST(AcmeConfig, DirectoryFolderNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://ca.example.test/dir", "ca.example.test"},
      {"https://ca.example.test:14000/dir", "ca.example.test_14000"},
      {"https://https://ca.example.test/dir", "ca.example.test"},
      {"ca.example.test:1", "ca.example.test_1"},
      {"https://[::1]:8443/dir", "___1__8443"},
      {"https://ca.\xc3\xa9xample.test/", "ca._xample.test"},
      {"https://\xf0\x9f\x94\x92.test/", "_.test"},
      {"https://", "_"},
      {"https:///dir", "_"},
      {"https://./dir", "_"},
      {"https://../dir", "__"},
      {"https://.../dir", "..."},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(directory_folder_name(url), name) << url;

  AcmeConfig c;
  c.directory = "https://acme-staging.example.test/directory";
  c.state_folder = "acme";
  EXPECT_EQ(acme_config_for_directory(c).state_folder, std::filesystem::path("acme/acme-staging.example.test"));
  c.directory = "https://acme.example.test/directory";
  EXPECT_EQ(acme_config_for_directory(c).state_folder, std::filesystem::path("acme/acme.example.test"));
}

}  // namespace
}  // namespace qv

/*
 * Checks the ready-made answers and the address rules that admit or refuse a client. Helpers are
 * called directly and their results compared by exact headers and bytes, so an extra header or a
 * changed byte fails. The network tests first pin what parse_ip_network accepts, then build
 * AccessLists from its results and ask ip_network_contains about single addresses. No test opens a
 * socket or shares state with another.
 */
#include "qvserver/src/http/message.hpp"

#include <gtest/gtest.h>

#include "qvserver/src/http/ip_network.hpp"

namespace qv {
namespace {

std::string bytes_of(const Response& r) {
  return std::get<BytesBody>(r.body).bytes;
}

// Setting drops both spellings of the name and appends the new header at the end, which leaves
// Other at index 0. Adding removes nothing: 3 headers become 4.
TEST(Headers, SetReplacesEveryCaseAndAddKeeps) {
  Response r;
  r.headers = {{"x-request-id", "a"}, {"Other", "o"}, {"X-Request-Id", "b"}};
  Response added = add_header(Response{200, r.headers, EmptyBody{}}, "X-REQUEST-ID", "c");
  EXPECT_EQ(added.headers.size(), 4u);
  r = set_header(std::move(r), "X-Request-Id", "new");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0], (Header{"Other", "o"}));
  EXPECT_EQ(r.headers[1], (Header{"X-Request-Id", "new"}));
}

// The lookup doesn't fold case. It relies on the request parser having lower-cased the names, so
// callers must ask for "host".
TEST(Headers, HeaderValueIsExactAndFirst) {
  Request q;
  q.headers = {{"host", "one"}, {"host", "two"}};
  EXPECT_EQ(header_value(q, "host"), "one");
  EXPECT_FALSE(header_value(q, "Host").has_value());
}

TEST(ReasonPhrase, KnownAndUnknown) {
  EXPECT_EQ(reason_phrase(413), "Content Too Large");
  EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(reason_phrase(505), "HTTP Version Not Supported");
  for (int code : {100, 418, 599}) EXPECT_EQ(reason_phrase(static_cast<std::uint16_t>(code)), "Unknown");
}

// Times before 1970 are clamped to the epoch, and the first second after 9999 gives a five-digit
// year instead of a cut one.
TEST(HttpDate, Examples) {
  EXPECT_EQ(http_date_seconds(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date_seconds(-5), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date_seconds(951827696), "Tue, 29 Feb 2000 12:34:56 GMT");
  EXPECT_EQ(http_date_seconds(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
  EXPECT_EQ(http_date_seconds(1709208000), "Thu, 29 Feb 2024 12:00:00 GMT");
  EXPECT_EQ(http_date_seconds(253402300800), "Sat, 01 Jan 10000 00:00:00 GMT");
}

TEST(Builders, PlainAndJsonAnswers) {
  auto p = plain_status_response(404);
  EXPECT_EQ(p.status, 404);
  EXPECT_EQ(p.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(bytes_of(p), "404 Not Found\n");

  auto e = json_error_answer(400, "");
  EXPECT_EQ(bytes_of(e), R"({"error":""})");
  EXPECT_EQ(e.headers, (Headers{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}));
  EXPECT_EQ(bytes_of(json_error_answer(400, "a\"b\nc")), R"({"error":"a\"b\nc"})");
  EXPECT_EQ(bytes_of(json_failure_answer(500, "x")), R"({"error":"x","message":"x","success":false})");
}

// The Host value is checked before the domains are used, so "a_b" or a missing Host gives 400 even
// where the first domain could have served. A name that matches a domain, ignoring case and a
// trailing dot, is kept as the client wrote it. Its port is replaced by the given one, which is
// left out when it is 443: "Site.Example.:80" with 8443 becomes "Site.Example.:8443".
TEST(Builders, RedirectAnswer) {
  struct Case {
    std::optional<std::string> host;
    std::uint16_t port;
    std::string want;  // Location, or "" for a 400
    std::vector<std::string> domains = {};
  };
  const std::vector<std::string> site = {"www.site.example", "site.example"};
  const Case cases[] = {
      // A host with domains names its first one for any other name, an address among them.
      {"Site.Example.:80", 8443, "https://Site.Example.:8443/a?b=1", site},
      {"www.site.example", 443, "https://www.site.example/a?b=1", site},
      {"evil.example", 8443, "https://www.site.example:8443/a?b=1", site},
      {"192.0.2.10:8080", 443, "https://www.site.example/a?b=1", site},
      {"[::1]:8080", 443, "https://[::1]/a?b=1", {"::1"}},
      {"127.0.0.1", 443, "https://[::1]/a?b=1", {"::1"}},
      {"a_b", 443, "", site},
      {std::nullopt, 443, "", site},
      {"192.0.2.10:8080", 8443, "https://192.0.2.10:8443/a?b=1"},
      {"192.0.2.10:8080", 443, "https://192.0.2.10/a?b=1"},
      {"[::1]:8080", 443, "https://[::1]/a?b=1"},
      {"[::1", 443, "https://[::1]/a?b=1"},
      {"Example.COM", 443, "https://Example.COM/a?b=1"},
      {std::nullopt, 443, ""},
      {"a b", 443, ""},
      {"a_b", 443, ""},
      {":80", 443, ""},
  };
  for (const auto& c : cases) {
    Request q;
    q.method = "GET";
    q.path = "/a";
    q.query = "b=1";
    if (c.host) q.headers.emplace_back("host", *c.host);
    auto r = redirect_answer(q, c.port, c.domains);
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 400) << c.host.value_or("(none)");
      EXPECT_EQ(bytes_of(r), "400 Bad Request\n");
    } else {
      EXPECT_EQ(r.status, 308);
      EXPECT_EQ(r.headers, (Headers{{"Location", c.want}}));
      EXPECT_TRUE(std::holds_alternative<EmptyBody>(r.body));
    }
  }
  Request noquery;
  noquery.path = "/";
  noquery.headers = {{"host", "h"}};
  EXPECT_EQ(redirect_answer(noquery, 443).headers[0].second, "https://h/");
}

// Takes only valid address text, since the parse result is dereferenced without a check.
platform::IpAddress ip(std::string_view s) {
  return *platform::parse_ip_address(s);
}

TEST(IpNetwork, Parse) {
  auto a = parse_ip_network("10.0.0.0/8");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->address.is_v4());
  EXPECT_EQ(a->prefix_length, 8);
  auto b = parse_ip_network("  2001:db8::/32 ");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->address.is_v4());
  EXPECT_EQ(b->prefix_length, 32);
  EXPECT_EQ(parse_ip_network("10.0.0.1")->prefix_length, 32);
  EXPECT_EQ(parse_ip_network("::1")->prefix_length, 128);
  EXPECT_EQ(parse_ip_network("10.0.0.0/+8")->prefix_length, 8);
  // The address is stored as IPv4 but the prefix stays as written, so code reading prefix_length
  // can meet values above 32 in a v4 network; 104 stands for 104 - 96 = 8 IPv4 bits.
  auto mapped = parse_ip_network("::ffff:10.0.0.0/104");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->address.is_v4());
  EXPECT_EQ(mapped->prefix_length, 104);
  for (const char* bad :
       {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0/+", "10.0.0.0/-", "10.0.0.0/-1", "example.com",
        "", "::/129", "10.0.0.0 /8", "::ffff:10.0.0.0/96", "::ffff:10.0.0.0/24"})
    EXPECT_FALSE(parse_ip_network(bad).has_value()) << bad;
}

// Two empty lists let everyone in, a deny entry shuts out its own range, and a non-empty allow
// list shuts out whatever it doesn't name.
TEST(IpNetwork, Contains) {
  const AccessLists open;
  EXPECT_TRUE(ip_network_contains(open, ip("10.1.2.3")));
  EXPECT_TRUE(ip_network_contains(open, ip("2001:db8::1")));

  AccessLists deny;
  deny.deny = {*parse_ip_network("10.0.0.0/8")};
  EXPECT_FALSE(ip_network_contains(deny, ip("10.1.2.3")));
  // An IPv4 client seen in IPv6 form must meet the same deny entry as its plain form.
  EXPECT_FALSE(ip_network_contains(deny, ip("::ffff:10.1.2.3")));
  EXPECT_TRUE(ip_network_contains(deny, ip("192.0.2.1")));

  AccessLists allow;
  allow.allow = {*parse_ip_network("192.0.2.0/24")};
  EXPECT_TRUE(ip_network_contains(allow, ip("192.0.2.77")));
  EXPECT_FALSE(ip_network_contains(allow, ip("198.51.100.1")));
  EXPECT_FALSE(ip_network_contains(allow, ip("2001:db8::1")));

  AccessLists all_v4;
  all_v4.allow = {*parse_ip_network("0.0.0.0/0")};
  EXPECT_FALSE(ip_network_contains(all_v4, ip("2001:db8::1")));  // v4 entries never match v6

  AccessLists v6;
  // This prefix ends inside a byte: bit 33 is the top bit of the third group, 0 in 7fff and 1 in
  // 8000, so only the first address lies inside.
  v6.allow = {*parse_ip_network("2001:db8::/33")};
  EXPECT_TRUE(ip_network_contains(v6, ip("2001:db8:7fff::1")));
  EXPECT_FALSE(ip_network_contains(v6, ip("2001:db8:8000::1")));

  AccessLists mapped;  // written in IPv6 form: 120 means the first 24 bits of the IPv4 address
  mapped.allow = {*parse_ip_network("::ffff:192.0.2.0/120")};
  EXPECT_TRUE(ip_network_contains(mapped, ip("192.0.2.200")));
  EXPECT_FALSE(ip_network_contains(mapped, ip("192.0.3.1")));
}

}  // namespace
}  // namespace qv

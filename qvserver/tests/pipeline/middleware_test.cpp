// The standard middlewares, each in a real pipeline around a recording handler or the static
// files of a site folder made at run time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "qvserver/src/pipeline/middlewares.hpp"
#include "qvserver/src/pipeline/static_route.hpp"
#include "qvserver/tests/http/support/site_fixture.hpp"

namespace qv {
namespace {
using namespace std::chrono_literals;
using testing::body_text;
using testing::make_request;
using testing::response_header;

// Answers 200 "handled" (or a fixed answer) and counts its calls.
class RecordingHandler final : public RouteHandler {
 public:
  // Of a fixed `answer` only the status is used; the body becomes "x" and the type text/plain.
  Response handle(const Request&, const RequestContext&) override {
    ++calls;
    if (answer) return build_response(answer->status, "text/plain", "x");
    return build_response(200, "text/plain", "handled");
  }
  std::atomic<int> calls{0};
  std::optional<Response> answer;
};

// `ip` must be a valid address, as the parse result is used unchecked. `secure` sets the flag and
// the TLS details together, the latter without a server name.
RequestContext context_for(std::string_view ip, bool secure = false) {
  RequestContext c;
  c.client_ip = *platform::parse_ip_address(ip);
  c.secure = secure;
  if (secure) c.tls = TlsInfo{std::nullopt, "TLSv1.3"};
  return c;
}

// The pipeline shares the handler with the `handler` member, so a test can read the call count, or
// set a fixed answer, after the chain is built.
struct Chain {
  explicit Chain(std::vector<std::shared_ptr<Middleware>> m) {
    pipeline.middlewares = std::move(m);
    pipeline.handler = handler;
  }
  Response run(const Request& r, const RequestContext& c) { return run_pipeline(pipeline, r, c); }
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  Pipeline pipeline;
};

AccessLists lists(std::vector<const char*> allow, std::vector<const char*> deny = {}) {
  AccessLists l;
  for (auto a : allow) l.allow.push_back(*parse_ip_network(a));
  for (auto d : deny) l.deny.push_back(*parse_ip_network(d));
  return l;
}

TEST(HttpsRedirectTest, PlainGetsPermanentRedirectTlsPasses) {
  Chain chain({std::make_shared<HttpsRedirect>(8443)});
  Response r =
      chain.run(make_request("GET", "/a?b=1", {{"host", "192.0.2.10:8080"}}), context_for("10.0.0.1"));
  EXPECT_EQ(r.status, 308);
  // The port from Host gives way to the HTTPS port, while the path and the query are kept.
  EXPECT_EQ(r.headers, (Headers{{"Location", "https://192.0.2.10:8443/a?b=1"}}));
  // Without a Host there is no name to redirect to, hence 400.
  EXPECT_EQ(chain.run(make_request("GET", "/a", {}), context_for("10.0.0.1")).status, 400);
  EXPECT_EQ(chain.handler->calls, 0);
  EXPECT_EQ(body_text(chain.run(make_request("GET", "/a", {{"host", "x"}}), context_for("10.0.0.1", true))),
            "handled");
  // A node host's redirect names only its own domains.
  Chain site({std::make_shared<HttpsRedirect>(8443, std::vector<std::string>{"site.example"})});
  const Response other =
      site.run(make_request("GET", "/x", {{"host", "evil.example"}}), context_for("10.0.0.1"));
  // The name the client sent isn't in the list, so the redirect goes to the configured one.
  // Echoing Host here would send the client to a domain the site doesn't own.
  EXPECT_EQ(response_header(other, "Location"), "https://site.example:8443/x");
}

TEST(DomainHttpsRedirectTest, RedirectsOnlyNamesWithACertificate) {
  std::vector<std::string> asked;
  // Records each name it is asked for and compares it exactly, so the test sees the form in which
  // the middleware looks names up.
  auto store = [&](std::string_view name) {
    asked.emplace_back(name);
    return name == "secure.example";
  };
  Chain chain({std::make_shared<DomainHttpsRedirect>(443, store)});
  const auto plain = context_for("10.0.0.1");
  Response r = chain.run(make_request("GET", "/p", {{"host", "Secure.Example.:80"}}), plain);
  EXPECT_EQ(r.status, 308);
  // Lookup and redirect use different forms of "Secure.Example.:80". The store is asked for the
  // lower-case name without port and final dot, while Location keeps the client's spelling and its
  // dot. Port 443 is the default for https and is left out.
  EXPECT_EQ(response_header(r, "Location"), "https://Secure.Example./p");
  EXPECT_EQ(asked, std::vector<std::string>{"secure.example"});
  // The store knows no such name, so the request goes on to the handler over plain HTTP.
  EXPECT_EQ(chain.run(make_request("GET", "/p", {{"host", "plain.example"}}), plain).status, 200);
  EXPECT_EQ(chain.run(make_request("GET", "/p"), plain).status, 200);  // no Host: passes
  EXPECT_EQ(chain.run(make_request("GET", "/p", {{"host", "secure.example"}}), context_for("10.0.0.1", true))
                .status,
            200);
  EXPECT_EQ(asked.size(), 2u);  // neither the request without Host nor the TLS one asked the store
}

TEST(AcmeChallengeResponderTest, AnswersFromTheMapOnPlainHttp) {
  auto challenges = std::make_shared<AcmeChallenges>();
  challenges->put("tok-1", "old");
  // A second put for the same token replaces the first, as the body below shows.
  challenges->put("tok-1", "tok-1.thumb");
  Chain chain({std::make_shared<AcmeChallengeResponder>(challenges)});
  const auto plain = context_for("10.0.0.1");
  Response found = chain.run(make_request("GET", "/.well-known/acme-challenge/tok-1"), plain);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.headers, (Headers{{"Content-Type", "application/octet-stream"}}));
  EXPECT_EQ(body_text(found), "tok-1.thumb");
  Response unknown = chain.run(make_request("GET", "/.well-known/acme-challenge/other"), plain);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_text(unknown), "404 Not Found\n");
  // An empty token is still the responder's to answer: 404, not a pass to the handler.
  EXPECT_EQ(chain.run(make_request("GET", "/.well-known/acme-challenge/"), plain).status, 404);
  EXPECT_EQ(chain.handler->calls, 0);
  // Over TLS, and for other paths, the handler answers.
  EXPECT_EQ(body_text(chain.run(make_request("GET", "/.well-known/acme-challenge/tok-1"),
                                context_for("10.0.0.1", true))),
            "handled");
  // The slash after "acme-challenge" is part of the match, so this path belongs to the handler.
  EXPECT_EQ(body_text(chain.run(make_request("GET", "/.well-known/acme-challengetok-1"), plain)), "handled");
  challenges->remove("tok-1");
  // After removal the path gets 404 again and still doesn't fall through to the handler.
  EXPECT_EQ(chain.run(make_request("GET", "/.well-known/acme-challenge/tok-1"), plain).status, 404);
  EXPECT_EQ(challenge_key_authorization(*challenges, "tok-1"), std::nullopt);
}

TEST(AccessRulesTest, LongestRuleDecidesOnTheNormalisedPath) {
  Chain chain({std::make_shared<AccessRules>(std::vector<AccessRule>{
      {"/a", lists({"10.0.0.0/8"})},
      {"/a/b", lists({"192.0.2.1"})},
      {"/members", lists({}, {"0.0.0.0/0", "::/0"})},
      {"/admin", lists({"192.0.2.1"})},
      {"/admin", lists({"10.0.0.0/8"})},  // the same length: the later one decides
  })});
  struct Case {
    const char* target;
    const char* ip;
    int status;
  };
  const Case cases[] = {
      {"/a/b/c", "10.0.0.5", 403},         {"/a/x", "10.0.0.5", 200},
      {"/a/b/c", "192.0.2.1", 200},        {"/a/x", "192.0.2.1", 403},
      {"/%61/b/c", "10.0.0.5", 403},       {"//a/b/c", "10.0.0.5", 403},
      {"/a/./b/c", "10.0.0.5", 403},       {"/a/x/../b/c", "10.0.0.5", 403},
      {"/%6Dembers/x", "10.0.0.5", 403},   {"//members/x", "::1", 403},
      {"/membersx", "10.0.0.5", 403},   // a plain prefix
      {"/Members/x", "10.0.0.5", 200},  // case counts
      {"/administrator", "10.1.1.1", 200}, {"/administrator", "192.0.2.1", 403},
      {"/other", "198.51.100.1", 200},     {"/a/x", "::ffff:10.1.2.3", 200},
      {"/a%2", "10.0.0.5", 400},           {"/%FF", "10.0.0.5", 400},
      // A backslash is a separator as a back end reads it.
      {"/x\\..\\members", "10.0.0.5", 403}, {"/x%5C..%5Cmembers", "10.0.0.5", 403},
      {"\\a\\b\\c", "192.0.2.1", 200},
  };
  for (const auto& c : cases) {
    Response r = chain.run(make_request("GET", c.target), context_for(c.ip));
    EXPECT_EQ(r.status, c.status) << c.target << " from " << c.ip;
    // A 200 comes from the handler; the other two statuses carry the middleware's own text.
    if (c.status != 200) {
      EXPECT_EQ(body_text(r), c.status == 403 ? "403 Forbidden\n" : "400 Bad Request\n");
    }
  }
}

// The rule's final slash counts: "/members" is shorter than the rule and stays open, while
// "//members//" is reduced to "/members/" and refused.
TEST(AccessRulesTest, RuleForAFolderWithItsFinalSlash) {
  Chain chain({std::make_shared<AccessRules>(std::vector<AccessRule>{{"/members/", lists({"192.0.2.1"})}})});
  EXPECT_EQ(chain.run(make_request("GET", "/members/"), context_for("10.0.0.5")).status, 403);
  EXPECT_EQ(chain.run(make_request("GET", "//members//"), context_for("10.0.0.5")).status, 403);
  EXPECT_EQ(chain.run(make_request("GET", "/members"), context_for("10.0.0.5")).status, 200);
}

// A clock that moves only when a test changes `now`. The function from clock() keeps a pointer to
// this object, so the FakeClock must outlive the RateLimit that uses it.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000h);
  RateLimit::Clock clock() {
    return [this] { return now; };
  }
};

// The window opens with an address's first request and takes two. Refused requests neither reach
// the handler nor extend the window.
TEST(RateLimitTest, FixedWindowsWithRetryAfter) {
  FakeClock t;
  auto limit = std::make_shared<RateLimit>(2, t.clock());
  Chain chain({limit});
  const auto client = context_for("192.0.2.7");
  auto run = [&] { return chain.run(make_request("GET", "/"), client); };
  EXPECT_EQ(run().status, 200);
  t.now += 10s;
  EXPECT_EQ(run().status, 200);
  t.now += 500ms;
  Response refused = run();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(body_text(refused), "429 Too Many Requests\n");
  EXPECT_EQ(response_header(refused, "Retry-After"), "49");  // 60 - 10.5, rounded down
  t.now += 49s;                                              // 59.5 s into the window
  // Half a second is left, which would round down to 0; the answer is never below 1 here, so a
  // client isn't told to retry at once.
  EXPECT_EQ(response_header(run(), "Retry-After"), "1");
  t.now += 500ms;  // 60 s after the window start: a new window
  EXPECT_EQ(run().status, 200);
  EXPECT_EQ(run().status, 200);
  EXPECT_EQ(run().status, 429);
  // Two requests in each of the two windows; the three refused ones were not handled.
  EXPECT_EQ(chain.handler->calls, 4);
  // Another address has its own window; the IPv4-mapped form is the same address.
  EXPECT_EQ(chain.run(make_request("GET", "/"), context_for("192.0.2.8")).status, 200);
  EXPECT_EQ(chain.run(make_request("GET", "/"), context_for("::ffff:192.0.2.7")).status, 429);
}

TEST(RateLimitTest, LimitZeroRefusesEverything) {
  FakeClock t;
  Chain chain({std::make_shared<RateLimit>(0, t.clock())});
  Response r = chain.run(make_request("GET", "/"), context_for("10.0.0.1"));
  EXPECT_EQ(r.status, 429);
  // Even the very first request is refused, with the whole 60 s window still ahead.
  EXPECT_EQ(response_header(r, "Retry-After"), "60");
}

TEST(RateLimitTest, PrunesOnlyExpiredWindowsPastTheTableSize) {
  FakeClock t;
  RateLimit limit(100, t.clock());
  const Request req = make_request("GET", "/");
  RequestContext c = context_for("10.0.0.0");
  // Each round uses a new address, the casts keeping the low 8 bits: i = 50000 (0xC350) gives
  // 10.0.195.80. One request each stays far below the limit of 100, so only the table grows.
  for (std::uint32_t i = 0; i < 50'001; ++i) {
    c.client_ip = platform::IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16),
                                          static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
    ASSERT_FALSE(limit.before(req, c).has_value());
  }
  t.now += 30s;
  c.client_ip = platform::IpAddress::v4(11, 0, 0, 1);
  EXPECT_FALSE(limit.before(req, c).has_value());
  // All 50,001 earlier windows are 30 s old and still count. Dropping one would hand its address a
  // fresh allowance.
  EXPECT_EQ(limit.tracked_addresses(), 50'002u);  // fresh windows are never dropped
  t.now += 30s;
  c.client_ip = platform::IpAddress::v4(11, 0, 0, 2);
  EXPECT_FALSE(limit.before(req, c).has_value());
  // The first 50,001 windows are now 60 s old and go while the new address is being handled; no
  // separate clean-up call is needed.
  EXPECT_EQ(limit.tracked_addresses(), 2u);  // 11.0.0.1 (30 s old) and the new one
}

TEST(SecurityHeadersTest, StandardConfiguredAndHsts) {
  // The last two arguments switch on the standard headers and Strict-Transport-Security.
  auto sec = std::make_shared<SecurityHeaders>(
      Headers{{"x-frame-options", "DENY"}, {"Content-Security-Policy", "default-src 'self'"}}, true, true);
  Chain chain({sec});
  Response r = chain.run(make_request("GET", "/page"), context_for("10.0.0.1"));
  // The configured x-frame-options takes the place of the standard SAMEORIGIN, whatever its letter
  // case, so the header appears once, in the configured spelling.
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "strict-origin-when-cross-origin"},
                                {"x-frame-options", "DENY"},
                                {"Content-Security-Policy", "default-src 'self'"}}));
  // Under /qv-admin the configured headers stay out; HSTS only over TLS.
  Response admin = chain.run(make_request("GET", "/qv-admin/x"), context_for("10.0.0.1", true));
  // With the configured DENY left out, the standard value comes back for the admin pages.
  EXPECT_EQ(response_header(admin, "X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(response_header(admin, "Content-Security-Policy"), std::nullopt);
  EXPECT_EQ(response_header(admin, "Strict-Transport-Security"), "max-age=31536000");
  // "/qv-administrator" only begins with the same letters. It isn't under /qv-admin, so it gets
  // the configured headers.
  EXPECT_EQ(response_header(chain.run(make_request("GET", "/qv-administrator"), context_for("10.0.0.1")),
                            "Content-Security-Policy"),
            "default-src 'self'");
  EXPECT_EQ(response_header(r, "Strict-Transport-Security"), std::nullopt);
  // Every status gets them.
  chain.handler->answer = build_response(500, "text/plain", "");
  EXPECT_EQ(
      response_header(chain.run(make_request("GET", "/"), context_for("10.0.0.1")), "X-Content-Type-Options"),
      "nosniff");
}

TEST(SecurityHeadersTest, StandardHeadersKeepAnExistingOne) {
  // Stands for an inner middleware that has already set a framing header, in another letter case.
  class Framed final : public Middleware {
    Response after(const Request&, const RequestContext&, Response r) override {
      return add_header(std::move(r), "X-FRAME-OPTIONS", "DENY");
    }
  };
  // SecurityHeaders runs its `after` last, so it sees what the inner middleware added.
  Chain chain({std::make_shared<SecurityHeaders>(Headers{}, true, false), std::make_shared<Framed>()});
  Response r = chain.run(make_request("GET", "/"), context_for("10.0.0.1", true));
  // The existing DENY stays and no SAMEORIGIN is added beside it. The request is over TLS, yet
  // there is no Strict-Transport-Security, as the last argument is false.
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain"},
                                {"X-FRAME-OPTIONS", "DENY"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "strict-origin-when-cross-origin"}}));
  // With both switches off and nothing configured, the response passes through unchanged.
  Chain off({std::make_shared<SecurityHeaders>(Headers{}, false, false)});
  EXPECT_EQ(off.run(make_request("GET", "/"), context_for("10.0.0.1")).headers,
            (Headers{{"Content-Type", "text/plain"}}));
}

class CacheRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = new_static_files(site.root());
    // A fatal failure in SetUp keeps the test body from running, so `*files` is never read when it
    // holds an error.
    ASSERT_TRUE(files.has_value());
    pipeline.handler = std::make_shared<StaticFilesRoute>(*files);
    // Each rule gives a path prefix, a content type prefix, the max-age and whether to add
    // "immutable"; a missing prefix matches anything. The order matters, because the first rule
    // that matches decides.
    pipeline.middlewares.push_back(std::make_shared<CacheRules>(std::vector<CacheRule>{
        {"/sub/", std::nullopt, 60, false},
        {std::nullopt, "text/html", 3600, true},
        {std::nullopt, "TEXT/", 5, false},
        {"/ten", "text/", 120, false},
    }));
  }
  // Collects every Cache-Control header, not just the first, so a rule that added a second one
  // instead of replacing the "no-cache" of the static files would show up.
  std::vector<std::string> cache_control(std::string_view target, Headers headers = {}) {
    Response r =
        run_pipeline(pipeline, make_request("GET", target, std::move(headers)), context_for("10.0.0.1"));
    std::vector<std::string> out;
    for (const auto& [n, v] : r.headers) {
      if (n == "Cache-Control") out.push_back(v);
    }
    return out;
  }
  // Declared before `pipeline`, so it is destroyed after it and the site outlives the route that
  // serves it.
  testing::SiteFixture site;
  Pipeline pipeline;
};

TEST_F(CacheRulesTest, FirstMatchingRuleOnSuccessfulAnswers) {
  using V = std::vector<std::string>;
  EXPECT_EQ(cache_control("/sub/"), V{"public, max-age=60"});
  // The path has no matching rule prefix, so the text/html rule decides.
  EXPECT_EQ(cache_control("/index.html"), V{"public, max-age=3600, immutable"});
  EXPECT_EQ(cache_control("/ten.txt"), V{"public, max-age=120"});  // TEXT/ doesn't match text/plain
  // A partial answer counts as successful and gets the same value as the whole file.
  EXPECT_EQ(cache_control("/ten.txt", {{"range", "bytes=0-1"}}), V{"public, max-age=120"});
  EXPECT_EQ(cache_control("/inside.txt"), V{"no-cache"});  // no rule: unchanged
  EXPECT_EQ(cache_control("/missing.html"), V{});          // 404 untouched
  EXPECT_EQ(cache_control("/docs"), V{});                  // 301 untouched
  // A 304 is touched too; it has no Content-Type, so only rules without a type can match it.
  EXPECT_EQ(cache_control("/sub/", {{"if-none-match", "*"}}), V{"public, max-age=60"});
  // The 304 lacks the type that the text/html rule needs, so the value set by the static files
  // stays.
  EXPECT_EQ(cache_control("/index.html", {{"if-none-match", "*"}}), V{"no-cache"});
}

TEST(CacheRulesAdmin, AdminPathsStayUntouched) {
  // A rule with neither a path nor a type matches every response, so only the admin exception can
  // keep the header away below.
  Chain chain({std::make_shared<CacheRules>(std::vector<CacheRule>{{std::nullopt, std::nullopt, 9, false}})});
  EXPECT_EQ(
      response_header(chain.run(make_request("GET", "/qv-admin"), context_for("10.0.0.1")), "Cache-Control"),
      std::nullopt);
  EXPECT_EQ(response_header(chain.run(make_request("GET", "/qv-admin/a"), context_for("10.0.0.1")),
                            "Cache-Control"),
            std::nullopt);
  EXPECT_EQ(response_header(chain.run(make_request("GET", "/x"), context_for("10.0.0.1")), "Cache-Control"),
            "public, max-age=9");
}

}  // namespace
}  // namespace qv

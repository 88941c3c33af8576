// The order flow and request_certificate against the in-process scripted CA: the whole road,
// the files it leaves, and one table of the failures each step can end with.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "qvserver/src/acme/acme_request.hpp"
#include "qvserver/tests/acme/support/scripted_ca.hpp"

namespace qv {
namespace {

using test::CaRequest;

struct OrderFixture {
  test::TempFolder tmp;
  std::shared_ptr<AcmeChallenges> challenges = std::make_shared<AcmeChallenges>();
  test::ScriptedCa ca{challenges};
  test::FakeClock clock;
  test::CaptureLog log;

  AcmeConfig config() const {
    AcmeConfig c;
    c.directory = ca.directory_url();
    c.domains = {"a.test", "b.test"};
    c.state_folder = tmp.path / "state";
    return c;
  }
  Result<std::shared_ptr<const CertifiedKey>> request(const AcmeConfig& c) {
    return request_certificate(c, *challenges, log, ca.seams(&clock));
  }
  Result<std::shared_ptr<const CertifiedKey>> request() { return request(config()); }
};

AcmeResponse answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  AcmeResponse r;
  r.status = static_cast<std::uint16_t>(status);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

bool ends(const CaRequest& r, std::string_view suffix) { return r.url.ends_with(suffix); }

TEST(AcmeOrder, ObtainsAndStoresACertificate) {
  OrderFixture f;
  AcmeConfig c = f.config();
  c.email = "ops@example.test";
  auto key = f.request(c);
  ASSERT_TRUE(key) << key.error().one_line();
  EXPECT_TRUE(f.ca.faults().empty()) << f.ca.faults().front();

  const auto folder = c.state_folder;
  EXPECT_EQ(test::file_mode(folder), 0700);
  EXPECT_EQ(test::file_mode(folder / "account-key.pem"), 0600);
  EXPECT_EQ(test::file_mode(folder / "account-url.txt"), 0644);
  EXPECT_EQ(test::file_mode(folder / "cert.pem"), 0644);
  EXPECT_EQ(test::file_mode(folder / "cert-key.pem"), 0600);
  EXPECT_EQ(test::slurp(folder / "account-url.txt"), "https://ca.test/acct/1");
  EXPECT_EQ(test::slurp(folder / "cert.pem"), f.ca.issued_chain);
  const std::string account_key = test::slurp(folder / "account-key.pem");
  EXPECT_TRUE(account_key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(account_key.ends_with("-----END PRIVATE KEY-----\n"));
  EXPECT_EQ(account_key.find('\r'), std::string::npos);
  const std::string cert_key = test::slurp(folder / "cert-key.pem");
  EXPECT_TRUE(cert_key.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_TRUE(cert_key.ends_with("-----END PRIVATE KEY-----\r\n"));
  EXPECT_TRUE(read_certificate_folder(folder, 1'800'000'000).has_value());
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }

  // The first request fetches a nonce; newAccount carries "jwk", every later one "kid".
  const auto reqs = f.ca.requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].accept, "application/json");
  EXPECT_EQ(reqs[1].method, "HEAD");
  EXPECT_EQ(reqs[1].accept, "*/*");
  int heads = 0;
  for (const auto& r : reqs) {
    if (r.method == "HEAD") ++heads;
    if (r.method != "POST") continue;
    const bool is_account = ends(r, "/account");
    EXPECT_EQ(r.protected_header.contains("jwk"), is_account) << r.url;
    EXPECT_EQ(r.protected_header.contains("kid"), !is_account) << r.url;
    if (is_account) {
      EXPECT_EQ(json_dump(*r.payload), R"({"contact":["mailto:ops@example.test"],"termsOfServiceAgreed":true})");
    }
    if (ends(r, "/order")) {
      EXPECT_EQ(json_dump(*r.payload),
                R"({"identifiers":[{"type":"dns","value":"a.test"},{"type":"dns","value":"b.test"}]})");
    }
    if (r.url.find("/chall/") != std::string::npos) {
      EXPECT_EQ(json_dump(*r.payload), "{}");
    }
    if (r.url.find("/authz/") != std::string::npos) {
      EXPECT_FALSE(r.payload.has_value());
      EXPECT_TRUE(r.body->starts_with(R"({"payload":"","protected":")"));
    }
    if (ends(r, "/cert/1")) {
      EXPECT_EQ(r.accept, "application/pem-certificate-chain");
    }
  }
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(f.log.messages("acme.account"), std::vector<std::string>{"acme: account https://ca.test/acct/1"});
  EXPECT_EQ(f.log.messages("acme.challenge"),
            (std::vector<std::string>{"acme: a.test: serving http-01 challenge, asking the CA to check it",
                                      "acme: b.test: serving http-01 challenge, asking the CA to check it"}));
  EXPECT_EQ(f.log.messages("acme.verified"), (std::vector<std::string>{"acme: a.test verified", "acme: b.test verified"}));
  EXPECT_EQ(f.log.messages("cert.requested"),
            std::vector<std::string>{"acme: requesting a certificate for a.test, b.test from https://ca.test/dir"});
  EXPECT_EQ(f.log.messages("cert.issued"), std::vector<std::string>{"acme: certificate issued, valid for 90 days"});
  EXPECT_EQ(f.challenges->get("tok_0-x"), std::nullopt);
  EXPECT_EQ(f.challenges->get("tok_1-x"), std::nullopt);

  // A second run reuses the account: no newAccount, no acme.account.
  test::CaptureLog second_log;
  auto again = request_certificate(c, *f.challenges, second_log, f.ca.seams(&f.clock));
  ASSERT_TRUE(again) << again.error().one_line();
  EXPECT_EQ(f.ca.count("/account"), 1);
  EXPECT_TRUE(second_log.named("acme.account").empty());
}

TEST(AcmeOrder, CertificateFolderAndDaysLeft) {
  OrderFixture f;
  AcmeConfig c = f.config();
  c.certificate_folder = f.tmp.path / "groups" / "a.test";
  c.email.reset();
  f.ca.not_after_offset = 89 * 86400 + 23 * 3600;
  f.clock.unix_ = f.ca.issue_time;
  ASSERT_TRUE(f.request(c));
  EXPECT_TRUE(std::filesystem::exists(*c.certificate_folder / "cert.pem"));
  EXPECT_FALSE(std::filesystem::exists(c.state_folder / "cert.pem"));
  EXPECT_TRUE(std::filesystem::exists(c.state_folder / "account-key.pem"));
  EXPECT_EQ(f.log.messages("cert.issued"), std::vector<std::string>{"acme: certificate issued, valid for 89 days"});
  for (const auto& r : f.ca.requests()) {
    if (ends(r, "/account")) {
      EXPECT_EQ(json_dump(*r.payload), R"({"termsOfServiceAgreed":true})");
    }
  }
}

TEST(AcmeOrder, AllAuthorizationsValidGoStraightToFinalize) {
  OrderFixture f;
  f.ca.script = [](const CaRequest& r, int) -> std::optional<AcmeResponse> {
    if (r.url.find("/authz/") == std::string::npos) return std::nullopt;
    const std::string name = r.url.ends_with("/0") ? "a.test" : "b.test";
    return answer(200, R"({"status":"valid","identifier":{"type":"dns","value":")" + name + R"("}})");
  };
  ASSERT_TRUE(f.request());
  EXPECT_EQ(f.log.messages("acme.authorized"),
            (std::vector<std::string>{"acme: a.test already authorized", "acme: b.test already authorized"}));
  EXPECT_TRUE(f.log.named("acme.challenge").empty());
}

TEST(AcmeOrder, TokenIsPublishedOnlyDuringItsChallenge) {
  OrderFixture f;
  std::vector<std::optional<std::string>> seen_at_challenge, seen_at_finalize;
  f.ca.script = [&](const CaRequest& r, int) -> std::optional<AcmeResponse> {
    if (ends(r, "/chall/0")) seen_at_challenge.push_back(f.challenges->get("tok_0-x"));
    if (ends(r, "/finalize/1")) seen_at_finalize.push_back(f.challenges->get("tok_0-x"));
    return std::nullopt;
  };
  ASSERT_TRUE(f.request());
  ASSERT_EQ(seen_at_challenge.size(), 1u);
  ASSERT_TRUE(seen_at_challenge[0]);
  EXPECT_TRUE(seen_at_challenge[0]->starts_with("tok_0-x."));
  EXPECT_EQ(seen_at_finalize, std::vector<std::optional<std::string>>{std::nullopt});
}

TEST(AcmeOrder, NoncesAndBadNonceRetry) {
  {
    // Stale once: retried with the nonce the 400 carried, no HEAD in between.
    OrderFixture f;
    std::string carried;
    f.ca.script = [&](const CaRequest& r, int seen) -> std::optional<AcmeResponse> {
      if (ends(r, "/order") && seen == 1) {
        carried = f.ca.issue_nonce_in_script();
        return answer(400, R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})",
                      {{"replay-nonce", carried}});
      }
      return std::nullopt;
    };
    ASSERT_TRUE(f.request());
    int heads = 0;
    std::vector<std::string> order_nonces;
    for (const auto& r : f.ca.requests()) {
      if (r.method == "HEAD") ++heads;
      if (ends(r, "/order")) order_nonces.push_back(r.protected_header.value("nonce", ""));
    }
    EXPECT_EQ(heads, 1);
    ASSERT_EQ(order_nonces.size(), 2u);
    EXPECT_EQ(order_nonces[1], carried);
  }
  {
    // A second stale answer reaches the caller.
    OrderFixture f;
    f.ca.script = [](const CaRequest& r, int) -> std::optional<AcmeResponse> {
      if (!ends(r, "/order")) return std::nullopt;
      return answer(400, R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})",
                    {{"replay-nonce", "n"}});
    };
    auto r = f.request();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "new order: 400 urn:ietf:params:acme:error:badNonce: stale");
    EXPECT_EQ(f.ca.count("/order"), 2);
  }
  {
    // An answer without Replay-Nonce makes the next request fetch one first.
    OrderFixture f;
    f.ca.drop_nonce_for = {"/account"};
    ASSERT_TRUE(f.request());
    const auto reqs = f.ca.requests();
    ASSERT_GE(reqs.size(), 5u);
    EXPECT_EQ(reqs[3].method, "HEAD");
    EXPECT_TRUE(ends(reqs[4], "/order"));
  }
}

struct FailureCase {
  const char* name;
  std::function<std::optional<AcmeResponse>(const CaRequest&, int)> script;
  std::string expected;
};

std::optional<AcmeResponse> on(const CaRequest& r, std::string_view suffix, AcmeResponse a) {
  if (r.url.ends_with(suffix)) return a;
  return std::nullopt;
}

const std::string pending_authz0 =
    R"({"status":"pending","identifier":{"type":"dns","value":"a.test"},"challenges":[)";

TEST(AcmeOrder, FailuresOfEveryStep) {
  const std::vector<FailureCase> cases = {
      {"directory status",
       [](const CaRequest& r, int) { return on(r, "/dir", answer(502, "<html>bad gateway</html>")); },
       "ACME directory: 502 <html>bad gateway</html>"},
      {"directory lacks newNonce",
       [](const CaRequest& r, int) {
         return on(r, "/dir", answer(200, R"({"newAccount":"https://ca.test/account","newOrder":1})"));
       },
       "directory lacks newNonce"},
      {"directory newOrder not a text",
       [](const CaRequest& r, int) {
         return on(r, "/dir", answer(200, R"({"newNonce":"https://ca.test/nonce","newAccount":"x","newOrder":1})"));
       },
       "directory lacks newOrder"},
      {"newNonce without nonce",
       [](const CaRequest& r, int) { return on(r, "/nonce", answer(200, "")); }, "no Replay-Nonce from newNonce"},
      {"account refused",
       [](const CaRequest& r, int) {
         return on(r, "/account", answer(403, R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"no"})"));
       },
       "creating the ACME account: 403 urn:ietf:params:acme:error:unauthorized: no"},
      {"account without Location",
       [](const CaRequest& r, int) { return on(r, "/account", answer(201, "{}")); }, "account has no Location"},
      {"order answered 200",
       [](const CaRequest& r, int) { return on(r, "/order", answer(200, R"({"type":"urn:x:odd"})")); },
       "new order: 200 urn:x:odd: "},
      {"order without Location",
       [](const CaRequest& r, int) { return on(r, "/order", answer(201, R"({"authorizations":[]})")); },
       "order has no Location"},
      {"order body not JSON",
       [](const CaRequest& r, int) {
         return on(r, "/order", answer(201, "[", {{"location", "https://ca.test/order/1"}}));
       },
       ""},
      {"authorization entry not a text",
       [](const CaRequest& r, int) {
         return on(r, "/order",
                   answer(201, R"({"authorizations":[7]})", {{"location", "https://ca.test/order/1"}}));
       },
       "ACME URLs must be https: "},
      {"only other challenge types",
       [](const CaRequest& r, int) {
         return on(r, "/authz/0", answer(200, pending_authz0 + R"({"type":"dns-01","token":"t"}]})"));
       },
       "a.test: no http-01 challenge offered"},
      {"no identifier, no challenges",
       [](const CaRequest& r, int) { return on(r, "/authz/0", answer(200, R"({"status":"pending"})")); },
       "?: no http-01 challenge offered"},
      {"token with an equals sign",
       [](const CaRequest& r, int) {
         return on(r, "/authz/0", answer(200, pending_authz0 + R"({"type":"http-01","token":"ab=","url":"u"}]})"));
       },
       "a.test: unexpected challenge token"},
      {"token with a dot",
       [](const CaRequest& r, int) {
         return on(r, "/authz/0", answer(200, pending_authz0 + R"({"type":"http-01","token":"a.b","url":"u"}]})"));
       },
       "a.test: unexpected challenge token"},
      {"challenge refused",
       [](const CaRequest& r, int) {
         return on(r, "/chall/0", answer(400, R"({"type":"urn:ietf:params:acme:error:malformed","detail":"bad"})"));
       },
       "a.test: challenge: 400 urn:ietf:params:acme:error:malformed: bad"},
      {"challenge URL missing",
       [](const CaRequest& r, int) {
         return on(r, "/authz/0", answer(200, pending_authz0 + R"({"type":"http-01","token":"tok"}]})"));
       },
       "ACME URLs must be https: "},
      {"authorization ends invalid",
       [](const CaRequest& r, int seen) -> std::optional<AcmeResponse> {
         if (!r.url.ends_with("/authz/0") || seen < 2) return std::nullopt;
         return answer(200, R"({"status":"invalid","identifier":{"value":"a.test"},"challenges":[)"
                            R"({"type":"dns-01"},{"type":"http-01","error":{"detail":"connection refused"}}]})");
       },
       "a.test: authorization invalid - connection refused"},
      {"authorization ends without status",
       [](const CaRequest& r, int seen) -> std::optional<AcmeResponse> {
         if (!r.url.ends_with("/authz/0") || seen < 2) return std::nullopt;
         return answer(200, R"({"status":7})");
       },
       "a.test: authorization ? - "},
      {"poll refused",
       [](const CaRequest& r, int seen) -> std::optional<AcmeResponse> {
         if (!r.url.ends_with("/authz/0") || seen < 2) return std::nullopt;
         return answer(404, "gone");
       },
       "polling authorization: 404 gone"},
      {"finalize refused",
       [](const CaRequest& r, int) {
         return on(r, "/finalize/1",
                   answer(403, R"({"type":"urn:ietf:params:acme:error:orderNotReady","detail":"not yet"})"));
       },
       "finalize: 403 urn:ietf:params:acme:error:orderNotReady: not yet"},
      {"order ends invalid",
       [](const CaRequest& r, int) { return on(r, "/order/1", answer(200, R"({"status":"invalid"})")); },
       "order \"invalid\" without a certificate"},
      {"order ends without status",
       [](const CaRequest& r, int) { return on(r, "/order/1", answer(200, R"({"certificate":5})")); },
       "order null without a certificate"},
      {"download refused",
       [](const CaRequest& r, int) { return on(r, "/cert/1", answer(500, "oops")); },
       "downloading the certificate: 500 oops"},
      {"download not UTF-8",
       [](const CaRequest& r, int) { return on(r, "/cert/1", answer(200, "-----\xff--")); },
       "invalid utf-8 sequence of 1 bytes from index 5"},
      {"chain without a certificate",
       [](const CaRequest& r, int) { return on(r, "/cert/1", answer(200, "no pem here\n")); },
       "empty certificate chain"},
      {"certificate of another key and name",
       [](const CaRequest& r, int) { return on(r, "/cert/1", answer(200, test::foreign_chain({"other.test"}))); },
       "the private key does not belong to the first certificate of the chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderFixture f;
    // A certificate from an earlier run stays when this one fails.
    const AcmeConfig config = f.config();
    std::filesystem::create_directories(config.state_folder);
    {
      std::ofstream(config.state_folder / "cert.pem") << "old";
    }
    f.ca.script = c.script;
    auto r = f.request();
    ASSERT_FALSE(r);
    if (!c.expected.empty()) {
      EXPECT_EQ(r.error().one_line(), c.expected);
    }
    EXPECT_EQ(test::slurp(config.state_folder / "cert.pem"), "old");
    EXPECT_FALSE(std::filesystem::exists(config.state_folder / "cert-key.pem"));
    EXPECT_EQ(f.challenges->get("tok_0-x"), std::nullopt);
    EXPECT_EQ(f.challenges->get("tok_1-x"), std::nullopt);
    EXPECT_TRUE(f.ca.faults().empty()) << f.ca.faults().front();
    EXPECT_TRUE(f.log.named("cert.issued").empty());
    if (std::string_view(c.name) == "directory lacks newNonce") {
      EXPECT_FALSE(std::filesystem::exists(config.state_folder / "account-key.pem"));
    }
  }
}

TEST(AcmeOrder, ChallengeTransportErrorWithdrawsTheToken) {
  OrderFixture f;
  // The transport fails the challenge POST itself.
  auto seams = f.ca.seams(&f.clock);
  struct Failing final : AcmeTransport {
    test::ScriptedCa& ca;
    explicit Failing(test::ScriptedCa& c) : ca(c) {}
    Result<AcmeResponse> request(std::string_view m, std::string_view url, const std::optional<std::string>& b,
                                 std::string_view a) override {
      if (url.ends_with("/chall/0")) return fail("connection reset by peer");
      return ca.handle(m, url, b, a);
    }
  };
  seams.make_transport = [&](const AcmeConfig&) -> Result<std::unique_ptr<AcmeTransport>> {
    return std::make_unique<Failing>(f.ca);
  };
  auto r = request_certificate(f.config(), *f.challenges, f.log, seams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "connection reset by peer");
  EXPECT_EQ(f.challenges->get("tok_0-x"), std::nullopt);
  EXPECT_EQ(f.log.named("acme.challenge").size(), 1u);
}

TEST(AcmeOrder, PollingWaitsThroughTheSeam) {
  {
    // 503 and 429 with each retry-after form, a 200 rateLimited, then done.
    OrderFixture f;
    f.ca.script = [](const CaRequest& r, int seen) -> std::optional<AcmeResponse> {
      if (!r.url.ends_with("/order/1")) return std::nullopt;
      switch (seen) {
        case 1: return answer(503, "", {{"retry-after", "120"}});
        case 2: return answer(429, "", {{"retry-after", "0"}});
        case 3: return answer(503, "", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}});
        case 4: return answer(503, "");
        case 5: return answer(200, R"({"type":"urn:ietf:params:acme:error:rateLimited"})", {{"retry-after", "7"}});
        case 6: return answer(503, "", {{"retry-after", "99999999999999999999999999999"}});
        case 7: return answer(200, R"({"status":"processing"})", {{"retry-after", "3"}});
        default: return std::nullopt;
      }
    };
    ASSERT_TRUE(f.request());
    EXPECT_EQ(f.clock.sleeps(), (std::vector<std::int64_t>{60, 1, 2, 2, 7, 60, 3}));
    const auto busy = f.log.named("acme.busy");
    ASSERT_EQ(busy.size(), 6u);
    EXPECT_EQ(busy[0].msg, "acme: server busy, retrying order in 60s");
    EXPECT_EQ(busy[0].level, LogLevel::warn);
  }
  {
    // Busy for ever: the five-minute limit ends the poll.
    OrderFixture f;
    f.ca.script = [](const CaRequest& r, int seen) -> std::optional<AcmeResponse> {
      if (r.url.ends_with("/authz/0") && seen >= 2) return answer(503, "", {{"retry-after", "7"}});
      return std::nullopt;
    };
    auto r = f.request();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "authorization still not done after five minutes");
    EXPECT_EQ(f.clock.sleeps().size(), 43u);  // 43 waits of 7 s reach 301 s
    EXPECT_EQ(f.challenges->get("tok_0-x"), std::nullopt);
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(AcmeOrder, FailedKeyRenameReadsAsNoCertificate) {
  OrderFixture f;
  const AcmeConfig c = f.config();
  // cert-key.pem can't be replaced: a folder with something in it stands there.
  std::filesystem::create_directories(c.state_folder / "cert-key.pem" / "x");
  auto r = f.request(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "Is a directory");
  EXPECT_EQ(test::slurp(c.state_folder / "cert.pem"), f.ca.issued_chain);
  EXPECT_FALSE(read_certificate_folder(c.state_folder, 1'800'000'000).has_value());
  for (const auto& entry : std::filesystem::directory_iterator(c.state_folder)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  EXPECT_TRUE(f.log.named("cert.issued").empty());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(AcmeOrder, ChainIsKeptByteForByte) {
  OrderFixture f;
  // CR LF line ends and no final line end, as an authority may send them.
  f.ca.script = [&](const CaRequest& r, int) -> std::optional<AcmeResponse> {
    if (!r.url.ends_with("/cert/1")) return std::nullopt;
    std::string crlf;
    for (const char c : f.ca.issued_chain) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    while (crlf.ends_with("\r\n")) crlf.resize(crlf.size() - 2);
    return answer(200, crlf);
  };
  auto key = f.request();
  ASSERT_TRUE(key) << key.error().one_line();
  const std::string stored = test::slurp(f.config().state_folder / "cert.pem");
  EXPECT_TRUE(stored.ends_with("-----END CERTIFICATE-----"));
  EXPECT_NE(stored.find("\r\n"), std::string::npos);
  EXPECT_EQ(stored.size(), f.ca.issued_chain.size() + std::count(f.ca.issued_chain.begin(), f.ca.issued_chain.end(), '\n') - 2);
  EXPECT_TRUE(read_certificate_folder(f.config().state_folder, 1'800'000'000).has_value());
}

}  // namespace
}  // namespace qv

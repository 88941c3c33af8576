// Every sign-in path and refusal against the test cluster (scripts/start-test-peers.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvserver/src/pg/connection.hpp"
#include "qvserver/tests/support/pg_test_env.hpp"

namespace qv {
namespace {

using test::pg_test_env;
using test::PgTestEnv;

// The first column of every row of a simple query, read with the framing alone.
std::vector<std::string> first_column(PgConnection& c, const std::string& sql) {
  std::vector<std::string> out;
  EXPECT_TRUE(c.send(build_message('Q', sql + '\0')));
  for (;;) {
    auto m = read_message(c);
    if (!m) {
      ADD_FAILURE() << m.error().text();
      return out;
    }
    if (m->type == 'E') ADD_FAILURE() << parse_error_response(m->body).text();
    if (m->type == 'Z') return out;
    if (m->type != 'D' || m->body.size() < 6) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(m->body.data()) + 2;
    const std::int32_t len = static_cast<std::int32_t>((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
    out.push_back(len < 0 ? "NULL" : m->body.substr(6, static_cast<std::size_t>(len)));
  }
}

const PgTestEnv& env() {
  const auto& e = pg_test_env();
  if (!e) {
    ADD_FAILURE() << e.error().message;
    static const PgTestEnv none;
    return none;
  }
  return *e;
}

ConnectConfig with_tls(ConnectConfig c, std::optional<std::string> ca) {
  c.tls.on = true;
  c.tls.ca_file = std::move(ca);
  return c;
}

std::string result_of(const PgResult<PgConnection>& r) {
  if (r) return "ok";
  return r.error().code + ": " + r.error().message + (r.error().detail ? " / " + *r.error().detail : "");
}

TEST(PgCluster, EverySignInPath) {
  const PgTestEnv& e = env();
  ASSERT_TRUE(pg_test_env());
  struct Case {
    const char* what;
    ConnectConfig config;
    const char* ssl;
  };
  const Case cases[] = {
      {"SCRAM over TCP", e.config("qv_scram"), "f"},
      {"SCRAM over TLS with the test CA", with_tls(e.config("qv_scram"), e.ca_file), "t"},
      {"clear text inside TLS", with_tls(e.config("qv_tls"), e.ca_file), "t"},
      {"trust", e.config("qv_trust"), "f"},
      {"a password that needs SASLprep", e.config("qv_saslprep"), "f"},
  };
  for (const Case& c : cases) {
    auto r = open_connection(c.config);
    ASSERT_TRUE(r) << c.what << ": " << result_of(r);
    EXPECT_THAT(r->server_params["server_version"], testing::StartsWith("15.")) << c.what;
    EXPECT_EQ(first_column(*r, "SELECT current_user"), std::vector<std::string>{c.config.user}) << c.what;
    EXPECT_EQ(first_column(*r, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"),
              std::vector<std::string>{c.ssl})
        << c.what;
  }
}

TEST(PgCluster, TheStartUpParametersAsTheServerSeesThem) {
  ASSERT_TRUE(pg_test_env());
  auto c = open_connection(env().config("qv_scram"));
  ASSERT_TRUE(c) << result_of(c);
  EXPECT_EQ(first_column(*c, "SELECT application_name FROM pg_stat_activity WHERE pid = pg_backend_pid()"),
            std::vector<std::string>{"qvserver"});
  const std::pair<const char*, const char*> settings[] = {
      {"SHOW client_encoding", "UTF8"},
      {"SHOW DateStyle", "ISO, YMD"},
      {"SHOW TimeZone", "UTC"},
      {"SHOW extra_float_digits", "3"},
      {"SELECT current_database()", "postgres"},
  };
  for (const auto& [sql, value] : settings)
    EXPECT_EQ(first_column(*c, sql), std::vector<std::string>{value}) << sql;
  EXPECT_EQ(c->server_params["TimeZone"], "UTC");
  EXPECT_EQ(c->server_params["client_encoding"], "UTF8");
}

TEST(PgCluster, EveryRefusal) {
  const PgTestEnv& e = env();
  ASSERT_TRUE(pg_test_env());
  ConnectConfig wrong = e.config("qv_scram");
  wrong.password = "not the password";
  ConnectConfig no_password = e.config("qv_scram");
  no_password.password.reset();
  ConnectConfig clear_without = e.config("qv_clear");
  clear_without.password.reset();
  struct Case {
    const char* what;
    ConnectConfig config;
    const char* result;
  };
  const Case cases[] = {
      {"clear text asked on plain TCP", e.config("qv_clear"),
       "auth: the server asks for the password in clear text; use TLS or SCRAM"},
      {"clear text asked on plain TCP, no password", clear_without,
       "auth: the server asks for the password in clear text; use TLS or SCRAM"},
      {"MD5", e.config("qv_md5"),
       "auth: the server asks for MD5 passwords; set password_encryption = scram-sha-256"},
      {"a wrong password", wrong, "28P01: password authentication failed for user \"qv_scram\""},
      {"qv_tls over plain TCP", e.config("qv_tls"), "28000"},
      {"SCRAM without a password", no_password, "auth: a password is required"},
      {"an unrelated CA", with_tls(e.config("qv_scram"), e.other_ca_file), "io"},
      {"no CA file: only the built-in roots", with_tls(e.config("qv_scram"), std::nullopt), "io"},
      {"a missing CA file", with_tls(e.config("qv_scram"), e.ca_file + ".missing"), "config: TLS: "},
  };
  for (const Case& c : cases) {
    auto r = open_connection(c.config);
    ASSERT_FALSE(r) << c.what;
    const std::string got = result_of(r);
    EXPECT_THAT(got, testing::StartsWith(c.result)) << c.what;
    EXPECT_FALSE(r.error().detail) << c.what;
    if (std::string_view(c.result) == "io") {
      EXPECT_THAT(r.error().message, testing::HasSubstr("certificate verify failed")) << c.what;
    }
  }
}

}  // namespace
}  // namespace qv

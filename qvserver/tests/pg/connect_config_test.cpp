// Connection URLs and database errors.
#include "qvserver/src/pg/connect_config.hpp"

#include <gtest/gtest.h>

#include "qvserver/src/pg/pg_error.hpp"
#include "qvserver/src/pg/quoted_text.hpp"

namespace qv {
namespace {

std::string refusal(std::string_view url) {
  auto r = parse_postgres_url(url, std::nullopt);
  if (r) return "accepted";
  EXPECT_EQ(r.error().code, "config");
  EXPECT_FALSE(r.error().detail);
  return r.error().message;
}

TEST(PostgresUrl, Accepted) {
  auto c = parse_postgres_url("postgresql://app@db1/main", std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "db1");
  EXPECT_EQ(c->port, 5432);
  EXPECT_EQ(c->user, "app");
  EXPECT_EQ(c->database, "main");
  EXPECT_EQ(c->application_name, "qvserver");
  EXPECT_FALSE(c->tls.on);
  EXPECT_EQ(c->connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c->io_timeout, std::chrono::seconds(60));

  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* user;
    const char* database;
    bool tls;
    std::optional<std::string> ca;
  };
  const Case cases[] = {
      {"postgres://a@b@db1/main", "db1", 5432, "a@b", "main", false, {}},
      {"postgres://app@db1:+6432/main", "db1", 6432, "app", "main", false, {}},
      {"postgres://app@db1:0/main", "db1", 0, "app", "main", false, {}},
      {"postgres://app@[::1]:5432/main", "::1", 5432, "app", "main", false, {}},
      {"postgres://app@db1/main/x", "db1", 5432, "app", "main/x", false, {}},
      {"postgres://my%20app@db1/main", "db1", 5432, "my%20app", "main", false, {}},
      {"postgres://a@h/d?tls=on&ca=certs/root.pem", "h", 5432, "a", "d", true, "certs/root.pem"},
      {"postgres://a@h/d?ca=certs/root.pem", "h", 5432, "a", "d", false, {}},
      {"postgres://a@h/d?ca=x&tls=off", "h", 5432, "a", "d", false, {}},
      {"postgres://a@h/d?tls=on&tls=off", "h", 5432, "a", "d", false, {}},
      {"postgres://a@h/d?&&tls=on&", "h", 5432, "a", "d", true, {}},
  };
  for (const auto& k : cases) {
    auto r = parse_postgres_url(k.url, std::nullopt);
    ASSERT_TRUE(r) << k.url;
    EXPECT_EQ(r->host, k.host) << k.url;
    EXPECT_EQ(r->port, k.port) << k.url;
    EXPECT_EQ(r->user, k.user) << k.url;
    EXPECT_EQ(r->database, k.database) << k.url;
    EXPECT_EQ(r->tls.on, k.tls) << k.url;
    EXPECT_EQ(r->tls.ca_file, k.ca) << k.url;
  }
  EXPECT_EQ(parse_postgres_url("postgres://a@h/d", "")->password, "");
}

TEST(PostgresUrl, Refused) {
  const std::string tail = " (expected postgres://user@host:port/database)";
  const std::string pw = "put the password in its own setting, not in the URL";
  const std::pair<const char*, std::string> cases[] = {
      {"POSTGRES://app@db1/main", "not a postgres:// URL" + tail},
      {"postgres://db1/main", "no user" + tail},
      {"postgres://app:pw@db1/main", pw},
      {"postgres://app:pw@db1", pw},
      {"postgres://app@db1", "no database" + tail},
      {"postgres://app@db1/", "user, host and database are required" + tail},
      {"postgres://@db1/main", "user, host and database are required" + tail},
      {"postgres://app@:5432/main", "user, host and database are required" + tail},
      {"postgres://app@db1:/main", "bad port" + tail},
      {"postgres://app@db1:65536/main", "bad port" + tail},
      {"postgres://app@db1:-1/main", "bad port" + tail},
      {"postgres://app@db1:+/main", "bad port" + tail},
      {"postgres://app@[::1]/main", "bad port" + tail},
      {"postgres://a@h/d?tls=ON", "unknown URL option \"tls=ON\" (tls=on|off, ca=<file>)"},
      {"postgres://a@h/d?tls", "unknown URL option \"tls\" (tls=on|off, ca=<file>)"},
      {"postgres://a@h/d?sslmode=require", "unknown URL option \"sslmode\" (tls=on|off, ca=<file>)"},
      // The value of another option may be a secret: only its key is shown.
      {"postgres://a@h/d?password=hunter2", "unknown URL option \"password\" (tls=on|off, ca=<file>)"},
  };
  for (const auto& [url, message] : cases) EXPECT_EQ(refusal(url), message) << url;
}

TEST(TlsServerName, NamesAndAddresses) {
  EXPECT_TRUE(tls_server_name("db.example.com"));
  EXPECT_TRUE(tls_server_name("10.0.0.1")->is_ip_address);
  EXPECT_TRUE(tls_server_name("::1")->is_ip_address);
  auto bad = tls_server_name("a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "config");
  EXPECT_EQ(bad.error().message, "\"a b\" is not a valid server name for TLS");
  // An address followed by a NUL and more text is neither an address nor a name.
  EXPECT_FALSE(tls_server_name(std::string_view("10.0.0.1\0evil", 13)));
}

TEST(PgErrors, ErrorResponseAndBreakingCodes) {
  using namespace std::string_literals;
  const auto body = "SERROR\0C42P01\0Mrelation \"t\" does not exist\0\0"s;
  EXPECT_EQ(parse_error_response(body).text(), "relation \"t\" does not exist (42P01)");
  EXPECT_EQ(parse_error_response("C23505\0Mdup\0Dkey (a)=(1)\0\0"s).text(), "dup (23505): key (a)=(1)");
  const auto empty = parse_error_response("");
  EXPECT_EQ(empty.code, "XX000");
  EXPECT_EQ(empty.message, "server error");
  const auto cut = parse_error_response("C42601\0Mhalf"s);
  EXPECT_EQ(cut.code, "42601");
  EXPECT_EQ(cut.message, "server error");
  for (const char* code : {"08006", "57P01", "57P04", "io", "auth", "protocol", "08"}) {
    EXPECT_TRUE(breaks_connection(pg_error(code, "x"))) << code;
  }
  for (const char* code : {"57014", "23505", "XX000", "config", "pool", "0", "", "5", "57"}) {
    EXPECT_FALSE(breaks_connection(pg_error(code, "x"))) << code;
  }
}

TEST(QuotedText, Escapes) {
  EXPECT_EQ(quote_text("a\"b\\c\td\n\x01"), "\"a\\\"b\\\\c\\td\\n\\u{1}\"");
  EXPECT_EQ(quote_text("\xC3\xA9"), "\"\xC3\xA9\"");
}

}  // namespace
}  // namespace qv

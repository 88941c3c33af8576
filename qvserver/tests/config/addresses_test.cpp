// Listen addresses, networks, host and public names, database connection sections.
#include "qvserver/src/config/addresses.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qv {
namespace {

TEST(AddressList, KeepsGoodEntriesAndReportsBadOnes) {
  std::vector<Problem> list;
  ProblemSink sink("server.json", list);
  const auto got = read_address_list(
      sink, "defaults.listen.http",
      {" 0.0.0.0:80 ", "127.0.0.1:0", "localhost:80", "[::1]:8443", "10.0.0.1", "[::1]:65536"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].to_string(), "0.0.0.0:80");
  EXPECT_EQ(got[1].to_string(), "[::1]:8443");
  ASSERT_EQ(list.size(), 4u);
  // The index in a key counts the entries as written, not the kept ones: "[::1]:8443" is got[1]
  // but stood at 3, so the problems are numbered 1, 2, 4 and 5.
  EXPECT_EQ(list[0].key, "defaults.listen.http[1]");
  EXPECT_EQ(list[0].message, "port 0 isn't allowed in configuration");
  EXPECT_EQ(list[1].key, "defaults.listen.http[2]");
  EXPECT_EQ(list[1].message,
            "\"localhost:80\" is not an address:port (e.g. \"0.0.0.0:443\" or \"[::]:443\")");
  EXPECT_EQ(list[2].key, "defaults.listen.http[4]");
  EXPECT_EQ(list[3].key, "defaults.listen.http[5]");
}

TEST(NetworkList, KeepsGoodEntriesAndReportsBadOnes) {
  std::vector<Problem> list;
  ProblemSink sink("host.json", list);
  const auto got = read_network_list(sink, "access[1]", "allow",
                                     {"10.0.0.0/8", " 192.168.1.7 ", "::1/128", "10.0.0.0/33", "x"});
  EXPECT_EQ(got.size(), 3u);
  ASSERT_EQ(list.size(), 2u);
  // The key joins the section, the member and the position in the input: "access[1]", "allow" and
  // 3.
  EXPECT_EQ(list[0].key, "access[1].allow[3]");
  EXPECT_EQ(list[0].message, "\"10.0.0.0/33\" is not an address or network (e.g. \"10.0.0.0/8\")");
  EXPECT_EQ(list[1].key, "access[1].allow[4]");
}

TEST(Names, HostAndPublicNames) {
  const std::string label64(64, 'a');
  // A trailing dot and IP literals pass. A DNS label holds at most 63 characters, so label64 is
  // one too long, and the 254-letter name, being a single label, breaks that limit as well.
  // Hyphens may stand inside a label but not at its ends.
  const std::pair<std::string, bool> host_names[] = {
      {"alpha.beta.", true}, {"10.0.0.1", true},    {"::1", true},       {"alpha", true},
      {"a--b.c", true},      {"-alpha.beta", false}, {"alpha-.beta", false}, {"a_b.beta", false},
      {label64 + ".x", false}, {"", false},          {std::string(254, 'a'), false},
  };
  for (const auto& [name, ok] : host_names) EXPECT_EQ(is_host_name(name), ok) << name;
  // The internal suffixes are compared as written: "printer.local" is refused but "x.LOCAL"
  // passes, so the answer depends on the case of the name handed in.
  const std::pair<std::string, bool> public_names[] = {
      {"alpha.beta", true},     {"db.internal", false}, {"printer.local", false}, {"alpha", false},
      {"10.0.0.1", false},      {"a.home.arpa", false}, {"x.test", false},        {"x.LOCAL", true},
      {"example.com", true},
  };
  for (const auto& [name, ok] : public_names) EXPECT_EQ(is_public_name(name), ok) << name;
}

// The connection, or the first problem as "key: message".
std::string connection(const Json& v, std::optional<ConnectionSettings>* out = nullptr) {
  std::vector<Problem> list;
  ProblemSink sink("server.json", list);
  auto c = read_connection(sink, "provisioning", v, "/tmp");
  // Set on failure too, so a refused section empties the caller's optional instead of leaving an
  // earlier result in it.
  if (out) *out = c;
  if (c) return "ok";
  // A refused section must report exactly one problem; at(0) throws if there is none.
  EXPECT_EQ(list.size(), 1u);
  return list.at(0).key + ": " + list.at(0).message;
}

TEST(ConnectionSection, FormsAndProblems) {
  ::setenv("QV_TEST_DB_PW", "pw", 1);
  std::optional<ConnectionSettings> c;
  EXPECT_EQ(connection("postgres://app@db1/main", &c), "ok");
  // The URL alone gives a pool of 8 and leaves the password unset, which is not the same as an
  // empty one.
  EXPECT_EQ(c->pool, 8u);
  EXPECT_FALSE(c->connect.password);
  EXPECT_EQ(connection(Json{{"url", "postgres://app@db1/main"}, {"password", "${env:QV_TEST_DB_PW}"},
                            {"pool", 16}},
                       &c),
            "ok");
  EXPECT_EQ(c->pool, 16u);
  EXPECT_EQ(c->connect.password, "pw");
  // 0 and 257 lie just outside the range 1 to 256, and 2.0 is refused for being a floating-point
  // number although its value is whole. Of the two unknown keys "zz" and "user", one is reported:
  // "user".
  const std::pair<Json, std::string> cases[] = {
      {Json{{"url", "postgres://a@b/c"}, {"pool", 0}}, "provisioning.pool: 1 to 256 connections"},
      {Json{{"url", "postgres://a@b/c"}, {"pool", 257}}, "provisioning.pool: 1 to 256 connections"},
      {Json{{"url", "postgres://a@b/c"}, {"pool", -1}}, "provisioning.pool: 1 to 256 connections"},
      {Json{{"url", "postgres://a@b/c"}, {"pool", 2.0}}, "provisioning.pool: 1 to 256 connections"},
      {Json{{"url", "postgres://a@b/c"}, {"password", 5}},
       "provisioning.password: a secret reference such as \"${env:QV_DB_PASSWORD}\""},
      {Json{{"url", "postgres://a@b/c"}, {"password", "clear"}},
       "provisioning.password: write a reference such as \"${env:QV_DB_PASSWORD}\" or "
       "\"${file:secrets/db.txt}\", never the secret itself"},
      {Json{{"pool", 1}}, "provisioning.url: give the database URL, e.g. \"postgres://qvserver@127.0.0.1:5432/qvserver\""},
      {Json{{"url", "postgres://a@b/c"}, {"zz", 1}, {"user", 1}}, "provisioning.user: unknown key"},
      {Json{{"url", "postgres://app:pw@db1/main"}},
       "provisioning.url: put the password in its own setting, not in the URL"},
      {Json(5), "provisioning: an object with \"url\", \"password\" and \"pool\", or a postgres:// URL"},
  };
  for (const auto& [value, outcome] : cases) EXPECT_EQ(connection(value), outcome) << value.dump();
}

// The URL has to be one that parses, since the result is dereferenced without a check.
ConnectionSettings settings(std::string_view url, std::optional<std::string> pw = std::nullopt,
                            std::uint64_t pool = 8) {
  return ConnectionSettings{*parse_postgres_url(url, std::move(pw)), pool};
}

TEST(SameConnection, ComparesTheWholeConnection) {
  const auto base = settings("postgres://app@DB1.example/main");
  EXPECT_TRUE(same_connection(base, settings("postgres://app@db1.EXAMPLE/main")));
  // These bytes are a capital and a small e with acute in UTF-8. Host names are folded for ASCII
  // letters, so the two stay different hosts.
  EXPECT_FALSE(same_connection(settings("postgres://app@\xC3\x89x/main"),
                               settings("postgres://app@\xC3\xA9x/main")));
  // Unlike the host, the user and the database name keep their case.
  EXPECT_FALSE(same_connection(base, settings("postgres://App@db1.example/main")));
  EXPECT_FALSE(same_connection(base, settings("postgres://app@db1.example/Main")));
  EXPECT_FALSE(same_connection(base, settings("postgres://app@db1.example:5433/main")));
  // An empty password differs from none: base holds no value at all.
  EXPECT_FALSE(same_connection(base, settings("postgres://app@db1.example/main", "")));
  EXPECT_TRUE(same_connection(settings("postgres://a@b/c", "x"), settings("postgres://a@b/c", "x")));
  EXPECT_FALSE(same_connection(settings("postgres://a@b/c", {}, 8), settings("postgres://a@b/c", {}, 16)));
  // A host that asks for TLS never shares a pool made without it, nor one with another CA file.
  EXPECT_FALSE(same_connection(base, settings("postgres://app@db1.example/main?tls=on")));
  EXPECT_FALSE(same_connection(settings("postgres://a@b/c?tls=on&ca=x.pem"),
                               settings("postgres://a@b/c?tls=on&ca=y.pem")));
  // The identity leaves TLS out, so two connections that can't share a pool may still name the
  // same database. Its host is lower-cased: base was built with "DB1.example".
  EXPECT_EQ(database_identity(base.connect),
            database_identity(settings("postgres://app@db1.example/main?tls=on").connect));
  EXPECT_EQ(database_identity(base.connect).host, "db1.example");
}

}  // namespace
}  // namespace qv

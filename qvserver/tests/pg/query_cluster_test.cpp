// Queries against the test cluster, each test in a database of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qvserver/src/pg/query.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv {
namespace {

// Sends queries over a live connection and checks the rows, counts, parameter texts, errors and
// JSON cells that come back. The fixture supplies the open connection `c` and, through `db`, the
// settings of the test's database, from which a test opens a second connection when it must end a
// session from outside or needs another time-out. An ordinary server error must leave the
// connection usable, while a lost or timed-out stream must set its broken flag.
struct QueryCluster : test::PgDatabaseTest {
  std::string backend_pid() {
    auto r = simple_query(c, "SELECT pg_backend_pid()");
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? r->rows.at(0).at(0).value_or("") : "";
  }
};

TEST_F(QueryCluster, SimpleQueries) {
  auto r = simple_query(c, "SELECT 1; SELECT 2, 3");
  ASSERT_TRUE(r) << r.error().text();
  // Both statements travel in one string, and the result keeps only the last one's columns, rows
  // and count.
  ASSERT_EQ(r->columns.size(), 2u);
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0][0], "2");
  EXPECT_EQ(r->rows[0][1], "3");
  EXPECT_EQ(r->affected, 1u);

  // An empty query is a success without any statement having run, so the count stays 0.
  auto empty = simple_query(c, "");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->columns.empty());
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->affected, 0u);

  ASSERT_TRUE(simple_query(c, "CREATE TABLE t (a int); INSERT INTO t VALUES (1), (2), (3)"));
  auto updated = execute_statement(c, "UPDATE t SET a = a + $1", {PgParam::integer(1)});
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(*updated, 3u);
}

TEST_F(QueryCluster, ParameterFormsRoundTrip) {
  struct Case {
    PgParam param;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {PgParam::null(), std::nullopt},
      {PgParam::boolean(true), "true"},
      {PgParam::boolean(false), "false"},
      {PgParam::integer(-42), "-42"},
      {PgParam::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {PgParam::floating(3.0), "3"},
      {PgParam::floating(0.1), "0.1"},
      {PgParam::floating(-0.0), "-0"},
      {PgParam::floating(1e21), "1e+21"},
      {PgParam::floating(std::nan("")), "NaN"},
      {PgParam::floating(INFINITY), "Infinity"},
      {PgParam::floating(-INFINITY), "-Infinity"},
      {PgParam::text("grüße 'x'"), "grüße 'x'"},
      {PgParam::bytes(std::string("\x00\xff", 2)), "\\x00ff"},
      {PgParam::bytes(""), "\\x"},
  };
  // Matched to the cases by position: entry i is the cast for case i, so a case added to one list
  // needs its cast at the same place in the other.
  const char* casts[] = {"text", "bool", "bool", "int8", "int8", "float8", "float8", "float8", "float8",
                         "float8", "float8", "float8", "text", "bytea", "bytea"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // The first cast makes the server parse the text that was sent, the second shows how the
    // server prints the value. So 1e21, sent as plain digits, comes back as 1e+21.
    auto r = query_with_params(c, std::string("SELECT $1::") + casts[i] + "::text", {cases[i].param});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->rows.size(), 1u);
    // Both sides are optional strings, so the null parameter must come back without a value and
    // not as an empty text.
    EXPECT_EQ(r->rows[0].at(0), cases[i].text);
  }
  // The texts as sent, compared exactly.
  EXPECT_EQ(param_text(PgParam::floating(1e21)), "1000000000000000000000");
  EXPECT_EQ(param_text(PgParam::floating(5e-7)), "0.0000005");
}

TEST_F(QueryCluster, ParameterLimit) {
  std::vector<PgParam> params;
  std::string sql = "SELECT cardinality(ARRAY[";
  for (std::size_t i = 1; i <= kMaxQueryParams; ++i) {
    // Each parameter's value is its own number, and the statement names each one once, so the
    // array's cardinality shows that they all arrived.
    params.push_back(PgParam::integer(static_cast<std::int64_t>(i)));
    if (i > 1) sql += ',';
    sql += "$" + std::to_string(i) + "::int";
  }
  sql += "])";
  auto r = query_with_params(c, sql, params);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->rows.at(0).at(0), "32767");

  // One value past the limit is refused with the client's own code and not an SQLSTATE. The
  // connection must stay usable, which the last query proves.
  params.push_back(PgParam::integer(0));
  auto refused = query_with_params(c, "SELECT 1", params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "config");
  EXPECT_EQ(refused.error().message, "too many parameters");
  EXPECT_FALSE(c.broken);
  EXPECT_TRUE(simple_query(c, "SELECT 1"));
}

TEST_F(QueryCluster, ServerErrorsThatLeaveTheConnectionUsable) {
  ASSERT_TRUE(simple_query(c, "CREATE TABLE u (k int PRIMARY KEY); INSERT INTO u VALUES (1)"));
  auto dup = query_with_params(c, "INSERT INTO u VALUES ($1)", {PgParam::integer(1)});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, "23505");
  EXPECT_TRUE(dup.error().detail.has_value());
  EXPECT_FALSE(c.broken);
  // This works only if the failed query's answer was read to its end; leftover messages would be
  // taken for the answer to this one.
  auto next = query_with_params(c, "SELECT $1::int + 1", {PgParam::integer(1)});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->rows.at(0).at(0), "2");

  auto cancelled = simple_query(c, "SET statement_timeout = 50; SELECT pg_sleep(5)");
  ASSERT_FALSE(cancelled);
  // 57014 is a cancelled query. It shares its first two characters with 57P01, which does break a
  // connection, so the class alone can't decide.
  EXPECT_EQ(cancelled.error().code, "57014");
  EXPECT_FALSE(c.broken);
  EXPECT_TRUE(simple_query(c, "SELECT 1"));
}

TEST_F(QueryCluster, TerminatedBackendBreaksTheConnection) {
  const std::string pid = backend_pid();
  auto other = open_connection(db.config());
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(query_with_params(*other, "SELECT pg_terminate_backend($1::int)", {PgParam::text(pid)}));
  // The server says farewell with 57P01 and closes; the read meets the end before any "Z".
  auto failed = simple_query(c, "SELECT 1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "io");
  EXPECT_TRUE(c.broken);
  auto after = query_with_params(c, "SELECT 1", {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "io");
  // The second failure carries the fixed text for a connection already known to be broken.
  EXPECT_EQ(after.error().message, "the connection is broken");
}

TEST_F(QueryCluster, StatementOutlastingTheIoTimeoutBreaksTheConnection) {
  ConnectConfig config = db.config();
  config.io_timeout = std::chrono::seconds(1);
  auto short_lived = open_connection(config);
  ASSERT_TRUE(short_lived) << short_lived.error().text();
  // The server is silent for three seconds, so the one-second limit strikes first. The late answer
  // could still arrive and be mistaken for that of a later query, hence the broken flag.
  auto r = simple_query(*short_lived, "SELECT pg_sleep(3)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io");
  EXPECT_TRUE(short_lived->broken);
}

TEST_F(QueryCluster, ServerTypesBecomeJson) {
  // The server prints a timestamptz in the session's time zone, so the expected +00:00 holds only
  // where that zone's offset is zero.
  auto r = simple_query(c,
                        "SELECT '2024-05-01 10:00:00+00'::timestamptz, 12.50::numeric, "
                        "'{\"b\": [1, 2.5, null], \"a\": \"x\"}'::jsonb, '\\x00ff'::bytea, "
                        "ARRAY[1,2,3], 'NaN'::float8, 1.5::float8, 42::int4, true, NULL::int, "
                        "'2024-05-01 10:00:00'::timestamp");
  ASSERT_TRUE(r) << r.error().text();
  // A numeric stays text, which keeps the last zero of 12.50, and NaN stays text because JSON has
  // no such number. The jsonb cell is compared as a parsed value, so its key order and spacing
  // don't matter.
  const Json expected = Json::array({"2024-05-01T10:00:00+00:00", "12.50",
                                     Json::parse(R"({"a":"x","b":[1,2.5,null]})"), "\\x00ff", "{1,2,3}",
                                     "NaN", 1.5, 42, true, nullptr, "2024-05-01T10:00:00"});
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(row_cell_json(*r, 0, i), expected[i]);
  }
}

}  // namespace
}  // namespace qv

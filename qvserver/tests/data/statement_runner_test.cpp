// The statement runner against the test cluster, each test in a database of its own.
#include <gtest/gtest.h>

#include "qvserver/src/data/statement_runner.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv {
namespace {

StatementDef stmt(std::string sql) {
  StatementDef s;
  s.sql = std::move(sql);
  return s;
}

// The run is both input and output: run_statements reads the arguments and state from it, and
// writes state, produced and message back.
struct Runner : test::PgDatabaseTest {
  MethodRun run;

  void SetUp() override {
    PgDatabaseTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before the connection is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(simple_query(c, "CREATE TABLE t (id serial PRIMARY KEY, name text, pw text)"));
    run.object_name = "Item";
    run.method_name = "save";
    run.tenant = 7;
    run.user = 3;
    run.host = "example.org";
  }

  std::string count() {
    auto r = simple_query(c, "SELECT count(*) FROM t");
    // A failed query gives "error", which matches no expected count, so the comparison reports it.
    return r ? r->rows.at(0).at(0).value_or("") : "error";
  }
};

TEST_F(Runner, StatementsCommitTogetherAndStoreTheirResults) {
  // Here :name is "arg", from the arguments, although the state holds "old": a state field that no
  // statement has produced yet gives way to the argument. The host comes from the run, which makes
  // the second row "argexample.org".
  StatementDef insert = stmt("INSERT INTO t (name) VALUES (:name), (:name || :host)");
  insert.expect = 2;
  StatementDef select = stmt("SELECT id, name, :tenant::int AS tenant FROM t ORDER BY id");
  select.into = "list";
  // Without an into field, the columns of a single row go to state fields of the same name. The
  // state starts with a name and has no field called ignored, and just the first is written.
  StatementDef one = stmt("SELECT 'from state' AS name, 5 AS ignored");
  StatementDef later = stmt("SELECT :name::text AS seen");
  later.into = "seen";
  run.statements = {insert, select, one, later};
  run.args = {{"name", "arg"}, {"tenant", 99}};
  run.state = {{"name", "old"}};
  auto r = run_statements(c, run);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(c.in_transaction);
  EXPECT_EQ(count(), "2");
  // The tenant cells are 7, the run's own tenant, and not the 99 in the arguments, so a caller
  // cannot choose another tenant by passing one.
  EXPECT_EQ(json_dump(run.state.at("list")),
            R"({"count":2,"rows":[{"cell":[1,"arg",7],"id":0},{"cell":[2,"argexample.org",7],"id":1}],)"
            R"("schema":[{"bind":true,"name":"id","ord":0,"ro":true,"type":"int"},)"
            R"({"bind":true,"name":"name","ord":1,"ro":true,"type":"string"},)"
            R"({"bind":true,"name":"tenant","ord":2,"ro":true,"type":"int"}]})");
  EXPECT_EQ(run.state.at("name"), "from state");
  EXPECT_FALSE(run.state.contains("ignored"));
  // The produced state field comes before the argument of the same name.
  EXPECT_EQ(run.state.at("seen")["rows"][0]["cell"][0], "from state");
  EXPECT_EQ(run.produced, (std::set<std::string, std::less<>>{"list", "name", "seen"}));
  EXPECT_FALSE(run.message);
}

TEST_F(Runner, RefusalsRollBackEarlierStatements) {
  StatementDef expect_one = stmt("UPDATE t SET name = 'x' WHERE id = -1");
  expect_one.expect = 1;
  struct Case {
    StatementDef second;
    std::optional<std::int64_t> tenant;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {expect_one, 7, "qv-expect", "Item.save: expected 1 row(s) to change, not 0"},
      {stmt("SELECT * FROM t"), 7, "qv-rows", "Item.save returned 2 rows; give the statement an \"into\" field"},
      {stmt("SELECT :missing"), 7, "qv-arg", "no value for :missing"},
      {stmt("SELECT 1 -- :tenantish"), std::nullopt, "qv-arg", "this session has no tenant"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    // The insert comes first so that there is something to roll back. It also supplies the two
    // rows that make the plain SELECT fail for want of an into field.
    run.statements = {stmt("INSERT INTO t (name) VALUES ('a'), ('b')"), k.second};
    run.tenant = k.tenant;
    // The same run is used for all cases, so a message left from the last one must not satisfy the
    // check on this one.
    run.message.reset();
    auto r = run_statements(c, run);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, k.code);
    // The explanation is in run.message; the error carries just the code.
    EXPECT_EQ(r.error().message, "");
    EXPECT_EQ(run.message, k.message);
    EXPECT_FALSE(c.in_transaction);
    EXPECT_EQ(count(), "0");
  }
  // A database error passes up unchanged, with no message of the runner's.
  run.statements = {stmt("INSERT INTO t (id) VALUES (1), (1)")};
  run.message.reset();
  auto dup = run_statements(c, run);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, "23505");
  EXPECT_FALSE(run.message);
}

TEST_F(Runner, OpenTransactionRefusedAndEmptyListCommits) {
  // Just the flag is set, with nothing sent to the server, so the refusal must come from the
  // runner's own check.
  c.in_transaction = true;
  auto refused = run_statements(c, run);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "config");
  EXPECT_EQ(refused.error().message, "a transaction is already open on this connection");
  c.in_transaction = false;
  // Nothing was sent: the connection is not inside a transaction on the server either.
  auto r = simple_query(c, "SELECT now() = statement_timestamp()");
  ASSERT_TRUE(r);
  // now() is the start of the transaction, so it equals the statement's time when the SELECT is a
  // transaction by itself. After an earlier BEGIN it would lie before it.
  EXPECT_EQ(r->rows.at(0).at(0), "t");
  EXPECT_TRUE(run_statements(c, run));
}

TEST_F(Runner, HashedParameterIsStoredAsAPasswordHash) {
  StatementDef s = stmt("INSERT INTO t (pw) VALUES (:pw)");
  s.hash = {"pw"};
  run.statements = {s};
  run.args = {{"pw", "correct horse battery"}};
  ASSERT_TRUE(run_statements(c, run));
  auto r = simple_query(c, "SELECT pw FROM t");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->rows.at(0).at(0).value_or("").starts_with("pbkdf2-sha256$600000$"));
  // A number is not hashed, nor stored as it is: it is refused with the message used for a
  // parameter without a value.
  run.args = {{"pw", 5}};
  auto refused = run_statements(c, run);
  ASSERT_FALSE(refused);
  EXPECT_EQ(run.message, "no value for :pw");
}

TEST(RunnerConversions, ParamsAndTypeNames) {
  // This is the largest unsigned 64-bit value, which a signed integer cannot hold, so it becomes a
  // floating parameter. The next value is the largest that fits and stays an integer.
  EXPECT_EQ(json_to_param(Json(18446744073709551615ull)), PgParam::floating(18446744073709551615.0));
  EXPECT_EQ(json_to_param(Json(9223372036854775807ull)), PgParam::integer(9223372036854775807));
  EXPECT_EQ(json_to_param(Json::parse("[1,2]")), PgParam::text("[1,2]"));
  EXPECT_EQ(json_to_param(Json::parse(R"({"b":1,"a":null})")), PgParam::text(R"({"a":null,"b":1})"));
  EXPECT_EQ(json_to_param(nullptr), PgParam::null());
  EXPECT_EQ(json_to_param(1.5), PgParam::floating(1.5));
  EXPECT_EQ(column_type_name("timestamp with time zone"), "datetime");
  EXPECT_EQ(column_type_name("timestamp"), "datetime");
  EXPECT_EQ(column_type_name("character varying"), "string");
  EXPECT_EQ(column_type_name("time"), "string");
  // Names are compared with their case, and one that is not recognised falls back to "string".
  EXPECT_EQ(column_type_name("Integer"), "string");
  EXPECT_EQ(oid_type_name(26), "string");
  EXPECT_EQ(oid_type_name(1184), "datetime");
}

}  // namespace
}  // namespace qv

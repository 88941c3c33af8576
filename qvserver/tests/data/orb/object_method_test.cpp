// Object calls: discovery, the refusals before any statement, and method runs against the test
// cluster, each test in a database of its own.
#include "qvserver/src/data/orb/object_method.hpp"

#include <gtest/gtest.h>

#include "qvserver/tests/data/support/data_answer.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv {
namespace {

// Each method is built for one outcome. The method add has to change one row and then reads the
// new count into total; its column "other" is no state field and doesn't reach the answer. The
// method bump inserts first and then fails its "expect", as no row has id -1, so a rollback has
// something to undo. The method secret reads total before it stores the hashed password.
const char* waivers = R"json({"object": "Plinthor.Waivers",
  "state": {"total": 0, "note": "hi", "filter": {"b": [1, 2], "a": "x"}, "n": null},
  "methods": {
    "add": {"transaction": [{"sql": "insert into w (n) values (:n)", "expect": 1},
                            {"sql": "select count(*)::int as total, 'x' as other from w"}], "return": "total"},
    "bump": {"transaction": [{"sql": "insert into w (n) values ('kept?')"},
                             {"sql": "update w set n = 'y' where id = -1", "expect": 1}]},
    "secret": {"transaction": [{"sql": "select 1 as total"},
                               {"sql": "insert into w (pw) values (:password)", "hash": ["password"]}]},
    "guarded": {"sql": "select 1", "roles": ["admin", "editor"]},
    "remote": {"adapter": "mailer"},
    "many": {"sql": "select 1 as total union all select 2"},
    "unbound": {"sql": "select :nothing"},
    "tenanted": {"sql": "select :tenant::int as total"},
    "missing": {"sql": "select * from nowhere"}
  }})json";

ObjectTypeDef parse(const char* text) {
  auto parsed = parse_object_type(text);
  // Records the failure without stopping, so the empty definition below is returned and the
  // fixture can still be constructed.
  if (!parsed) ADD_FAILURE() << "bad object type: " << text;
  return parsed.value_or(ObjectTypeDef{});
}

// The kind of error depends on the code together with the slot, the text the runner leaves for the
// caller.
TEST(MapStatementError, FollowsTheRunnersCodes) {
  struct Case {
    const char* code;
    std::optional<std::string> slot;
    DataErrorKind kind;
  };
  // The runner's own codes count just with a text in the slot: "qv-arg" without one, or "qv-rows"
  // with an empty one, is treated as a database failure. The other way round, a text left in the
  // slot doesn't change what 23505 means.
  const Case cases[] = {
      {"qv-arg", "no value for :x", DataErrorKind::BadRequest},
      {"qv-expect", "T.m: expected 1 row(s) to change, not 0", DataErrorKind::Conflict},
      {"qv-rows", "T.m returned 2 rows", DataErrorKind::SchemaMismatch},
      {"qv-arg", std::nullopt, DataErrorKind::DatabaseFailure},
      {"qv-rows", "", DataErrorKind::DatabaseFailure},
      {"23505", "left behind", DataErrorKind::DatabaseFailure},
      {"io", std::nullopt, DataErrorKind::DatabaseFailure},
  };
  for (const Case& k : cases) {
    const DataError e = map_statement_error(pg_error(k.code, "m"), k.slot);
    EXPECT_EQ(e.kind, k.kind) << k.code;
    // A database failure keeps the original error with its code and has no message of its own; the
    // other kinds answer the slot's text.
    if (k.kind == DataErrorKind::DatabaseFailure) {
      EXPECT_EQ(e.database.code, k.code);
      EXPECT_EQ(e.message, "");
    } else {
      EXPECT_EQ(e.message, *k.slot);
    }
  }
}

struct Objects : test::PgDatabaseTest {
  // GoogleTest makes a new fixture object for each test, so a test may replace the type without
  // affecting another.
  ObjectTypeDef type = parse(waivers);

  void SetUp() override {
    PgDatabaseTest::SetUp();
    // A fatal failure in the base SetUp returns just from that function. Without this check the
    // table would be created on a connection that may not be there.
    if (HasFatalFailure()) return;
    sql("CREATE TABLE w (id serial PRIMARY KEY, n text, pw text)");
  }

  // The default caller has no tenant and no roles and acts as itself.
  DataResult<Json> call(const Json& data, const ObjectCaller& caller = {}) {
    return run_object_method(type, c, data, caller, "example.org");
  }
};

TEST_F(Objects, DiscoveryAnswersTheDefaultsAndTheMethods) {
  const ObjectCaller nobody{};
  // Discovery doesn't look at the rest of the call: total stays at its default 0 despite the 5 in
  // the proxy, and args may even be a number. Methods are listed by name in sorted order,
  // including guarded, which this caller may not run, and remote, which has no statements.
  EXPECT_EQ(describe(call({{"method", "discovery"}, {"proxy", {{"total", 5}}}, {"args", 3}}, nobody)),
            R"({"filter":{"a":"x","b":[1,2]},"methods":[{"name":"add"},{"name":"bump"},)"
            R"({"name":"guarded"},{"name":"many"},{"name":"missing"},{"name":"remote"},{"name":"secret"},)"
            R"({"name":"tenanted"},{"name":"unbound"}],"n":null,"note":"hi","success":true,"total":0})");
}

TEST_F(Objects, RefusalsBeforeAnyStatement) {
  // Exactly twelve characters, the shortest length accepted, so the refusal it is used for can't
  // come from the length.
  const std::string long_enough = "twelve chars";
  struct Case {
    Json data;
    ObjectCaller caller;
    std::string expected;
  };
  // The cases also fix the order of the checks. The method remote with a list as args gets the
  // adapter's refusal, not the one about args. The method secret without a password is refused for
  // acting as someone else before the length is looked at. The number 123456789012 has twelve
  // digits but isn't a string, so it gets the password refusal.
  const Case cases[] = {
      {Json::object(), {}, refusal(DataErrorKind::BadRequest, "Plinthor.Waivers has no method \"\"")},
      {{{"method", 4}}, {}, refusal(DataErrorKind::BadRequest, "Plinthor.Waivers has no method \"\"")},
      {{{"method", "sa\"v\\e"}}, {}, refusal(DataErrorKind::BadRequest, R"(Plinthor.Waivers has no method "sa\"v\\e")")},
      {{{"method", "guarded"}}, {}, refusal(DataErrorKind::Forbidden, "Plinthor.Waivers.guarded needs the role admin or editor")},
      {{{"method", "guarded"}}, {.roles = {"Admin"}},
       refusal(DataErrorKind::Forbidden, "Plinthor.Waivers.guarded needs the role admin or editor")},
      {{{"method", "remote"}, {"args", Json::array()}}, {},
       refusal(DataErrorKind::NotImplemented, "Plinthor.Waivers.remote runs in the mailer adapter, which isn't available yet")},
      {{{"method", "add"}, {"args", Json::array()}}, {}, refusal(DataErrorKind::BadRequest, "args is an object of named values")},
      {{{"method", "add"}, {"args", "n"}}, {}, refusal(DataErrorKind::BadRequest, "args is an object of named values")},
      {{{"method", "secret"}, {"args", {{"password", long_enough}}}}, {.acting_as_other = true},
       refusal(DataErrorKind::Forbidden, "a password can't be set while acting as someone else")},
      {{{"method", "secret"}}, {.acting_as_other = true},
       refusal(DataErrorKind::Forbidden, "a password can't be set while acting as someone else")},
      {{{"method", "secret"}, {"args", {{"password", "eleven char"}}}}, {},
       refusal(DataErrorKind::BadRequest, "password: a password needs at least 12 characters")},
      // Eleven code points of two bytes each: 22 bytes, still too short.
      {{{"method", "secret"}, {"args", {{"password", "ééééééééééé"}}}}, {},
       refusal(DataErrorKind::BadRequest, "password: a password needs at least 12 characters")},
      {{{"method", "secret"}, {"args", {{"password", 123456789012}}}}, {},
       refusal(DataErrorKind::BadRequest, "password: a password needs at least 12 characters")},
      {{{"method", "secret"}}, {}, refusal(DataErrorKind::BadRequest, "password: a password needs at least 12 characters")},
  };
  for (const Case& k : cases) EXPECT_EQ(describe(call(k.data, k.caller)), k.expected) << k.data;
  // Together with the next check this shows that the refusals came before any work: no row was
  // written and no transaction was left open.
  EXPECT_EQ(one("SELECT count(*) FROM w"), "0");
  EXPECT_FALSE(c.in_transaction);
}

TEST_F(Objects, MethodsRunTheirStatementsAgainstTheSentState) {
  // proxy members that are no state field are dropped, one that is a state field is used.
  Json data = {{"method", "add"}, {"args", {{"n", "first"}}}, {"proxy", {{"note", "from page"}, {"stray", 1}}}};
  // The insert runs first, so the count is 1. It lands in the state field total and, as the
  // method's "return", also in rtn.
  EXPECT_EQ(describe(call(data)),
            R"({"filter":{"a":"x","b":[1,2]},"message":"","n":null,"note":"from page","rtn":1,"success":true,)"
            R"("total":1})");
  // A list as proxy is ignored; null args run with none (the state field answers :n).
  EXPECT_EQ(describe(call({{"method", "add"}, {"args", nullptr}, {"proxy", Json::array({1})}})),
            R"({"filter":{"a":"x","b":[1,2]},"message":"","n":null,"note":"hi","rtn":2,"success":true,"total":2})");
  EXPECT_EQ(one("SELECT string_agg(coalesce(n, 'NULL'), ',' ORDER BY id) FROM w"), "first,NULL");
  // Twelve code points pass, multi-byte ones too; the method has no return, so no rtn.
  for (const char* password : {"twelve chars", "éééééééééééé", "\xF0\x9F\x94\x91\xF0\x9F\x94\x91ten chars!"}) {
    // The third password is two code points of four bytes each and ten ASCII characters: 18 bytes,
    // but twelve code points.
    auto r = call({{"method", "secret"}, {"args", {{"password", password}}}});
    ASSERT_TRUE(r) << describe(r);
    EXPECT_FALSE(r->contains("rtn"));
    // The first statement's result stays in the state, although the insert after it returns no
    // row.
    EXPECT_EQ((*r)["total"], 1);
  }
  // What is stored begins with the name of the hash, so the plain password didn't reach the column
  // in any of the three runs.
  EXPECT_EQ(one("SELECT count(*) FROM w WHERE pw LIKE 'pbkdf2-sha256$%'"), "3");
}

TEST_F(Objects, FailedRunsLeaveNothingBehind) {
  EXPECT_EQ(describe(call({{"method", "bump"}})),
            refusal(DataErrorKind::Conflict, "Plinthor.Waivers.bump: expected 1 row(s) to change, not 0"));
  // The insert of bump had already run when the update missed its count, so an empty table means
  // both were rolled back.
  EXPECT_EQ(one("SELECT count(*) FROM w"), "0");
  // Without "into" a result has to fit the single state, so a second row is refused as a mismatch.
  EXPECT_EQ(describe(call({{"method", "many"}})),
            refusal(DataErrorKind::SchemaMismatch,
                    "Plinthor.Waivers.many returned 2 rows; give the statement an \"into\" field"));
  EXPECT_EQ(describe(call({{"method", "unbound"}})), refusal(DataErrorKind::BadRequest, "no value for :nothing"));
  EXPECT_EQ(describe(call({{"method", "tenanted"}})), refusal(DataErrorKind::BadRequest, "this session has no tenant"));
  // The same method works once the session has a tenant: 9 is bound to :tenant and comes back as
  // total.
  EXPECT_EQ((*call({{"method", "tenanted"}}, {.tenant = 9}))["total"], 9);
  auto missing = call({{"method", "missing"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DataErrorKind::DatabaseFailure);
  // 42P01 is PostgreSQL's code for a table that doesn't exist. It shows up when the statement
  // runs, not when the type is parsed.
  EXPECT_EQ(missing.error().database.code, "42P01");
  // The calls share one connection, so a transaction left open by a failed run would reach into
  // the next.
  EXPECT_FALSE(c.in_transaction);
}

TEST_F(Objects, AMessageFieldIsAnswered) {
  type = parse(R"({"object": "Say", "state": {"message": "", "total": 0},
    "methods": {"say": {"sql": "select 'done' as message"}}})");
  // Other answers carry a fixed empty "message"; here a state field has that name, and its value
  // from the statement is answered instead. There is no "return", so no rtn.
  EXPECT_EQ(describe(call({{"method", "say"}})), R"({"message":"done","success":true,"total":0})");
}

}  // namespace
}  // namespace qv

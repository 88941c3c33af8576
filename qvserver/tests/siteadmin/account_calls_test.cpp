// The account calls on a real qv_users table of the test cluster, and the readers of their data.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/siteadmin/account_call_data.hpp"
#include "qvserver/src/siteadmin/site_admin_accounts.hpp"
#include "qvserver/tests/siteadmin/support/answer.hpp"
#include "qvserver/tests/support/pg_test_env.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"
#include "qvserver/tests/worker/support/link_fixture.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test_support::body_json;
using test_support::body_text;
using test_support::missing;
using test_support::refusal;

// The readers run on parsed JSON alone, so this case needs no database. None of them converts a
// value: a member of another type counts as missing, which shows as nullopt from id_member, an
// empty string from text_member and an empty list from roles_member.
TEST(AccountCallData, MembersReadOnlyInTheirOwnType) {
  EXPECT_EQ(id_member(Json::parse(R"({"id": 3})")), 3);
  EXPECT_EQ(id_member(Json::parse(R"({"id": -9223372036854775808})")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(id_member(Json::parse(R"({"id": 9223372036854775807})")), std::numeric_limits<std::int64_t>::max());
  // The first number is one past the largest int64, so it must be refused rather than wrapped or
  // rounded. 3.0 is refused although it is whole, because it is written as a floating-point
  // number. The last two inputs are not objects at all and must give nullopt too.
  for (const char* no_id : {R"({"id": 9223372036854775808})", R"({"id": 3.0})", R"({"id": "3"})", R"({"id": null})",
                            R"({})", R"([3])", "3"}) {
    EXPECT_EQ(id_member(Json::parse(no_id)), std::nullopt) << no_id;
  }
  EXPECT_EQ(text_member(Json::parse(R"({"login": "ann"})"), "login"), "ann");
  EXPECT_EQ(text_member(Json::parse(R"({"login": 5})"), "login"), "");
  EXPECT_EQ(text_member(Json::parse(R"(["login"])"), "login"), "");
  // Elements that are not strings are dropped one by one and the rest keep their order; a bad
  // element does not empty the list. A nested array is dropped whole, so its "x" is not lifted
  // out.
  EXPECT_EQ(roles_member(Json::parse(R"({"roles": ["staff", 1, null, "ops", ["x"]]})")),
            (std::vector<std::string>{"staff", "ops"}));
  EXPECT_EQ(roles_member(Json::parse(R"({"roles": "staff"})")), std::vector<std::string>{});

  const std::vector<std::string> site_roles{"editor", "staff"};
  EXPECT_EQ(undefined_role({}, site_roles), std::nullopt);
  EXPECT_EQ(undefined_role({"staff", "editor"}, site_roles), std::nullopt);
  // The answer is the first unknown role in the order of the request: "staff" is defined, "Staff"
  // differs in case, and "x" is not reached. The comparison neither folds case nor trims, as
  // "staff " below shows.
  EXPECT_EQ(undefined_role({"staff", "Staff", "x"}, site_roles), "Staff");
  EXPECT_EQ(undefined_role({"staff "}, site_roles), "staff ");
  EXPECT_EQ(undefined_role({"staff"}, {}), "staff");
}

// Runs site_accounts_call directly with a ready session, so no sign-in is involved. The calls
// reach the test database through the pool in admin, while the tests prepare and check rows over
// the base fixture's own connection c. The two are separate database sessions, which some cases
// below depend on.
struct AccountCalls : test::PgDatabaseTest {
  std::shared_ptr<test_support::RecordingLog> log = std::make_shared<test_support::RecordingLog>();
  SiteAdmin admin;
  AdminSession session{"blog.localhost", "Ada", 42, "", {}};

  void SetUp() override {
    PgDatabaseTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // lines below would go on with a database that may not be there.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ensure_account_tables(c));
    admin.site_name = "blog.localhost";
    admin.accounts_manageable = true;
    admin.site_pool = make_pg_pool(db.config(), 60s, 2);
    admin.site_roles = {"staff"};
    admin.tenant = 7;
    admin.log = log;
  }

  // rest is what follows "accounts." in the name of the admin function, so "list" stands for
  // accounts.list. Each call gets a fresh Response and the request id "req-1", which the log
  // checks look for.
  Response call(std::string_view rest, const std::string& data = "{}") {
    Response out;
    site_accounts_call(out, admin, session, rest, Json::parse(data), test_support::test_context("req-1"));
    return out;
  }

  std::vector<LogEvent> events(std::string_view name) { return test_support::events_named(*log, name); }
};

TEST_F(AccountCalls, ListAddAndTheChecksBeforeTheDatabase) {
  auto r = call("list");
  EXPECT_EQ(r.status, 200);
  // The whole text is compared, so the order of the keys and the absence of further members are
  // checked as well.
  EXPECT_EQ(body_text(r), R"({"accounts":[],"min_password":12,"roles":["staff"],"success":true})");

  struct Refused {
    std::string data;
    std::uint16_t status;
    std::string text;
  };
  const std::string name120(120, 'n');
  // Each row breaks one rule and keeps the rest valid, so the text shows which check refused it.
  // Three spaces are an empty name once trimmed, name120 plus one "n" makes 121 characters, and
  // "eleven char" has 11 characters where "twelve chars" has exactly the 12 needed.
  for (const Refused& k : std::vector<Refused>{
           {R"({"login":"ann","name":"Ann","password":"twelve chars","roles":["Staff"]})", 400, "this site has no role Staff"},
           {R"({"login":"ann","name":"   ","password":"twelve chars"})", 400, "give the person's name, up to 120 characters"},
           {R"({"login":"ann","name":")" + name120 + R"(n","password":"twelve chars"})", 400,
            "give the person's name, up to 120 characters"},
           {R"({"login":"ann","name":"Ann","password":"eleven char"})", 400, "a password needs at least 12 characters"},
           {R"({"login":"","name":"Ann","password":"twelve chars"})", 400,
            "a login is 1-100 characters, without control characters"},
       }) {
    auto refused = call("add", k.data);
    EXPECT_EQ(refused.status, k.status) << k.data;
    EXPECT_EQ(body_text(refused), refusal(k.text)) << k.data;
  }
  // The refusals above left no row behind, so the single account expected next can only come from
  // the add that follows.
  EXPECT_EQ(one("SELECT count(*) FROM qv_users"), "0");

  // The site's one role and a number pass the role check; a name of 120 characters passes.
  auto added = call("add", R"({"login":" Ann@Example.com ","name":")" + name120 +
                               R"(","password":"twelve chars","roles":["staff", 5]})");
  ASSERT_EQ(added.status, 200) << body_text(added);
  const Json list = body_json(added);
  ASSERT_EQ(list["accounts"].size(), 1u);
  const Json& ann = list["accounts"][0];
  EXPECT_EQ(ann["login"], "ann@example.com");
  EXPECT_EQ(ann["name"], name120);
  EXPECT_EQ(ann["roles"], Json::parse(R"(["staff"])"));
  EXPECT_EQ(ann["active"], true);
  EXPECT_TRUE(ann["last_login"].is_null());
  EXPECT_EQ(one("SELECT tenant FROM qv_users"), "7");

  // A case variant of the login is the same login.
  auto again = call("add", R"({"login":"ANN@example.COM","name":"Other","password":"twelve chars"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(body_text(again), refusal("an account with that login already exists"));

  const auto changes = events("site_admin.account");
  // The five refused adds and the 409 write no such event; only the add that succeeded does.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].msg, "site administrator: account add");
  EXPECT_EQ(changes[0].host, "blog.localhost");
  EXPECT_EQ(changes[0].req, "req-1");
  EXPECT_EQ(changes[0].level, LogLevel::info);
  // The vectors are compared in order, so the sequence of the fields counts too. "by" is the id of
  // the fixture's session, 42, and "user_id" is the id of the new row.
  const std::vector<std::pair<std::string, Json>> fields{{"by", 42}, {"action", "add"}, {"user_id", ann["id"]}};
  EXPECT_EQ(changes[0].fields, fields);

  // The name is stored trimmed.
  auto bo = call("add", R"({"login":"bo","name":"  Bo \u3000","password":"twelve chars"})");
  ASSERT_EQ(bo.status, 200) << body_text(bo);
  EXPECT_EQ(body_json(bo)["accounts"][0]["name"], "Bo");
}

// Runs all the refusals first, then one good change of each kind on bob. Carl's account exists but
// belongs to shop.localhost, so his id must get the same 404 as an id that does not exist.
TEST_F(AccountCalls, ChangesById) {
  auto id = upsert_site_user(c, "blog.localhost", "bob", "twelve chars", "Bob", std::nullopt, {});
  ASSERT_TRUE(id);
  auto other = upsert_site_user(c, "shop.localhost", "carl", "twelve chars", "Carl", std::nullopt, {});
  ASSERT_TRUE(other);
  const std::string bob = std::to_string(*id);

  struct Case {
    std::string rest;
    std::string data;
    std::uint16_t status;
    std::string body;
  };
  // The first two rows write bob's real id as a float and as a string; both are answered as if no
  // id had been given. The rows with Carl's id carry otherwise valid data, so only the site can be
  // the reason for their 404. The last two name no known function, and an empty name is reported
  // as 'accounts.'.
  const std::vector<Case> cases{
      {"save", R"({"id": )" + bob + R"(.0, "name": "B"})", 400, refusal("give the account's \"id\"")},
      {"save", R"({"id": ")" + bob + R"(", "name": "B"})", 400, refusal("give the account's \"id\"")},
      {"password", R"({"password": "twelve chars"})", 400, refusal("give the account's \"id\"")},
      {"save", R"({"id": )" + std::to_string(*other) + R"(, "name": "B"})", 404, refusal("this site has no such account")},
      {"save", R"({"id": )" + bob + R"(, "name": "  "})", 400, refusal("a name is 1-120 characters")},
      {"save", R"({"id": )" + bob + R"(, "name": "B", "roles": ["admin"]})", 400, refusal("this site has no role admin")},
      {"password", R"({"id": )" + bob + R"(, "password": "short"})", 400, refusal("a password needs at least 12 characters")},
      {"password", R"({"id": )" + std::to_string(*other) + R"(, "password": "twelve chars"})", 404,
       refusal("this site has no such account")},
      {"active", R"({"id": )" + bob + R"(, "active": "false"})", 400, refusal("give \"active\": true or false")},
      {"active", R"({"id": )" + std::to_string(*other) + R"(, "active": false})", 404, refusal("this site has no such account")},
      {"remove", R"({"id": )" + bob + "}", 404, missing("no admin function 'accounts.remove'")},
      {"", "{}", 404, missing("no admin function 'accounts.'")},
  };
  for (const auto& k : cases) {
    auto r = call(k.rest, k.data);
    EXPECT_EQ(r.status, k.status) << k.rest << " " << k.data;
    EXPECT_EQ(body_text(r), k.body) << k.rest << " " << k.data;
  }
  // This must stand before the good changes below, since the log keeps events for the whole case.
  EXPECT_TRUE(events("site_admin.account").empty());

  auto saved = call("save", R"({"id": )" + bob + R"(, "name": " Bobby ", "roles": ["staff"]})");
  ASSERT_EQ(saved.status, 200) << body_text(saved);
  EXPECT_EQ(body_json(saved)["accounts"][0]["name"], "Bobby");
  EXPECT_EQ(body_json(saved)["accounts"][0]["roles"], Json::parse(R"(["staff"])"));
  auto off = call("active", R"({"id": )" + bob + R"(, "active": false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(body_json(off)["accounts"][0]["active"], false);
  // The hash is read just before the call, so the comparison below shows that this call replaced
  // it.
  const std::string old_hash = one("SELECT password_hash FROM qv_users WHERE id = " + bob);
  auto pw = call("password", R"({"id": )" + bob + R"(, "password": "a new password"})");
  ASSERT_EQ(pw.status, 200);
  EXPECT_NE(one("SELECT password_hash FROM qv_users WHERE id = " + bob), old_hash);

  std::vector<std::string> actions;
  for (const auto& ev : events("site_admin.account")) actions.push_back(ev.msg);
  // One event for each successful change, in the order of the calls.
  EXPECT_EQ(actions, (std::vector<std::string>{"site administrator: account save", "site administrator: account active",
                                               "site administrator: account password"}));
}

TEST_F(AccountCalls, WithoutManageableAccountsNothingIsTouched) {
  admin.accounts_manageable = false;
  auto r = call("list");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_text(r), missing("this site has no accounts of the framework's to manage"));
  admin.accounts_manageable = true;
  // Either condition alone is enough for the refusal: first the flag is off with a pool present,
  // now the flag is on without a pool. The unknown name "nothing" gets the same answer, so this
  // check comes before the function is looked up.
  admin.site_pool = nullptr;
  EXPECT_EQ(body_text(call("nothing")), missing("this site has no accounts of the framework's to manage"));
}

TEST_F(AccountCalls, ADatabaseThatRefusesConnectionsAnswers503BeforeTheShortName) {
  // This connection goes to the "postgres" database because it has to outlive the shutdown of the
  // test's own database and open it again at the end.
  PgConnection superuser{PgStream()};
  {
    auto opened = open_connection(test::pg_test_env()->config("postgres"));
    ASSERT_TRUE(opened) << opened.error().text();
    superuser = std::move(*opened);
  }
  // ASSERT_TRUE returns only from this lambda, so after a failed statement the test body still
  // goes on.
  auto run = [&](const std::string& text) {
    auto r = simple_query(superuser, text);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
  };
  // ALLOW_CONNECTIONS false stops new connections but leaves open ones alive, so the next
  // statement ends those. In the other order a client could connect again between the two.
  run("ALTER DATABASE \"" + db.name() + "\" ALLOW_CONNECTIONS false");
  run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db.name() + "'");
  // "nothing" is no function, yet it gets 503 like "list": the connection is taken before the name
  // is looked up.
  for (const char* rest : {"nothing", "list"}) {
    auto r = call(rest);
    EXPECT_EQ(r.status, 503) << rest;
    EXPECT_EQ(body_text(r), refusal("the site's database is unavailable")) << rest;
  }
  const auto failed = events("call.failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[0].msg.starts_with("database unavailable: ")) << failed[0].msg;
  EXPECT_EQ(failed[0].level, LogLevel::error);
  run("ALTER DATABASE \"" + db.name() + "\" ALLOW_CONNECTIONS true");

  // The same pool serves calls again once connections are allowed, and the name that got 503
  // before now gets its 404.
  auto up = call("nothing");
  EXPECT_EQ(up.status, 404);
  EXPECT_EQ(body_text(up), missing("no admin function 'accounts.nothing'"));
}

TEST_F(AccountCalls, AListThatFailsAfterAChangeAnswers500AndTheChangeStays) {
  auto id = upsert_site_user(c, "blog.localhost", "dora", "twelve chars", "Dora", std::nullopt, {});
  ASSERT_TRUE(id);
  // This update has to run before the trigger exists. Afterwards it would fire on c itself and
  // take away the search path that the last query of this case needs.
  sql("UPDATE qv_users SET active = false");
  // The change's own statement leaves the session without a search path, so the list that
  // follows it on the same connection finds no qv_users.
  sql("CREATE FUNCTION lose_path() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "PERFORM set_config('search_path', 'nowhere', false); RETURN NULL; END $$");
  // The false passed to set_config makes the setting last for the session rather than the
  // transaction, so it still holds when the list runs. A statement-level AFTER trigger's return
  // value is ignored, hence the NULL.
  sql("CREATE TRIGGER lose_path AFTER UPDATE ON qv_users FOR EACH STATEMENT EXECUTE FUNCTION lose_path()");
  auto r = call("active", R"({"id": )" + std::to_string(*id) + R"(, "active": true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_text(r), refusal("database error; see the server log"));
  // c is another session with its search path intact, so it can read the row; "t" shows that the
  // change was committed although the answer was 500.
  EXPECT_EQ(one("SELECT active FROM qv_users"), "t");
  EXPECT_EQ(events("site_admin.account").size(), 1u);
  const auto failed = events("call.failed");
  ASSERT_EQ(failed.size(), 1u);
  // The client gets only the general text, while the log has the function's name and PostgreSQL's
  // message with 42P01, the code for an undefined table.
  EXPECT_TRUE(failed[0].msg.starts_with("accounts.active: relation \"qv_users\" does not exist (42P01)")) << failed[0].msg;
}

}  // namespace
}  // namespace qv

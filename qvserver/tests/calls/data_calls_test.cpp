// Data calls against the test cluster: the runners' values unwrapped, the role checks, the
// visitor's cookie on every answer, the database errors by class with their events, and the
// call.proxy event of an act-as session.
#include <gtest/gtest.h>

#include "qvserver/tests/calls/support/calls_fixture.hpp"

namespace qv {
namespace {

using namespace qv::test;  // the fixture, its requests and answer readers

// The base SetUp has to come first: it fills the settings and creates the tables that the handler
// made by build() works on.
struct DataCalls : test::CallsTest {
  void SetUp() override {
    test::CallsTest::SetUp();
    build();
  }
};

TEST_F(DataCalls, RunnersAnswerTheirValueUnwrapped) {
  Jar jar;
  // The fixture seeds two rows, so id 1 exists and the open succeeds.
  Response opened = post("items", {{"command", "open"}, {"id", 1}}, &jar);
  EXPECT_EQ(opened.status, 200) << body_of(opened);
  const Json open_value = test::json_of(opened);
  EXPECT_EQ(open_value["command"], "open");
  // The value is the body itself, not an object that holds it under "rtn".
  EXPECT_FALSE(open_value.contains("rtn"));
  // The first answer sets the new visitor's cookie; the next, with it, sets none.
  EXPECT_EQ(header_names(opened), (std::vector<std::string>{"Content-Type", "Cache-Control", "Set-Cookie"}));
  EXPECT_EQ(headers_named(opened, "cache-control")[0], "no-store");
  // The record gives only a name, so qty is left out. The seeded rows took the serial ids 1 and 2,
  // which makes this one 3; another insert before this line would change the expected body.
  Response saved = post("items", {{"command", "save"}, {"record", {{"fields", {{{"name", "name"}, {"value", "c"}}}}}}}, &jar);
  EXPECT_EQ(body_of(saved), R"({"command":"save","id":3,"message":"","success":true})");
  EXPECT_TRUE(headers_named(saved, "set-cookie").empty());
  // Finding "c" in the list shows that the save reached the table and that a separate call sees
  // it.
  Response listed = post("item_list", Json::object(), &jar);
  ASSERT_EQ(listed.status, 200) << body_of(listed);
  EXPECT_EQ(body_of(listed).find("\"rtn\""), std::string::npos);
  EXPECT_NE(body_of(listed).find("\"c\""), std::string::npos);
  // The total is the two seeded rows plus the one saved above, so this call depends on the order
  // of the test.
  Response counted = post("probe", {{"method", "count"}}, &jar);
  EXPECT_EQ(counted.status, 200) << body_of(counted);
  EXPECT_EQ(test::json_of(counted)["total"], 3);
  EXPECT_TRUE(log->named("call.failed").empty());
}

TEST_F(DataCalls, RolesAreCheckedAndRefusalsCarryTheNewCookie) {
  // No jar is passed, so the request has no cookie and counts as a new visitor, whose cookie comes
  // even with a 403.
  Response anonymous = post("guarded", {{"command", "open"}, {"id", 1}});
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(test::json_of(anonymous)["error"], "sign in to use guarded");
  EXPECT_EQ(header_names(anonymous), (std::vector<std::string>{"Content-Type", "Cache-Control", "Set-Cookie"}));
  account("viewer@x.test", "a long password 1", "Vi", std::nullopt, {"viewer"});
  account("editor@x.test", "a long password 2", "Ed", std::nullopt, {"editor"});
  Jar viewer;
  sign_in(viewer, "viewer@x.test", "a long password 1");
  // A signed-in user without a fitting role gets the same 403 as an anonymous one; only the text
  // differs, and it lists the roles in the order of the definition.
  Response refused = post("guarded", {{"command", "open"}, {"id", 1}}, &viewer);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(test::json_of(refused)["message"], "guarded needs the role editor or admin");
  Jar editor;
  sign_in(editor, "editor@x.test", "a long password 2");
  // The definition lists editor and admin, and this account holds just editor: one of the listed
  // roles is enough.
  EXPECT_EQ(post("guarded", {{"command", "open"}, {"id", 1}}, &editor).status, 200);
}

TEST_F(DataCalls, DataLayerErrorsByKindAndClass) {
  // An empty text leaves the error's wording unchecked. In logged, "?" means that an event must be
  // written but its message isn't compared.
  struct Case {
    std::string name;
    Json data;
    int status;
    std::string text;
    std::string logged;  // the call.failed message, empty when none
  };
  // SQLSTATE 22P02 blames the caller's input, so the database's text is passed on with a 400.
  // 42P01 is a mistake in the site's own SQL: the caller gets a general text and the log the real
  // one. An unknown method or a missing row leaves no event. The ghost definition names a column
  // that the table lacks.
  const Case cases[] = {
      {"probe", {{"method", "bad_number"}}, 400, "invalid input syntax for type integer: \"abc\"",
       "probe: invalid input syntax for type integer: \"abc\" (22P02)"},
      {"probe", {{"method", "missing"}}, 500, "database error; see the server log",
       "probe: relation \"no_such_table\" does not exist (42P01)"},
      {"probe", {{"method", "nothing"}}, 400, "Probe has no method \"nothing\"", ""},
      {"items", {{"command", "open"}, {"id", 99}}, 404, "", ""},
      {"ghost", {{"command", "open"}, {"id", 1}}, 500, "ghost doesn't match the database; see the server log", "?"},
  };
  for (const auto& k : cases) {
    // The log keeps the events of the earlier cases, so each case compares with the count before
    // its own call.
    const auto before = log->named("call.failed").size();
    // A fresh jar for each case makes every caller a new visitor, which the check for exactly one
    // Set-Cookie relies on.
    Jar jar;
    Response answer = post(k.name, k.data, &jar);
    SCOPED_TRACE(k.name + " " + k.data.dump());
    EXPECT_EQ(answer.status, k.status) << body_of(answer);
    const Json body = test::json_of(answer);
    EXPECT_EQ(body["success"], false);
    if (!k.text.empty()) {
      EXPECT_EQ(body["error"], k.text);
    }
    EXPECT_EQ(body["message"], body["error"]);
    EXPECT_EQ(headers_named(answer, "set-cookie").size(), 1u);  // a new visitor, refused or not
    const auto failed = log->named("call.failed");
    if (k.logged.empty()) {
      EXPECT_EQ(failed.size(), before);
    } else {
      // This must stop the test on a mismatch, since back() below would otherwise read another
      // case's event or an empty list.
      ASSERT_EQ(failed.size(), before + 1);
      if (k.logged != "?") {
        EXPECT_EQ(failed.back().msg, k.logged);
      }
      EXPECT_EQ(failed.back().host, "site.test");
      EXPECT_EQ(failed.back().req, "req-1");
      EXPECT_EQ(failed.back().level, LogLevel::error);
    }
  }
  // A unique violation (class 23) answers 409 with the database's message alone; its detail
  // reaches only the log.
  ASSERT_EQ(post("probe", {{"method", "twice"}}).status, 200);
  // The first call inserted k = 1; the same insert again breaks the primary key.
  Response twice = post("probe", {{"method", "twice"}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(test::json_of(twice)["error"], "duplicate key value violates unique constraint \"uniq_pkey\"");
  EXPECT_NE(log->named("call.failed").back().msg.find("(23505): Key (k)=(1) already exists."), std::string::npos);
}

TEST_F(DataCalls, ActingAsAnotherMemberWritesCallProxyBeforeTheRoleCheck) {
  // SetUp has already built a handler from the old settings, so the change needs a second build().
  settings.memberships = MembershipSettings{{}, {"support"}, {}, {}};
  build();
  // Both accounts get an empty role list of their own; their roles come from the memberships in
  // tenant 7.
  const auto helper = account("helper@x.test", "a long password 1", "Helper", 7, {});
  const auto member = account("member@x.test", "a long password 2", "Member", 7, {});
  // The local variable member hides the fixture's method of that name, hence the this->.
  this->member(helper, 7, {"support"});
  this->member(member, 7, {"viewer"});
  Jar jar;
  sign_in(jar, "helper@x.test", "a long password 1");
  Response acting = post("qv.proxy", {{"user", member}}, &jar);
  ASSERT_EQ(acting.status, 200) << body_of(acting);
  EXPECT_EQ(post("items", {{"command", "open"}, {"id", 1}}, &jar).status, 200);
  // The helper now acts with the member's viewer role, so guarded refuses. The refused call still
  // has its event: the two events counted below are items and guarded, and qv.proxy itself adds
  // none.
  EXPECT_EQ(post("guarded", {{"command", "open"}, {"id", 1}}, &jar).status, 403);
  const auto events = log->named("call.proxy");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].msg, "guarded");
  EXPECT_EQ(events[1].level, LogLevel::info);
  // Comparing the dumped text also fixes the order of the fields: first who really calls, then
  // whom they act as.
  EXPECT_EQ(Json(events[1].fields).dump(),
            Json::array({Json::array({"user_id", helper}), Json::array({"as_user_id", member})}).dump());
  EXPECT_TRUE(events[1].fields[0].second.is_number_integer());
}

TEST_F(DataCalls, AnUnreachableDatabaseAnswers503AndIsLogged) {
  auto config = db.config();
  config.port = 1;  // nothing listens there
  // The pool is swapped inside the finished handler, so the failure shows up at the call and not
  // while building.
  calls->pool = make_pg_pool(config, std::chrono::seconds(60), 1);
  Response answer = post("items", {{"command", "open"}, {"id", 1}});
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(test::json_of(answer)["error"], "the database is unavailable");
  ASSERT_EQ(log->named("call.failed").size(), 1u);
  // Only the start of the message is compared; the reason that follows is left open.
  EXPECT_TRUE(log->named("call.failed")[0].msg.starts_with("database unavailable: "));
}

}  // namespace
}  // namespace qv

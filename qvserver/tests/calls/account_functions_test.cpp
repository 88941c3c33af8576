// The built-in account functions against the test cluster: sign-in, who am I and sign-out, the
// throttle, sites without accounts or memberships, organizations, acting as another member and
// password changes, with their answers, cookies and events.
#include <gtest/gtest.h>

#include <chrono>

#include "qvserver/tests/calls/support/calls_fixture.hpp"

namespace qv {
namespace {

using namespace qv::test;  // the fixture, its requests and answer readers

// Both passwords have at least 12 characters and differ from each other, because the password
// change refuses a shorter one and one equal to the current one.
const std::string kPass1 = "first long password";
const std::string kPass2 = "second long password";

// Each test starts from a freshly built site. One that needs other settings changes `settings` and
// calls build() again, before it makes accounts or requests.
struct Accounts : test::CallsTest {
  void SetUp() override {
    test::CallsTest::SetUp();
    build();
  }
  // The lists are positional: roles that count in every organization, roles that let a member act
  // as another, extra roles a role brings along (staff brings auditor), and the organization fixed
  // for a domain.
  void with_memberships(std::map<std::string, std::int64_t> domains = {}) {
    settings.memberships = MembershipSettings{{"staff"}, {"support", "lead"}, {{"staff", {"auditor"}}}, std::move(domains)};
    build();
  }
  // The object's keys in iteration order. Comparing the whole list also catches a member that
  // shouldn't be in an answer.
  std::vector<std::string> members_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
  // A body without "error" reads as "(none)", so an unexpected success shows up as a plain text
  // mismatch. The body has to be a JSON object.
  std::string error_of(const Response& r) { return json_of(r).value("error", "(none)"); }
};

TEST_F(Accounts, SignInWhoAmIAndSignOut) {
  // A new visitor gets an anonymous session from whoami, and its cookie once.
  Jar jar;
  Response first = post("qv.whoami", nullptr, &jar);
  // Comparing the body as text pins the key order and the explicit nulls too, which a comparison
  // of parsed values could miss.
  EXPECT_EQ(body_of(first), R"({"signed_in":false,"success":true,"tenant":null,"user":null})");
  EXPECT_EQ(header_names(first), (std::vector<std::string>{"Content-Type", "Cache-Control", "Set-Cookie"}));
  EXPECT_TRUE(headers_named(post("qv.whoami", nullptr, &jar), "set-cookie").empty());

  const auto ann = account("ann@x.test", kPass1, "Ann", 4, {"editor"});
  // A missing password, a password that is a number, a bare string and null all get the same 400.
  // The requests are malformed, which is kept apart from the 403 for a wrong password.
  for (const Json& data : {Json{{"login", "ann@x.test"}}, Json{{"login", "ann@x.test"}, {"password", 5}}, Json("x"), Json()}) {
    Response r = post("qv.login", data, &jar);
    EXPECT_EQ(r.status, 400) << data.dump();
    EXPECT_EQ(error_of(r), "give \"login\" and \"password\"");
  }
  Response wrong = post("qv.login", {{"login", "ann@x.test"}, {"password", "nope"}}, &jar);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(error_of(wrong), "wrong login or password");
  // A failed sign-in sets no cookie, so the visitor keeps the anonymous session from the first
  // whoami.
  EXPECT_EQ(headers_named(wrong, "set-cookie").size(), 0u);

  Response in = post("qv.login", {{"login", " ANN@x.test"}, {"password", kPass1}}, &jar);
  ASSERT_EQ(in.status, 200) << body_of(in);
  EXPECT_EQ(body_of(in), R"({"success":true,"tenant":4,"user":{"name":"Ann","roles":["editor"]}})");
  EXPECT_EQ(header_names(in), (std::vector<std::string>{"Content-Type", "Cache-Control", "Set-Cookie"}));
  // ASSERT rather than EXPECT, because the next lines index the first event and an empty list
  // would make that undefined.
  ASSERT_EQ(log->named("user.signed_in").size(), 1u);
  EXPECT_EQ(log->named("user.signed_in")[0].msg, "Ann signed in");
  // The fields turn into an array of name and value pairs, so this expects exactly one field, the
  // id that account() returned.
  EXPECT_EQ(Json(log->named("user.signed_in")[0].fields).dump(), Json::array({Json::array({"user_id", ann})}).dump());

  Response me = post("qv.whoami", nullptr, &jar);
  EXPECT_EQ(body_of(me), R"({"signed_in":true,"success":true,"tenant":4,"user":{"name":"Ann","roles":["editor"]}})");
  Response out = post("qv.logout", nullptr, &jar);
  EXPECT_EQ(body_of(out), R"({"success":true,"was_proxy":false})");
  // The empty value with Max-Age=0 makes the browser drop the cookie. Path and the other
  // attributes are pinned along with it.
  EXPECT_EQ(headers_named(out, "set-cookie")[0], "qv_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_FALSE(json_of(post("qv.whoami", nullptr, &jar))["signed_in"]);

  // Signing out needs no session; without memberships the organization functions aren't there.
  EXPECT_EQ(body_of(post("qv.logout", nullptr)), R"({"success":true,"was_proxy":false})");
  // Functions that the settings leave out answer just like the made-up name "qv.other", so a
  // caller can't tell them from functions that don't exist.
  for (const std::string name : {"qv.proxy", "qv.proxy_end", "qv.select_organization", "qv.other"})
    EXPECT_EQ(body_of(post(name, nullptr)), "{\"error\":\"no function '" + name + "'\"}");
}

// The last argument of post() marks the request as HTTPS. The three answers cover a new anonymous
// session, a sign-in and the clearing of the cookie.
TEST_F(Accounts, OverHttpsEveryCookieIsSecure) {
  account("ann@x.test", kPass1, "Ann", std::nullopt, {});
  Jar jar;
  Response who = post("qv.whoami", nullptr, &jar, true);
  Response in = post("qv.login", {{"login", "ann@x.test"}, {"password", kPass1}}, &jar, true);
  Response out = post("qv.logout", nullptr, &jar, true);
  for (const Response* r : {&who, &in, &out}) {
    // Exactly one cookie is required before the first is read; this also shows that none of the
    // three answers adds a second one without the attribute.
    ASSERT_EQ(headers_named(*r, "set-cookie").size(), 1u);
    EXPECT_TRUE(headers_named(*r, "set-cookie")[0].ends_with("; Secure"));
  }
}

TEST_F(Accounts, TheThrottleCountsPerLoginAndPerClient) {
  account("ann@x.test", kPass1, "Ann", std::nullopt, {});
  account("bob@x.test", kPass2, "Bob", std::nullopt, {});
  // One key however the login is written, and for both forms of the client's address.
  const auto mapped = *platform::parse_ip_address("::ffff:127.0.0.1");
  // One spelling per try. If case, spaces or the tab made separate keys, no key would reach five
  // and the sixth try would be let in.
  const std::string forms[] = {"ann@x.test", " ANN@x.test ", "Ann@X.Test", "ann@x.test\t", "ann@x.test"};
  // Read before the first failure, so the time measured later can't be shorter than the age of
  // that failure.
  const auto before_first_failure = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    // Tries 0, 2 and 4 come from the plain IPv4 address, tries 1 and 3 from its IPv6-mapped form.
    // Counted apart they would make three and two, both below the limit.
    Response r = post("qv.login", {{"login", forms[i]}, {"password", "wrong"}}, nullptr, false,
                      i % 2 ? mapped : platform::IpAddress::v4(127, 0, 0, 1));
    EXPECT_EQ(r.status, 403);
  }
  // The password is right this time: once the limit is reached, a correct one doesn't get through
  // either.
  Response refused = post("qv.login", {{"login", "ann@x.test"}, {"password", kPass1}}, nullptr, false, mapped);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_of(refused), "too many failed sign-ins; try again in 15 minutes");
  EXPECT_EQ(header_names(refused), (std::vector<std::string>{"Content-Type", "Cache-Control", "Retry-After"}));
  // 15 minutes from the first failure, in whole seconds: less the time the five failures took.
  const auto wait = std::stoul(headers_named(refused, "retry-after")[0]);
  // The cast drops the fraction of a second, which is why the check below allows one second more.
  const auto taken = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                      before_first_failure);
  // With 2.7 s gone, `taken` is 2 and any wait from 897 to 900 passes. A fixed 900 would fail on a
  // slow machine.
  EXPECT_TRUE(wait <= 900 && wait + taken.count() + 1 >= 900) << wait << " after " << taken.count() << " s";
  // Another login from the same client still signs in; another client with the same login too.
  Jar bob;
  // The five failures also lie well below the client's own limit of 30, so Bob isn't caught by
  // that one either.
  sign_in(bob, "bob@x.test", kPass2);
  EXPECT_EQ(post("qv.login", {{"login", "ann@x.test"}, {"password", kPass1}}, nullptr, false,
                 platform::IpAddress::v4(127, 0, 0, 2))
                .status,
            200);
  // The client's own limit: 30 failures of any logins (these are refused without a password
  // check) shut out every login of that client.
  const auto client = platform::IpAddress::v4(127, 0, 0, 3);
  // The logins are 101 to 130 characters long and so all different. No login gets near its own
  // limit of five, and what grows is the client's count, with the thirtieth failure still answered
  // 403.
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(post("qv.login", {{"login", std::string(101 + i, 'z')}, {"password", "x"}}, nullptr, false, client).status,
              403);
  // Bob has no failures from this address and gives the right password, so the 429 can come only
  // from the client's limit.
  EXPECT_EQ(post("qv.login", {{"login", "bob@x.test"}, {"password", kPass2}}, nullptr, false, client).status, 429);
}

TEST_F(Accounts, ASiteWithoutTheServersAccounts) {
  settings.accounts = false;
  // The role in the second list is needed here: without one, qv.proxy would be answered as an
  // unknown function instead of with the 403 below.
  settings.memberships = MembershipSettings{{}, {"support"}, {}, {}};
  build();
  for (const std::string name : {"qv.login", "qv.proxy", "qv.set_password", "qv.select_organization"}) {
    Response r = post(name, nullptr);
    EXPECT_EQ(r.status, 403) << name;
    EXPECT_EQ(error_of(r), "this site doesn't use the server's accounts");
  }
  // whoami and proxy_end still answer on such a site, and an unknown name is still reported as
  // unknown rather than as a matter of accounts.
  EXPECT_EQ(post("qv.whoami", nullptr).status, 200);
  EXPECT_EQ(post("qv.proxy_end", nullptr).status, 200);
  EXPECT_EQ(body_of(post("qv.nope", nullptr)), R"({"error":"no function 'qv.nope'"})");
}

TEST_F(Accounts, ActingIsOfferedOnlyWithProxyRoles) {
  // Memberships are on but no role allows acting as another. That hides the two proxy functions,
  // while choosing an organization stays available and gets as far as asking for a sign-in.
  settings.memberships = MembershipSettings{};
  build();
  for (const std::string name : {"qv.proxy", "qv.proxy_end"})
    EXPECT_EQ(body_of(post(name, nullptr)), "{\"error\":\"no function '" + name + "'\"}");
  EXPECT_EQ(error_of(post("qv.select_organization", {{"organization", 3}})), "sign in first");
}

TEST_F(Accounts, SignInWithMembershipsAndChoosingAnOrganization) {
  with_memberships();
  // The account's own role, viewer, isn't one that counts in every organization, so it must not
  // show up among the roles Ann gets in organization 3.
  const auto ann = account("ann@x.test", kPass1, "Ann", std::nullopt, {"viewer"});
  member(ann, 3, {"editor"});
  member(ann, 5, {"viewer"});
  const auto sam = account("sam@x.test", kPass2, "Sam", std::nullopt, {"staff"});
  Jar jar;
  // Refusals before the session is read.
  for (const Json& data : {Json{{"organization", "3"}}, Json{{"organization", 1.0}}, Json{{"organization", 1e3}}, Json()})
    EXPECT_EQ(error_of(post("qv.select_organization", data, &jar)), "give \"organization\", an organization id")
        << data.dump();
  EXPECT_EQ(error_of(post("qv.select_organization", {{"organization", 3}}, &jar)), "sign in first");

  const Json in = sign_in(jar, "ann@x.test", kPass1);
  // The answer has "tenant" and "choose" as well as the list of organizations, so a page can see
  // from the sign-in alone that a choice is due.
  EXPECT_EQ(members_of(in), (std::vector<std::string>{"any_organization", "choose", "organizations", "success",
                                                      "tenant", "user"}));
  EXPECT_EQ(in["organizations"].dump(), R"([{"id":3,"roles":["editor"]},{"id":5,"roles":["viewer"]}])");
  EXPECT_EQ(in["any_organization"], false);
  // These are well-formed integers, so they pass the check for 400 and fail on membership with
  // 403. The 4 lies between Ann's organizations 3 and 5.
  for (const std::int64_t id : {0, -1, 4}) {
    Response r = post("qv.select_organization", {{"organization", id}}, &jar);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(error_of(r), "you aren't a member of that organization") << id;
  }
  // Kept before the choice, because post() puts the new cookie into the jar and the old value
  // would be lost.
  const std::string old_cookie = jar.cookies["qv_session"];
  Response chosen = post("qv.select_organization", {{"organization", 3}}, &jar);
  ASSERT_EQ(chosen.status, 200) << body_of(chosen);
  EXPECT_EQ(body_of(chosen), R"({"success":true,"tenant":3,"user":{"name":"Ann","roles":["editor"]}})");
  EXPECT_NE(jar.cookies["qv_session"], old_cookie);
  ASSERT_EQ(log->named("user.organization").size(), 1u);
  EXPECT_EQ(log->named("user.organization")[0].msg, "Ann works in organization 3");
  // A second jar replays the old cookie. It must read as signed out: choosing an organization
  // moves the sign-in to a new session and doesn't leave the old one usable.
  Jar old;
  old.cookies["qv_session"] = old_cookie;
  EXPECT_EQ(json_of(post("qv.whoami", nullptr, &old))["signed_in"], false);
  const Json me = json_of(post("qv.whoami", nullptr, &jar));
  EXPECT_EQ(me["tenant"], 3);
  // The member is absent rather than false, since editor isn't a role that allows acting as
  // another.
  EXPECT_FALSE(me.contains("may_proxy"));
  EXPECT_EQ(me["organizations"].size(), 2u);

  // A role that counts in every organization lets its holder choose any organization.
  Jar staff;
  EXPECT_EQ(sign_in(staff, "sam@x.test", kPass2)["any_organization"], true);
  Response any = post("qv.select_organization", {{"organization", 99}}, &staff);
  // Sam has no membership in 99. The role staff comes from the account, and auditor from the
  // settings, which add it to staff.
  EXPECT_EQ(body_of(any), R"({"success":true,"tenant":99,"user":{"name":"Sam","roles":["staff","auditor"]}})");
  (void)sam;
}

TEST_F(Accounts, ADomainFixesTheOrganization) {
  with_memberships({{"site.test", 3}});
  const auto ann = account("ann@x.test", kPass1, "Ann", std::nullopt, {});
  member(ann, 3, {"editor"});
  Jar jar;
  const Json in = sign_in(jar, "ann@x.test", kPass1);
  EXPECT_EQ(in["tenant"], 3);
  EXPECT_EQ(in["choose"], false);
  // Even asking for the organization that is already in force is refused, with 409 rather than a
  // success that changes nothing.
  Response r = post("qv.select_organization", {{"organization", 3}}, &jar);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error_of(r), "this site's organization is fixed by its domain");
}

TEST_F(Accounts, ActingAsAnotherMember) {
  with_memberships();
  const auto lead = account("lead@x.test", kPass1, "Lea", std::nullopt, {});
  const auto member_id = account("mo@x.test", kPass2, "Mo", std::nullopt, {});
  const auto other_lead = account("ol@x.test", "third long password", "Ol", std::nullopt, {});
  const auto staff = account("st@x.test", "fifth long password", "St", std::nullopt, {"staff"});
  // St is made a member of organization 3 so that the refusal below is about the role staff;
  // without this row it could be the 404 for a user who is no member.
  member(staff, 3, {"viewer"});
  member(lead, 3, {"support"});
  member(member_id, 3, {"viewer"});
  member(other_lead, 3, {"lead"});
  member(member_id, 8, {"viewer"});
  member(lead, 8, {"viewer"});  // two organizations: the lead has to choose one
  Jar jar;
  // The checks run in order: first the form of the request, then the sign-in, then the chosen
  // organization. Nobody is signed in yet, but the string id is reported first.
  EXPECT_EQ(error_of(post("qv.proxy", {{"user", "2"}}, &jar)), "give \"user\", the id of the member to act as");
  EXPECT_EQ(error_of(post("qv.proxy", {{"user", member_id}}, &jar)), "sign in first");
  sign_in(jar, "lead@x.test", kPass1);
  EXPECT_EQ(error_of(post("qv.proxy", {{"user", member_id}}, &jar)), "choose an organization first");
  ASSERT_EQ(post("qv.select_organization", {{"organization", 3}}, &jar).status, 200);
  // The role support, held in organization 3, is what allows this; in organization 8 Lea is a mere
  // viewer.
  EXPECT_EQ(json_of(post("qv.whoami", nullptr, &jar))["may_proxy"], true);
  struct Case {
    std::int64_t user;
    int status;
    std::string error;
  };
  // Lea holds support. Ol is refused for lead, although both are roles that allow acting, and St
  // for a role on the account rather than on the membership.
  const Case cases[] = {
      {lead, 400, "that is your own account"},
      {999999, 404, "no such member in this organization"},
      {other_lead, 403, "that member holds a role you don't; you can't act as them"},  // a proxy role
      {staff, 403, "that member holds a role you don't; you can't act as them"},       // an account role
  };
  for (const auto& k : cases) {
    Response r = post("qv.proxy", {{"user", k.user}}, &jar);
    EXPECT_EQ(r.status, k.status) << k.user;
    EXPECT_EQ(error_of(r), k.error);
  }
  // Lea doesn't hold Mo's role viewer in this organization either, so an ordinary membership role
  // is no obstacle.
  Response acting = post("qv.proxy", {{"user", member_id}}, &jar);
  ASSERT_EQ(acting.status, 200) << body_of(acting);
  EXPECT_EQ(body_of(acting), R"({"proxy":{"by":"Lea"},"success":true,"tenant":3,"user":{"name":"Mo","roles":["viewer"]}})");
  // Acting has a cookie of its own beside qv_session, which is how ending it can lead back to
  // Lea's session without a new sign-in.
  EXPECT_TRUE(headers_named(acting, "set-cookie")[0].starts_with("qv_proxy="));
  const auto started = log->named("user.proxy_started");
  // One event after four refusals and one success: refused attempts aren't logged as started.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].msg, "Lea acts as Mo in organization 3");
  EXPECT_EQ(started[0].level, LogLevel::warn);
  // Both ids are logged, the one who acts first and the member acted as second, so the log tells
  // who was really at work.
  EXPECT_EQ(Json(started[0].fields).dump(),
            Json::array({Json::array({"user_id", lead}), Json::array({"as_user_id", member_id})}).dump());
  const Json me = json_of(post("qv.whoami", nullptr, &jar));
  EXPECT_EQ(me["user"]["name"], "Mo");
  EXPECT_EQ(me["proxy"]["by"], "Lea");
  EXPECT_FALSE(me.contains("may_proxy"));
  EXPECT_EQ(error_of(post("qv.proxy", {{"user", member_id}}, &jar)), "you are already acting as someone else; stop that first");
  EXPECT_EQ(error_of(post("qv.select_organization", {{"organization", 3}}, &jar)),
            "stop acting as someone else before changing organization");
  // kPass2 is Mo's real password, so the refusal comes from the acting itself and not from a wrong
  // current password.
  EXPECT_EQ(error_of(post("qv.set_password", {{"current", kPass2}, {"password", "a new long password"}}, &jar)),
            "a password can't be changed while acting as someone else");

  // Signing out while acting only stops acting.
  Response out = post("qv.logout", nullptr, &jar);
  EXPECT_EQ(body_of(out), R"({"success":true,"was_proxy":true})");
  EXPECT_TRUE(headers_named(out, "set-cookie")[0].starts_with("qv_proxy=;"));
  ASSERT_EQ(log->named("user.proxy_ended").size(), 1u);
  EXPECT_EQ(log->named("user.proxy_ended")[0].msg, "Lea stops acting as Mo");
  // The jar still holds Lea's own session, so the same browser is Lea again right after the
  // sign-out.
  EXPECT_EQ(json_of(post("qv.whoami", nullptr, &jar))["user"]["name"], "Lea");
  // Ending the act-as session when there is none still clears its cookie.
  Response none = post("qv.proxy_end", nullptr, &jar);
  EXPECT_EQ(body_of(none), R"({"success":true,"was_proxy":false})");
  EXPECT_TRUE(headers_named(none, "set-cookie")[0].starts_with("qv_proxy=; "));
  // The count stays at one: ending an act-as session that doesn't exist succeeds but logs nothing.
  EXPECT_EQ(log->named("user.proxy_ended").size(), 1u);

  // A member without a proxy role is told which roles it takes.
  Jar mo;
  sign_in(mo, "mo@x.test", kPass2);
  // Mo belongs to organizations 3 and 8, so one has to be chosen before the check of the role is
  // reached.
  ASSERT_EQ(post("qv.select_organization", {{"organization", 3}}, &mo).status, 200);
  EXPECT_EQ(error_of(post("qv.proxy", {{"user", lead}}, &mo)), "acting as a member needs the role support or lead");
}

TEST_F(Accounts, ChangingThePassword) {
  const auto ann = account("ann@x.test", kPass1, "Ann", 4, {"editor"});
  // Two sessions of the same account: the change is made in `here`, and `there` shows what happens
  // to the others.
  Jar here, there;
  sign_in(here, "ann@x.test", kPass1);
  sign_in(there, "ann@x.test", kPass1);
  struct Case {
    Json data;
    int status;
    std::string error;
  };
  // "eleven char" is exactly 11 characters, one short of the minimum. Each row gives the right
  // current password, so none of them is a failed attempt.
  const Case refusals[] = {
      {{{"current", kPass1}}, 400, "give \"current\" and \"password\""},
      {{{"current", kPass1}, {"password", "eleven char"}}, 400, "a password needs at least 12 characters"},
      {{{"current", kPass1}, {"password", kPass1}}, 400, "the new password is the same as the current one"},
  };
  for (const auto& k : refusals) {
    Response r = post("qv.set_password", k.data, &here);
    EXPECT_EQ(r.status, k.status) << k.data.dump();
    EXPECT_EQ(error_of(r), k.error);
  }
  // All five get 403, so the three refusals above didn't count; had they counted, the limit would
  // have been reached after two of these.
  for (int i = 0; i < 5; ++i) {
    Response r = post("qv.set_password", {{"current", "not it at all"}, {"password", kPass2}}, &here);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(error_of(r), "the current password is wrong");
  }
  Response throttled = post("qv.set_password", {{"current", kPass1}, {"password", kPass2}}, &here);
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(error_of(throttled), "too many failed attempts; try again in 15 minutes");
  // The sign-ins of the login are counted apart.
  Jar third;
  // Signing in works although password changes from this client are now refused, and it opens a
  // third session for the checks below.
  sign_in(third, "ann@x.test", kPass1);
  // From another client the change goes through.
  Response changed = post("qv.set_password", {{"current", kPass1}, {"password", kPass2}}, &here, false,
                          platform::IpAddress::v4(127, 0, 0, 9));
  ASSERT_EQ(changed.status, 200) << body_of(changed);
  EXPECT_EQ(body_of(changed), R"({"message":"Password changed.","success":true})");
  EXPECT_EQ(log->named("user.password_changed").size(), 1u);
  EXPECT_EQ(Json(log->named("user.password_changed")[0].fields).dump(), Json::array({Json::array({"user_id", ann})}).dump());
  // The change ends the account's other sessions, the older one and the one opened after the
  // throttling.
  EXPECT_EQ(json_of(post("qv.whoami", nullptr, &there))["signed_in"], false);
  EXPECT_EQ(json_of(post("qv.whoami", nullptr, &third))["signed_in"], false);
  // The session that made the change stays signed in and keeps its tenant, so the user isn't
  // thrown out by their own change.
  const Json me = json_of(post("qv.whoami", nullptr, &here));
  EXPECT_EQ(me["signed_in"], true);
  EXPECT_EQ(me["tenant"], 4);
  Jar fresh;
  sign_in(fresh, "ann@x.test", kPass2);
}


TEST_F(Accounts, DatabaseFailuresAnswer500AndAreLogged) {
  const auto ann = account("ann@x.test", kPass1, "Ann", 4, {});
  (void)ann;
  Jar jar;
  sign_in(jar, "ann@x.test", kPass1);
  // The accounts' table goes away: the password change fails in the database.
  sql("alter table qv_users rename to qv_users_away");
  // The sessions' table is still there, so the request gets past the sign-in check and fails in
  // the password change itself, as the start of the logged message shows.
  Response change = post("qv.set_password", {{"current", kPass1}, {"password", kPass2}}, &jar);
  EXPECT_EQ(change.status, 500) << body_of(change);
  // The client gets a general text; what went wrong goes to the log.
  EXPECT_EQ(error_of(change), "database error; see the server log");
  ASSERT_EQ(log->named("call.failed").size(), 1u);
  EXPECT_TRUE(log->named("call.failed")[0].msg.starts_with("password change: ")) << log->named("call.failed")[0].msg;
  // Put back first, so that the failures below come from the sessions' table alone.
  sql("alter table qv_users_away rename to qv_users");
  // The sessions' table goes away: every function that reads the session fails there.
  sql("alter table qv_sessions rename to qv_sessions_away");
  Response who = post("qv.whoami", nullptr, &jar);
  EXPECT_EQ(who.status, 500);
  // A session that couldn't be read isn't replaced by a new anonymous one; a cookie here would
  // sign the user out over a passing database fault.
  EXPECT_TRUE(headers_named(who, "set-cookie").empty());
  EXPECT_TRUE(log->named("call.failed").back().msg.starts_with("session: "));
  // A data function reads the session as well, so it fails before its own work and answers with a
  // text about the session.
  Response data = post("items", {{"command", "open"}, {"id", 1}}, &jar);
  EXPECT_EQ(data.status, 500);
  EXPECT_EQ(error_of(data), "the session couldn't be read");
  EXPECT_TRUE(headers_named(data, "set-cookie").empty());
  // One event for each failed request: the password change, whoami and the data call.
  EXPECT_EQ(log->named("call.failed").size(), 3u);
}

}  // namespace
}  // namespace qv

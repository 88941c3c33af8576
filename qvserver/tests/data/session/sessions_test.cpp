// Sessions and act-as sessions against the test cluster; times are moved in the table instead of
// waiting for them to pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/data/session/sessions.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv {
namespace {

using Roles = std::vector<std::string>;

// Each string becomes a cookie header of its own, so {"a=1", "b=2"} tests two headers, while
// {"a=1; b=2"} tests two pieces within one. The list is taken by value so that its strings can be
// moved into the request.
Request with_cookies(std::vector<std::string> cookie_headers) {
  Request r;
  r.method = "POST";
  r.path = "/";
  for (auto& h : cookie_headers) r.headers.emplace_back("cookie", std::move(h));
  return r;
}

// The token of a Set-Cookie text.
std::string token_of(const std::string& set_cookie) {
  // The value ends at the first semicolon. With "qv_session=" and a 43-character token, eq is 10
  // and the semicolon is at 54, so 54 - 10 - 1 = 43 characters are taken.
  const auto eq = set_cookie.find('=');
  return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
}

const std::string kA = std::string(43, 'A');
// Also 43 characters, but ending in an underscore, so the cases that find kB show that this
// character is accepted in a token.
const std::string kB = std::string(42, 'b') + "_";

// Whole texts are compared, which pins the order of the attributes as well: Max-Age follows
// SameSite, and Secure, when asked for, comes last.
TEST(SessionCookies, ExactTexts) {
  EXPECT_EQ(session_cookie_text("qv_session", kA, false), "qv_session=" + kA + "; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(session_cookie_text("qv_session", kA, true),
            "qv_session=" + kA + "; Path=/; HttpOnly; SameSite=Lax; Secure");
  EXPECT_EQ(proxy_cookie_text(kA, false), "qv_proxy=" + kA + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=1800");
  EXPECT_EQ(proxy_cookie_text(kA, true), "qv_proxy=" + kA + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=1800; Secure");
  EXPECT_EQ(cleared_cookie_text("qv_session", false), "qv_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(cleared_cookie_text("qv_proxy", true), "qv_proxy=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure");
}

TEST(SessionCookies, TokensAndTheirHashes) {
  const std::string token = new_session_token();
  ASSERT_EQ(token.size(), 43u);
  // npos means that no character lies outside the letters, digits, "-" and "_". A token with "+",
  // "/" or "=" in it would not be found again by find_cookie.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(new_session_token(), token);
  // SHA-256 of the 43 ASCII characters, in lower-case hexadecimal.
  EXPECT_EQ(session_token_hash(kA), "0f007385b6f9d4b7eeb2748605afe1a984a0a3bfa3f014d09e2a784ce9e5cd1a");
}

TEST(SessionCookies, FindCookie) {
  const std::string good42 = std::string(42, 'x');
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> found;
  };
  // A value counts as a token when it has exactly 43 characters of the URL-safe alphabet, so the
  // near misses differ from a good cookie in one respect, such as length, last character or name.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"qv_session=" + kA}, kA},
      {{"a=1; qv_session=" + kA + "; b=2"}, kA},
      {{"  qv_session=" + kA + "\xc2\xa0;x=y"}, kA},             // Unicode white space trimmed
      {{"qv_session=" + good42}, std::nullopt},                   // 42 characters
      {{"qv_session=" + kA + "x"}, std::nullopt},                 // 44 characters
      {{"qv_session=" + std::string(42, 'A') + "+"}, std::nullopt},
      {{"qv_session=" + std::string(42, 'A') + "/"}, std::nullopt},
      {{"qv_session=" + std::string(42, 'A') + "="}, std::nullopt},
      {{"qv_session=" + kA + "; qv_session=" + kB}, kA},          // the first well-formed one
      {{"qv_session=bad; qv_session=" + kB}, kB},                 // a malformed one hides nothing
      {{"qv_session=bad", "other=1", "qv_session=" + kB}, kB},    // every cookie header in order
      {{"QV_SESSION=" + kA}, std::nullopt},                       // names compared byte for byte
      {{"qv_session =" + kA}, std::nullopt},
      {{"xqv_session=" + kA}, std::nullopt},
      {{"qv_session="}, std::nullopt},
      {{"qv_sessionx=" + kA}, std::nullopt},
  };
  // The first header is printed to tell the cases apart. The empty list has no headers[0], hence
  // the check before it.
  for (const auto& k : cases) {
    EXPECT_EQ(find_cookie(with_cookies(k.headers), "qv_session"), k.found) << (k.headers.empty() ? "" : k.headers[0]);
  }
  // The header name must match as a whole: "cookies" merely begins with "cookie" and is not read.
  Request not_cookie;
  not_cookie.headers.emplace_back("cookies", "qv_session=" + kA);
  EXPECT_EQ(find_cookie(not_cookie, "qv_session"), std::nullopt);
}

// GoogleTest builds a new fixture object for each test, so tables_ready starts as false and
// new_sessions as 0 every time. The tests of table creation and of the purge count depend on that.
// The connection c and the helpers sql and one are inherited.
struct Sessions : test::PgDatabaseTest {
  SessionSettings settings;

  PgResult<SessionView> resolve(const Request& r, std::string_view host = "h",
                                std::optional<std::int64_t> tenant = std::nullopt) {
    return resolve_session(settings, c, r, host, tenant, false);
  }

  // A signed-in session of the account: its cookie header piece.
  std::string signed_in(std::int64_t user_id, std::string_view name, std::string_view host = "h") {
    SessionView view;
    view.tenant = 4;
    view.user_id = user_id;
    view.user_name = std::string(name);
    view.roles = {"member", "staff"};
    // The request has no cookies, so there is no old session to replace, and a second call adds a
    // row beside the first.
    auto made = replace_session(settings, c, with_cookies({}), host, view, false);
    EXPECT_TRUE(made) << made.error().text();
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded above and
    // an empty piece is returned rather than reading a result that is not there.
    return made ? "qv_session=" + token_of(*made->set_cookie) : std::string();
  }

  // An act-as session of `acting` (signed in with `parent`) as account 20: its cookie piece.
  std::string acting_as(const std::string& parent, std::int64_t acting = 10) {
    // The view describes the account acted as, while proxy_by names the member behind it. The
    // parent session is not in the view: start_acting_as takes it from the cookie in the request.
    SessionView as;
    as.tenant = 9;
    as.user_id = 20;
    as.user_name = "Bea";
    as.roles = {"clerk"};
    as.proxy_by = ProxyBy{"Al", acting};
    auto cookie = start_acting_as(settings, c, with_cookies({parent}), "h", as, false);
    EXPECT_TRUE(cookie) << cookie.error().text();
    return cookie ? "qv_proxy=" + token_of(*cookie) : std::string();
  }

  std::string count() { return one("SELECT count(*) FROM qv_sessions"); }
  // The table holds the hash of a token and not the token, so a row is found by hashing what
  // follows the "=" of its cookie piece. The quotes are part of the text, and StartAndEndActingAs
  // cuts the hash out of it with them.
  std::string where(const std::string& piece) {
    return "id_hash = '" + session_token_hash(piece.substr(piece.find('=') + 1)) + "'";
  }
};

TEST_F(Sessions, AnonymousSessionIsMadeOnceAndThenResolved) {
  EXPECT_FALSE(settings.tables_ready);
  auto first = resolve(with_cookies({}), "h", 7);
  ASSERT_TRUE(first) << first.error().text();  // the tables were made on the way
  EXPECT_TRUE(settings.tables_ready);
  ASSERT_TRUE(first->set_cookie);
  EXPECT_EQ(first->tenant, 7);
  EXPECT_FALSE(first->user_id);
  EXPECT_FALSE(first->user_name);
  EXPECT_TRUE(first->roles.empty());
  const std::string token = token_of(*first->set_cookie);
  EXPECT_EQ(one("SELECT id_hash = '" + session_token_hash(token) + "' AND host = 'h' FROM qv_sessions"), "t");
  // The token itself must not be readable in the row, not even as a part of id_hash.
  EXPECT_EQ(one("SELECT count(*) FROM qv_sessions WHERE id_hash LIKE '%" + token + "%'"), "0");

  // The tenant passed here is 8, but the stored session keeps its 7: the argument matters when a
  // session is made, not when one is found.
  auto again = resolve(with_cookies({"qv_session=" + token}), "h", 8);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->set_cookie);
  EXPECT_EQ(again->tenant, 7);
  EXPECT_EQ(count(), "1");

  auto elsewhere = resolve(with_cookies({"qv_session=" + token}), "g");
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->set_cookie);  // another host's token never resolves
  EXPECT_NE(token_of(*elsewhere->set_cookie), token);
}

TEST_F(Sessions, ExpiryAtTheIdleLifetime) {
  settings.idle_lifetime = std::chrono::seconds(600);
  const std::string me = signed_in(10, "Al");
  // Ten seconds short of the 600 allowed, which leaves room for a slow test run.
  sql("UPDATE qv_sessions SET last_seen = now() - interval '590 seconds'");
  auto alive = resolve(with_cookies({me}));
  ASSERT_TRUE(alive) << alive.error().text();
  EXPECT_EQ(alive->user_id, 10);
  EXPECT_EQ(alive->user_name, "Al");
  EXPECT_EQ(alive->roles, (Roles{"member", "staff"}));
  EXPECT_EQ(alive->tenant, 4);
  EXPECT_FALSE(alive->set_cookie);
  EXPECT_EQ(one("SELECT last_seen > now() - interval '60 seconds' FROM qv_sessions"), "t");  // the read moved it

  // Set again because the read above moved last_seen. Exactly 600 seconds already counts as
  // expired, and the age can only have grown by the time resolve looks.
  sql("UPDATE qv_sessions SET last_seen = now() - interval '600 seconds'");
  auto expired = resolve(with_cookies({me}));
  ASSERT_TRUE(expired);
  EXPECT_FALSE(expired->user_id);
  EXPECT_TRUE(expired->set_cookie);
}

TEST_F(Sessions, ReplaceAndEnd) {
  const std::string me = signed_in(10, "Al");
  const std::string proxy = acting_as(me);
  SessionView next;
  next.user_id = 10;
  next.tenant = 5;
  // Both cookies go in one header. The two old rows are deleted and one new row is inserted, which
  // gives the count of 1 below.
  auto replaced = replace_session(settings, c, with_cookies({me + "; " + proxy}), "h", next, true);
  ASSERT_TRUE(replaced) << replaced.error().text();
  ASSERT_TRUE(replaced->set_cookie);
  EXPECT_TRUE(replaced->set_cookie->ends_with("; Secure"));
  EXPECT_EQ(replaced->tenant, 5);
  EXPECT_EQ(count(), "1");  // the old session and its act-as session went
  const std::string now_me = "qv_session=" + token_of(*replaced->set_cookie);

  auto ended = end_session(settings, c, with_cookies({now_me}), "h", false);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "qv_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(count(), "0");
  // Ending without a session is not an error: the caller still gets the text that clears the
  // cookie.
  auto nothing = end_session(settings, c, with_cookies({}), "h", true);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "qv_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure");
  auto no_proxy = end_acting_as(settings, c, with_cookies({}), "h", false);
  ASSERT_TRUE(no_proxy);
  EXPECT_EQ(*no_proxy, "qv_proxy=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

TEST_F(Sessions, ActingAs) {
  const std::string me = signed_in(10, "Al");
  const std::string first = acting_as(me);
  const std::string proxy = acting_as(me);
  EXPECT_EQ(count(), "2");  // the second act-as session replaced the first
  EXPECT_EQ(one("SELECT count(*) FROM qv_sessions WHERE " + where(first)), "0");

  // 1000 seconds is within the default idle lifetime, so the parent is still valid. The check on
  // last_seen below shows that a request resolved as account 20 also refreshes the parent's row.
  sql("UPDATE qv_sessions SET last_seen = now() - interval '1000 seconds' WHERE " + where(me));
  auto as = resolve(with_cookies({me, proxy}));
  ASSERT_TRUE(as) << as.error().text();
  EXPECT_EQ(as->user_id, 20);
  EXPECT_EQ(as->user_name, "Bea");
  EXPECT_EQ(as->roles, Roles{"clerk"});
  EXPECT_EQ(as->tenant, 9);
  EXPECT_EQ(as->proxy_by, (ProxyBy{"Al", 10}));
  EXPECT_FALSE(as->set_cookie);
  EXPECT_EQ(one("SELECT last_seen > now() - interval '60 seconds' FROM qv_sessions WHERE " + where(me)), "t");

  // Made 1,800 s ago: the request resolves as the member's own session.
  sql("UPDATE qv_sessions SET created = now() - interval '1800 seconds' WHERE " + where(proxy));
  // The limit counts from created, not last_seen, so use does not prolong an act-as session, and
  // at exactly 1800 seconds it is over.
  auto own = resolve(with_cookies({me + "; " + proxy}));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->user_id, 10);
  EXPECT_FALSE(own->proxy_by);
  EXPECT_FALSE(own->set_cookie);  // the act-as cookie is ignored, not cleared
  // The same row works again once it is 1790 seconds old, so the refusal above did not delete it.
  sql("UPDATE qv_sessions SET created = now() - interval '1790 seconds' WHERE " + where(proxy));
  auto still = resolve(with_cookies({me + "; " + proxy}));
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->proxy_by);

  // Another session of the same member is not the parent.
  const std::string other = signed_in(10, "Al");
  // The act-as row is tied to the session it was started from. Without that parent the request
  // falls back to the member's own session, here the one of `other`.
  auto not_parent = resolve(with_cookies({other + "; " + proxy}));
  ASSERT_TRUE(not_parent);
  EXPECT_FALSE(not_parent->proxy_by);
  EXPECT_EQ(not_parent->user_id, 10);

  // A parent signed in as someone else than the acting member.
  sql("UPDATE qv_sessions SET user_id = 11 WHERE " + where(me));
  auto other_member = resolve(with_cookies({me + "; " + proxy}));
  ASSERT_TRUE(other_member);
  EXPECT_FALSE(other_member->proxy_by);
  // Put back so that the last case depends on the parent's expiry alone.
  sql("UPDATE qv_sessions SET user_id = 10 WHERE " + where(me));

  // The parent expired: neither resolves, and a new anonymous session is made.
  sql("UPDATE qv_sessions SET last_seen = now() - interval '28800 seconds' WHERE " + where(me));
  auto gone = resolve(with_cookies({me + "; " + proxy}));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->user_id);
  EXPECT_TRUE(gone->set_cookie);
}

TEST_F(Sessions, StartAndEndActingAs) {
  SessionView as;
  as.user_id = 20;
  as.proxy_by = ProxyBy{"Al", 10};
  // The two refusals share one message: here the view names an acting member but the request has
  // no session, and in the second the session is there but proxy_by is empty.
  auto no_session = start_acting_as(settings, c, with_cookies({}), "h", as, false);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().code, "");
  EXPECT_EQ(no_session.error().message, "a proxy session needs a signed-in caller");
  EXPECT_FALSE(no_session.error().detail);
  const std::string me = signed_in(10, "Al");
  as.proxy_by.reset();
  auto no_proxy_by = start_acting_as(settings, c, with_cookies({me}), "h", as, false);
  ASSERT_FALSE(no_proxy_by);
  EXPECT_EQ(no_proxy_by.error().message, "a proxy session needs a signed-in caller");

  const std::string proxy = acting_as(me);
  // "id_hash = " is 10 characters long, so substr(10) leaves the quoted hash of the parent's
  // token, which proxy_parent must equal. Joined to text, a boolean reads "true" and not the "t"
  // of a plain result column.
  EXPECT_EQ(one("SELECT proxy_by || ':' || proxy_by_name || ':' || (proxy_parent = " +
                where(me).substr(10) + ") FROM qv_sessions WHERE " + where(proxy)),
            "10:Al:true");
  auto ended = end_acting_as(settings, c, with_cookies({me + "; " + proxy}), "h", true);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "qv_proxy=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure");
  EXPECT_EQ(count(), "1");
  // end_acting_as never deletes a normal session, even named by the act-as cookie.
  auto not_proxy = end_acting_as(settings, c, with_cookies({"qv_proxy=" + me.substr(me.find('=') + 1)}), "h", false);
  ASSERT_TRUE(not_proxy);
  // Still the member's own row: its token was sent under the act-as cookie's name and deleted
  // nothing.
  EXPECT_EQ(count(), "1");
}

TEST_F(Sessions, DeleteUserSessions) {
  const std::string me = signed_in(10, "Al");
  // Four rows exist after the next two calls: Al on h, Al as 20 on h, Bea on h and Bea on g.
  // Deleting account 20 on h takes the second and third, so an act-as session goes with the
  // account it acts as, and other hosts are left alone.
  acting_as(me);  // Al acts as 20
  signed_in(20, "Bea");
  signed_in(20, "Bea", "g");
  ASSERT_TRUE(delete_user_sessions(c, "h", 20));
  EXPECT_EQ(one("SELECT string_agg(host || coalesce(user_id::text, '-'), ',' ORDER BY host) FROM qv_sessions"),
            "g20,h10");
}

TEST_F(Sessions, PurgeRunsOnTheFirstAndEveryHundredthNewSession) {
  // Made up front because the loop inserts into qv_sessions before the first session is created.
  ASSERT_TRUE(ensure_account_tables(c));
  const SessionView anonymous;
  std::vector<int> purged_at;
  for (int n = 1; n <= 201; ++n) {
    // Puts the idle row back if the last round purged it and does nothing if it is still there.
    // Its host differs from the "h" of the new sessions, so the purge is shown to reach across
    // hosts.
    sql("INSERT INTO qv_sessions (id_hash, host, last_seen) VALUES ('idle', 'other-host', now() - interval '9 hours') "
        "ON CONFLICT DO NOTHING");
    auto made = create_session(settings, c, "h", anonymous, false);
    ASSERT_TRUE(made) << made.error().text();
    // The row was there just before create_session, so its absence now means that this very call
    // ran the purge.
    if (one("SELECT count(*) FROM qv_sessions WHERE id_hash = 'idle'") == "0") purged_at.push_back(n);
  }
  EXPECT_EQ(purged_at, (std::vector<int>{1, 101, 201}));
  EXPECT_EQ(settings.new_sessions.load(), 201u);
}

TEST_F(Sessions, AFailedPurgeFailsTheNewSessionAndKeepsItsRow) {
  ASSERT_TRUE(ensure_account_tables(c));
  sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'no deletes'; END $$");
  sql("CREATE TRIGGER refuse BEFORE DELETE ON qv_sessions FOR EACH ROW EXECUTE FUNCTION refuse()");
  // A row-level trigger fires per deleted row, so without an idle row the purge would delete
  // nothing and would not fail.
  sql("INSERT INTO qv_sessions (id_hash, host, last_seen) VALUES ('idle', 'h', now() - interval '9 hours')");
  auto made = create_session(settings, c, "h", SessionView{}, false);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "no deletes");
  // The idle row and the new one: the insert is not undone when the purge after it fails, although
  // the caller gets an error and no cookie.
  EXPECT_EQ(count(), "2");
}

TEST_F(Sessions, DatabaseErrorsEndTheOperation) {
  settings.tables_ready = true;  // the tables are missing, and nobody makes them
  auto r = resolve(with_cookies({}));
  ASSERT_FALSE(r);
  // The SQLSTATE for an undefined table, passed on as the server gave it.
  EXPECT_EQ(r.error().code, "42P01");
  EXPECT_EQ(settings.new_sessions.load(), 0u);  // a failed insert counts nothing
}

}  // namespace
}  // namespace qv

// The account operations against the test cluster, and the value rules they check first.
#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

#include "qvserver/src/data/session/account_values.hpp"
#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv {
namespace {

using Roles = std::vector<std::string>;

// A connection that was never opened: any statement on it fails, so an answer on it shows that
// no statement ran.
PgConnection unopened() { return PgConnection(PgStream()); }

// Counts pieces, not bytes: a two-byte character repeated 100 times gives 200 bytes. The tests use
// it to land exactly on a length limit or one past it.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// An empty optional means the login is refused. The last case shows the order of the steps: 100
// letters with a space on each side are 102 characters, yet they pass because the length is taken
// after trimming.
TEST(AccountValues, LoginsFoldAndTheRulesHold) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\xa0Bob" in one piece would read the B as part of the escape.
  const std::vector<Case> cases = {
      {"  Alice@Example.COM \t", "alice@example.com"},
      {"\xc2\xa0" "Bob\xe3\x80\x80", "bob"},                  // NBSP and ideographic space trimmed
      {"\xc3\x80\xc3\x89", "\xc3\xa0\xc3\xa9"},               // full lower-casing outside ASCII
      {"\xc4\xb0", "i\xcc\x87"},                              // İ becomes two characters
      {"a\tb", std::nullopt},                                 // a control character inside
      {"a\xc2\x85" "b", std::nullopt},                        // U+0085 inside is a control character
      {"a\x7f", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {repeat("x", 100), repeat("x", 100)},
      {repeat("x", 101), std::nullopt},
      {repeat("\xc3\xa9", 100), repeat("\xc3\xa9", 100)},  // counted in characters, not bytes
      {" " + repeat("y", 100) + " ", repeat("y", 100)},
  };
  for (const auto& k : cases) EXPECT_EQ(normalize_login(k.in), k.out) << k.in;
}

TEST(AccountValues, RolesNamesAndPasswords) {
  EXPECT_TRUE(is_role_name(repeat("a", 40)));
  EXPECT_TRUE(is_role_name("ops_2-x"));
  for (const char* bad : {"", "Admin", "a.b", "a b"}) EXPECT_FALSE(is_role_name(bad)) << bad;
  EXPECT_FALSE(is_role_name(repeat("a", 41)));
  // Only the first refused name is reported: "x y" breaks the rule too but isn't mentioned. An
  // empty optional means every name passed.
  EXPECT_EQ(bad_role_message({"ok", "Bad.Role", "x y"}), "Bad.Role is not a role name (lower-case letters, digits, _ and -)");
  EXPECT_EQ(bad_role_message({"ok"}), std::nullopt);

  EXPECT_FALSE(password_long_enough(repeat("p", 11)));
  EXPECT_TRUE(password_long_enough(repeat("p", 12)));
  EXPECT_TRUE(password_long_enough(repeat("\xc3\xa9", 12)));   // 24 bytes, 12 characters
  EXPECT_FALSE(password_long_enough(repeat("\xc3\xa9", 11)));  // 22 bytes, 11 characters

  // Outer white space goes, including the ideographic space, while the space inside the name
  // stays. A name with nothing left after trimming is refused, not stored empty.
  EXPECT_EQ(checked_account_name("  Ann Lee \xe3\x80\x80"), "Ann Lee");
  EXPECT_EQ(checked_account_name(repeat("n", 120)), repeat("n", 120));
  EXPECT_EQ(checked_account_name(repeat("n", 121)), std::nullopt);
  EXPECT_EQ(checked_account_name(" \t "), std::nullopt);

  EXPECT_EQ(roles_json({"a", "b-c"}), "[\"a\",\"b-c\"]");
  EXPECT_EQ(roles_json({}), "[]");
}

// Starts each test with the account tables made and no accounts. The helpers write session rows
// directly in SQL, so a test controls exactly which account owns a row and which one acts in it.
struct Accounts : test::PgDatabaseTest {
  void SetUp() override {
    PgDatabaseTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function. Without this check the next
    // line would go on to use a connection that may not have been set up.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ensure_account_tables(c));
  }

  // Adding a login that the host already has updates that account and returns its id, which
  // several tests rely on. A failure is recorded with EXPECT because ASSERT can't be used in a
  // function that returns a value; the caller then gets -1.
  std::int64_t add(std::string_view host, std::string_view login, std::string_view password = "correct horse!",
                   std::string_view name = "Someone", std::optional<std::int64_t> tenant = std::nullopt,
                   const Roles& roles = {}) {
    auto id = upsert_site_user(c, host, login, password, name, tenant, roles);
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id.value_or(-1);
  }

  // A session row of the account, or an act-as row in which it acts.
  void session_of(const std::string& id_hash, std::string_view host, std::optional<std::int64_t> user_id,
                  std::optional<std::int64_t> proxy_by = std::nullopt) {
    // An absent user_id or proxy_by is written as the bare word NULL, so the column really is null
    // and matches no account.
    sql("INSERT INTO qv_sessions (id_hash, host, user_id, proxy_by) VALUES ('" + id_hash + "', '" + std::string(host) +
        "', " + (user_id ? std::to_string(*user_id) : "NULL") + ", " + (proxy_by ? std::to_string(*proxy_by) : "NULL") +
        ")");
  }

  // Sorting by id_hash makes the answer independent of insertion order. string_agg over no rows is
  // NULL, which coalesce turns into an empty string.
  std::string sessions() { return one("SELECT coalesce(string_agg(id_hash, ',' ORDER BY id_hash), '') FROM qv_sessions"); }
};

TEST_F(Accounts, LoginFormsAreOneAccountAndEitherSignsIn) {
  const auto first = add("h", "  Alice@Example.COM ", "first password", "Alice");
  const auto second = add("h", "alice@example.com", "second password", "Alice Two", 5, {"staff"});
  EXPECT_EQ(first, second);
  EXPECT_EQ(one("SELECT count(*) || ':' || login || ':' || name FROM qv_users GROUP BY login, name"),
            "1:alice@example.com:Alice Two");
  for (const char* form : {"ALICE@example.com", "\talice@example.com  "}) {
    auto user = check_site_login(c, "h", form, "second password");
    ASSERT_TRUE(user) << user.error().text();
    ASSERT_TRUE(user->has_value()) << form;
    EXPECT_EQ((*user)->id, first);
    EXPECT_EQ((*user)->name, "Alice Two");
    EXPECT_EQ((*user)->tenant, 5);
    EXPECT_EQ((*user)->roles, Roles{"staff"});
  }
  EXPECT_EQ(one("SELECT last_login IS NOT NULL FROM qv_users"), "t");
  // The result has two levels: the outer one fails only when the database does, the inner optional
  // is empty when the sign-in is refused. A wrong password is therefore a successful call without
  // a user.
  auto wrong = check_site_login(c, "h", "alice@example.com", "first password");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->has_value());
  // The same login and password on another host find nothing, since accounts are looked up per
  // host.
  auto other_host = check_site_login(c, "g", "alice@example.com", "second password");
  ASSERT_TRUE(other_host);
  EXPECT_FALSE(other_host->has_value());
}

TEST_F(Accounts, AFailedLastLoginUpdateFailsTheSignIn) {
  add("h", "u");
  sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'no updates'; END $$");
  // The trigger refuses only updates, so reading the account and checking the password still work
  // and the write of last_login is the step that fails.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON qv_users FOR EACH ROW EXECUTE FUNCTION refuse()");
  auto signed_in = check_site_login(c, "h", "u", "correct horse!");
  // The right password isn't enough: the caller gets the database error, carrying the text raised
  // by the trigger, and no user.
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().message, "no updates");
}

// Lends the test's one connection and runs `between` the first time it is given back: while
// the password is checked without a connection.
struct LenderWithAChange final : ConnectionLender {
  LenderWithAChange(PgConnection& connection, std::function<void()> change)
      : c(connection), between(std::move(change)) {}
  // Every loan is the same connection, so the change can run on it too, but only after it was
  // given back.
  PgResult<PgConnection*> borrow() override {
    ++borrows;
    return &c;
  }
  void give_back() override {
    ++given_back;
    // Emptying the member before the call makes the change run once; a later give_back finds an
    // empty function and does nothing.
    if (auto change = std::exchange(between, {})) change();
  }
  PgConnection& c;
  std::function<void()> between;
  int borrows = 0;
  int given_back = 0;
};

TEST_F(Accounts, APasswordChangedWhileItIsCheckedFailsTheSignInAndTheOwnChange) {
  const auto id = add("h", "u", "correct horse!");
  const auto set_to = [&](const char* password) {
    // The closure runs after set_to has returned, so it copies id and the pointer. The pointer
    // stays valid because the passwords given here are string literals.
    return [this, id, password] { ASSERT_TRUE(set_user_password(c, "h", id, password)); };
  };
  // The typed password is right when the account is read. The first give-back then stores "another
  // password", so by the second loan the check rests on a replaced hash and the sign-in must be
  // refused.
  LenderWithAChange changed_meanwhile(c, set_to("another password"));
  auto signed_in = check_site_login(changed_meanwhile, "h", "u", "correct horse!");
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  EXPECT_FALSE(signed_in->has_value());
  // Two loans and one give-back: the connection is returned for the password check and borrowed
  // again for the rest, and that second loan is still out when the call returns.
  EXPECT_EQ((std::pair{changed_meanwhile.borrows, changed_meanwhile.given_back}), (std::pair{2, 1}));
  // The refused sign-in must not leave a last_login behind. The quiet lender below, which changes
  // nothing, shows that the same path does set it otherwise.
  EXPECT_EQ(one("SELECT last_login IS NULL FROM qv_users"), "t");
  LenderWithAChange quiet(c, {});
  auto good = check_site_login(quiet, "h", "u", "another password");
  ASSERT_TRUE(good && good->has_value());
  EXPECT_EQ(one("SELECT last_login IS NULL FROM qv_users"), "f");
  // An own change over a password set meanwhile changes nothing.
  LenderWithAChange changing(c, set_to("a third password"));
  // The current password is right when read, but the third one is stored before the write. The
  // answer is false, not an error, and the sign-in below proves that the third password wasn't
  // overwritten.
  auto own = change_own_password(changing, "h", id, "another password", "my own new password");
  ASSERT_TRUE(own);
  EXPECT_FALSE(*own);
  auto third = check_site_login(c, "h", "u", "a third password");
  ASSERT_TRUE(third && third->has_value());
}

TEST_F(Accounts, RefusalsComeBeforeAnyStatement) {
  PgConnection dead = unopened();
  const std::string login_message(kBadLoginMessage);
  // These inputs have a control character, 101 characters, only spaces, and nothing at all.
  // Storing such a login is an error with a message, while signing in or asking whether it is
  // taken answers as if no such account existed.
  for (const std::string& login : {std::string("a\tb"), repeat("x", 101), std::string("   "), std::string()}) {
    auto r = upsert_site_user(dead, "h", login, "long enough pw", "n", std::nullopt, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), login_message);
    auto found = check_site_login(dead, "h", login, "whatever password");
    ASSERT_TRUE(found) << "a statement ran for " << login;
    EXPECT_FALSE(found->has_value());
    auto taken = login_taken(dead, "h", login);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
  }
  auto short_pw = upsert_site_user(dead, "h", "bob", repeat("p", 11), "n", std::nullopt, {});
  EXPECT_EQ(short_pw.error(), "a password needs at least 12 characters");
  // The first role is valid and the second is one character over the limit of 40, so the check has
  // to go through the whole list and name the one that failed.
  auto bad_role = upsert_site_user(dead, "h", "bob", repeat("p", 12), "n", std::nullopt, {"ok", repeat("r", 41)});
  EXPECT_EQ(bad_role.error(), repeat("r", 41) + " is not a role name (lower-case letters, digits, _ and -)");
  EXPECT_EQ(upsert_membership(dead, 1, 2, {"Up"}).error(), "Up is not a role name (lower-case letters, digits, _ and -)");
  EXPECT_EQ(set_user_password(dead, "h", 1, "short").error(), "a password needs at least 12 characters");
  EXPECT_EQ(update_user_name_roles(dead, "h", 1, "n", {"a.b"}).error(),
            "a.b is not a role name (lower-case letters, digits, _ and -)");
  EXPECT_EQ(update_user_name_roles(dead, "h", 1, repeat("n", 121), {}).error(), "a name is 1-120 characters");
  // A database failure after the checks is the error's display text.
  auto failed = upsert_site_user(dead, "h", "bob", repeat("p", 12), "n", std::nullopt, {});
  // Here the login, password, name and roles all pass, so the call does reach the unopened
  // connection. The failure arrives in the same text error as the refusals above.
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(" ("), std::string::npos) << failed.error();
}

TEST_F(Accounts, PasswordsCountCharacters) {
  const auto id = add("h", "u", repeat("\xc3\xa9", 12));
  auto user = check_site_login(c, "h", "u", repeat("\xc3\xa9", 12));
  ASSERT_TRUE(user && user->has_value());
  EXPECT_EQ((*user)->id, id);
  // Eleven two-byte characters take 22 bytes, well over 12, so a limit counted in bytes would let
  // this password through.
  auto set = set_user_password(c, "h", id, repeat("\xc3\xa9", 11));
  EXPECT_EQ(set.error(), "a password needs at least 12 characters");
}

TEST_F(Accounts, NamesAndRolesAreStoredAndCopiedIntoOwnSessions) {
  const auto id = add("h", "u", "correct horse!", "Old", std::nullopt, {"a"});
  session_of("own", "h", id);
  // The row has proxy_by set, so somebody else acts as the account in it. It starts with the old
  // name and roles so that an unwanted copy would show.
  sql("INSERT INTO qv_sessions (id_hash, host, user_id, user_name, roles, proxy_by) "
      "VALUES ('acted', 'h', " + std::to_string(id) + ", 'Old', '{a}', 99)");
  // The trimmed name and the new roles go to the account and to its own session, which began
  // without a name. The acted row keeps "Old" and its role a.
  auto updated = update_user_name_roles(c, "h", id, "  New Name  ", {"b", "c"});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_TRUE(*updated);
  EXPECT_EQ(one("SELECT name || array_to_json(roles)::text FROM qv_users"), "New Name[\"b\",\"c\"]");
  EXPECT_EQ(one("SELECT user_name || array_to_json(roles)::text FROM qv_sessions WHERE id_hash = 'own'"),
            "New Name[\"b\",\"c\"]");
  EXPECT_EQ(one("SELECT user_name || array_to_json(roles)::text FROM qv_sessions WHERE id_hash = 'acted'"), "Old[\"a\"]");
  for (const std::string& bad : {repeat("n", 121), std::string(" \t ")}) {
    EXPECT_EQ(update_user_name_roles(c, "h", id, bad, {}).error(), "a name is 1-120 characters");
  }
  EXPECT_EQ(one("SELECT name FROM qv_users"), "New Name");
  // The id exists, but on host h. An account of another host counts as not found: the call
  // succeeds with false and changes nothing.
  auto missing = update_user_name_roles(c, "g", id, "Other", {});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(Accounts, ActiveAndPasswordChangesEndTheRightSessions) {
  const auto id = add("h", "u");
  const auto other = add("h", "v");
  const auto elsewhere = add("g", "u");
  session_of("s1", "h", id);
  session_of("s2", "h", other, id);  // the account acts as another member
  session_of("s3", "h", other);
  session_of("s4", "g", elsewhere);

  // The id belongs to host g while the call names h, so neither the account nor any session may
  // change, not even s4, which is that account's own.
  auto foreign = set_user_active(c, "h", elsewhere, false);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
  EXPECT_EQ(sessions(), "s1,s2,s3,s4");
  EXPECT_EQ(one("SELECT active FROM qv_users WHERE host = 'g'"), "t");

  // Switching an account on, even one already active, ends no sessions.
  auto activated = set_user_active(c, "h", id, true);
  ASSERT_TRUE(activated && *activated);
  EXPECT_EQ(sessions(), "s1,s2,s3,s4");

  // Switching off ends the rows where the account is the user (s1) and where it acts as another
  // (s2). The other member's own session s3 and the one on host g stay.
  auto off = set_user_active(c, "h", id, false);
  ASSERT_TRUE(off && *off);
  EXPECT_EQ(sessions(), "s3,s4");
  auto signed_in = check_site_login(c, "h", "u", "correct horse!");
  ASSERT_TRUE(signed_in);
  EXPECT_FALSE(signed_in->has_value());
  // An account switched off can't sign in and isn't found by its id either, so code that looks up
  // a user this way sees it as gone.
  auto by_id = site_user_by_id(c, "h", id);
  ASSERT_TRUE(by_id);
  EXPECT_FALSE(by_id->has_value());

  // A password set for an account ends its sessions, here s3. The row s2, which also named this
  // account, went in the step before.
  auto reset = set_user_password(c, "h", other, "a brand new password");
  ASSERT_TRUE(reset && *reset);
  EXPECT_EQ(sessions(), "s4");
  auto gone = set_user_password(c, "h", 424242, "a brand new password");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(Accounts, UpsertEndsTheSessionsOfAReplacedAccount) {
  const auto id = add("h", "u");
  const auto other = add("h", "v");
  session_of("own", "h", id);
  session_of("acting", "h", other, id);
  session_of("others", "h", other);
  // "U" folds to "u", so this replaces the first account instead of adding one. Its own session
  // and the one where it acts as v are ended; v's own session is kept.
  EXPECT_EQ(add("h", "U", "replaced password"), id);
  EXPECT_EQ(sessions(), "others");
}

TEST_F(Accounts, ChangeOwnPasswordAnswersByType) {
  const auto id = add("h", "u", "current password");
  PgConnection dead = unopened();
  // Failures come as one of two types: PasswordRefusal for a new password that breaks a rule,
  // PgError for the database. The two refusals on the unopened connection show that the rules are
  // checked first.
  auto short_pw = change_own_password(dead, "h", id, "current password", "short");
  ASSERT_FALSE(short_pw);
  ASSERT_TRUE(std::holds_alternative<PasswordRefusal>(short_pw.error()));
  EXPECT_EQ(std::get<PasswordRefusal>(short_pw.error()).message, "a password needs at least 12 characters");
  // Compares the two typed passwords with each other, so it needs neither the stored hash nor a
  // query.
  auto same = change_own_password(dead, "h", id, "current password", "current password");
  ASSERT_FALSE(same);
  EXPECT_EQ(std::get<PasswordRefusal>(same.error()).message, "the new password is the same as the current one");
  auto failed = change_own_password(dead, "h", id, "current password", "another password");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<PgError>(failed.error()));

  // A wrong current password, like an account of another host, is the answer false and neither
  // kind of error.
  auto wrong = change_own_password(c, "h", id, "not the password", "another password");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  auto other_host = change_own_password(c, "g", id, "current password", "another password");
  ASSERT_TRUE(other_host);
  EXPECT_FALSE(*other_host);

  session_of("kept", "h", id);
  auto changed = change_own_password(c, "h", id, "current password", "another password");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  // Changing one's own password keeps the session, whereas set_user_password ends the account's
  // sessions.
  EXPECT_EQ(sessions(), "kept");
  auto signed_in = check_site_login(c, "h", "u", "another password");
  ASSERT_TRUE(signed_in && signed_in->has_value());
}

TEST_F(Accounts, MembershipsAndLookups) {
  const auto id = add("h", "u", "correct horse!", "U", 3, {"a"});
  // The tenants are added as 20, 10, 30 so that the sorted list below can't come from insertion
  // order. Tenant 30 is made inactive and has to be missing from it.
  ASSERT_TRUE(upsert_membership(c, id, 20, {"x", "y"}));
  ASSERT_TRUE(upsert_membership(c, id, 10, {}));
  ASSERT_TRUE(upsert_membership(c, id, 30, {"z"}));
  sql("UPDATE qv_memberships SET active = false WHERE tenant = 30");
  auto listed = list_memberships(c, id);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<Membership>{{10, {}}, {20, {"x", "y"}}}));
  ASSERT_TRUE(upsert_membership(c, id, 30, {"w"}));  // made active again with its new roles
  listed = list_memberships(c, id);
  ASSERT_TRUE(listed);
  // The list is sorted by tenant, so the reactivated 30 comes last.
  EXPECT_EQ(listed->back(), (Membership{30, {"w"}}));

  auto by_id = site_user_by_id(c, "h", id);
  ASSERT_TRUE(by_id && by_id->has_value());
  EXPECT_EQ((*by_id)->name, "U");
  EXPECT_EQ((*by_id)->tenant, 3);
  EXPECT_EQ((*by_id)->roles, Roles{"a"});
  auto foreign = site_user_by_id(c, "g", id);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->has_value());

  auto taken = login_taken(c, "h", " U ");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
  sql("UPDATE qv_users SET active = false");
  // An inactive account still holds its login, as its row remains under the unique constraint on
  // host and login. Offering the login as free would lead to a clash or to replacing that account.
  taken = login_taken(c, "h", "u");
  EXPECT_TRUE(taken && *taken);
  taken = login_taken(c, "g", "u");
  EXPECT_TRUE(taken && !*taken);
}

TEST_F(Accounts, ListSiteUsersJson) {
  auto empty = list_site_users_json(c, "h");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, Json::array());
  // b is added before a but listed after it, so the order isn't that of the ids. The account on
  // host g has a name that would sort first, which makes it easy to see if it slipped in.
  const auto b = add("h", "b", "correct horse!", "bob", std::nullopt, {"x", "y"});
  const auto a = add("h", "a", "correct horse!", "Anna");
  add("g", "c", "correct horse!", "Aaron");
  ASSERT_TRUE(check_site_login(c, "h", "a", "correct horse!"));
  // Half an hour before midnight UTC is chosen on purpose: a date formed in a zone one hour ahead
  // would read 2024-03-06.
  sql("UPDATE qv_users SET created = '2024-03-05 23:30:00+00'");
  // Unlike the sign-in and the lookup by id, the list keeps inactive accounts and marks them.
  ASSERT_TRUE(set_user_active(c, "h", b, false));
  auto listed = list_site_users_json(c, "h");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], a);
  EXPECT_EQ((*listed)[0]["login"], "a");
  EXPECT_EQ((*listed)[0]["name"], "Anna");
  EXPECT_EQ((*listed)[0]["roles"], Json::array());
  EXPECT_EQ((*listed)[0]["active"], true);
  EXPECT_EQ((*listed)[0]["created"], "2024-03-05");
  EXPECT_TRUE((*listed)[0]["last_login"].is_string());
  EXPECT_EQ((*listed)[1]["id"], b);
  EXPECT_EQ((*listed)[1]["roles"], (Json{"x", "y"}));
  EXPECT_EQ((*listed)[1]["active"], false);
  // This account never signed in, so its last_login is a JSON null, not an empty string.
  EXPECT_TRUE((*listed)[1]["last_login"].is_null());
}

TEST_F(Accounts, LegacyAdministratorRows) {
  auto none = read_legacy_admin_rows(c);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  // Host '@' with node_admin and host '@shop' with site_admin are the two pairs that count. The
  // other three rows each miss one condition: the role doesn't fit the host, the account is
  // inactive, or the host has no @.
  sql("INSERT INTO qv_users (host, login, password_hash, name, roles, created) VALUES "
      "('@', 'root', 'h1', 'Root', '{node_admin}', '2023-01-02 03:04:05+00'), "
      "('@shop', 'keeper', 'h2', 'Keeper', '{x,site_admin}', '2023-06-07 08:09:10.5+00'), "
      "('@shop', 'wrong', 'h3', '', '{node_admin}', now()), "
      "('@', 'off', 'h4', '', '{node_admin}', now()), "
      "('shop', 'plain', 'h5', '', '{site_admin}', now())");
  sql("UPDATE qv_users SET active = false WHERE login = 'off'");
  sql("INSERT INTO qv_sessions (id_hash, host) VALUES ('admin', '@'), ('site', 'shop')");
  auto rows = read_legacy_admin_rows(c);
  ASSERT_TRUE(rows) << rows.error().text();
  // The @ is cut from the host, so '@' becomes an empty string and '@shop' becomes shop. The time
  // is written in UTC with the fraction dropped: 08:09:10.5 gives 08:09:10Z.
  EXPECT_EQ(*rows, (std::vector<LegacyAdminRow>{{"", "root", "Root", "h1", "2023-01-02T03:04:05Z"},
                                                 {"shop", "keeper", "Keeper", "h2", "2023-06-07T08:09:10Z"}}));
  ASSERT_TRUE(delete_legacy_admin_rows(c));
  // Deleting reaches further than reading: the rows "wrong" and "off" were not returned but are
  // removed as well. Hosts without the @ keep their accounts and sessions.
  EXPECT_EQ(one("SELECT string_agg(login, ',') FROM qv_users"), "plain");
  EXPECT_EQ(sessions(), "site");
}

}  // namespace
}  // namespace qv

// The console's pieces without a listener: administrators in a temporary node.db, the setup
// code, the cookie reader, sessions on a fake clock, and the router's answers over a node that
// isn't running.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "qvserver/src/console/console_accounts.hpp"
#include "qvserver/src/console/console_calls.hpp"
#include "qvserver/src/console/console_router.hpp"
#include "qvserver/src/console/console_server.hpp"
#include "qvserver/src/console/console_state.hpp"
#include "qvserver/src/console/program_port.hpp"
#include "qvserver/src/node/node.hpp"
#include "qvserver/src/store/api_token.hpp"
#include "qvserver/src/webassets/web_assets.hpp"
#include "qvserver/tests/conn/support/harness.hpp"
#include "qvserver/tests/lib/manual_clock.hpp"
#include "qvserver/tests/store/support/failing_store.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own folder, so tests running at the same time never meet in one node.db. The
// folder lives as long as the object, which makes its place among other locals or members matter:
// whatever opens files in it is best declared after it and so destroyed first.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "qv-console-XXXXXX").string();
    // mkdtemp replaces the six X's in the buffer it is given, so it needs a writable string rather
    // than a literal.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    // With an error_code, a folder that can't be removed is ignored; the throwing overload would
    // end the program from inside a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Creates the missing parent folders and replaces any earlier content. The stream is a temporary,
// closed at the end of its statement, so the bytes are in the file before the caller goes on to
// read or import it.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The table holds the edges of the rule: 1 to 100 characters, starting with a lower-case letter, a
// digit or an underscore, while dot, hyphen, @ and + are accepted only further in. The last entry
// is a name with UTF-8 letters, refused because only ASCII letters count.
TEST(ConsoleAccounts, NameRule) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},          {"_admin", true},          {"9lives", true},     {"ann@example.org", true},
      {"a+b", true},        {"a.b-c_d", true},         {"", false},          {std::string(100, 'a'), true},
      {std::string(101, 'a'), false}, {"Admin", false}, {"an admin", false}, {".a", false},
      {"-a", false},        {"@a", false},             {"+a", false},        {"\xc3\xa9t\xc3\xa9", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_console_account_name(name), ok) << name;
}

// Walks one account through refusal, creation, password change and deletion on a single store, so
// each step depends on the rows the steps before it left.
TEST(ConsoleAccounts, SetCheckListDelete) {
  TempFolder dir;
  // No accounts.json exists here. The path still matters, because the store is found from it: the
  // data folder is the one above "admin", and node.db lies there.
  auto store = import_console_accounts(dir.path / "admin" / "accounts.json");
  ASSERT_TRUE(store) << store.error().one_line();
  const std::pair<std::string, std::string> refused[] = {
      {"Bad Name", "an account's name is a short name or an email address: lower-case letters, digits and . _ - @ +"},
      {"ann", "the password must have at least 12 characters"},
  };
  // The password is long enough on its own, so only the name can be the reason for this refusal;
  // the next check turns that round with a good name and a password of eleven characters, one
  // short.
  EXPECT_EQ(set_console_account(*store, refused[0].first, "long enough password").error().one_line(),
            refused[0].second);
  EXPECT_EQ(set_console_account(*store, "ann", "elevenchars").error().one_line(), refused[1].second);
  // Six two-byte characters are twelve bytes but six characters.
  EXPECT_FALSE(set_console_account(*store, "ann", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"));
  // Twelve characters, some of several bytes, pass.
  const std::string pass = "p\xc3\xa4ssw\xe2\x82\xacrd1234";
  // The password is 15 bytes long but 12 characters: the a-umlaut takes two bytes and the euro
  // sign three. It sits exactly on the minimum when characters are counted.
  ASSERT_TRUE(set_console_account(*store, "ann", pass));
  EXPECT_TRUE(check_console_password(store->store, "ann", pass).value());
  EXPECT_FALSE(check_console_password(store->store, "ann", pass + "x").value());
  // An unknown name is an ordinary false, like a wrong password. An error result is kept for a
  // check that could not be made, and value() would fail the test on one.
  EXPECT_FALSE(check_console_password(store->store, "nobody", pass).value());
  const auto before = list_console_accounts(store->store);
  ASSERT_EQ(before.size(), 1u);
  // A new password keeps the row's creation time.
  ASSERT_TRUE(set_console_account(*store, "ann", "another good password"));
  EXPECT_EQ(list_console_accounts(store->store), before);
  EXPECT_TRUE(check_console_password(store->store, "ann", "another good password").value());
  // Only ann is left, yet deleting bob reports the missing name: whether the account exists is
  // settled before the rule about the last account.
  EXPECT_EQ(delete_console_account(*store, "bob").error().one_line(), "no account named bob");
  EXPECT_EQ(delete_console_account(*store, "ann").error().one_line(), "the last account can't be deleted");
}

// Covers a file that turns up beside a store already in use: the store's row wins over the file's
// row of the same name, new names are added, and the file is moved out of the way so that it isn't
// imported again.
TEST(ConsoleAccounts, ImportKeepsExistingRowsAndRenamesTheFile) {
  TempFolder dir;
  const fs::path file = dir.path / "admin" / "accounts.json";
  {
    auto store = import_console_accounts(file);  // no file: only the store
    ASSERT_TRUE(store);
    // The inner block ends here, so this store object is gone before the second import opens the
    // same database; ann's row has to be found on disk.
    ASSERT_TRUE(set_console_account(*store, "ann", "ann's own password"));
  }
  // The file's ann carries the hash "x", which no password could match, so ann's password working
  // afterwards proves that her row was left alone. "Old Bob" breaks the name rule with its
  // capitals and its space.
  write_file(file, R"({"accounts":[{"name":"ann","hash":"x","created":"then"},)"
                   R"({"name":"Old Bob","hash":"pbkdf2-sha256$1$AA==$AA==","created":"2020"}]})");
  // An earlier import left its renamed file behind. The new rename has to replace it, which the
  // check of the first 13 characters at the end confirms.
  write_file(dir.path / "admin" / "accounts.json.imported", "an older import");
  auto store = import_console_accounts(file);
  ASSERT_TRUE(store) << store.error().one_line();
  EXPECT_TRUE(check_console_password(store->store, "ann", "ann's own password").value());
  const auto rows = list_console_accounts(store->store);
  ASSERT_EQ(rows.size(), 2u);
  // ann was stored first but comes second in the list, which fits an order by the bytes of the
  // name: "O" sorts before "a".
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Old Bob", "2020"}));  // rules skipped
  EXPECT_FALSE(fs::exists(file));
  std::ifstream imported(dir.path / "admin" / "accounts.json.imported");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(imported), {}).substr(0, 13), R"({"accounts":[)");
}

// Two ways to fail with opposite effects on the store: a file that can't be parsed adds nothing
// and stays in place, while a failed rename comes after the rows are written.
TEST(ConsoleAccounts, ImportFailures) {
  TempFolder dir;
  const fs::path file = dir.path / "admin" / "accounts.json";
  write_file(file, "{not json");
  auto broken = import_console_accounts(file);
  ASSERT_FALSE(broken);
  // rfind with position 0 can match only at the start, so this asks whether the message begins
  // with the file's path.
  EXPECT_EQ(broken.error().one_line().rfind(file.string() + ": ", 0), 0u) << broken.error().one_line();
  EXPECT_TRUE(fs::exists(file));
  // A rename that fails keeps the written rows; a later import finishes the move.
  write_file(file, R"({"accounts":[{"name":"cy","hash":"h","created":"c"}]})");
  // Writing a file "inside" makes accounts.json.imported a folder that isn't empty. A file can't
  // be renamed over that, so the move fails while everything before it succeeds.
  write_file(dir.path / "admin" / "accounts.json.imported" / "inside", "x");
  auto blocked = import_console_accounts(file);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().one_line().rfind(file.string() + ": ", 0), 0u) << blocked.error().one_line();
  // Opens the database directly instead of importing again, so the one row seen here can only come
  // from the import that failed at its rename.
  auto store = open_node_db(dir.path / "node.db");
  ASSERT_TRUE(store);
  EXPECT_EQ(list_console_accounts(*store).size(), 1u);
  fs::remove_all(dir.path / "admin" / "accounts.json.imported");
  // cy is already in the store, so this run keeps the row and only has the rename left to do. That
  // is what makes it harmless to repeat an import after a failure.
  ASSERT_TRUE(import_console_accounts(file));
  EXPECT_FALSE(fs::exists(file));
  // A bare file name has no folder two levels up where node.db could go, so the import is refused
  // with a message of its own.
  EXPECT_EQ(import_console_accounts("accounts.json").error().one_line(), "accounts.json: no data folder above it");
}

// The console's certificate pair: made once, then read as it is; a pair whose halves don't belong
// together fails the start.
TEST(ConsoleCertificate, MadeOnceAndAMismatchedPairRefused) {
  TempFolder t;
  const fs::path admin = t.path / "admin";
  // The first call has to create the pair in a folder that doesn't exist yet. The second call,
  // below, must read the same files: a fresh certificate would differ in its bytes and browsers
  // would have to accept it again.
  ASSERT_TRUE(console_certificate(admin));
  std::ifstream cert_in(admin / "console-cert.pem");
  const std::string cert((std::istreambuf_iterator<char>(cert_in)), {});
  ASSERT_TRUE(console_certificate(admin));
  std::ifstream again(admin / "console-cert.pem");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), cert) << "an existing pair is kept";

  auto other = self_signed_certificate(std::vector<std::string>{"localhost"});
  ASSERT_TRUE(other);
  // Only the key is replaced. The certificate on disk still belongs to the first key, so both
  // halves are well formed and only comparing them with each other can find the mismatch.
  write_file(admin / "console-key.pem", other->key_pem);
  auto refused = console_certificate(admin);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().one_line().empty());
}

// The code's form is checked on 50 samples because it is random: four characters, a hyphen, four
// characters. The alphabet has 32 characters and leaves out I, O, 0 and 1, which are easily
// confused when a person copies the code.
TEST(ConsoleSetupCode, FormAndNormalising) {
  for (int i = 0; i < 50; ++i) {
    const auto code = new_setup_code();
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    for (std::size_t j : {0, 1, 2, 3, 5, 6, 7, 8})
      EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(code[j]), std::string_view::npos) << code;
  }
  // Normalising raises letters to upper case and drops hyphens, spaces and non-ASCII characters,
  // so a code can be typed with or without its hyphen. Input with nothing usable in it becomes the
  // empty string. The literal before "2" is split because the digit would otherwise be read as
  // part of the hex escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ABCD-EFGH", "ABCDEFGH"}, {"abcd efgh", "ABCDEFGH"}, {" ab-cd-ef-gh ", "ABCDEFGH"},
      {"a\xc3\xa9" "2", "A2"},   {"", ""},                  {"--", ""},
  };
  for (const auto& [typed, normal] : cases) EXPECT_EQ(normalize_setup_code(typed), normal) << typed;
}

// Builds a request as the router receives it, with path and query already apart. A query of
// nullopt means the address had no question mark, which is distinct from an empty query. Callers
// write header names in lower case.
Request request_with(std::string method, std::string path, Headers headers = {}, std::string body = {},
                     std::optional<std::string> query = std::nullopt) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(ConsoleCookie, OnlyTheFirstCookieHeaderIsRead) {
  struct Case {
    Headers headers;
    std::optional<std::string_view> token;
  };
  // The first match in the header wins, spaces around a pair are trimmed, and the name must match
  // whole. A cookie with an empty value yields an empty token, not nullopt; the API answers the
  // two differently, with "your session has ended" and "log in first". The last case has the
  // session in a second cookie header, which is ignored.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"cookie", "qvs_session=abc"}}, "abc"},
      {{{"cookie", "a=1;  qvs_session=abc ; qvs_session=def"}}, "abc"},
      {{{"cookie", "qvs_session="}}, ""},
      {{{"cookie", "xqvs_session=abc; qvs_sessionx=1"}}, std::nullopt},
      {{{"cookie", "a=1"}, {"cookie", "qvs_session=abc"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = request_with("GET", "/", c.headers);
    EXPECT_EQ(session_cookie_value(r), c.token) << testing::PrintToString(c.headers);
  }
  // The second argument leaves out Secure, without which a browser wouldn't send the cookie back
  // over plain HTTP; the other attributes stay the same.
  EXPECT_EQ(session_cookie("t", false), "qvs_session=t; Path=/; Secure; HttpOnly; SameSite=Strict");
  EXPECT_EQ(session_cookie("t", true), "qvs_session=t; Path=/; HttpOnly; SameSite=Strict");
  // Max-Age=0 makes the browser drop the cookie. Name and Path must equal those it was set with,
  // or the browser would treat it as a different cookie and keep the old one.
  EXPECT_EQ(cleared_session_cookie(false), "qvs_session=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
}

// A console state over a temporary store and a node that isn't running.
struct ConsoleFixture : testing::Test {
  // Members are destroyed in reverse order, so state goes before the node it points to with a
  // plain pointer, and the folder goes last. Keep dir first and state after node, log and t when
  // adding members.
  TempFolder dir;
  test::ManualClock t;
  std::shared_ptr<test::CaptureLog> log = std::make_shared<test::CaptureLog>();
  std::shared_ptr<Node> node = std::make_shared<Node>(NodeSettings{}, log);
  std::shared_ptr<ConsoleState> state;
  ConsoleFixture() {
    auto store = import_console_accounts(dir.path / "admin" / "accounts.json");
    // 600s is the idle time the session tests count with, and ABCD-EFGH is the set-up code they
    // type. The clock comes from t, so time passes only when a test calls advance.
    state = std::make_shared<ConsoleState>(ConsoleStateParts{std::move(*store), dir.path / "logs",
                                                             dir.path / "admin" / "setup-code.txt", 600s,
                                                             node.get(), log, "ABCD-EFGH", false, t.clock()});
  }
  // Each call makes a new router over the same state, so anything remembered between two requests,
  // such as sessions and failed sign-ins, has to be in ConsoleState. The request counts as secure,
  // which is why an https origin passes the origin check and an http one with the same host
  // doesn't.
  Response call(const Request& request, const std::string& ip = "127.0.0.1") {
    RequestContext context;
    context.client_ip = *platform::parse_ip_address(ip);
    context.secure = true;
    return ConsoleRouter(state).handle(request, context);
  }
};

// A body of another kind reads as empty, so a wrong kind shows up as a failed comparison with the
// expected text.
std::string body_of(const Response& r) {
  const auto* bytes = std::get_if<BytesBody>(&r.body);
  return bytes ? bytes->bytes : std::string();
}

std::string header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<none>";
}

// Two limits run side by side: 600 s without use, and 43,200 s (twelve hours) since the session
// was made, however busy it is. The fake clock lets both be tested to the second.
TEST_F(ConsoleFixture, SessionsEndIdleOrAfterTwelveHours) {
  const auto a = state->create_session("ann").value();
  EXPECT_EQ(a.token.size(), 64u);
  EXPECT_EQ(a.csrf.size(), 32u);
  // Used every 5 minutes, it lives until 43,200 s after it was made.
  for (int i = 0; i < 143; ++i) {
    // 143 steps of 300 s make 42,900 s. Each step is within the idle time and each lookup counts
    // as a use, so only the total age is left to end the session.
    t.advance(300s);
    ASSERT_TRUE(state->find_session(a.token)) << i;
  }
  t.advance(299s);  // 43,199 s
  ASSERT_TRUE(state->find_session(a.token));
  // The age is now exactly 43,200 s and the session is over, so the limit itself is already
  // outside. It was used one second ago, which rules out the idle time as the cause.
  t.advance(1s);
  EXPECT_FALSE(state->find_session(a.token));
  EXPECT_EQ(state->session_count(), 0u);
  // Idle for the idle time: gone, and removed from the map on the lookup.
  const auto b = state->create_session("bob").value();
  // A use after 599 s succeeds and starts the idle time again. The 600 s that follow are counted
  // from that use, and reaching exactly 600 ends the session.
  t.advance(599s);
  EXPECT_TRUE(state->find_session(b.token));
  t.advance(600s);
  // An ended session stays in the map until something touches it, so the count is still 1 here;
  // the lookup on the next line is what removes it.
  EXPECT_EQ(state->session_count(), 1u);
  EXPECT_FALSE(state->find_session(b.token));
  EXPECT_EQ(state->session_count(), 0u);
  // Making a session purges the ended ones; an account's sessions end but the kept one.
  const auto c1 = state->create_session("cy").value();
  const auto c2 = state->create_session("cy").value();
  const auto d = state->create_session("di").value();
  // The second argument names the one session of the account to keep. nullopt says that no new
  // password goes with the call. Sessions of other accounts, such as di's, are left alone.
  state->end_account_sessions("cy", c2.token, std::nullopt);
  EXPECT_FALSE(state->find_session(c1.token));
  EXPECT_TRUE(state->find_session(c2.token));
  EXPECT_TRUE(state->find_session(d.token));
}

TEST_F(ConsoleFixture, EveryAnswerCarriesTheFiveHeaders) {
  // The list mixes successes, refusals and unknown addresses on purpose: the headers must be on
  // error answers as well, whichever branch of the router made them.
  const Request requests[] = {
      request_with("GET", "/"),
      request_with("POST", "/"),
      request_with("HEAD", "/health"),
      request_with("POST", "/health"),
      request_with("GET", "/qv"),
      request_with("GET", "/api/status"),
      request_with("GET", "/api/setup"),
      request_with("DELETE", "/qv", {}, {}, "/execute/whoami"),
  };
  for (const auto& r : requests) {
    const auto answer = call(r);
    EXPECT_EQ(header(answer, "Cache-Control"), "no-store") << r.method << r.path;
    EXPECT_EQ(header(answer, "Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
              "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(header(answer, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header(answer, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(answer, "Referrer-Policy"), "no-referrer");
  }
  // A wrong method on a page address gets the plain 404 as an unknown path does, without an Allow
  // header's 405; that form is kept for /qv.
  const auto not_found = call(request_with("POST", "/"));
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(body_of(not_found), "404 Not Found");
  EXPECT_EQ(header(not_found, "Content-Type"), "text/plain; charset=utf-8");
  // The fixture's node is never started, so health reports 503 with "stopped" as the status.
  EXPECT_EQ(call(request_with("GET", "/health")).status, 503);
  EXPECT_EQ(body_of(call(request_with("GET", "/health"))), R"({"status":"stopped"})");
}

TEST_F(ConsoleFixture, PageModelQueriesKeysAndFunctionNames) {
  struct Case {
    std::string method;
    std::optional<std::string> query;
    std::string body;
    std::uint16_t status;
    std::string answer;
    // Most cases expect no Allow header, and this default is what header() returns for a missing
    // one.
    std::string allow = "<none>";
  };
  const std::string expected = R"({"error":"expected ?/resource/<key> or ?/execute/<function>"})";
  // The cases follow the order of the checks. For a resource: the query's form, the key's form,
  // then the sign-in; a key of 129 characters gets 400, while one of 128 passes the form check and
  // gets 401 although no such panel exists. For a function: the method, the name's form, the body
  // as JSON, the same name in body and address, then the sign-in. whoami is answered without one,
  // since the page asks it first.
  const Case cases[] = {
      {"GET", std::nullopt, "", 400, expected},
      {"GET", "", "", 400, expected},
      {"GET", "/resource", "", 400, expected},
      {"POST", "/execute", "", 400, expected},
      {"GET", "/resource/", "", 400, R"({"error":"not a resource key"})"},
      {"GET", "/resource/" + std::string(129, 'a'), "", 400, R"({"error":"not a resource key"})"},
      {"GET", "/resource/a%20b", "", 400, R"({"error":"not a resource key"})"},
      {"GET", "/resource/a/b", "", 400, R"({"error":"not a resource key"})"},
      {"GET", "/resource/" + std::string(128, 'a'), "", 401, R"({"error":"sign in first"})"},
      {"GET", "/resource/node_sites_pnl", "", 401, R"({"error":"sign in first"})"},
      {"POST", "/resource/node_master_pnl", "", 405, R"({"error":"a resource is read with GET"})", "GET, HEAD"},
      {"GET", "/execute/whoami", "", 405, R"({"error":"a function is run with POST"})", "POST"},
      {"POST", "/execute/", "{}", 400, R"({"error":"not a function name"})"},
      {"POST", "/execute/who?ami", "{}", 400, R"({"error":"not a function name"})"},
      {"POST", "/execute/whoami", "{nope", 400, R"({"error":"the body is not valid JSON"})"},
      {"POST", "/execute/whoami", R"({"function":"menu"})", 400,
       R"({"error":"the body must name the same \"function\" as the address"})"},
      {"POST", "/execute/whoami", "[1]", 400, R"({"error":"the body must name the same \"function\" as the address"})"},
      {"POST", "/execute/whoami", R"({"function":"whoami"})", 200,
       R"({"admin":null,"csrf":null,"node":"","setup_needed":true})"},
      {"POST", "/execute/status", R"({"function":"status"})", 401,
       R"({"error":"your sign-in has ended; sign in again"})"},
  };
  for (const auto& c : cases) {
    const auto answer = call(request_with(c.method, "/qv", {}, c.body, c.query));
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.query.value_or("<none>");
    EXPECT_EQ(body_of(answer), c.answer) << c.method << " " << c.query.value_or("<none>");
    EXPECT_EQ(header(answer, "Allow"), c.allow) << c.method << " " << c.query.value_or("<none>");
  }
}

TEST_F(ConsoleFixture, ThePageAndItsFiveAssetsAreServedWhole) {
  const struct {
    std::string_view path, file, type;
  } assets[] = {
      {"/", "console/index.html", "text/html; charset=utf-8"},
      {"/start.js", "console/start.js", "text/javascript; charset=utf-8"},
      {"/shell.css", "shared/shell.css", "text/css; charset=utf-8"},
      {"/console.css", "console/console.css", "text/css; charset=utf-8"},
      {"/quarvel.js", "shared/quarvel.js", "text/javascript; charset=utf-8"},
      {"/qv-password.js", "shared/qv-password.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& a : assets) {
    // HEAD is expected to return the same bytes as GET at this level, so the loop compares the
    // whole body for both methods.
    for (const char* method : {"GET", "HEAD"}) {
      const auto answer = call(request_with(method, std::string(a.path)));
      EXPECT_EQ(answer.status, 200) << method << " " << a.path;
      EXPECT_EQ(header(answer, "Content-Type"), a.type) << a.path;
      EXPECT_EQ(body_of(answer), find_web_asset(a.file)->bytes) << a.path;
      EXPECT_EQ(header(answer, "Cache-Control"), "no-store") << a.path;
      EXPECT_EQ(header(answer, "X-Content-Type-Options"), "nosniff") << a.path;
      EXPECT_EQ(header(answer, "ETag"), "<none>") << a.path;
    }
    const auto posted = call(request_with("POST", std::string(a.path)));
    EXPECT_EQ(posted.status, 404) << a.path;
    EXPECT_EQ(body_of(posted), "404 Not Found") << a.path;
  }
  // Paths are compared exactly: no case folding, decoding, trailing slash or file names.
  for (std::string_view path : {"/START.JS", "/start.js/", "/%73tart.js", "/index.html", "/console/start.js",
                                "/shared/quarvel.js", "//", "/node_master_pnl"}) {
    // The last path is a real panel key, but panels are reached only through /qv with a resource
    // query, so as a plain path it is unknown.
    const auto answer = call(request_with("GET", std::string(path)));
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(header(answer, "Content-Type"), "text/plain; charset=utf-8") << path;
  }
}

TEST_F(ConsoleFixture, PanelsForAnyoneAndForTheSignedIn) {
  const auto s = state->create_session("ann").value();
  const Headers signed_in{{"cookie", "qvs_session=" + s.token}};
  // A token of the right length that belongs to no session. It must be treated exactly like having
  // no cookie, for open panels as for closed ones.
  const Headers ended{{"cookie", "qvs_session=" + std::string(64, 'f')}};
  // These three are needed before anyone has signed in: the frame, the sign-in form and the set-up
  // form. The four in the next list require a session.
  const std::string_view open[] = {"node_master_pnl", "node_signin_pnl", "node_setup_pnl"};
  const std::string_view closed[] = {"node_sites_pnl", "node_accounts_pnl", "node_log_pnl", "node_audit_pnl"};
  auto panel = [&](std::string key, const Headers& headers, std::string method = "GET") {
    return call(request_with(std::move(method), "/qv", headers, {}, "/resource/" + key));
  };
  // Each key names two resources. For node_log_pnl these are console/node_log_pnl.html and, with
  // "_code" added, console/node_log_pnl_code.js, and both follow the same access rule.
  auto expect_panel = [&](std::string_view key, const Headers& headers) {
    for (const bool code : {false, true}) {
      const std::string name = std::string(key) + (code ? "_code" : "");
      for (const char* method : {"GET", "HEAD"}) {
        const auto answer = panel(name, headers, method);
        EXPECT_EQ(answer.status, 200) << name;
        EXPECT_EQ(header(answer, "Content-Type"),
                  code ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8")
            << name;
        EXPECT_EQ(body_of(answer),
                  find_web_asset("console/" + name + (code ? ".js" : ".html"))->bytes)
            << name;
      }
    }
  };
  for (const auto key : open) {
    expect_panel(key, {});
    expect_panel(key, ended);
  }
  for (const auto key : closed) {
    for (const Headers& h : {Headers{}, ended}) {
      // The script is refused as well as the markup, so a closed panel's code can't be fetched
      // without a session either.
      for (const std::string& name : {std::string(key), std::string(key) + "_code"}) {
        const auto answer = panel(name, h);
        EXPECT_EQ(answer.status, 401) << name;
        EXPECT_EQ(body_of(answer), R"({"error":"sign in first"})") << name;
      }
    }
    expect_panel(key, signed_in);
  }
  // Only whole keys: no file names, no other folders, nothing the table lacks.
  for (std::string key : {"node_sites_pnl.html", "node_master_pnl_code.js", "index", "quarvel.js", "node_sites",
                          "node_sites_pnl_code_code"}) {
    const auto answer = panel(key, signed_in);
    EXPECT_EQ(answer.status, 404) << key;
    EXPECT_EQ(body_of(answer), R"({"error":"no resource ')" + key + R"('"})") << key;
    // Without a session the same unknown key answers 401 instead of 404, so the sign-in check
    // comes before the table and a stranger can't find out which keys exist.
    EXPECT_EQ(panel(key, {}).status, 401) << key;
  }
  const auto posted = panel("node_sites_pnl", signed_in, "POST");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(header(posted, "Allow"), "GET, HEAD");
  // Asking for a panel counts as a use of the session.
  t.advance(599s);
  // Together with the next step 1,198 s pass, well over the idle time of 600 s. The second request
  // succeeds only because this one renewed the session.
  EXPECT_EQ(panel("node_log_pnl", signed_in).status, 200);
  t.advance(599s);
  EXPECT_EQ(panel("node_log_pnl", signed_in).status, 200);
  t.advance(600s);
  EXPECT_EQ(panel("node_log_pnl", signed_in).status, 401);
}

// The console's policy allows no inline script and no inline style: every script of the page
// and its panels is a file (src or qv-code), and no markup carries a style.
TEST(ConsoleFiles, MarkupCarriesNoInlineScriptOrStyle) {
  // Counts the pages examined. Without the check at the end, a changed folder name would make the
  // loop skip everything and the test would still pass.
  std::size_t pages = 0;
  for (const WebAsset& file : web_assets()) {
    if (!file.name.starts_with("console/") || !file.name.ends_with(".html")) continue;
    ++pages;
    const std::string text(file.bytes);
    EXPECT_EQ(text.find("style="), std::string::npos) << file.name;
    EXPECT_EQ(text.find("<style"), std::string::npos) << file.name;
    EXPECT_EQ(text.find("javascript:"), std::string::npos) << file.name;
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(\son[a-z]+\s*=)"))) << file.name;  // no handler attributes
    // Starting again at at + 1 finds the following tag. Each opening tag must carry src or
    // qv-code, and the nine characters right after it must be the closing tag, so there is no room
    // for script text between them.
    for (std::size_t at = text.find("<script"); at != std::string::npos; at = text.find("<script", at + 1)) {
      const std::size_t end = text.find('>', at);
      const std::string tag = text.substr(at, end - at + 1);
      EXPECT_TRUE(tag.find(" src=\"/") != std::string::npos || tag.find(" qv-code=\"") != std::string::npos)
          << file.name << ": " << tag;
      EXPECT_EQ(text.compare(end + 1, 9, "</script>"), 0) << file.name << ": " << tag;
    }
    // Removes "console/" (8 characters) and ".html" (5): console/node_log_pnl.html has 25
    // characters and leaves the 12 of node_log_pnl.
    const std::string_view stem = file.name.substr(8, file.name.size() - 8 - 5);
    if (stem != "index") {
      // A panel's markup must end by naming its own code resource, the key plus "_code". index is
      // exempt because it is the page itself and not a panel.
      EXPECT_TRUE(text.ends_with("<script qv-code=\"" + std::string(stem) + "_code\"></script>\n")) << file.name;
    }
  }
  // index, the three panels open to anyone and the four closed ones. A new panel has to raise this
  // number.
  EXPECT_EQ(pages, 8u);
}

TEST_F(ConsoleFixture, ApiRoadChecksInOrder) {
  const auto s = state->create_session("ann").value();
  const Header cookie{"cookie", "qvs_session=" + s.token};
  struct Case {
    Request request;
    std::uint16_t status;
    std::string answer;
  };
  // The order here is session, then method and path, then CSRF token, then origin. A wrong method
  // is 404, not 405. The last case has the right token and the same host, but an http origin on a
  // secure request, so the scheme alone makes it cross-origin.
  const Case cases[] = {
      {request_with("GET", "/api/session"), 401, R"({"error":"log in first"})"},
      {request_with("GET", "/api/session", {{"cookie", "qvs_session="}}), 401,
       R"({"error":"your session has ended; log in again"})"},
      {request_with("GET", "/api/session", {cookie}), 200, R"({"csrf":")" + s.csrf + R"(","name":"ann"})"},
      {request_with("POST", "/api/session", {cookie, {"x-csrf-token", s.csrf}}), 404,
       R"({"error":"no such API call"})"},
      {request_with("GET", "/api/session/", {cookie}), 404, R"({"error":"no such API call"})"},
      {request_with("HEAD", "/api/session", {cookie}), 404, R"({"error":"no such API call"})"},
      {request_with("POST", "/api/logout", {cookie}), 403, R"({"error":"refused: missing or wrong CSRF token"})"},
      {request_with("POST", "/api/logout", {cookie, {"x-csrf-token", s.csrf + "0"}}), 403,
       R"({"error":"refused: missing or wrong CSRF token"})"},
      {request_with("POST", "/api/logout",
                    {cookie, {"x-csrf-token", s.csrf}, {"origin", "http://c.test"}, {"host", "c.test"}}),
       403, R"({"error":"refused: cross-origin request"})"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.request);
    EXPECT_EQ(answer.status, c.status) << c.request.method << " " << c.request.path;
    EXPECT_EQ(body_of(answer), c.answer) << c.request.method << " " << c.request.path;
  }
  const auto refused = log->named("admin.refused");
  // Two CSRF refusals and one for the origin. The 401 and 404 answers before them write no event.
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[2].msg, "ann@127.0.0.1 admin.refused /api/logout: cross-origin request");
  ASSERT_EQ(refused[2].fields.size(), 4u);
  EXPECT_EQ(refused[2].fields[0].first, "user");
  EXPECT_EQ(refused[2].fields[3], (std::pair<std::string, Json>{"result", "cross-origin request"}));
  // The right token and the same origin sign out, clearing the cookie.
  const auto out = call(request_with(
      "POST", "/api/logout", {cookie, {"x-csrf-token", s.csrf}, {"origin", "https://c.test"}, {"host", "c.test"}}));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(body_of(out), R"({"ok":true})");
  EXPECT_EQ(header(out, "Set-Cookie"), "qvs_session=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
  // Signing out removes the session on the server too, so a copy of the cookie kept elsewhere is
  // of no use.
  EXPECT_FALSE(state->find_session(s.token));
}

TEST_F(ConsoleFixture, PageCallRoad) {
  const auto s = state->create_session("ann").value();
  const Header cookie{"cookie", "qvs_session=" + s.token};
  // Puts the function's name in both the address and the body, since the two must agree. The
  // headers are taken by value so that the session cookie can be added to the copy.
  auto page_call = [&](const std::string& fn, const Json& data, Headers headers) {
    headers.push_back(cookie);
    return call(request_with("POST", "/qv", headers, json_dump(Json{{"function", fn}, {"data", data}}),
                             "/execute/" + fn));
  };
  // whoami works without a CSRF token, and has to, because its answer is where the page gets the
  // token. The store holds no account here, since the session was made directly, yet a signed-in
  // caller is told that no set-up is needed.
  const auto who = page_call("whoami", nullptr, {});
  EXPECT_EQ(body_of(who), R"({"admin":{"name":"ann"},"csrf":")" + s.csrf + R"(","node":"","setup_needed":false})");
  // The CSRF token is right, so the foreign origin is the only possible reason for the refusal.
  EXPECT_EQ(body_of(page_call("status", Json{{"csrf", s.csrf}}, {{"origin", "https://x"}, {"host", "y"}})),
            R"({"error":"refused: cross-origin request"})");
  EXPECT_TRUE(log->named("admin.refused").empty());  // no event for a page call's origin
  // A token of the wrong JSON type is refused like a wrong one, instead of failing as a bad
  // request.
  EXPECT_EQ(body_of(page_call("status", Json{{"csrf", 5}}, {})), R"({"error":"refused: missing or wrong CSRF token"})");
  // The event's target is the function's name here, where the API road writes the path.
  EXPECT_EQ(log->named("admin.refused").at(0).msg, "ann@127.0.0.1 admin.refused status: missing or wrong CSRF token");
  const auto unknown = page_call("nothing", Json{{"csrf", s.csrf}}, {});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_of(unknown), R"({"error":"no function 'nothing'"})");
  const auto out = page_call("logout", Json{{"csrf", s.csrf}}, {});
  EXPECT_EQ(body_of(out), R"({"ok":true})");
  EXPECT_EQ(log->named("admin.logout").at(0).msg, "ann@127.0.0.1 admin.logout console: logged out");
  // The cookie is still sent, but its session ended with the first sign-out, so this stops at the
  // sign-in check before the CSRF token matters.
  EXPECT_EQ(body_of(page_call("logout", Json{{"csrf", s.csrf}}, {})),
            R"({"error":"your sign-in has ended; sign in again"})");
}

// An administrator added to the store beside the running console (as --add-node-admin does)
// ends the set-up: the question, the first page's facts and the code's file follow the store.
TEST_F(ConsoleFixture, AnAdministratorAddedBesideTheConsoleEndsTheSetUp) {
  // Stands in for the file written at start, so that the test can see it disappear once there is
  // an administrator.
  write_file(dir.path / "admin" / "setup-code.txt", "ABCD-EFGH\n");
  EXPECT_EQ(body_of(call(request_with("GET", "/api/setup"))), R"({"needed":true})");
  // Writes straight to the store without passing through the router, so the console can learn of
  // bob only by asking the store again on the next request.
  ASSERT_TRUE(set_console_account(state->store, "bob", "a good long password"));
  EXPECT_EQ(body_of(call(request_with("GET", "/api/setup"))), R"({"needed":false})");
  EXPECT_EQ(body_of(call(request_with("POST", "/qv", {}, R"({"function":"whoami"})", "/execute/whoami"))),
            R"({"admin":null,"csrf":null,"node":"","setup_needed":false})");
  // Nothing in the test deletes the file: the console did it while answering the questions above,
  // after it found an account in the store.
  EXPECT_FALSE(fs::exists(dir.path / "admin" / "setup-code.txt"));
  // The code is the right one. It is refused all the same, because an existing administrator ends
  // the set-up for good.
  EXPECT_EQ(body_of(call(request_with("POST", "/api/setup", {}, R"({"name":"ann","password":"a good long password","code":"abcdefgh"})"))),
            R"({"error":"this server already has an administrator; sign in"})");
}

TEST_F(ConsoleFixture, SetupSignInAndTheThrottle) {
  auto setup = [&](const std::string& body, const std::string& ip = "127.0.0.1") {
    return call(request_with("POST", "/api/setup", {}, body), ip);
  };
  EXPECT_EQ(body_of(call(request_with("GET", "/api/setup"))), R"({"needed":true})");
  // This failure matters later: it is the first of the five that block the address, and the
  // successful set-up below doesn't clear it.
  const auto wrong = setup(R"({"name":"ann","password":"a good long password","code":"ABCD-EFGX"})");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(body_of(wrong), R"({"error":"that isn't the setup code this server showed when it started"})");
  // The code is right and the name is bad, so this is an ordinary 400. Neither it nor the short
  // password below counts towards the limit.
  EXPECT_EQ(setup(R"({"name":"a b","password":"a good long password","code":"abcdefgh"})").status, 400);
  EXPECT_EQ(body_of(setup(R"({"name":"ann","password":"short","code":"abcd efgh"})")),
            R"({"error":"the password must have at least 12 characters"})");
  // Spaces are trimmed and the name is lowered to "ann" before the name rule is applied, and the
  // code matches in lower case without its hyphen. The answer already carries a session cookie, so
  // the new administrator needn't sign in.
  const auto made = setup(R"({"name":" Ann ","password":"a good long password","code":"abcdefgh"})");
  ASSERT_EQ(made.status, 200) << body_of(made);
  EXPECT_EQ(header(made, "Set-Cookie").substr(0, 12), "qvs_session=");
  EXPECT_EQ(log->named("admin.setup").at(0).msg, "ann@127.0.0.1 admin.setup console: first administrator created");
  EXPECT_EQ(body_of(setup(R"({"name":"bob","password":"a good long password","code":"abcdefgh"})")),
            R"({"error":"this server already has an administrator; sign in"})");
  EXPECT_EQ(body_of(call(request_with("GET", "/api/setup"))), R"({"needed":false})");

  auto login = [&](const std::string& password, const std::string& ip) {
    return call(request_with("POST", "/api/login", {}, json_dump(Json{{"name", "ANN"}, {"password", password}})), ip);
  };
  // The wrong setup code counted once; four wrong passwords from the mapped form reach the limit.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("wrong", "::ffff:127.0.0.1").status, 401);
  const auto blocked = login("a good long password", "127.0.0.1");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(body_of(blocked), R"({"error":"too many failed logins from this address; try again in 15 minutes"})");
  EXPECT_EQ(header(blocked, "Retry-After"), "900");
  // 900 - 841 leaves 59 s. Retry-After gives the seconds as they are, while the message rounds up
  // to a whole minute, so it never says 0 minutes.
  t.advance(841s);
  EXPECT_EQ(body_of(login("x", "127.0.0.1")),
            R"({"error":"too many failed logins from this address; try again in 1 minute"})");
  // Set-up and sign-in share one count, and the block comes before the body is looked at: "{}"
  // gets the waiting time and not a complaint about missing fields.
  EXPECT_EQ(header(setup("{}"), "Retry-After"), "59");
  EXPECT_EQ(login("a good long password", "127.0.0.2").status, 200);  // another address
  const auto failed = log->named("admin.login_failed");
  // Just the four wrong passwords. The wrong set-up code isn't a failed sign-in, and attempts
  // refused by the throttle write no such event.
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[0].msg, "ann@::ffff:127.0.0.1 admin.login_failed console: wrong name or password");
  EXPECT_EQ(call(request_with("POST", "/api/login", {}, R"({"name":"A B","password":"x"})"), "10.0.0.1").status, 401);
  // "A B" can't be an account's name, so the event shows "?" instead of what was typed. People
  // sometimes type a password into the name field, and it would otherwise end up in the log.
  EXPECT_EQ(log->named("admin.login_failed").back().fields[0], (std::pair<std::string, Json>{"user", "?"}));
}

// A store that can't be read at any call a sign-in makes: the sign-in answers the store's error
// with no cookie and counts no failure, or it makes a session that outlives its first use.
TEST_F(ConsoleFixture, ABusyStoreAtAnyCallOfASignInMakesNoDeadSessionAndCountsNothing) {
  ASSERT_TRUE(set_console_account(state->store, "ann", "ann's long password"));
  // Opened on the database file the console uses. It counts the store calls and can make a chosen
  // one fail as if the store were busy.
  store_test::FailingStore store(state->store.store.path);
  const auto login = [&] {
    return call(request_with("POST", "/api/login", {}, R"({"name":"ann","password":"ann's long password"})"));
  };
  const std::string busy = std::string(R"({"error":")") + store_test::kBusyStore + R"("})";
  ASSERT_EQ(login().status, 200);
  // A successful sign-in serves as the measure: the number of store calls it makes decides how
  // many rounds follow, so the test keeps covering every call if the sign-in gains one.
  const int calls = store.calls();
  ASSERT_GE(calls, 1);
  // The call after the sign-in's own is its session's first use.
  for (int n = 1; n <= calls + 1; ++n) {
    SCOPED_TRACE(n);
    // The count starts afresh here, so n is the position within the next requests. With three
    // calls in a sign-in, rounds 1 to 3 would break the sign-in itself and round 4 the request
    // after it.
    store.fail_at(n);
    const Response r = login();
    const std::string cookie = header(r, "Set-Cookie");
    if (n <= calls) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(body_of(r), busy);
      // A cookie on a failed sign-in would leave the browser with a session that can't be used, so
      // there must be none.
      EXPECT_EQ(cookie, "<none>");
      continue;
    }
    ASSERT_EQ(r.status, 200);
    // Cuts Set-Cookie at the first semicolon, which leaves the name=value pair a browser would
    // send back.
    const Request use = request_with("GET", "/api/session", {{"cookie", cookie.substr(0, cookie.find(';'))}});
    const Response first = call(use);
    EXPECT_EQ(first.status, 500);
    EXPECT_EQ(body_of(first), busy);
    // A store that couldn't be read says nothing about the session, so the failed lookup must not
    // remove it; the same cookie works on the next try.
    EXPECT_EQ(call(use).status, 200) << "the session outlives the busy use";
  }
  // More busy answers than the limit, from one address: the right password still signs in.
  for (int i = 0; i < 6; ++i) {
    store.fail_at(1);
    EXPECT_EQ(login().status, 500);
  }
  // No call is numbered 0, so this turns the failures off. Six busy answers are more than the five
  // failures that block an address, and the sign-in still gets through.
  store.fail_at(0);
  EXPECT_EQ(login().status, 200);
  EXPECT_TRUE(log->named("admin.login_failed").empty());
}

TEST(ConsoleLines, TheQuery) {
  // Numbers are held between 1 and 2000, and anything unreadable gives the default of 200.
  // 18446744073709551615 still fits in 64 bits and is cut to 2000; one more overflows and counts
  // as unreadable. The first "lines" decides even when it is bad, so "lines=bad&lines=3" gives
  // 200. Names are compared whole and with their case.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 200},         {"", 200},
      {"lines=5", 5},              {"lines=+5", 5},
      {"lines=0", 1},              {"lines=999999", 2000},
      {"lines=2000", 2000},        {"lines=-1", 200},
      {"lines=", 200},             {"lines=+", 200},
      {"lines=5x", 200},           {"lines=18446744073709551615", 2000},
      {"lines=18446744073709551616", 200}, {"a=1&lines=7&lines=9", 7},
      {"xlines=3", 200},           {"lines=bad&lines=3", 200},
      {"lines=1.5", 200},          {"Lines=3", 200},
  };
  for (const auto& [query, count] : cases) EXPECT_EQ(lines_query(query), count) << query.value_or("<none>");
}

TEST(ConsoleApiPieces, PrefixesAndEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(api_pieces("/api/sites"), V{"sites"});
  // Repeated prefixes are all removed, so /api/api/tokens reaches the same call as /api/tokens.
  // Any rule about a path has to be applied to these pieces and not to the raw text.
  EXPECT_EQ(api_pieces("/api/api/api/tokens"), V{"tokens"});
  // Empty pieces are kept, so a trailing slash makes a different path: /api/sites/ matches no call
  // and is answered with 404.
  EXPECT_EQ(api_pieces("/api/sites/"), (V{"sites", ""}));
  EXPECT_EQ(api_pieces("/api/hosts//stop"), (V{"hosts", "", "stop"}));
}

struct LogTail : testing::Test {
  TempFolder dir;
  // Built from dir.path, so it has to be declared after dir. The folder itself isn't created here,
  // which the first check of the tests relies on.
  fs::path logs = dir.path / "logs";
  // One JSON object per line for from up to but not including to: records(0, 3) gives 0, 1 and 2.
  static std::string records(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += R"({"n":)" + std::to_string(i) + "}\n";
    return out;
  }
  std::vector<int> tail(std::string_view prefix, std::uint64_t count) {
    std::vector<int> out;
    // An entry without "n" would show up as -1, so an unexpected line can't go unnoticed.
    for (const auto& e : read_log_tail(logs, prefix, count)) out.push_back(e.value("n", -1));
    return out;
  }
  // Sets the file's time to so many seconds ago; 0 means now. The reader goes by this time first,
  // so a test can make any file the newest without waiting.
  void age(const std::string& name, int seconds) {
    fs::last_write_time(logs / name, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  }
};

TEST_F(LogTail, NewestFileWinsAndBadLinesAreLeftOut) {
  EXPECT_TRUE(tail("node-", 10).empty()) << "no folder";
  write_file(logs / "node-2026-01-01.jsonl", records(0, 5));
  // Two good records, a line that isn't JSON, one with an invalid byte and a carriage return, then
  // a last good record. Bad lines are to be skipped one at a time without losing the good ones
  // after them.
  write_file(logs / "node-2026-01-02.jsonl", records(100, 102) + "not json\n{\"n\":\xff}\r\n" + records(102, 103));
  // The prefix fits and the age() call below makes this the newest file, but it ends in .log, so
  // it must not be chosen.
  write_file(logs / "node-2026-01-03.log", records(7, 8));
  write_file(logs / "audit-2026-01-01.jsonl", "{\"n\":1}\r\n{\"n\":2}");
  age("node-2026-01-01.jsonl", 100);
  age("node-2026-01-03.log", 0);
  EXPECT_EQ(tail("node-", 10), (std::vector<int>{100, 101, 102})) << "a newer day's file alone";
  // The count is taken on lines before they are parsed. The last two are the broken one and 102,
  // and the reader doesn't go further back to make up for the one it drops.
  EXPECT_EQ(tail("node-", 2), (std::vector<int>{102})) << "the last two lines, one of them not JSON";
  EXPECT_EQ(tail("audit-", 10), (std::vector<int>{1, 2})) << "a \\r dropped, no line feed at the end";
  // With the same time, the later name wins, whatever order the folder lists them in.
  const auto same = fs::last_write_time(logs / "node-2026-01-02.jsonl");
  // Both files now have the same time, so only their names can decide between them.
  fs::last_write_time(logs / "node-2026-01-01.jsonl", same);
  EXPECT_EQ(tail("node-", 10), (std::vector<int>{100, 101, 102}));
}

TEST_F(LogTail, OnlyTheLastMebibyteWithoutItsCutLine) {
  // A multi-byte character straddles the cut: the first line read is dropped whole.
  std::string big = "{\"n\":-5,\"pad\":\"" + std::string(600000, 'x') + "\xc3\xa9" + std::string(600000, 'y') + "\"}\n";
  big += records(0, 3);
  write_file(logs / "node-a.jsonl", big);
  // The long line is about 1.2 million bytes, so the last mebibyte begins inside it. What is left
  // of it is dropped, and only the three short records after it come back.
  EXPECT_EQ(tail("node-", 2000), (std::vector<int>{0, 1, 2}));
  // A record line that begins exactly at the cut is still dropped: it may have been cut.
  const std::string line = R"({"n":9})" "\n";  // 8 bytes
  std::string exact;
  while (exact.size() < 1048576 + 8 * 4) exact += line;
  write_file(logs / "node-b.jsonl", exact);
  // The earlier file is made older so that node-b.jsonl is the one read.
  age("node-a.jsonl", 100);
  // 1048576 / 8 - 1 is 131,071 whole lines, more than the 2000 asked for, so the count asked for
  // is the limit that applies here.
  EXPECT_EQ(tail("node-", 2000).size(), std::min<std::size_t>(2000, 1048576 / 8 - 1));
}

// A console over a node that isn't running, with a signed-in administrator on both roads.
struct ConsoleCalls : ConsoleFixture {
  // A member's initialiser runs after the base class is built, so state is ready. The session is
  // made without an account row for ann: tests that need the row add it themselves.
  NewSession s = state->create_session("ann").value();
  // Adds the CSRF token to data only when it is an object. Passing nullptr therefore sends a call
  // without a token, which is how a test gets the refusal.
  Response page(const std::string& fn, Json data) {
    if (data.is_object()) data["csrf"] = s.csrf;
    return call(request_with("POST", "/qv", {{"cookie", "qvs_session=" + s.token}},
                             json_dump(Json{{"function", fn}, {"data", data}}), "/execute/" + fn));
  }
  // Sends the cookie and the CSRF token with each request, GET included, so a refusal in these
  // tests comes from the call itself and not from the checks in front of it.
  Response api(const std::string& method, const std::string& path, std::string body = {},
               std::optional<std::string> query = std::nullopt) {
    return call(request_with(method, path, {{"cookie", "qvs_session=" + s.token}, {"x-csrf-token", s.csrf}},
                             std::move(body), std::move(query)));
  }
};

TEST_F(ConsoleCalls, PageCallsRefuseBadNamesAndIdsBeforeAnyRequest) {
  // A name becomes part of an API path, where a slash, # or ? would change which call is meant, so
  // such names are refused. An empty name, a number and a missing one get the same answer.
  const std::pair<std::string, Json> bad_names[] = {
      {"site.start", Json{{"name", "a/b"}}},       {"site.stop", Json{{"name", "a#b"}}},
      {"site.enter", Json{{"name", "a?b"}}},       {"sites.remove", Json{{"name", ""}}},
      {"accounts.delete", Json{{"name", 5}}},      {"site.renew", Json::object()},
  };
  for (const auto& [fn, data] : bad_names) {
    const auto answer = page(fn, data);
    EXPECT_EQ(answer.status, 400) << fn;
    EXPECT_EQ(body_of(answer), R"({"error":"give its name"})") << fn;
  }
  // An id has to be a JSON integer that fits a signed 64-bit number. Text, the fraction form 1.0
  // and 9223372036854775808, one above the largest, are turned away before the store is asked.
  const Json bad_ids[] = {Json{{"id", "5"}}, Json{{"id", 1.0}}, Json{{"id", 9223372036854775808ull}}, Json::object()};
  for (const auto& data : bad_ids) EXPECT_EQ(body_of(page("tokens.revoke", data)), R"({"error":"which token?"})");
  EXPECT_TRUE(log->named("admin.host.start").empty());
  // The menu: four items in order.
  EXPECT_EQ(body_of(page("menu", Json::object())),
            R"({"menu":[{"key":"sites","panel":"node_sites_pnl","title":"Overview"},)"
            R"({"key":"log","panel":"node_log_pnl","title":"Log"},)"
            R"({"key":"audit","panel":"node_audit_pnl","title":"Audit"},)"
            R"({"key":"accounts","panel":"node_accounts_pnl","title":"Accounts"}]})");
}

TEST_F(ConsoleCalls, LogPageCallAsksForItsLines) {
  // 3000 records are more than the largest count allowed, so each expected size comes from the
  // limit being tested and not from the file running out.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += R"({"n":)" + std::to_string(i) + "}\n";
  write_file(dir.path / "logs" / "node-2026-01-01.jsonl", many);
  // The page call falls back to 500 lines where the API's query falls back to 200. Negative
  // numbers, fractions and text count as not given, while 0 is raised to 1 and 999999 is cut to
  // 2000.
  const std::pair<Json, std::size_t> cases[] = {
      {Json{{"lines", 3}}, 3},    {Json{{"lines", 0}}, 1},   {Json{{"lines", -1}}, 500},
      {Json{{"lines", 2.5}}, 500}, {Json::object(), 500},    {Json{{"lines", 999999}}, 2000},
      {Json{{"lines", "7"}}, 500},
  };
  for (const auto& [data, count] : cases) {
    const auto answer = page("log", data);
    ASSERT_EQ(answer.status, 200);
    const Json entries = Json::parse(body_of(answer)).at("entries");
    EXPECT_EQ(entries.size(), count) << data.dump();
    // Entries run from oldest to newest, so the last one is the file's last line whatever the
    // count.
    EXPECT_EQ(entries.back().at("n"), 2999);
  }
  EXPECT_EQ(Json::parse(body_of(api("GET", "/api/logs"))).at("entries").size(), 200u);
  // There is no audit file, so the answer is an empty list and not an error, and the node's own
  // log isn't mixed in.
  EXPECT_EQ(body_of(api("GET", "/api/audit", {}, "lines=5")), R"({"entries":[]})");
}

TEST_F(ConsoleCalls, TheTableOverAStoppedNode) {
  struct Case {
    std::string method, path, body;
    std::uint16_t status;
    std::string answer;
  };
  // The statuses tell the failures apart: 404 for a path, method or action the table lacks, 409
  // for an action that can't be done now, 503 for a status that isn't there and 422 for a reload
  // with problems. "pause" is refused as unknown before the node is asked. A body that isn't JSON
  // counts as one without a name.
  const Case cases[] = {
      {"GET", "/api/status", "", 503, R"({"error":"the node isn't running"})"},
      {"POST", "/api/status", "", 404, R"({"error":"no such API call"})"},
      {"GET", "/api/sites/", "", 404, R"({"error":"no such API call"})"},
      {"HEAD", "/api/sites", "", 404, R"({"error":"no such API call"})"},
      {"GET", "/api/sites", "", 200, R"({"added":[],"shared_address":null,"shared_https":[]})"},
      {"POST", "/api/sites", "not json", 409,
       R"({"error":"a site's name is 1 to 63 lower-case letters, digits and hyphens"})"},
      {"POST", "/api/sites/blog/remove", "", 409,
       R"({"error":"blog isn't a site that was added here; a site listed in server.json is removed there"})"},
      {"POST", "/api/hosts/blog/pause", "", 404, R"({"error":"unknown action"})"},
      {"POST", "/api/hosts/blog/stop", "", 409, R"({"error":"the node isn't running"})"},
      {"POST", "/api/hosts/blog/renew", "", 409, R"({"error":"the node isn't running"})"},
      {"POST", "/api/hosts/blog/enter", "", 409, R"({"error":"the node isn't running"})"},
      {"POST", "/api/api/hosts/blog/start", "", 409, R"({"error":"the node isn't running"})"},
      {"POST", "/api/hosts/blog/stop/", "", 404, R"({"error":"no such API call"})"},
      {"POST", "/api/reload", "", 422, R"({"actions":[],"applied":false,"problems":["the node isn't running"]})"},
  };
  for (const auto& c : cases) {
    const auto answer = api(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(body_of(answer), c.answer) << c.method << " " << c.path;
  }
  EXPECT_TRUE(log->named("admin.host.pause").empty());
  EXPECT_TRUE(log->named("admin.site.remove").empty()) << "a failed removal writes no event";
  const auto add = log->named("admin.site.add");
  ASSERT_EQ(add.size(), 1u);
  // The body had no readable name, so the event's target is "?". A failed addition is written to
  // the log, whereas a failed removal isn't.
  EXPECT_EQ(add[0].msg, "ann@127.0.0.1 admin.site.add ?: failed: a site's name is 1 to 63 lower-case letters, digits and hyphens");
  EXPECT_EQ(log->named("admin.host.stop").at(0).msg, "ann@127.0.0.1 admin.host.stop blog: failed: the node isn't running");
  // The one start came by the path with the doubled /api prefix, so its event is named the same as
  // for the plain path.
  EXPECT_EQ(log->named("admin.host.start").size(), 1u);
  const auto reload = log->named("admin.reload");
  ASSERT_EQ(reload.size(), 1u);
  // A reload that wasn't applied is logged as a warning.
  EXPECT_EQ(reload[0].level, LogLevel::warn);
  EXPECT_EQ(reload[0].msg, "ann@127.0.0.1 admin.reload configuration: ");
  // The page calls reach the same calls.
  EXPECT_EQ(body_of(page("site.restart", Json{{"name", "blog"}})), R"({"error":"the node isn't running"})");
  EXPECT_EQ(log->named("admin.host.restart").at(0).fields[2], (std::pair<std::string, Json>{"target", "blog"}));
  EXPECT_EQ(body_of(page("sites.list", nullptr)), R"({"error":"refused: missing or wrong CSRF token"})");
  EXPECT_EQ(body_of(page("sites.list", Json::object())), R"({"added":[],"shared_address":null,"shared_https":[]})");
  EXPECT_EQ(page("status", Json::object()).status, 503);
}

// A password set in the store alone, as the command line does beside a running node, ends the
// sign-ins made under the old one at their next use; the console's own change keeps the caller's.
TEST_F(ConsoleFixture, APasswordSetSinceTheSignInEndsIt) {
  ASSERT_TRUE(set_console_account(state->store, "dee", "dee's long password"));
  const auto first = state->create_session("dee").value();
  const auto caller = state->create_session("dee").value();
  EXPECT_TRUE(state->find_session(first.token));
  // The result identifies the new password. It is handed to end_account_sessions below, so that
  // the session kept there can be tied to it.
  auto reset = set_console_account(state->store, "dee", "dee's new long password");
  ASSERT_TRUE(reset);
  EXPECT_FALSE(state->find_session(first.token));
  EXPECT_EQ(state->session_count(), 1u) << "the ended one is removed";
  // The caller's session also dates from before the reset and would end at its next lookup, as the
  // first one did. Passing *reset carries it over to the new password, so this must happen before
  // anything looks the session up.
  state->end_account_sessions("dee", caller.token, *reset);
  EXPECT_TRUE(state->find_session(caller.token)) << "kept under the new password";
  const auto after = state->create_session("dee").value();
  EXPECT_TRUE(state->find_session(after.token));
  // A deleted administrator's sign-in ends too.
  ASSERT_TRUE(set_console_account(state->store, "eve", "eve's long password"));
  // eve was added just before because the last account can't be deleted; without her this call
  // would be refused.
  ASSERT_TRUE(delete_console_account(state->store, "dee"));
  EXPECT_FALSE(state->find_session(after.token));
}

TEST_F(ConsoleCalls, AdministratorsAndTheirSignIns) {
  // The fixture's session s is older than this row. It goes on working, as the calls below show,
  // so a session made while the account had no row isn't ended by a first password set in the
  // store.
  ASSERT_TRUE(set_console_account(state->store, "ann", "ann's long password"));
  const auto other_ann = state->create_session("ann").value();
  const auto bob = state->create_session("bob").value();
  const auto set = [&](const std::string& name, const std::string& password) {
    return api("POST", "/api/accounts", json_dump(Json{{"name", name}, {"password", password}}));
  };
  EXPECT_EQ(body_of(set("bob", "bob's long password")), R"({"message":"bob: account created","ok":true})");
  // bob's session was made before he had an account. Creating the account ends it all the same,
  // since setting a password ends the account's sessions, save the caller's own.
  EXPECT_FALSE(state->find_session(bob.token)) << "every sign-in of the account ends";
  // Here the name is taken as it is typed, unlike at set-up and sign-in, where capitals are
  // lowered first.
  const auto bad = set("Bob", "bob's long password");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body_of(bad),
            R"({"error":"an account's name is a short name or an email address: lower-case letters, digits and . _ - @ +"})");
  EXPECT_EQ(api("POST", "/api/accounts", "not json").status, 400);
  // One's own password: the caller stays, its other sign-ins end.
  EXPECT_EQ(body_of(set("ann", "ann's new long password")), R"({"message":"ann: password changed","ok":true})");
  EXPECT_TRUE(state->find_session(s.token));
  EXPECT_FALSE(state->find_session(other_ann.token));
  const Json listed = Json::parse(body_of(api("GET", "/api/accounts")));
  ASSERT_EQ(listed.at("accounts").size(), 2u);
  EXPECT_EQ(listed["accounts"][1]["name"], "bob");
  // The two fields are all a row may show; a third one here could be the password hash.
  EXPECT_EQ(listed["accounts"][1].size(), 2u) << "no hash";
  const auto events = log->named("admin.account");
  // One event for bob's creation and one for ann's change. The two refused requests wrote none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].msg, "ann@127.0.0.1 admin.account bob: account created");

  EXPECT_EQ(body_of(api("POST", "/api/accounts/cy/delete")), R"({"error":"no account named cy"})");
  EXPECT_EQ(body_of(api("POST", "/api/accounts/bob/delete")), R"({"message":"bob: account deleted","ok":true})");
  const auto last = api("POST", "/api/accounts/ann/delete");
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(body_of(last), R"({"error":"the last account can't be deleted"})");
  EXPECT_TRUE(state->find_session(s.token));
  // Three attempts to delete added just one event, for bob; the unknown name and the last account
  // left no trace.
  EXPECT_EQ(log->named("admin.account").size(), 3u);
  // Deleting oneself, when not the last, signs one out.
  ASSERT_TRUE(set_console_account(state->store, "bob", "bob's long password"));
  EXPECT_EQ(page("accounts.delete", Json{{"name", "ann"}}).status, 200);
  // The cookie is unchanged, but deleting ann ended her sessions, including the one that made the
  // request.
  EXPECT_EQ(api("GET", "/api/session").status, 401);
}

TEST_F(ConsoleCalls, TokensMadeShownOnceAndTakenAway) {
  const auto add = [&](const Json& name) { return api("POST", "/api/tokens", json_dump(Json{{"name", name}})); };
  const std::string refusal = R"({"error":"give the token a name of up to 60 characters: what it is for"})";
  // Blank, a tab, 61 characters, a number, and the control characters U+0080 and U+0085. The last
  // literal is split because "b" is a hex digit and would be read as part of the escape before it.
  for (const Json& name : {Json("   "), Json("a\tb"), Json(std::string(61, 'x')), Json(5), Json("a\xc2\x80"), Json("a\xc2\x85" "b")})
    EXPECT_EQ(body_of(add(name)), refusal) << name.dump();
  EXPECT_EQ(body_of(api("POST", "/api/tokens", "[]")), refusal);
  const auto made = add("  deploy script  ");
  ASSERT_EQ(made.status, 200) << body_of(made);
  const Json answer = Json::parse(body_of(made));
  const std::string token = answer.at("token");
  EXPECT_EQ(token.size(), 46u);
  EXPECT_EQ(answer.at("name"), "deploy script");
  EXPECT_EQ(answer.at("message"), "This is the only time the token is shown.");
  EXPECT_EQ(add(std::string(60, 'x')).status, 200);
  const auto listed = body_of(api("GET", "/api/tokens"));
  EXPECT_EQ(listed.find(token), std::string::npos);
  // The hash is what the store checks a token against, so the list must not show it any more than
  // the token itself.
  EXPECT_EQ(listed.find(token_hash(token)), std::string::npos);
  const Json rows = Json::parse(listed).at("tokens");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("created_by"), "ann");
  // Making a token doesn't count as using it, so the field stays null until a program calls with
  // it.
  EXPECT_TRUE(rows[0].at("last_used").is_null());
  // Looks through all the events so far, since the log outlives the one answer in which the token
  // may appear.
  for (const auto& e : log->events()) EXPECT_EQ(e.msg.find(token), std::string::npos);
  EXPECT_EQ(log->named("admin.token.add").at(0).msg, "ann@127.0.0.1 admin.token.add deploy script: token made");
  // The store keeps the hash alone.
  EXPECT_TRUE(check_api_token(state->store.store, token_hash(token), "2026-01-01T00:00").value());

  const std::string id = std::to_string(answer.at("id").get<std::int64_t>());
  // Zero, a negative number, text, a number too large for 64 bits and an empty piece all get the
  // answer for an unknown token, so the caller can't tell a bad id from a missing one.
  for (const std::string piece : {"0", "-1", "x", "99999999999999999999", ""})
    EXPECT_EQ(body_of(api("POST", "/api/tokens/" + piece + "/revoke")), R"({"error":"no such token"})") << piece;
  EXPECT_EQ(body_of(page("tokens.revoke", Json{{"id", answer.at("id")}})),
            R"({"message":"The token no longer works.","ok":true})");
  EXPECT_EQ(api("POST", "/api/tokens/+" + id + "/revoke").status, 404) << "revoked twice";
  EXPECT_FALSE(check_api_token(state->store.store, token_hash(token), "2026-01-01T00:00").value());
  EXPECT_EQ(log->named("admin.token.revoke").at(0).msg, "ann@127.0.0.1 admin.token.revoke " + id + ": token taken away");
}

TEST(ProgramPort, BearerFormsAndPersonOnlyPaths) {
  // The scheme must be written exactly "Bearer" with a space after it. Spaces around the token are
  // trimmed, and if nothing is left there is no token at all.
  const std::pair<std::string_view, std::optional<std::string_view>> forms[] = {
      {"Bearer abc", "abc"},   {"Bearer  abc  ", "abc"}, {"bearer abc", std::nullopt}, {"BEARER abc", std::nullopt},
      {"Bearer ", std::nullopt}, {"Bearer    ", std::nullopt}, {"Bearer", std::nullopt}, {"Bearerabc", std::nullopt},
      {"Basic abc", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [value, token] : forms) EXPECT_EQ(bearer_token(value), token) << value;
  // The path is judged after its repeated /api prefixes are gone, so doubling the prefix can't get
  // a program past the rule. Pieces are compared whole: tokensx isn't tokens, and of the calls on
  // a host tested here only enter is for a person.
  const std::pair<std::string_view, bool> paths[] = {
      {"/api/tokens", true},           {"/api/api/tokens", true},       {"/api/api/api/tokens/1/revoke", true},
      {"/api/api/session", true},      {"/api/hosts/x/enter", true},    {"/api/api/hosts/x/enter", true},
      {"/api/login", true},            {"/api/setup", true},            {"/api/logout", true},
      {"/api/status", false},          {"/api/api/status", false},      {"/api/hosts/x/stop", false},
      {"/api/accounts", false},        {"/api/tokensx", false},
  };
  for (const auto& [path, person] : paths) EXPECT_EQ(person_only_path(path), person) << path;
}

// The port's handler over the console's store and sign-in table.
struct ProgramPortTest : ConsoleCalls {
  std::shared_ptr<ConsoleState> port;
  std::string token;
  ProgramPortTest() {
    // Gives the node the console's database, so that the port and the console read the same
    // accounts and tokens.
    node->store = state->store.store;
    // A second state over the same store, with no set-up code and with shared_sessions as its
    // table. The fixture's own state keeps a separate table, so what the port ends there doesn't
    // sign out s.
    port = std::make_shared<ConsoleState>(ConsoleStateParts{ConsoleStore{state->store.store}, dir.path / "logs", {},
                                                            60s, node.get(), log, std::nullopt, true, t.clock(),
                                                            shared_sessions});
    // The token is made through the console as ann, since a program isn't allowed to make one. It
    // can be read only from this answer.
    const Json made = Json::parse(body_of(api("POST", "/api/tokens", R"({"name":"robot"})")));
    token = made.at("token");
  }
  // Declared below the constructor but initialised before its body runs, so port is given a real
  // table.
  std::shared_ptr<ConsoleSessions> shared_sessions = std::make_shared<ConsoleSessions>();
  // The address is an IPv4 one in its mapped IPv6 form. The port's events show it as plain
  // 10.0.0.9.
  Response on_port(std::string method, std::string path, Headers headers = {}, std::string body = {}) {
    RequestContext context;
    context.client_ip = *platform::parse_ip_address("::ffff:10.0.0.9");
    return program_port_handler(*port, request_with(std::move(method), std::move(path), std::move(headers),
                                                    std::move(body)),
                                context);
  }
  Headers bearer(const std::string& text) { return {{"authorization", "Bearer " + text}}; }
};

TEST_F(ProgramPortTest, StepsInOrder) {
  struct Case {
    std::string path;
    Headers headers;
    std::uint16_t status;
    std::string answer;
  };
  const std::string person = R"({"error":"that is for a person signed in to Server administration, not for a program"})";
  const std::string send = R"({"error":"send a token: Authorization: Bearer <token>"})";
  // The first matching step answers. An Origin header is refused even with a good token, since
  // only a browser's page sends one; /health needs no token; other paths outside /api are 404;
  // then comes the token, read from the first authorization header alone; and only then are the
  // calls meant for a person turned away. The accounts list is empty because ann has a session but
  // no row.
  const Case cases[] = {
      {"/api/status", {{"origin", "http://x"}, {"authorization", "Bearer " + token}}, 403,
       R"({"error":"this address is for programs; a page can't call it"})"},
      {"/health", {}, 503, R"({"status":"stopped"})"},
      {"/elsewhere", {}, 404, "404 Not Found"},
      {"/api/status", {}, 401, send},
      {"/api/status", {{"authorization", "bearer " + token}}, 401, send},
      {"/api/status", {{"authorization", "Bearer    "}}, 401, send},
      {"/api/status", {{"authorization", "Basic x"}, {"authorization", "Bearer " + token}}, 401, send},
      {"/api/status", bearer(token), 503, R"({"error":"the node isn't running"})"},
      {"/api/nothing", bearer(token), 404, R"({"error":"no such API call"})"},
      {"/api/tokens", bearer(token), 404, person},
      {"/api/api/tokens", bearer(token), 404, person},
      {"/api/api/session", bearer(token), 404, person},
      {"/api/api/hosts/x/enter", bearer(token), 404, person},
      {"/api/login", bearer(token), 404, person},
      {"/api/accounts", bearer(" " + token + " "), 200,
       R"({"accounts":[]})"},
  };
  for (const auto& c : cases) {
    const auto answer = on_port("GET", c.path, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(body_of(answer), c.answer) << c.path;
    EXPECT_EQ(header(answer, "Cache-Control"), "no-store");
    EXPECT_EQ(header(answer, "X-Content-Type-Options"), "nosniff");
    // The headers that guard a page in a browser are left out, as this port serves programs and no
    // pages.
    EXPECT_EQ(header(answer, "Content-Security-Policy"), "<none>");
    EXPECT_EQ(header(answer, "X-Frame-Options"), "<none>");
    if (c.answer == send) {
      EXPECT_EQ(header(answer, "WWW-Authenticate"), "Bearer");
    }
  }
  // The call table refuses a program's person-only calls itself, whichever road it came by.
  RequestContext context;
  // Calls the table directly, without the port's own check of the path in front of it. The second
  // field is the name written to events, in the form "token:robot".
  const ConsoleCaller program{"", "token:robot", ""};
  for (const std::string path : {"/api/tokens", "/api/api/session", "/api/logout", "/api/hosts/x/enter"})
    EXPECT_EQ(body_of(console_api(*port, request_with(path == "/api/logout" ? "POST" : "GET", path), context, program)),
              person)
        << path;
  // A program making an administrator writes its event as "token:{name}".
  EXPECT_EQ(on_port("POST", "/api/accounts", bearer(token), R"({"name":"bob","password":"bob's long password"})").status,
            200);
  EXPECT_EQ(log->named("admin.account").at(0).msg, "token:robot@10.0.0.9 admin.account bob: account created");
}

TEST_F(ProgramPortTest, UnknownTokensAreThrottledAndAGoodOneStartsTheCountAgain) {
  // Four refusals are one short of the limit of five. The good token that follows clears them;
  // otherwise the first wrong token after it would already block the address.
  for (int i = 0; i < 4; ++i) {
    const auto refused = on_port("GET", "/api/accounts", bearer("qv_unknown"));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(body_of(refused), R"({"error":"that token isn't one of this server's"})");
    EXPECT_EQ(header(refused, "WWW-Authenticate"), "Bearer");
  }
  EXPECT_EQ(on_port("GET", "/api/accounts", bearer(token)).status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(on_port("GET", "/api/accounts", bearer("qv_unknown")).status, 401);
  EXPECT_EQ(on_port("GET", "/api/accounts").status, 401) << "a missing token doesn't count";
  EXPECT_EQ(on_port("GET", "/api/accounts", bearer("qv_unknown")).status, 401);
  // The fifth refusal since the good token was the one before this, so a valid token is now turned
  // away too, and stays so for the 900 s of Retry-After.
  const auto blocked = on_port("GET", "/api/accounts", bearer(token));
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(body_of(blocked), R"({"error":"too many refused tokens from this address; try again in 15 minutes"})");
  EXPECT_EQ(header(blocked, "Retry-After"), "900");
  const auto refused = log->named("api.refused");
  // 4 + 4 + 1 unknown tokens. The request without a token and the blocked one wrote no such event.
  ASSERT_EQ(refused.size(), 9u);
  EXPECT_EQ(refused[0].msg, "?@10.0.0.9 api.refused /api/accounts: unknown token");
}

TEST_F(ProgramPortTest, AProgramsChangeOfAnAdministratorEndsItsConsoleSignIns) {
  ASSERT_TRUE(set_console_account(state->store, "ann", "ann's long password"));
  ASSERT_TRUE(set_console_account(state->store, "bob", "bob's long password"));
  // The console state of this fixture has its own table; one over the shared table signs bob in.
  const auto console = std::make_shared<ConsoleState>(ConsoleStateParts{
      ConsoleStore{state->store.store}, dir.path / "logs", {}, 600s, node.get(), log, std::nullopt, true, t.clock(),
      shared_sessions});
  // Both sign-ins are in the shared table. The port finds them there when it changes an account,
  // with no call from one state to the other.
  const auto bob = console->create_session("bob").value();
  const auto ann = console->create_session("ann").value();
  // The caller is a program with no session of its own to keep, so all of ann's sign-ins end.
  EXPECT_EQ(on_port("POST", "/api/accounts", bearer(token), R"({"name":"ann","password":"ann's new password"})").status,
            200);
  EXPECT_FALSE(console->find_session(ann.token));
  EXPECT_EQ(body_of(on_port("POST", "/api/accounts/bob/delete", bearer(token))),
            R"({"message":"bob: account deleted","ok":true})");
  EXPECT_FALSE(console->find_session(bob.token));
  // The last minute of use is kept to the minute.
  const auto rows = list_api_tokens(state->store.store);
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->at(0).last_used);
  // The form is that of 2026-01-01T00:00: ten characters of date, the T, and five of time make 16,
  // with the colon at index 13. Seconds would make it longer.
  EXPECT_EQ(rows->at(0).last_used->size(), 16u);
  EXPECT_EQ((*rows->at(0).last_used)[13], ':');
}

}  // namespace
}  // namespace qv

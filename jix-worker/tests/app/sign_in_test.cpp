/*
 * Runs the sign-in functions against fake drives: set-up, unlock and lock, the secure area,
 * password change, recovery, reset and conflict settling. Handlers are called directly with a JSON
 * argument, and the tests then compare the answer, the App's state, the memory copy, the drive's
 * file and the audit rows. Two things are held apart throughout: the session, proved by a token,
 * and the data key, which is present while the secure area is open. Most tests start from
 * SignedIn, where both exist; set-up starts from NewMachine. Wrong passwords and wrong recovery
 * keys share one counter and one lock-out.
 */
#include "jix-worker/src/app/sign_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/function_table.hpp"
#include "jix-worker/src/app/place.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;
using qv::platform::DriveBus;
using ::testing::HasSubstr;

// The cost of deriving a key from a password grows with this count, and nearly every test here
// derives several.
constexpr std::uint32_t kLowIterations = 1000;
constexpr const char* kPassword = "correct horse";

// Calls the handler without going through the function table. The arguments are moved into the
// call first and passed on from there, so both parameters see the same object; null props stand
// for a call that carries no origin.
FunctionResult run(App& app, LockedHandler handler, qv::Json data = qv::Json::object(),
                   qv::Json props = nullptr) {
  FunctionCall call;
  call.data = std::move(data);
  call.props = std::move(props);
  return handler(app, call.data, call);
}

// Compares code and full message, and checks the retry flag as well: it has to be set for
// storage_offline and clear for any other code.
testing::AssertionResult is_error(const FunctionResult& r, std::string_view code, std::string_view message) {
  if (r) return testing::AssertionFailure() << "answered " << r->dump();
  if (r.error().code != code || r.error().message != message) {
    return testing::AssertionFailure() << r.error().code << ": " << r.error().message;
  }
  if (r.error().retry != (code == "storage_offline")) return testing::AssertionFailure() << "retry flag";
  return testing::AssertionSuccess();
}

std::string token_of(const FunctionResult& r) {
  // The message is streamed only if the expectation fails, so error() isn't read from a successful
  // result. On failure the test goes on with an empty token.
  EXPECT_TRUE(r) << r.error().message;
  return r ? r->at("token").get<std::string>() : std::string();
}

std::int64_t count(const Database& db, const std::string& sql) {
  auto st = Statement::prepare(db, sql);
  // A failed prepare or step, or a query without a row, gives -1, which no real count can equal.
  if (!st || !st->step().value_or(false)) return -1;
  return st->column_int(0);
}

// Returns the audit rows as "action/detail", oldest first, so back() is the latest event;
// list_audit supplies them newest first. An action without a detail ends in a bare slash, as in
// "lock/". Up to 100 rows are read from the memory copy, and none if nothing is held.
std::vector<std::string> audit_actions(const App& app) {
  std::vector<std::string> out;
  if (!app.memory) return out;
  auto rows = list_audit(*app.memory, 100);
  if (rows) {
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->action + "/" + it->detail);
  }
  return out;
}

// Needs app.memory to be held, as it is dereferenced unchecked. A read error and a missing key
// both come back as nullopt.
std::optional<std::string> memory_meta(const App& app, std::string_view key) {
  auto v = meta_get(*app.memory, key);
  return v ? *v : std::nullopt;
}

// A drive E holding a set-up database (\JIX\jix.db) whose key record opens with kPassword, held in
// memory, with a session and an open secure area.
struct SignedIn {
  SignedIn() {
    d.app.kdf_iterations = kLowIterations;
    d.app.ready_wait = 0ms;
    key = random_bytes<32>();
    {
      auto db = open_drive_database(d.path());
      // EXPECT is used since GoogleTest's ASSERT macros can't be used in a constructor.
      EXPECT_TRUE(db && meta_set(*db, "key", qv::json_dump(make_key_record(key, kPassword, kLowIterations))));
    }
    d.load();
    // A real unlock, not fields set by hand, so each test begins with the session, data key and
    // audit row that a sign-in leaves.
    token = token_of(run(d.app, unlock_function, {{"password", kPassword}}));
  }
  // Takes its argument by value, so the caller's object stays without the token. A "token" already
  // in it is replaced.
  qv::Json with_token(qv::Json data = qv::Json::object()) const {
    data["token"] = token;
    return data;
  }
  test::DriveApp d;
  DataKey key{};
  std::string token;
};

// A machine that isn't set up: drive E (USB) is there, the settings name \JIX\jix.db and are
// saved in a temporary folder.
struct NewMachine {
  NewMachine() : app(settings()) {
    root = drives.add('E', DriveBus::usb, "STICK", 8ull << 30);
    app.kdf_iterations = kLowIterations;
    app.ready_wait = 0ms;
    app.settings.settings_path = dir.file("jix.json");
  }
  // Static, because the constructor calls it to build app before the object is complete.
  static MachineSettings settings() {
    MachineSettings s;
    s.database = "\\JIX\\jix.db";
    return s;
  }
  FunctionResult setup(qv::Json data) { return run(app, setup_function, std::move(data)); }

  // The drives and the folder are declared before app, so they are built first and destroyed after
  // it.
  test::FakeDrives drives;
  test::TempDir dir;
  App app;
  std::string root;
};

// ---- where a call came from ----

TEST(CallOrigin, LoopbackAddresses) {
  for (const char* peer : {"127.0.0.1", "127.255.3.4", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1",
                           "::ffff:127.9.8.7"}) {
    EXPECT_TRUE(is_loopback_peer(peer)) << peer;
  }
  for (const char* peer : {"128.0.0.1", "10.0.0.1", "::2", "::ffff:10.0.0.1", "::127.0.0.1", "fe80::1",
                           "localhost", "", "127.0.0.1:80", "[::1]", " 127.0.0.1"}) {
    EXPECT_FALSE(is_loopback_peer(peer)) << peer;
  }
}

// Two rules are checked for each origin. A password or key may come over HTTPS or from this
// machine, while a reset has to come from this machine, so a remote HTTPS call passes the first
// and fails the second. A call without props passes both, and a remote peer without a "secure"
// entry is treated as not secure.
TEST(CallOrigin, SecretsOnlyOverHttpsOrFromThisMachineAndTheResetOnlyFromThisMachine) {
  struct Case {
    qv::Json props;
    bool secrets_pass;
    bool reset_pass;
  };
  const std::vector<Case> cases = {
      {nullptr, true, true},
      {{{"host", "h"}, {"peer", "127.0.0.1"}, {"secure", false}}, true, true},
      {{{"host", "h"}, {"peer", "::1"}, {"secure", false}}, true, true},
      {{{"host", "h"}, {"peer", "::ffff:127.0.0.1"}, {"secure", false}}, true, true},
      {{{"host", "h"}, {"peer", "192.168.1.9"}, {"secure", false}}, false, false},
      {{{"host", "h"}, {"peer", "2001:db8::1"}}, false, false},
      {{{"host", "h"}, {"peer", "192.168.1.9"}, {"secure", true}}, true, false},
      {{{"host", "h"}, {"secure", false}}, true, false},  // no peer: not known to be this machine
  };
  const LockedHandler secret_functions[] = {setup_function,         unlock_function, secure_unlock_function,
                                            change_password_function, recover_function, recovery_make_function};
  // A lock-out runs and arguments are missing, so a call that gets past the origin rule is
  // refused for something else.
  SignedIn s;
  s.d.app.lockout_until = Clock::now() + 1h;
  for (const Case& c : cases) {
    for (LockedHandler f : secret_functions) {
      auto r = run(s.d.app, f, s.with_token(), c.props);
      // The origin refusal is recognised by its text, because a call that passes the rule still
      // fails here for another reason.
      const bool refused =
          !r && r.error().message == "Passwords and keys are only sent over HTTPS or on this PC.";
      EXPECT_EQ(refused, !c.secrets_pass) << c.props.dump();
      if (refused) {
        EXPECT_TRUE(is_error(r, "forbidden", "Passwords and keys are only sent over HTTPS or on this PC."));
      }
    }
    // The arguments are empty, so a reset that passes the origin rule stops at the confirmation
    // and the fixture's data stays whole for the next case.
    auto r = run(s.d.app, reset_function, qv::Json::object(), c.props);
    if (c.reset_pass) {
      EXPECT_TRUE(is_error(r, "bad_argument", "Type RESET to confirm.")) << c.props.dump();
    } else {
      EXPECT_TRUE(is_error(r, "forbidden", "Ondrel can only be reset on this PC.")) << c.props.dump();
    }
  }
}

// ---- the lock-out ----

TEST(Lockout, ScheduleAndRounding) {
  // The first four wrong passwords cost nothing. The fifth brings 30 seconds, the sixth 60, and
  // from the seventh on it stays at 120.
  App app(MachineSettings{});
  for (int n = 1; n <= 4; ++n) {
    count_wrong_password(app);
    EXPECT_FALSE(app.lockout_until) << n;
    EXPECT_TRUE(check_lockout(app));
  }
  const std::pair<int, int> schedule[] = {{5, 30}, {6, 60}, {7, 120}, {8, 120}, {12, 120}};
  // The counter is first brought to one below n, so the timed call is the one that reaches n: for
  // 12, it goes from 8 to 11 and the twelfth is measured. Counting goes on during a lock-out, as
  // count_wrong_password doesn't check for one.
  for (auto [n, seconds] : schedule) {
    while (app.wrong_passwords + 1 < static_cast<std::uint32_t>(n)) count_wrong_password(app);
    const auto before = Clock::now();
    count_wrong_password(app);
    EXPECT_EQ(app.wrong_passwords, static_cast<std::uint32_t>(n));
    ASSERT_TRUE(app.lockout_until);
    // The lock-out starts at some moment inside the call, so its end lies between the time before
    // plus the seconds and the time after plus the seconds.
    EXPECT_GE(*app.lockout_until, before + std::chrono::seconds(seconds));
    EXPECT_LE(*app.lockout_until, Clock::now() + std::chrono::seconds(seconds));
    auto refused = check_lockout(app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), worker_error_with("too_many", "Too many wrong passwords. Wait " +
                                                                  std::to_string(seconds) + " seconds."));
  }
  // The remaining time is rounded up to whole seconds: 200 ms reads as 1 and 29.5 s as 30.
  // Rounding down would tell people to try again while they would still be refused.
  app.lockout_until = Clock::now() + 200ms;
  EXPECT_EQ(check_lockout(app).error().message, "Too many wrong passwords. Wait 1 seconds.");
  app.lockout_until = Clock::now() + 29s + 500ms;
  EXPECT_EQ(check_lockout(app).error().message, "Too many wrong passwords. Wait 30 seconds.");
  // An end that has passed no longer refuses, even though the field is still set.
  app.lockout_until = Clock::now() - 1ms;
  EXPECT_TRUE(check_lockout(app));
}

TEST(Lockout, WrongPasswordsAtUnlockLockOutAndTheRightOneAfterwardsSignsIn) {
  SignedIn s;
  App& app = s.d.app;
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(is_error(run(app, unlock_function, {{"password", "wrong"}}), "unauthorized",
                         "That isn't the master password.")) << i;
  }
  // Even the right password is refused during the lock-out, and the secure area's unlock obeys the
  // same one, so neither function offers a way round the other.
  EXPECT_TRUE(is_error(run(app, unlock_function, {{"password", kPassword}}), "too_many",
                       "Too many wrong passwords. Wait 30 seconds."));
  EXPECT_TRUE(is_error(run(app, secure_unlock_function, s.with_token({{"password", kPassword}})), "too_many",
                       "Too many wrong passwords. Wait 30 seconds."));
  app.lockout_until = Clock::now() - 1s;  // the lock-out has run out
  // Running out doesn't reset the counter: this is the sixth wrong password in a row, so the wait
  // is 60 seconds and not 30 again.
  EXPECT_FALSE(run(app, unlock_function, {{"password", "wrong"}}));
  EXPECT_EQ(check_lockout(app).error().message, "Too many wrong passwords. Wait 60 seconds.");
  app.lockout_until = Clock::now() - 1s;
  EXPECT_TRUE(run(app, unlock_function, {{"password", kPassword}}));
  // A successful unlock clears both the counter and the lock-out, so the next wrong password
  // starts from one.
  EXPECT_EQ(app.wrong_passwords, 0u);
  EXPECT_FALSE(app.lockout_until);
}

// ---- jix.unlock, jix.lock, jix.clear, the secure area ----

TEST(Unlock, AWrongPasswordUnloadsOnlyWhatTheCallLoaded) {
  SignedIn s;
  App& app = s.d.app;
  EXPECT_FALSE(run(app, unlock_function, {{"password", "wrong"}}));
  EXPECT_TRUE(app.memory);  // held before the call: stays
  // The refusal is recorded in the memory copy, which is possible here because the database is
  // held.
  EXPECT_EQ(audit_actions(app).back(), "unlock refused/");
  // With nothing held, the next call has to load the database to check the password, and after a
  // wrong one it must put the App back as it was.
  unload_database(app);
  EXPECT_FALSE(run(app, unlock_function, {{"password", "wrong"}}));
  EXPECT_FALSE(app.memory);
  EXPECT_TRUE(run(app, unlock_function, {{"password", kPassword}}));
  EXPECT_TRUE(app.memory);
  EXPECT_TRUE(app.data_key);
  // The password only opens the record; the key that comes out is the one made in the fixture.
  EXPECT_EQ(*app.data_key, s.key);
  EXPECT_EQ(app.wrong_passwords, 0u);
  EXPECT_TRUE(is_error(run(app, unlock_function), "bad_argument", "give \"password\""));
  // Both are needed for this refusal: the drive is gone and there is no memory copy to check the
  // password against.
  s.d.pull();
  unload_database(app);
  EXPECT_TRUE(is_error(run(app, unlock_function, {{"password", kPassword}}), "storage_offline",
                       "The drive holding the database isn't connected."));
}

TEST(Unlock, ANewSignInEndsTheOldToken) {
  SignedIn s;
  const std::string first = s.token;
  const std::string second = token_of(run(s.d.app, unlock_function, {{"password", kPassword}}));
  // 64 lower-case hex digits stand for 32 bytes.
  EXPECT_EQ(second.size(), 64u);
  EXPECT_EQ(second.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);
  // One digest is kept for the session, so a second sign-in replaces the first and there are never
  // two valid tokens.
  EXPECT_FALSE(check_token(s.d.app, {{"token", first}}));
  EXPECT_TRUE(check_token(s.d.app, {{"token", second}}));
  EXPECT_EQ(audit_actions(s.d.app).back(), "unlock/");
}

TEST(SecureArea, UnlockAndLock) {
  // Closing the secure area drops the data key but leaves the session, so the same token works
  // from start to end.
  SignedIn s;
  App& app = s.d.app;
  // The token is checked before the password: the right password without a session doesn't open
  // the area.
  EXPECT_TRUE(is_error(run(app, secure_unlock_function, {{"password", kPassword}}), "unauthorized",
                       "You are not logged in to Ondrel."));
  EXPECT_TRUE(is_error(run(app, secure_lock_function), "unauthorized", "You are not logged in to Ondrel."));
  ASSERT_TRUE(run(app, secure_lock_function, s.with_token()));
  EXPECT_FALSE(app.data_key);
  EXPECT_EQ(audit_actions(app).back(), "secure area locked/");
  auto again = run(app, secure_lock_function, s.with_token());  // already closed: no row
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (qv::Json{{"secure", false}}));
  EXPECT_EQ(audit_actions(app).back(), "secure area locked/");
  const auto rows = audit_actions(app).size();
  // A wrong password answers "forbidden" here, where jix.unlock answers "unauthorized", and the
  // session stays. It counts towards the lock-out but leaves no audit row.
  EXPECT_TRUE(is_error(run(app, secure_unlock_function, s.with_token({{"password", "nope"}})), "forbidden",
                       "That isn't the master password."));
  EXPECT_EQ(app.wrong_passwords, 1u);
  EXPECT_EQ(audit_actions(app).size(), rows);
  EXPECT_TRUE(is_error(run(app, secure_unlock_function, s.with_token()), "bad_argument", "give \"password\""));
  auto open = run(app, secure_unlock_function, s.with_token({{"password", kPassword}}));
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, (qv::Json{{"secure", true}}));
  EXPECT_EQ(*app.data_key, s.key);
  // Opening the area clears the count as a full sign-in does.
  EXPECT_EQ(app.wrong_passwords, 0u);
  EXPECT_EQ(audit_actions(app).back(), "secure area unlocked/");
  EXPECT_TRUE(check_token(app, s.with_token()));  // the session stayed throughout
}

TEST(Lock, EndsTheSessionKeepsTheMemoryCopyAndAuditsOnlyASession) {
  SignedIn s;
  App& app = s.d.app;
  // Locking needs no token, so it works for a caller whose session is already gone.
  auto r = run(app, lock_function);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (qv::Json{{"pending", 0}, {"state", "locked"}}));
  // The database stays loaded after a lock, so a later unlock can check the password without the
  // drive; the data key and the session go.
  EXPECT_TRUE(app.memory);
  EXPECT_FALSE(app.data_key);
  EXPECT_FALSE(app.session_digest);
  EXPECT_EQ(audit_actions(app).back(), "lock/");
  EXPECT_TRUE(is_error(run(app, secure_lock_function, s.with_token()), "unauthorized",
                       "You are not logged in to Ondrel."));
  // The second lock finds no session to end: it succeeds but writes no row, so repeated calls
  // can't fill the audit list.
  const auto rows = audit_actions(app).size();
  ASSERT_TRUE(run(app, lock_function));
  EXPECT_EQ(audit_actions(app).size(), rows);
}

TEST(Clear, RefusesWhileChangesArePendingAndUnloadsOtherwise) {
  SignedIn s;
  App& app = s.d.app;
  // With the drive out, changes reach the memory copy alone and are counted as pending. Unloading
  // then would lose them, hence the refusal; its text has a form for one change and another for
  // several.
  s.d.pull();
  ASSERT_TRUE(apply_change(app, test::insert_row));
  EXPECT_TRUE(is_error(run(app, clear_function), "conflict", "1 change is not on the drive yet. Connect the drive first."));
  ASSERT_TRUE(apply_change(app, test::insert_row));
  EXPECT_TRUE(is_error(run(app, clear_function), "conflict",
                       "2 changes are not on the drive yet. Connect the drive first."));
  EXPECT_EQ(app.pending, 2u);
  EXPECT_TRUE(app.memory);
  s.d.plug();
  auto r = run(app, clear_function);  // the drive step writes the changes back first
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (qv::Json{{"held", false}}));
  EXPECT_FALSE(app.memory);
  EXPECT_FALSE(app.session_digest);
  // Both rows are on the drive although no tick ran between plugging in and clearing.
  EXPECT_EQ(s.d.drive_rows(), 2);
  // The database is read afresh from the drive, so finding "memory cleared/" in it shows that the
  // row was written to the drive before the copy was dropped.
  ASSERT_TRUE(run(app, unlock_function, {{"password", kPassword}}));
  EXPECT_EQ(s.d.memory_rows(), 2);
  EXPECT_EQ(audit_actions(app).back(), "unlock/");
  EXPECT_EQ(audit_actions(app).end()[-2], "memory cleared/");
}

// ---- jix.setup ----

TEST(Setup, ANewDatabaseOnTheChosenDrive) {
  NewMachine m;
  auto r = m.setup({{"password", kPassword}, {"drive", "e"}});
  const std::string token = token_of(r);
  EXPECT_EQ(token.size(), 64u);
  ASSERT_TRUE(m.app.settings.database_id);
  EXPECT_EQ(m.app.settings.database_id->size(), 32u);
  // The settings keep the path without its drive letter, so the database can be found when the
  // stick comes up under another letter.
  EXPECT_EQ(m.app.settings.database, "\\JIX\\jix.db");
  EXPECT_EQ(m.app.located_path, "E:\\JIX\\jix.db");
  EXPECT_TRUE(check_token(m.app, {{"token", token}}));
  ASSERT_TRUE(m.app.data_key);
  // Set-up signs in by itself but leaves one row, with no separate "unlock/" beside it.
  EXPECT_EQ(audit_actions(m.app), (std::vector<std::string>{"setup/created"}));
  // The settings file names the database; the key record in the file and its copy open alike.
  auto saved = read_settings(*m.app.settings.settings_path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->database_id, m.app.settings.database_id);
  // The id in the database file and the one in the settings have to agree, as it ties this machine
  // to that file.
  EXPECT_EQ(read_db_id("E:\\JIX\\jix.db"), m.app.settings.database_id);
  const auto meta_key = read_meta_from_file("E:\\JIX\\jix.db", "key");
  ASSERT_TRUE(meta_key);
  const qv::Json record = qv::Json::parse(*meta_key);
  EXPECT_EQ(*meta_key, qv::json_dump(record));  // compact
  // The record exists twice: compact in the database's meta table and indented by two in the file
  // beside it. Both come from the same JSON, so comparing the text is enough.
  const std::string copy = test::read_file(m.root + "/JIX/jix.db.key.json");
  EXPECT_EQ(copy, qv::json_dump_pretty(record, 2));
  EXPECT_EQ(open_key_record(record, kPassword), m.app.data_key);
  EXPECT_EQ(record.at("iterations"), kLowIterations);
}

TEST(Setup, RefusalsLeaveTheSettingsAsTheyWere) {
  NewMachine m;
  m.drives.add('D', DriveBus::other, "DISK", 100ull << 30);
  // After each refusal the settings and the memory copy are checked as well, so a set-up that
  // changes something before it refuses is caught at the case that did it.
  const auto refused = [&](qv::Json data, std::string_view code, std::string_view message) {
    EXPECT_TRUE(is_error(m.setup(data), code, message)) << data.dump();
    EXPECT_EQ(m.app.settings.database, "\\JIX\\jix.db");
    EXPECT_FALSE(m.app.settings.database_id);
    EXPECT_FALSE(m.app.located_path);
    EXPECT_FALSE(m.app.memory);
  };
  refused({{"drive", "E"}}, "bad_argument", "give \"password\"");
  refused({{"password", kPassword}}, "bad_argument", "give \"drive\"");
  refused({{"password", kPassword}, {"drive", 5}}, "bad_argument", "give \"drive\"");
  // Text that isn't a drive letter gets the general message. "f:" is a letter, but no such drive
  // was added, so the answer names it, in capitals.
  refused({{"password", kPassword}, {"drive", ""}}, "bad_argument", "Choose a drive.");
  refused({{"password", kPassword}, {"drive", "1"}}, "bad_argument", "Choose a drive.");
  refused({{"password", kPassword}, {"drive", "f:"}}, "bad_argument", "Drive F: can't be used for the database.");
  // Nine characters (of two bytes each) are too few for a new database; nothing is written.
  refused({{"password", "ééééééééé"}, {"drive", "E"}, {"folder", "data"}}, "bad_argument",
          "The master password needs at least 10 characters.");
  EXPECT_FALSE(file_present("E:\\data\\jix.db"));
  EXPECT_FALSE(file_present("E:\\JIX\\jix.db"));
  // The expected text is taken from normalize_database_folder itself, so set-up has to pass that
  // error on unchanged.
  refused({{"password", kPassword}, {"drive", "E"}, {"folder", "a/../b"}}, "bad_argument",
          normalize_database_folder("a/../b").error().message);
  // D was added with a bus other than USB, so it is refused while usb_only is set and accepted
  // further down once it is off.
  m.app.settings.usb_only = true;
  refused({{"password", kPassword}, {"drive", "D"}}, "bad_argument",
          "Drive D: isn't a USB drive. Ondrel keeps your data on a USB drive, not on this PC.");
  m.app.settings.usb_only = false;
  m.app.lockout_until = Clock::now() + 10s;
  // Set-up obeys the lock-out too, since it also tests a password when the chosen folder already
  // holds a database.
  refused({{"password", kPassword}, {"drive", "E"}}, "too_many", "Too many wrong passwords. Wait 10 seconds.");
  m.app.lockout_until.reset();
  // Ten characters are enough, and a folder moves the database.
  ASSERT_TRUE(m.setup({{"password", "éééééééééé"}, {"drive", "D"}, {"folder", " data "}}));
  // The blanks around " data " are trimmed, and the file name is added to the folder.
  EXPECT_EQ(m.app.settings.database, "\\data\\jix.db");
  EXPECT_TRUE(file_present("D:\\data\\jix.db"));
  // Set up: refused before any argument is looked at.
  EXPECT_TRUE(is_error(run(m.app, setup_function, qv::Json(nullptr)), "conflict",
                       "Ondrel is already set up on this machine."));
}

TEST(Setup, AdoptsAnExistingDatabaseWithItsPasswordWhateverItsLength) {
  NewMachine m;
  const DataKey key = random_bytes<32>();
  {
    // A file made ahead of time with its own id and a password of five characters, as if set up
    // elsewhere.
    auto db = create_database("E:\\JIX\\jix.db", test::kTestDbId);
    ASSERT_TRUE(db);
    ASSERT_TRUE(meta_set(*db, "key", qv::json_dump(make_key_record(key, "short", kLowIterations))));
  }
  // A wrong password counts towards the lock-out and nothing is kept: no memory copy and no id in
  // the settings.
  EXPECT_TRUE(is_error(m.setup({{"password", "not it at all"}, {"drive", "E"}}), "unauthorized",
                       "A database already exists there. Enter its master password to use it."));
  EXPECT_EQ(m.app.wrong_passwords, 1u);
  EXPECT_FALSE(m.app.memory);
  EXPECT_FALSE(m.app.settings.database_id);
  // The minimum of ten characters applies to new passwords. Applied here, it would shut people out
  // of a database whose password is shorter.
  ASSERT_TRUE(m.setup({{"password", "short"}, {"drive", "E"}}));
  EXPECT_EQ(m.app.settings.database_id, test::kTestDbId);
  // Adoption keeps the key that was in the file; a new one couldn't open the data already sealed
  // there.
  EXPECT_EQ(m.app.data_key, key);
  EXPECT_EQ(m.app.wrong_passwords, 0u);
  EXPECT_EQ(audit_actions(m.app), (std::vector<std::string>{"setup/adopted"}));
  EXPECT_FALSE(file_present("E:\\JIX\\jix.db.key.json"));  // no copy written on adoption
}

TEST(Setup, AFileWithoutAnIdIsNotADatabaseOfOurs) {
  NewMachine m;
  {
    auto db = create_database("E:\\JIX\\jix.db", test::kTestDbId);
    ASSERT_TRUE(db);
    ASSERT_TRUE(meta_set(*db, "key", qv::json_dump(make_key_record(random_bytes<32>(), kPassword, 1))));
    // The schema, the key record and the password are all in order; the missing id alone causes
    // the refusal.
    ASSERT_TRUE(db->execute("DELETE FROM meta WHERE key = 'db_id'"));
  }
  EXPECT_TRUE(is_error(m.setup({{"password", kPassword}, {"drive", "E"}}), "internal",
                       "That file isn't a Ondrel database."));
  // The file was opened to look at it, so the refusal has to leave neither a memory copy nor a
  // located path behind.
  EXPECT_FALSE(m.app.memory);
  EXPECT_FALSE(m.app.located_path);
}

TEST(Setup, SettingsThatCantBeSavedLeaveTheFileForTheNextSetUp) {
  NewMachine m;
  const std::string good_path = *m.app.settings.settings_path;
  // The folder "missing" doesn't exist, so the settings file can't be written although its name is
  // fine.
  m.app.settings.settings_path = m.dir.file("missing/jix.json");
  testing::internal::CaptureStderr();
  auto r = m.setup({{"password", kPassword}, {"drive", "E"}, {"folder", "other"}});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(is_error(r, "internal",
                       "The database is ready, but Ondrel's settings file on this PC couldn't be saved. The details "
                       "are in Ondrel's log file."));
  EXPECT_THAT(log, HasSubstr("jix: jix.json couldn't be written: "));
  // The arguments of the failed call hold the password, so the log is checked for it.
  EXPECT_THAT(log, ::testing::Not(HasSubstr(kPassword)));
  // The App goes back to not set up, without a session, but the database file stays on the drive.
  EXPECT_FALSE(m.app.settings.database_id);
  EXPECT_FALSE(m.app.memory);
  EXPECT_FALSE(m.app.session_digest);
  EXPECT_EQ(m.app.settings.database, "\\JIX\\jix.db");
  EXPECT_TRUE(file_present("E:\\other\\jix.db"));
  m.app.settings.settings_path = good_path;
  // The retry with the same password finds that file and takes the adoption path, which is why the
  // last row says adopted and not created.
  ASSERT_TRUE(m.setup({{"password", kPassword}, {"drive", "E"}, {"folder", "other"}}));
  EXPECT_EQ(audit_actions(m.app).back(), "setup/adopted");
}

// ---- record shapes ----

TEST(RecordShapes, AskedOnlyWhileTheDriveIsReadyAndFailuresAreOnlyLogged) {
  SignedIn s;
  App& app = s.d.app;
  int asked = 0;
  int reshaped = 0;
  // The lambda captures need by reference, so each later assignment changes what the fake answers
  // on its next call.
  DbResult<bool> need = true;
  // The first function says whether records need work and the second does it. Counting both calls
  // separately shows where bring_records_up_to_date stops.
  RecordReshaper fake{[&](const Database&, const DataKey& k) -> DbResult<bool> {
                        ++asked;
                        EXPECT_EQ(k, s.key);
                        return need;
                      },
                      [&](const Database& db, const DataKey&) -> DbResult<void> {
                        ++reshaped;
                        auto row = test::insert_row(db);
                        if (!row) return std::unexpected(row.error());
                        return {};
                      }};
  bring_records_up_to_date(app, fake);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(reshaped, 1);
  EXPECT_EQ(s.d.drive_rows(), 1);  // one change through the change path: on the drive
  need = false;
  // The question is asked again, but a false answer leaves the records untouched.
  bring_records_up_to_date(app, fake);
  EXPECT_EQ(reshaped, 1);
  // Sealed records can't be read without the data key, so the question isn't even asked.
  forget_data_key(app);
  bring_records_up_to_date(app, fake);
  EXPECT_EQ(asked, 2);  // the secure area is closed
  app.data_key = s.key;
  s.d.pull();
  ASSERT_TRUE(apply_change(app, test::insert_row));  // pending: not ready
  bring_records_up_to_date(app, fake);
  EXPECT_EQ(asked, 2);
  s.d.plug();
  // The tick writes the pending change back, which makes the drive ready, so the failing answer
  // below is really reached.
  tick(app);
  need = std::unexpected(DbError::text("the table is gone"));
  testing::internal::CaptureStderr();
  bring_records_up_to_date(app, fake);
  const std::string log = testing::internal::GetCapturedStderr();
  // The cause and its effect are logged on separate lines. The function returns nothing, so the
  // log is where the failure shows; the data key and with it the open area stay.
  EXPECT_EQ(log,
            "jix: database error: the table is gone\n"
            "jix: the cards and accounts couldn't be brought into today's shape: Ondrel couldn't save that. The "
            "details are in its log file.\n");
  EXPECT_TRUE(app.data_key);
}

// ---- jix.change_password and the recovery key ----

TEST(ChangePassword, OnlyTheNewPasswordSignsInAndTheRecoveryKeyStillOpens) {
  // A password change wraps the same data key in a new record. Sealed data therefore needs no
  // rewriting, and the recovery record, which wraps that key separately, stays valid.
  SignedIn s;
  App& app = s.d.app;
  auto made = run(app, recovery_make_function, s.with_token());
  ASSERT_TRUE(made);
  const std::string recovery = made->at("key");
  // Nine characters are one short of the limit.
  EXPECT_TRUE(is_error(run(app, change_password_function, s.with_token({{"password", "123456789"}})), "bad_argument",
                       "The master password needs at least 10 characters."));
  EXPECT_TRUE(is_error(run(app, change_password_function, s.with_token()), "bad_argument", "give \"password\""));
  EXPECT_TRUE(is_error(run(app, change_password_function, {{"password", "1234567890"}}), "unauthorized",
                       "You are not logged in to Ondrel."));
  // Set by hand to show that a successful change clears the count.
  app.wrong_passwords = 3;
  auto r = run(app, change_password_function, s.with_token({{"password", "1234567890"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (qv::Json{{"changed", true}}));
  EXPECT_EQ(app.wrong_passwords, 0u);
  EXPECT_TRUE(check_token(app, s.with_token()));
  EXPECT_EQ(audit_actions(app).back(), "password changed/");
  // The drive's file and the copy beside it both hold the new record.
  const qv::Json record = qv::Json::parse(*read_meta_from_file(s.d.path(), "key"));
  EXPECT_EQ(open_key_record(record, "1234567890"), s.key);
  EXPECT_EQ(test::read_file(s.d.native() + ".key.json"), qv::json_dump_pretty(record, 2));
  // No copy is owed, because the drive was there and took the new record at once.
  EXPECT_FALSE(app.key_copy_due);
  EXPECT_FALSE(run(app, unlock_function, {{"password", kPassword}}));
  EXPECT_TRUE(run(app, unlock_function, {{"password", "1234567890"}}));
  const auto rec = qv::Json::parse(*memory_meta(app, "recovery"));
  // The typed form has to go through parse_recovery_key first, as the record is opened with the
  // parsed form and not with the text shown to people.
  EXPECT_EQ(open_key_record(rec, *parse_recovery_key(recovery)), s.key);
}

// Fixes the order of the checks: sample data, then password length, then the closed area. With the
// area closed, "short" gets the length error and "long enough" gets past it to the locked one;
// once the sample mark is set, "short" gets the sample error instead.
TEST(ChangePassword, AClosedSecureAreaOrTheSampleDataIsRefusedInTheirOrder) {
  SignedIn s;
  App& app = s.d.app;
  forget_data_key(app);
  const std::string locked =
      "Passwords, Cards, Bank and Settings are locked. Unlock them with the master password or your security key.";
  EXPECT_TRUE(is_error(run(app, change_password_function, s.with_token({{"password", "short"}})), "bad_argument",
                       "The master password needs at least 10 characters."));
  EXPECT_TRUE(is_error(run(app, change_password_function, s.with_token({{"password", "long enough"}})), "forbidden",
                       locked));
  EXPECT_TRUE(is_error(run(app, recovery_make_function, s.with_token()), "forbidden", locked));
  EXPECT_TRUE(is_error(run(app, recovery_remove_function, s.with_token()), "forbidden", locked));
  // The sample mark is a row in the database's own meta table, written here straight into the
  // memory copy.
  ASSERT_TRUE(meta_set(*app.memory, "sample", "1"));
  const std::string sample =
      "That isn't available with the sample data. Press \"Start my own\" to keep data of your own.";
  EXPECT_TRUE(is_error(run(app, change_password_function, s.with_token({{"password", "short"}})), "conflict", sample));
  EXPECT_TRUE(is_error(run(app, recovery_make_function, s.with_token()), "conflict", sample));
  EXPECT_TRUE(is_error(run(app, recover_function, {{"key", "x"}, {"password", "long enough"}}), "conflict", sample));
  EXPECT_TRUE(is_error(run(app, reset_function, {{"confirm", "RESET"}, {"password", "long enough"}}), "conflict",
                       sample));
  EXPECT_TRUE(is_error(run(app, recovery_remove_function, s.with_token()), "forbidden", locked));  // no sample rule
}

// A recovery key typed the ways people type it.
std::vector<std::string> typed_forms(const std::string& key) {
  std::string lower = key;
  // tolower is undefined for negative values other than EOF, so the char goes through unsigned
  // char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced = key;
  for (char& c : spaced) c = c == '-' ? ' ' : c;
  std::string letters = key;
  // O for 0 and l for 1 are common misreadings. A key that happens to hold neither digit gives the
  // same text as the plain form.
  for (char& c : letters) c = c == '0' ? 'O' : c == '1' ? 'l' : c;
  std::string bare;
  for (char c : key) {
    if (c != '-') bare += c;
  }
  return {key, lower, spaced, letters, bare, "  " + key + "  "};
}

TEST(Recovery, TheLatestKeyOpensInAnyTypedFormAndEndsWithANewPassword) {
  SignedIn s;
  App& app = s.d.app;
  // Making a second key replaces the first one's record, so the first is refused below.
  const std::string first = run(app, recovery_make_function, s.with_token())->at("key");
  const std::string second = run(app, recovery_make_function, s.with_token())->at("key");
  // Six groups of four characters with five dashes between them: 24 + 5 = 29.
  EXPECT_EQ(second.size(), 29u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(memory_meta(app, "recovery_made"));
  EXPECT_EQ(audit_actions(app).back(), "recovery key made/");
  const auto wrong = [&](const std::string& key) {
    return is_error(run(app, recover_function, {{"key", key}, {"password", "new password 1"}}), "unauthorized",
                    "That isn't the recovery key.");
  };
  EXPECT_TRUE(wrong(first));
  // Cutting the last character leaves the wrong length, yet the answer is the same as for a
  // well-formed wrong key and it counts as an attempt.
  EXPECT_TRUE(wrong(second.substr(0, 28)));  // 23 characters
  EXPECT_EQ(app.wrong_passwords, 2u);
  EXPECT_EQ(audit_actions(app).back(), "recovery refused/");
  EXPECT_TRUE(app.memory);  // held before: stays
  // The key isn't used up: recovery changes the password record and leaves the recovery record, so
  // all six forms work one after another. Each success starts a new session and ends the one
  // before.
  for (const std::string& typed : typed_forms(second)) {
    const std::string old = s.token;
    auto r = run(app, recover_function, {{"key", typed}, {"password", "new password 1"}});
    s.token = token_of(r);
    EXPECT_FALSE(check_token(app, {{"token", old}})) << typed;
    // Recovery brings back the same data key, so sealed data stays readable.
    EXPECT_EQ(app.data_key, s.key) << typed;
    // The two wrong keys from above are forgotten after the first success.
    EXPECT_EQ(app.wrong_passwords, 0u);
  }
  EXPECT_EQ(audit_actions(app).back(), "password changed/with the recovery key");
  EXPECT_FALSE(run(app, unlock_function, {{"password", kPassword}}));
  EXPECT_TRUE(run(app, unlock_function, {{"password", "new password 1"}}));
}

TEST(Recovery, RecordsThatAreMissingOrNoJsonAreNoRecoveryKey) {
  SignedIn s;
  App& app = s.d.app;
  // The key has the right shape, so these refusals come from the record and not from the input.
  const qv::Json args{{"key", "0000-0000-0000-0000-0000-0000"}, {"password", "new password 1"}};
  EXPECT_TRUE(is_error(run(app, recover_function, args), "conflict", "This database has no recovery key."));
  // A record that can't be parsed is treated like a missing one, with a message rather than an
  // exception.
  ASSERT_TRUE(meta_set(*app.memory, "recovery", "not json"));
  EXPECT_TRUE(is_error(run(app, recover_function, args), "conflict", "This database has no recovery key."));
  // With no record there was nothing to guess at, so neither call counts as a wrong attempt.
  EXPECT_EQ(app.wrong_passwords, 0u);
  EXPECT_TRUE(is_error(run(app, recover_function, {{"password", "new password 1"}}), "bad_argument", "give \"key\""));
  EXPECT_TRUE(is_error(run(app, recover_function, {{"key", "k"}}), "bad_argument", "give \"password\""));
  EXPECT_TRUE(is_error(run(app, recover_function, {{"key", "k"}, {"password", "short"}}), "bad_argument",
                       "The master password needs at least 10 characters."));
  // Recovery obeys the lock-out as well, or it would be a second way to guess while unlock is
  // refusing.
  app.lockout_until = Clock::now() + 5s;
  EXPECT_TRUE(is_error(run(app, recover_function, args), "too_many", "Too many wrong passwords. Wait 5 seconds."));
  app.lockout_until.reset();
  app.settings.database_id.reset();
  EXPECT_TRUE(is_error(run(app, recover_function, args), "conflict", "Ondrel isn't set up yet."));
}

TEST(Recovery, TheExportsKeyStillWorksAfterTheRecoveryKeyIsRemoved) {
  SignedIn s;
  App& app = s.d.app;
  const std::string shown = make_recovery_key();
  ASSERT_TRUE(apply_change(app, [&](const Database& db) {
    // The export's record wraps the same data key as the others. recover_function accepts it
    // beside the recovery record, so removing one leaves the other working.
    return meta_set(db, "export_key", qv::json_dump(make_key_record(s.key, *parse_recovery_key(shown), 1)));
  }));
  const std::string own = run(app, recovery_make_function, s.with_token())->at("key");
  auto removed = run(app, recovery_remove_function, s.with_token());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (qv::Json{{"removed", true}}));
  EXPECT_FALSE(memory_meta(app, "recovery"));
  EXPECT_FALSE(memory_meta(app, "recovery_made"));
  // Removing twice gives success both times, so a caller needn't ask first whether a key exists.
  ASSERT_TRUE(run(app, recovery_remove_function, s.with_token()));  // nothing to remove: still fine
  EXPECT_EQ(audit_actions(app).back(), "recovery key removed/");
  // The removed key fails although another record is present: it is tried against that one and
  // doesn't open it.
  EXPECT_FALSE(run(app, recover_function, {{"key", own}, {"password", "new password 1"}}));
  // Not held: the call loads the database, and a wrong key unloads it again.
  unload_database(app);
  EXPECT_FALSE(run(app, recover_function, {{"key", own}, {"password", "new password 1"}}));
  EXPECT_FALSE(app.memory);
  // This call starts with nothing held, and on success the database it loaded stays.
  token_of(run(app, recover_function, {{"key", shown}, {"password", "new password 1"}}));
  EXPECT_EQ(app.data_key, s.key);
  EXPECT_TRUE(memory_meta(app, "export_key"));  // the records stay
  s.d.pull();
  unload_database(app);
  EXPECT_TRUE(is_error(run(app, recover_function, {{"key", shown}, {"password", "new password 1"}}),
                       "storage_offline", "The drive holding the database isn't connected."));
}

// ---- jix.reset ----

// Sealed rows, records of the old key, and data that a reset keeps.
void fill_for_reset(const Database& db) {
  // A failed ASSERT ends just this function. The lambdas that call it still return success, so the
  // test is marked failed but goes on. The payloads are dummy bytes, since a reset deletes sealed
  // rows without opening them, and the login link starts with set_aside 0 so that its change
  // shows.
  ASSERT_TRUE(db.execute(
      "INSERT INTO vault_entry (id, payload, nonce, created, updated) VALUES (1, x'00', x'00', '', '');"
      "INSERT INTO meta (key, value) VALUES ('recovery', '{}'), ('recovery_made', 'x'), ('keys', '[]'),"
      " ('export_key', '{}'), ('last_export', 'x');"
      "INSERT INTO shortcut (id, name, url, created, updated) VALUES (1, 'a', 'https://a', '', '');"
      "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (1, 1, 0);"
      "INSERT INTO note (id, created, updated) VALUES (1, '', '')"));
}

struct Snapshot {
  std::vector<std::int64_t> counts;
  std::optional<std::string> key;
  // The defaulted comparison covers both members, so a new member is compared without further
  // code.
  bool operator==(const Snapshot&) const = default;
};

// Holds row counts for data that a reset removes, alters or keeps, plus the key record itself. The
// order of the queries is fixed, so two snapshots compare position by position, and a query that
// fails counts as -1.
Snapshot snapshot(const Database& db) {
  Snapshot out;
  for (const char* sql : {"SELECT count(*) FROM vault_entry", "SELECT count(*) FROM site_login WHERE set_aside = 0",
                          "SELECT count(*) FROM meta", "SELECT count(*) FROM audit", "SELECT count(*) FROM note",
                          "SELECT count(*) FROM t"}) {
    out.counts.push_back(count(db, sql));
  }
  auto key = meta_get(db, "key");
  // A read error and a missing record both leave key empty.
  if (key) out.key = *key;
  return out;
}

TEST(Reset, ANewKeyEmptiesTheSealedDataAndKeepsTheRest) {
  // A reset is for someone without the password, so it makes a new data key. What the old key
  // sealed could never be opened again and is emptied; notes and the like aren't sealed and stay.
  SignedIn s;
  App& app = s.d.app;
  ASSERT_TRUE(apply_change(app, [](const Database& db) -> DbResult<void> {
    fill_for_reset(db);
    return {};
  }));
  app.wrong_passwords = 9;
  app.lockout_until = Clock::now() + 2min;  // the reset isn't subject to the lock-out
  // The confirmation has to match in case: "reset" is refused like a missing one, and before the
  // password is looked at.
  EXPECT_TRUE(is_error(run(app, reset_function, {{"confirm", "reset"}, {"password", "new password 1"}}),
                       "bad_argument", "Type RESET to confirm."));
  EXPECT_TRUE(is_error(run(app, reset_function, {{"password", "new password 1"}}), "bad_argument",
                       "Type RESET to confirm."));
  EXPECT_TRUE(is_error(run(app, reset_function, {{"confirm", "RESET"}}), "bad_argument", "give \"password\""));
  const std::string old = s.token;
  s.token = token_of(run(app, reset_function, {{"confirm", "RESET"}, {"password", "new password 1"}}));
  EXPECT_FALSE(check_token(app, {{"token", old}}));
  EXPECT_EQ(app.wrong_passwords, 0u);
  EXPECT_FALSE(app.lockout_until);
  ASSERT_TRUE(app.data_key);
  EXPECT_NE(*app.data_key, s.key);
  for (const Database* db : {&*app.memory}) {
    EXPECT_EQ(count(*db, "SELECT count(*) FROM vault_entry"), 0);
    // The login link isn't deleted with its entry but marked as set aside.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM site_login WHERE set_aside = 1"), 1);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM note"), 1);
    // These records belong to the old data key, so leaving them would offer ways in that open
    // nothing.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM meta WHERE key IN ('recovery', 'recovery_made', 'keys', "
                         "'export_key', 'last_export')"),
              0);
  }
  EXPECT_EQ(audit_actions(app).back(), "reset/new master password; passwords, cards and bank accounts emptied");
  // The drive's file, the copy beside it and the App have to agree on the new key, or the next
  // start would find a record that doesn't match its data.
  const qv::Json record = qv::Json::parse(*read_meta_from_file(s.d.path(), "key"));
  EXPECT_EQ(open_key_record(record, "new password 1"), app.data_key);
  EXPECT_EQ(test::read_file(s.d.native() + ".key.json"), qv::json_dump_pretty(record, 2));
  EXPECT_FALSE(run(app, unlock_function, {{"password", kPassword}}));
}

// Each pass plants one trigger, runs a full reset and expects the memory copy, the drive, the
// session, the data key and the lock-out to be as before. That holds only if the statements run in
// one transaction and the App's fields change after it has succeeded.
TEST(Reset, AFailureAtAnyStatementLeavesNothingOfTheReset) {
  // Each trigger makes one of the reset's statements fail.
  const char* faults[] = {
      "CREATE TRIGGER f BEFORE DELETE ON vault_entry BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER f BEFORE DELETE ON card BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER f BEFORE DELETE ON bank BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER f BEFORE UPDATE ON site_login BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER f BEFORE UPDATE ON meta WHEN old.key = 'key' BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER f BEFORE DELETE ON meta WHEN old.key = 'last_export' BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER f BEFORE DELETE ON meta WHEN old.key = 'keys' BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER f BEFORE INSERT ON audit WHEN new.action = 'reset' BEGIN SELECT RAISE(ABORT, 'no'); END",
  };
  SignedIn s;
  App& app = s.d.app;
  // A row trigger fires once for each affected row, so card and bank need a row each; with empty
  // tables their faults would never strike.
  ASSERT_TRUE(apply_change(app, [&](const Database& db) -> DbResult<void> {
    fill_for_reset(db);
    return db.execute(
        "INSERT INTO card (id, payload, nonce, created, updated) VALUES (1, x'00', x'00', '', '');"
        "INSERT INTO bank (id, payload, nonce, created, updated) VALUES (1, x'00', x'00', '', '')");
  }));
  app.lockout_until = Clock::now() + 1min;
  for (const char* fault : faults) {
    // Planted through apply_change, so the drive's file gets the trigger as well as the memory
    // copy.
    ASSERT_TRUE(apply_change(app, [&](const Database& db) { return db.execute(fault); }));
    // Taken after the trigger is in place, so whatever that change did is part of the starting
    // point.
    const Snapshot before = snapshot(*app.memory);
    testing::internal::CaptureStderr();
    auto r = run(app, reset_function, {{"confirm", "RESET"}, {"password", "new password 1"}});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(is_error(r, "internal", "Ondrel couldn't save that. The details are in its log file.")) << fault;
    EXPECT_THAT(log, HasSubstr("jix: database error: no")) << fault;
    EXPECT_EQ(snapshot(*app.memory), before) << fault;
    auto drive = open_drive_database(s.d.path());
    ASSERT_TRUE(drive);
    EXPECT_EQ(snapshot(*drive), before) << fault;
    EXPECT_EQ(count(*drive, "SELECT count(*) FROM card") + count(*drive, "SELECT count(*) FROM bank"), 2) << fault;
    // Closed by hand so that this second handle isn't open on the file when the next change writes
    // to it.
    drive->close();
    EXPECT_TRUE(check_token(app, s.with_token())) << fault;
    EXPECT_EQ(app.data_key, s.key) << fault;
    // A reset that went through would have cleared the lock-out, so finding it still set shows
    // that the App's fields were left alone.
    EXPECT_TRUE(app.lockout_until) << fault;
    EXPECT_EQ(app.pending, 0u);
    // All the triggers share the name f, so this one has to go before the next can be created, and
    // each pass then tests a single fault.
    ASSERT_TRUE(apply_change(app, [](const Database& db) { return db.execute("DROP TRIGGER f"); }));
  }
}

TEST(Reset, ADrivePulledDuringTheResetKeepsItWholeInMemory) {
  SignedIn s;
  App& app = s.d.app;
  ASSERT_TRUE(apply_change(app, [](const Database& db) -> DbResult<void> {
    fill_for_reset(db);
    return {};
  }));
  const std::string old_copy = test::read_file(s.d.native() + ".key.json");
  test::FaultVfs vfs;
  // Writes and syncs under the drive's root fail while the files stay in place, so the reset
  // starts normally and loses the drive partway.
  vfs.set({.write = true, .sync = true, .prefix = s.d.root});
  testing::internal::CaptureStderr();
  auto r = run(app, reset_function, {{"confirm", "RESET"}, {"password", "new password 1"}});
  // Cleared before any check, since the tick further down has to be able to write.
  vfs.clear();
  const std::string log = testing::internal::GetCapturedStderr();
  // The reset still succeeds and signs in: the change is complete in memory and waits for the
  // drive.
  token_of(r);
  EXPECT_THAT(log, HasSubstr("jix: the drive went during a change ("));
  // The whole reset counts as one pending change, not one for each statement.
  EXPECT_EQ(app.pending, 1u);
  EXPECT_EQ(count(*app.memory, "SELECT count(*) FROM vault_entry"), 0);
  EXPECT_EQ(count(*app.memory, "SELECT count(*) FROM site_login WHERE set_aside = 1"), 1);
  EXPECT_EQ(audit_actions(app).back(), "reset/new master password; passwords, cards and bank accounts emptied");
  auto drive = open_drive_database(s.d.path());
  ASSERT_TRUE(drive);
  EXPECT_EQ(count(*drive, "SELECT count(*) FROM vault_entry"), 1);  // nothing half-done on the drive
  drive->close();
  // The key copy has to wait too. Written now, it would hold the new record beside a database that
  // still has the old one.
  EXPECT_EQ(test::read_file(s.d.native() + ".key.json"), old_copy);
  tick(app);  // the drive takes the memory copy, and the key copy follows
  EXPECT_EQ(app.pending, 0u);
  const qv::Json record = qv::Json::parse(*read_meta_from_file(s.d.path(), "key"));
  EXPECT_EQ(open_key_record(record, "new password 1"), app.data_key);
  EXPECT_EQ(test::read_file(s.d.native() + ".key.json"), qv::json_dump_pretty(record, 2));
}

TEST(Reset, RefusalsBeforeTheChange) {
  SignedIn s;
  App& app = s.d.app;
  const qv::Json args{{"confirm", "RESET"}, {"password", "new password 1"}};
  // A change made in memory with the drive out, and another made to the drive's file elsewhere:
  // neither side contains the other, so writing either over the other would lose something.
  s.d.pull();
  ASSERT_TRUE(apply_change(app, test::insert_row));
  s.d.plug();
  s.d.change_elsewhere();
  EXPECT_TRUE(is_error(run(app, reset_function, args), "conflict",
                       "The drive's copy and this one differ. That has to be settled first, which needs the master "
                       "password; clear Ondrel's copy from memory by restarting it, then reset."));
  // Recovery is refused for the same reason; the text differs just in its last words, "try again"
  // in place of "reset".
  EXPECT_TRUE(is_error(run(app, recover_function, {{"key", "k"}, {"password", "new password 1"}}), "conflict",
                       "The drive's copy and this one differ. That has to be settled first, which needs the master "
                       "password; clear Ondrel's copy from memory by restarting it, then try again."));
  // Clearing the flag and unloading removes the conflict, so the next refusal is about the missing
  // drive.
  app.conflict_waiting = false;
  unload_database(app);
  s.d.pull();
  EXPECT_TRUE(is_error(run(app, reset_function, args), "storage_offline",
                       "The drive holding the database isn't connected."));
  // Without an id there is no database to look for, so this answer comes ahead of the one about
  // the missing drive.
  app.settings.database_id.reset();
  EXPECT_TRUE(is_error(run(app, reset_function, args), "conflict", "Ondrel isn't set up yet."));
}

// ---- jix.resolve ----

TEST(Resolve, KeepsEitherSideOfAConflict) {
  // Each side gets a fresh fixture, because settling the conflict uses it up.
  for (const std::string keep : {"drive", "memory"}) {
    SignedIn s;
    App& app = s.d.app;
    EXPECT_TRUE(is_error(run(app, resolve_function, s.with_token()), "conflict", "There is nothing to settle."));
    // Two rows are added in memory against one change on the drive, so the row count afterwards
    // tells which side was kept.
    s.d.pull();
    ASSERT_TRUE(apply_change(app, test::insert_row));
    ASSERT_TRUE(apply_change(app, test::insert_row));
    s.d.plug();
    s.d.change_elsewhere();
    // The conflict is noticed by the tick, which compares the drive with the copy held, not by
    // plugging in.
    tick(app);
    ASSERT_TRUE(app.conflict_waiting);
    // "keep" is valid here, so the missing token alone causes the refusal.
    EXPECT_TRUE(is_error(run(app, resolve_function, {{"keep", keep}}), "unauthorized",
                         "You are not logged in to Ondrel."));
    s.d.pull();
    // "keep" is missing in this call, yet the answer is about the drive: the connection is checked
    // first.
    EXPECT_TRUE(is_error(run(app, resolve_function, s.with_token()), "storage_offline", "Connect the drive first."));
    s.d.plug();
    // The value has to match in case and be text; a number is refused without being converted.
    for (const qv::Json& bad : {qv::Json("Memory"), qv::Json("DRIVE"), qv::Json(1)}) {
      EXPECT_TRUE(is_error(run(app, resolve_function, s.with_token({{"keep", bad}})), "bad_argument",
                           "\"keep\" is \"memory\" or \"drive\""));
    }
    EXPECT_TRUE(is_error(run(app, resolve_function, s.with_token()), "bad_argument",
                         "\"keep\" is \"memory\" or \"drive\""));
    auto r = run(app, resolve_function, s.with_token({{"keep", keep}}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (qv::Json{{"pending", 0}}));
    EXPECT_FALSE(app.conflict_waiting);
    // Keeping the drive leaves its one row and drops the two from memory; keeping memory leaves
    // two. Both sides then hold the same number.
    const std::int64_t expected = keep == "drive" ? 1 : 2;
    EXPECT_EQ(s.d.memory_rows(), expected) << keep;
    EXPECT_EQ(s.d.drive_rows(), expected) << keep;
    EXPECT_EQ(audit_actions(app).back(), "resolved/" + keep);
    EXPECT_TRUE(check_token(app, s.with_token()));  // the same key record: the session stays
  }
}

TEST(FunctionTable, TheTwelveAreRegistered) {
  std::set<std::string_view> built;
  for (const FunctionEntry& e : function_table()) {
    // The table may list names without a handler, and those don't count as registered.
    if (e.handler != nullptr) built.insert(e.name);
  }
  // Checks that these names are present, not that they are the only ones, so adding a function
  // elsewhere doesn't break the test.
  for (std::string_view name : {"jix.setup", "jix.unlock", "jix.lock", "jix.clear", "jix.change_password",
                                "jix.resolve", "jix.reset", "jix.recovery_make", "jix.recovery_remove",
                                "jix.recover", "jix.secure_unlock", "jix.secure_lock"}) {
    EXPECT_TRUE(built.contains(name)) << name;
  }
}

}  // namespace
}  // namespace jix

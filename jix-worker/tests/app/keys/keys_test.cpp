/*
 * Drives the security-key calls against a simulated key, from adding a key to signing in with it.
 * KeyApp builds a database whose key record wraps a known data key, loads it and signs in with the
 * password; the tests then call the handlers directly with the session token it kept. The App
 * reaches the key through a lister callback, so a test shapes the outcome by changing plugged or
 * the shared key state between calls. Answers are compared with exact codes and messages, and
 * lasting effects are read from the memory copy, the audit rows and the App's fields.
 */
#include "jix-worker/src/app/keys/keys.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "jix-worker/src/app/function_table.hpp"
#include "jix-worker/src/app/sign_in.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"
#include "jix-worker/tests/yubikey/support/simulated_key.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;
using test::Slot2;

// Goes both into the stored key record and into the App. It is small because a KeyApp is built for
// nearly every test here and signs in with the password.
constexpr std::uint32_t kLowIterations = 1000;
constexpr const char* kPassword = "correct horse";

// An unexpected success fails the check and prints the answer. Code and message must match in
// full; the error's retry flag isn't compared.
testing::AssertionResult is_error(const FunctionResult& r, std::string_view code, std::string_view message) {
  if (r) return testing::AssertionFailure() << "answered " << r->dump();
  if (r.error().code != code || r.error().message != message) {
    return testing::AssertionFailure() << r.error().code << ": " << r.error().message;
  }
  return testing::AssertionSuccess();
}

// What the plugged-in keys are.
enum class Plugged { none, one, several, broken };

// A loaded database on drive E with a session and an open secure area, and a simulated key
// behind the App's key opener, on a clock that only the key's waits move.
struct KeyApp {
  // The order counts: the key record must be in the drive file before d.load(), and the lister and
  // timer must be in place before a test calls a key function. The password unlock comes last
  // because it needs the loaded record.
  KeyApp() {
    d.app.kdf_iterations = kLowIterations;
    d.app.ready_wait = 0ms;
    // Kept in the fixture so that tests can compare it with what a key's answer opens.
    data_key = random_bytes<32>();
    {
      // The block ends the life of this handle before d.load() opens the same file.
      auto db = open_drive_database(d.path());
      EXPECT_TRUE(db && meta_set(*db, "key", qv::json_dump(make_key_record(data_key, kPassword, kLowIterations))));
    }
    d.load();
    // The App's timer and the simulated key use the same fake clock, so a touch timeout of many
    // seconds passes without real waiting.
    d.app.key_timer = time->timer();
    // The lambda reads plugged and key when it is called, so a test can change them after
    // construction.
    d.app.key_lister = [this]() -> KeyResult<std::unique_ptr<KeyDevice>> {
      // Raised before the switch, so failed attempts count too. A zero therefore shows that a
      // handler refused before it reached for the key.
      ++opened;
      switch (plugged) {
        case Plugged::none: return key_failure(KeyError::NoKey);
        case Plugged::several: return key_failure(KeyError::SeveralKeys);
        // This failure is given as text instead of a KeyError, and keys_function puts that text
        // into the sentence of its "internal" error.
        case Plugged::broken: return key_failure("the key couldn't be opened (Permission denied)");
        case Plugged::one: break;
      }
      return std::make_unique<test::SimulatedKey>(key, time);
    };
    // Gives the token and also leaves the secure area open, which key_add_function needs.
    auto r = call(unlock_function, {{"password", kPassword}});
    EXPECT_TRUE(r);
    token = r ? r->at("token").get<std::string>() : std::string();
  }

  // A handler gets its arguments twice, as a parameter and inside the call, and here both are the
  // same object. A test fills props with peer and secure to act as a caller from another machine.
  FunctionResult call(LockedHandler handler, qv::Json data = qv::Json::object(), qv::Json props = nullptr) {
    FunctionCall c;
    c.data = std::move(data);
    c.props = std::move(props);
    return handler(d.app, c.data, c);
  }
  FunctionResult with_token(LockedHandler handler, qv::Json data = qv::Json::object()) {
    data["token"] = token;
    return call(handler, std::move(data));
  }
  // Reads the stored entries with their challenge and record, which the answer of keys_function
  // leaves out. A failed read is reported and gives an empty list, so the test goes on.
  std::vector<qv::Json> list() {
    auto l = read_key_list(d.app);
    EXPECT_TRUE(l);
    return l ? *l : std::vector<qv::Json>{};
  }
  // The rows are walked backwards so that back() is the latest one. Action and detail are joined
  // by a slash: a row with an empty detail reads "security key added/".
  std::vector<std::string> audit() {
    std::vector<std::string> out;
    auto rows = list_audit(*d.app.memory, 100);
    if (rows) {
      for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->action + "/" + it->detail);
    }
    return out;
  }
  // Signs out and drops the memory copy, as a fresh worker would be.
  void sign_out() {
    unload_database(d.app);
    token.clear();
  }

  test::DriveApp d;
  DataKey data_key{};
  std::string token;
  // Shared with the devices that the lister makes on each opening, so what one call writes to the
  // key is still there for the next.
  std::shared_ptr<test::SimulatedKeyState> key = std::make_shared<test::SimulatedKeyState>();
  std::shared_ptr<test::FakeKeyTime> time = std::make_shared<test::FakeKeyTime>();
  Plugged plugged = Plugged::one;
  int opened = 0;
};

// ---- jix.keys ----

TEST(KeysList, DescribesThePluggedInKey) {
  KeyApp a;
  EXPECT_TRUE(is_error(a.call(keys_function), "unauthorized", "You are not logged in to Ondrel."));
  (void)a.call(secure_lock_function, {{"token", a.token}});  // the secure area isn't needed

  // No key and several keys are ordinary answers in "plugged" here, while key_unlock_function
  // turns both into a "no_key" error.
  a.plugged = Plugged::none;
  auto r = a.with_token(keys_function);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (qv::Json{{"keys", qv::Json::array()}, {"plugged", nullptr}}));

  a.plugged = Plugged::several;
  EXPECT_EQ(a.with_token(keys_function)->at("plugged"), (qv::Json{{"several", true}}));

  a.plugged = Plugged::broken;
  EXPECT_TRUE(is_error(a.with_token(keys_function), "internal",
                       "The security key couldn't be used: the key couldn't be opened (Permission denied)."));

  a.plugged = Plugged::one;
  a.key->slot2 = Slot2::other;
  EXPECT_EQ(a.with_token(keys_function)->at("plugged"),
            (qv::Json{{"added", false}, {"firmware", "5.4.3"}, {"serial", 12345678}, {"slot_in_use", true}}));

  // The serial can't be read: still shown.
  a.key->fail_write_after = 0;
  // With writes failing just the serial goes missing; the firmware and the state of the slot are
  // still reported.
  EXPECT_EQ(a.with_token(keys_function)->at("plugged"),
            (qv::Json{{"added", false}, {"firmware", "5.4.3"}, {"serial", nullptr}, {"slot_in_use", true}}));
}

// ---- jix.key_add ----

TEST(KeyAdd, ProgramsAnEmptyKeyAndStoresARecordItsAnswerOpens) {
  KeyApp a;
  // The name has spaces in front and a no-break space (U+00A0) at its end. Both ends are trimmed,
  // which leaves "Blue key".
  auto r = a.with_token(key_add_function, {{"name", "  Blue key \u00a0"}});
  ASSERT_TRUE(r) << r.error().message;
  // "set_up" tells whether this call programmed the key. It is false when a slot that is already
  // set up is taken over as it is.
  EXPECT_EQ(*r, (qv::Json{{"added", true}, {"serial", 12345678}, {"set_up", true}}));
  EXPECT_EQ(a.key->programs, 1);
  EXPECT_EQ(a.key->slot2, Slot2::challenge_response);

  const auto list = a.list();
  ASSERT_EQ(list.size(), 1u);
  const qv::Json& e = list[0];
  EXPECT_EQ(e["name"], "Blue key");
  EXPECT_EQ(e["serial"], 12345678);
  // 128 hex digits are 64 bytes, copied into a KeyChallenge further down. The 20 characters of
  // "made" fit a UTC time to the second, such as 2020-01-01T00:00:00Z.
  EXPECT_EQ(e["challenge"].get<std::string>().size(), 128u);
  EXPECT_EQ(e["made"].get<std::string>().size(), 20u);
  EXPECT_EQ(e["made"].get<std::string>().back(), 'Z');
  // Members in name order, compact.
  auto text = meta_get(*a.d.app.memory, "keys");
  // Two checks: the first is for a failed read, the second for a row that isn't there.
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(text->value().find("[{\"challenge\":\""), 0u);
  EXPECT_NE(text->value().find("\",\"made\":\""), std::string::npos);

  // The record opens with the hex HMAC-SHA1 of the key's secret over the challenge.
  auto challenge = hex_decode(e["challenge"].get<std::string>());
  ASSERT_TRUE(challenge);
  KeyChallenge c{};
  std::copy(challenge->begin(), challenge->end(), c.begin());
  // The answer is computed straight from the simulated key's secret, and the record must give back
  // the very data key that the fixture chose.
  EXPECT_EQ(open_key_record(e["record"], to_hex(expected_key_response(a.key->secret, c))), a.data_key);
  EXPECT_EQ(a.audit().back(), "security key added/");

  // The listing shows the entry without its secrets.
  auto listed = a.with_token(keys_function);
  ASSERT_TRUE(listed);
  // The whole array is compared, so a challenge or record that slipped into the listing would fail
  // here.
  EXPECT_EQ(listed->at("keys"), qv::Json::array({{{"made", e["made"]}, {"name", "Blue key"}, {"serial", 12345678}}}));
  EXPECT_EQ(listed->at("plugged").at("added"), true);
}

// python3-cryptography opens the entry with the answer that python's hmac computes.
TEST(KeyAdd, AnIndependentReferenceOpensTheEntry) {
  KeyApp a;
  ASSERT_TRUE(a.with_token(key_add_function));
  // The script gets the stored entry, the key's secret and the label, but not the data key. A
  // match at the end means that it opened the record by its own means.
  const qv::Json tasks = qv::Json::array({{{"op", "open_key_entry"},
                                           {"entry", a.list().at(0)},
                                           {"key_secret", to_hex(a.key->secret)},
                                           {"label", std::string(key_record_label)}}});
  // mkstemp writes the real name over the six X's, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/jix-keys-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = qv::json_dump(tasks);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // The tasks go in through a file because popen in mode "r" gives a pipe for the output alone.
  const std::string command = std::string("python3 ") + QV_SOURCE_DIR + "/jix-worker/tests/crypto/crosscheck.py < " + path;
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string answer;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) answer.append(buf, n);
  // The status is that of the shell and so of the script: a missing python3 or a script that stops
  // with an error shows up here as non-zero.
  EXPECT_EQ(::pclose(out), 0);
  ::unlink(path);
  EXPECT_EQ(qv::Json::parse(answer), qv::Json::array({to_hex(a.data_key)}));
}

// One simulated state plays two keys by changing its serial. 111 and 222 are programmed once each,
// and the second add of 111 finds the slot set up and writes nothing, so programs ends at 2. The
// replaced entry moves to the end of the list: 222, then 111.
TEST(KeyAdd, AddingAgainReplacesTheEntryAndLeavesTheKeyAlone) {
  KeyApp a;
  a.key->serial = 111;
  ASSERT_TRUE(a.with_token(key_add_function, {{"name", "first"}}));
  a.key->serial = 222;
  // Makes the state pass for a second key that hasn't been set up.
  a.key->slot2 = Slot2::empty;
  // 50 characters are cut to 40, as the stored name shows. The blank name further down becomes
  // "Security key".
  ASSERT_TRUE(a.with_token(key_add_function, {{"name", std::string(50, 'x')}}));
  a.key->serial = 111;
  auto r = a.with_token(key_add_function, {{"name", "   "}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("set_up"), false);
  const auto list = a.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["serial"], 222);
  EXPECT_EQ(list[0]["name"], std::string(40, 'x'));
  EXPECT_EQ(list[1]["serial"], 111);
  EXPECT_EQ(list[1]["name"], "Security key");
  EXPECT_EQ(a.key->programs, 2);
}

TEST(KeyAdd, RefusalsAndKeyFailures) {
  {
    KeyApp a;
    ASSERT_TRUE(meta_set(*a.d.app.memory, "sample", "1"));
    EXPECT_TRUE(is_error(a.with_token(key_add_function), "conflict",
                         "That isn't available with the sample data. Press \"Start my own\" to keep data of your own."));
  }
  {
    KeyApp a;
    (void)a.with_token(secure_lock_function);
    EXPECT_TRUE(is_error(a.with_token(key_add_function), "forbidden",
                         "Passwords, Cards, Bank and Settings are locked. Unlock them with the master password or "
                         "your security key."));
    // The locked secure area is refused before the key is opened.
    EXPECT_EQ(a.opened, 0);
  }
  {
    KeyApp a;
    a.key->slot2 = Slot2::other;
    EXPECT_TRUE(is_error(a.with_token(key_add_function), "conflict",
                         "This key's second slot is already used for something else, so Ondrel can't use it. "
                         "Nothing on the key was changed."));
    EXPECT_EQ(a.key->programs, 0);
  }
  {
    KeyApp a;
    // Without a touch time the key stays untouched and the wait runs out; 0ms stands for a touch
    // at once.
    a.key->touch_after.reset();
    EXPECT_TRUE(is_error(a.with_token(key_add_function), "not_touched",
                         "The key wasn't touched in time. Try again, and touch the key when it flashes."));
    EXPECT_GT(a.time->now.time_since_epoch(), 20s);
    // The programmed key keeps its setting; the next add goes on without writing to it.
    a.key->touch_after = 0ms;
    auto r = a.with_token(key_add_function);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("set_up"), false);
    EXPECT_EQ(a.key->programs, 1);
  }
  {
    KeyApp a;
    // The key takes the programming but goes on answering with its earlier secret. The add must
    // notice this and store no entry.
    a.key->keeps_old_secret = true;
    EXPECT_TRUE(is_error(a.with_token(key_add_function), "internal",
                         "The key didn't keep what Ondrel wrote to it. Try again."));
    EXPECT_TRUE(a.list().empty());
  }
  {
    KeyApp a;
    a.plugged = Plugged::several;
    EXPECT_TRUE(is_error(a.with_token(key_add_function), "no_key",
                         "More than one security key is plugged in. Leave only the one you want to use."));
  }
}

// ---- jix.key_remove ----

TEST(KeyRemove, RemovesOnlyAListedSerial) {
  KeyApp a;
  ASSERT_TRUE(a.with_token(key_add_function));
  // The serial must be a JSON number that isn't negative: the right digits in quotes are refused
  // as a bad argument, while 5 is well formed and gives "not_found".
  EXPECT_TRUE(is_error(a.with_token(key_remove_function, {{"serial", "12345678"}}), "bad_argument", "give \"serial\""));
  EXPECT_TRUE(is_error(a.with_token(key_remove_function, {{"serial", -1}}), "bad_argument", "give \"serial\""));
  EXPECT_TRUE(is_error(a.with_token(key_remove_function, {{"serial", 5}}), "not_found",
                       "That security key isn't one of Ondrel's."));
  EXPECT_EQ(a.list().size(), 1u);
  EXPECT_EQ(*a.with_token(key_remove_function, {{"serial", 12345678}}), (qv::Json{{"removed", true}}));
  EXPECT_TRUE(a.list().empty());
  EXPECT_EQ(a.audit().back(), "security key removed/");
  EXPECT_EQ(a.key->slot2, Slot2::challenge_response);  // nothing is written to the key
}

// ---- jix.key_unlock and jix.key_secure_unlock ----

TEST(KeyUnlock, SignsInWithTheKeyAfterLoadingTheDatabase) {
  KeyApp a;
  ASSERT_TRUE(a.with_token(key_add_function));
  a.sign_out();
  auto r = a.call(key_unlock_function);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->at("token").get<std::string>().size(), 64u);
  EXPECT_TRUE(a.d.app.memory);
  // The key alone brings back the data key, so this sign-in opens the secure area as well.
  EXPECT_EQ(a.d.app.data_key, a.data_key);
  EXPECT_EQ(a.audit().back(), "unlock/security key");
  // Plain HTTP from another machine is refused before anything else.
  EXPECT_TRUE(is_error(a.call(key_unlock_function, qv::Json::object(), {{"peer", "10.0.0.9"}, {"secure", false}}),
                       "forbidden", "Passwords and keys are only sent over HTTPS or on this PC."));
}

// The list of keys is stored in the database, so the call has to load it before it can tell that
// none was added. After the refusal the memory copy is dropped again.
TEST(KeyUnlock, FailuresThatLoadedTheDatabaseLeaveItUnloaded) {
  KeyApp a;
  a.sign_out();
  EXPECT_TRUE(is_error(a.call(key_unlock_function), "conflict",
                       "No security key has been added to Ondrel. Log in with the master password."));
  EXPECT_FALSE(a.d.app.memory);
}

TEST(KeyUnlock, OnlyUnlistedOrWrongKeysCountTowardsTheLockOut) {
  KeyApp a;
  ASSERT_TRUE(a.with_token(key_add_function));
  a.sign_out();
  // A missing key, several keys and an untouched key count nothing.
  for (Plugged p : {Plugged::none, Plugged::several}) {
    a.plugged = p;
    EXPECT_EQ(a.call(key_unlock_function).error().code, "no_key");
  }
  a.plugged = Plugged::one;
  a.key->touch_after.reset();
  EXPECT_EQ(a.call(key_unlock_function).error().code, "not_touched");
  EXPECT_EQ(a.d.app.wrong_passwords, 0u);
  EXPECT_FALSE(a.d.app.memory);

  // Five unlisted keys start the lock-out.
  a.key->touch_after = 0ms;
  a.key->serial = 999;
  // Serial 999 isn't listed, so each try counts like a wrong password. The fifth still gets the
  // plain refusal; the sixth meets the lock-out.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(is_error(a.call(key_unlock_function), "unauthorized", "This security key hasn't been added to Ondrel."));
  }
  // The count is held in the App and not in the memory copy, so it outlasts the unloading after
  // each failed try.
  EXPECT_EQ(a.d.app.wrong_passwords, 5u);
  EXPECT_TRUE(is_error(a.call(key_unlock_function), "too_many", "Too many wrong passwords. Wait 30 seconds."));
  EXPECT_FALSE(a.d.app.memory);
}

TEST(KeyUnlock, AKeySetUpAgainNoLongerOpens) {
  KeyApp a;
  ASSERT_TRUE(a.with_token(key_add_function));
  // One flipped bit gives the key a different secret, so its answer to the stored challenge
  // changes while its serial is still the listed one.
  a.key->secret[0] ^= 1;
  a.sign_out();
  EXPECT_TRUE(is_error(a.call(key_unlock_function), "unauthorized",
                       "This security key no longer opens Ondrel. It may have been set up again since it was added."));
  EXPECT_EQ(a.d.app.wrong_passwords, 1u);
  // The failed call left the database unloaded. Loading it again from the drive shows that the
  // audit row had been saved there.
  a.d.load();
  EXPECT_EQ(a.audit().back(), "unlock refused/security key");
}

TEST(KeySecureUnlock, OpensTheSecureAreaAndWritesNoAuditRowOnFailure) {
  KeyApp a;
  ASSERT_TRUE(a.with_token(key_add_function));
  (void)a.with_token(secure_lock_function);
  EXPECT_TRUE(is_error(a.call(key_secure_unlock_function), "unauthorized", "You are not logged in to Ondrel."));
  const auto before = a.audit();
  a.key->touch_after.reset();
  EXPECT_EQ(a.with_token(key_secure_unlock_function).error().code, "not_touched");
  EXPECT_EQ(a.audit(), before);
  EXPECT_FALSE(a.d.app.data_key);
  a.key->touch_after = 0ms;
  // A success clears the count of earlier wrong tries: 3 becomes 0.
  a.d.app.wrong_passwords = 3;
  EXPECT_EQ(*a.with_token(key_secure_unlock_function), (qv::Json{{"secure", true}}));
  EXPECT_EQ(a.d.app.data_key, a.data_key);
  EXPECT_EQ(a.d.app.wrong_passwords, 0u);
  EXPECT_EQ(a.audit().back(), "secure area unlocked/security key");
}

TEST(KeyFunctions, AreInTheTable) {
  for (const char* name : {"jix.keys", "jix.key_add", "jix.key_remove", "jix.key_unlock", "jix.key_secure_unlock"}) {
    bool found = false;
    // The |= keeps an earlier match while the loop runs on. An entry with the right name but no
    // handler doesn't count as found.
    for (const auto& e : function_table()) found |= (e.name == name && e.handler != nullptr);
    EXPECT_TRUE(found) << name;
  }
}

}  // namespace
}  // namespace jix

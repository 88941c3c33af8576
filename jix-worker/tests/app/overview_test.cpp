/*
 * Exercises overview_function and settings_function on an app with a loaded drive database. SetUp
 * loads the database, signs in, and sets data_key, which a settings change needs. Requests sent
 * through call() carry the session's token, while tests of a missing session invoke the functions
 * directly. Settings changes go to a JSON file in the test's temporary folder and add audit rows,
 * which the tests read back through the overview's activity list, newest first.
 */
#include "jix-worker/src/app/overview.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;
using qv::Json;
using qv::platform::DriveBus;
using qv::worker::FunctionError;
using qv::worker::FunctionResult;
using test::DriveApp;

using Handler = FunctionResult (*)(App&, const Json&, const qv::worker::FunctionCall&);

class Overview : public ::testing::Test {
 protected:
  void SetUp() override {
    d.load();
    d.app.last_backup_check = Clock::now();
    token = test::sign_in(d.app);
    // With data_key empty, settings_function answers "forbidden", so the secure area has to count
    // as open before a test changes a setting.
    d.app.data_key = DataKey{};
    d.app.settings.settings_path = dir.file("jix.json");
  }
  FunctionResult call(Handler h, Json data = Json::object()) {
    // data is this helper's own copy, so adding the token leaves the caller's object as it was.
    data["token"] = token;
    return h(d.app, data, qv::worker::FunctionCall{});
  }
  Json overview() {
    auto r = call(overview_function);
    EXPECT_TRUE(r) << r.error().message;
    // A failed call is already recorded by the EXPECT above. Returning a null value lets the test
    // go on without reading a result that isn't there.
    return r ? *r : Json();
  }

  test::TempDir dir;
  DriveApp d;
  std::string token;
};

TEST_F(Overview, TheDatabaseAndTheNewestActivity) {
  // 25 rows are more than the 20 the overview returns. Newest first, index 0 is a24 and index 19
  // is a5 (24 - 19), so a0 to a4 are left out.
  for (int i = 0; i < 25; ++i) write_audit(d.app, "a" + std::to_string(i), "d" + std::to_string(i));
  const Json o = overview();
  EXPECT_EQ(o["database"], "E:\\JIX\\jix.db");
  EXPECT_EQ(o["id"], test::kTestDbId);
  EXPECT_TRUE(o["created"].is_string());
  EXPECT_EQ(o["schema"], kSchemaVersion);
  EXPECT_TRUE(o["recovery_made"].is_null());
  EXPECT_EQ(o["drive"], true);
  EXPECT_EQ(o["pending"], 0);
  ASSERT_EQ(o["activity"].size(), 20u);
  EXPECT_EQ(o["activity"][0]["action"], "a24");
  EXPECT_EQ(o["activity"][0]["detail"], "d24");
  EXPECT_EQ(o["activity"][19]["action"], "a5");
  EXPECT_TRUE(o["activity"][0]["at"].is_string());

  // Bypasses call(), so no token is sent although a session exists.
  EXPECT_EQ(overview_function(d.app, Json::object(), {}).error(),
            (FunctionError{"unauthorized", "You are not logged in to Ondrel.", false}));
  // Without its table the activity query fails, and the caller gets the general internal error
  // instead of a partial overview.
  ASSERT_TRUE(d.app.memory->execute("DROP TABLE audit"));
  EXPECT_EQ(call(overview_function).error(),
            (FunctionError{"internal", "Ondrel couldn't save that. The details are in its log file.", false}));
}

TEST_F(Overview, MoveFactsRoamingAndFixed) {
  d.drives.add('C', DriveBus::other, "SYSTEM", 100ull << 30);
  // The 5 extra bytes show that free space is rounded down to whole units of 2^30 bytes: (3 << 30)
  // + 5 gives free_gb 3.
  d.drives.add('F', DriveBus::other, "DATA", (3ull << 30) + 5);
  auto letters = [](const Json& move) {
    std::string out;
    for (const auto& e : move["drives"]) out += e["letter"].get<std::string>();
    return out;
  };
  Json move = overview()["move"];
  EXPECT_EQ(move["roaming"], true);
  EXPECT_EQ(move["folder"], "\\JIX");
  EXPECT_EQ(move["drive"], "E");
  // The drive that holds the database comes first and the system drive last, so C follows F
  // although it was added earlier.
  EXPECT_EQ(letters(move), "EFC");
  EXPECT_EQ(move["drives"][0], (Json{{"current", true}, {"free_gb", 8}, {"label", "STICK"}, {"letter", "E"},
                                     {"system", false}}));
  EXPECT_EQ(move["drives"][1]["free_gb"], 3);
  EXPECT_EQ(move["drives"][1]["current"], false);
  EXPECT_EQ(move["drives"][2]["system"], true);

  // C and F were added with DriveBus::other, so usb_only leaves just E.
  d.app.settings.usb_only = true;
  EXPECT_EQ(letters(overview()["move"]), "E");

  // A drive letter in the setting ties the database to that drive. It no longer roams, and the
  // list of drives to choose from is empty.
  d.app.settings.database = "E:\\JIX\\jix.db";
  move = overview()["move"];
  EXPECT_EQ(move["roaming"], false);
  EXPECT_EQ(move["drives"], Json::array());
  EXPECT_EQ(move["drive"], "E");

  // A file directly in the root gives the folder "\". With located_path empty no drive is known to
  // hold the database, so drive is null and the listed drive isn't marked current.
  d.app.settings.database = "\\jix.db";
  d.app.located_path.reset();
  move = overview()["move"];
  EXPECT_EQ(move["folder"], "\\");
  EXPECT_TRUE(move["drive"].is_null());
  EXPECT_FALSE(move["drives"][0]["current"].get<bool>());
}

TEST_F(Overview, SettingsBounds) {
  const FunctionError bad{"bad_argument", "The time is a whole number of minutes, from 1 to 720.", false};
  struct Case {
    // Kept as text so that the parser decides the kind of number, as with a real request: 15.0
    // arrives as a floating-point value, not as the integer 15.
    const char* json;  // the data object's text
    bool ok;
  };
  // Both ends of the range, 1 and 720, are accepted and their neighbours 0 and 721 refused. The
  // kind of value counts too, so 15.0 and "15" fail. 18446744073709551615 is 2^64 - 1, which would
  // turn into -1 if forced into a signed 64-bit integer, and it must be refused like the other
  // values out of range.
  for (auto [json, ok] : {Case{R"({"secure_minutes":1})", true}, Case{R"({"secure_minutes":720})", true},
                          Case{R"({"secure_minutes":15})", true}, Case{R"({"secure_minutes":0})", false},
                          Case{R"({"secure_minutes":721})", false}, Case{R"({"secure_minutes":-5})", false},
                          Case{R"({"secure_minutes":15.5})", false}, Case{R"({"secure_minutes":15.0})", false},
                          Case{R"({"secure_minutes":"15"})", false}, Case{R"({})", false},
                          Case{R"({"secure_minutes":18446744073709551615})", false},
                          Case{R"({"secure_minutes":null})", false}}) {
    SCOPED_TRACE(json);
    auto r = call(settings_function, Json::parse(json));
    if (ok) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, (Json{{"secure_minutes", Json::parse(json)["secure_minutes"]}}));
    } else {
      EXPECT_EQ(r.error(), bad);
    }
  }
}

TEST_F(Overview, SettingsWritesTheFileAndAnAuditRowEvenWhenUnchanged) {
  // The second round sends the value already in force. It must still succeed and add its own audit
  // row, so rows 0 and 1 of the activity are the same. 15 minutes are stored as 15 * 60 = 900
  // seconds.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(call(settings_function, Json{{"secure_minutes", 15}}));
    EXPECT_EQ(read_settings(dir.file("jix.json")).value().secure_time, 900s);
  }
  const Json activity = overview()["activity"];
  ASSERT_GE(activity.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(activity[i]["action"], "settings changed");
    EXPECT_EQ(activity[i]["detail"], "the secure area locks after 15 minutes");
  }
}

TEST_F(Overview, SettingsRefusals) {
  EXPECT_EQ(settings_function(d.app, Json{{"secure_minutes", 5}}, {}).error().code, "unauthorized");
  // The session is still valid here. Only the closed secure area causes the refusal, hence
  // "forbidden" and not "unauthorized".
  d.app.data_key.reset();
  EXPECT_EQ(call(settings_function, Json{{"secure_minutes", 5}}).error().code, "forbidden");
  d.app.data_key = DataKey{};
  d.app.settings.secure_time = 300s;
  // The parent folders don't exist, so writing the file fails. The 5 minutes in force must then
  // stay, and no audit row may claim a change.
  d.app.settings.settings_path = dir.file("no/such/folder/jix.json");
  EXPECT_EQ(call(settings_function, Json{{"secure_minutes", 7}}).error(),
            (FunctionError{"internal",
                           "Ondrel's settings file on this PC couldn't be saved. The details are in Ondrel's log file.",
                           false}));
  EXPECT_EQ(d.app.settings.secure_time, 300s);  // kept in force
  EXPECT_NE(overview()["activity"][0]["action"], "settings changed");

  d.app.settings.settings_path.reset();  // the sample is open: no file to write
  ASSERT_TRUE(call(settings_function, Json{{"secure_minutes", 7}}));
  // 7 * 60 = 420: without a file the change still takes effect in memory.
  EXPECT_EQ(d.app.settings.secure_time, 420s);
}

TEST_F(Overview, OneMinuteClosesTheSecureAreaAtTheNextTick) {
  ASSERT_TRUE(call(settings_function, Json{{"secure_minutes", 1}}));
  tick(d.app);
  EXPECT_TRUE(d.app.data_key);
  // Moves the last activity back instead of sleeping. 61 seconds of idleness exceed the 60
  // allowed, so this tick drops the key that the first tick kept.
  d.app.secure_activity -= 61s;
  tick(d.app);
  EXPECT_FALSE(d.app.data_key);
  const Json activity = overview()["activity"];
  EXPECT_EQ(activity[0]["action"], "secure area locked");
  // The time can't be known in advance, so it is taken from the answer itself. The comparison
  // still proves the other two values and that the row has no further fields.
  EXPECT_EQ(activity[1], (Json{{"action", "settings changed"},
                               {"at", activity[1]["at"]},
                               {"detail", "the secure area locks after 1 minutes"}}));
}

}  // namespace
}  // namespace jix

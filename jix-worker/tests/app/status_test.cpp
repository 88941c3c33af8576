/*
 * Checks the JSON that status_answer builds from an App and the request data. The tests put fake
 * drives, files and App fields into a known state, call status_answer, then compare the member
 * names and the values that matter. The cases run from a machine with no database yet, through a
 * file on the drive without a copy in memory, to a held copy seen with and without the right
 * token, and end with the sample. Several tests change one thing and ask the same App again, so
 * they also show that the answer follows the present state.
 */
#include "jix-worker/src/app/status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/tests/app/support/app_fixture.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"
#include "qv-worker/src/lib/hex.hpp"

namespace jix {
namespace {

namespace fs = std::filesystem;
using qv::Json;
using qv::platform::DriveBus;
using test::DriveApp;
using test::FakeDrives;
using test::write_file;

// The members every answer has; each state adds its own.
const std::set<std::string> kCommon = {
    "conflict", "damaged", "database", "drive", "drive_wait", "held", "in_use", "keys", "min_password",
    "pending", "recovery", "reminders", "sample", "sample_offered", "secure", "secure_minutes", "state",
    "storage_problem", "version", "wait"};

// Only names are collected, so a member whose value is null still counts as there. Comparing whole
// sets makes a test fail on an extra member as well as on a lost one.
std::set<std::string> members(const Json& answer) {
  std::set<std::string> out;
  for (const auto& [key, value] : answer.items()) out.insert(key);
  return out;
}

std::set<std::string> common_and(std::initializer_list<const char*> extra) {
  std::set<std::string> out = kCommon;
  for (const char* e : extra) out.insert(e);
  return out;
}

TEST(StatusNewMachine, OffersTheDrivesForADatabaseWithoutLetter) {
  FakeDrives drives;
  const std::string stick = drives.add('E', DriveBus::usb, "STICK", 3ull << 30);
  drives.add('F', DriveBus::other, "DATA", 5ull << 30);
  fs::create_directories(stick + "/JIX");
  // One byte is no real database, yet has_database is expected to be true for E: here the file's
  // presence is enough.
  write_file(stick + "/JIX/jix.db", "x");

  // 119 seconds must come out as 1 in secure_minutes: whole minutes are counted down, unlike the
  // waits further below, which round up.
  App app(MachineSettings{.database = "\\JIX\\jix.db", .secure_time = std::chrono::seconds(119)});
  const Json answer = status_answer(app, Json::object());
  EXPECT_EQ(members(answer), common_and({"drives", "usb_only", "path", "folder", "fixed"}));
  EXPECT_EQ(answer["state"], "new");
  EXPECT_EQ(answer["version"], "0.9.0");
  EXPECT_EQ(answer["held"], false);
  EXPECT_EQ(answer["drive"], false);
  EXPECT_EQ(answer["database"], nullptr);
  EXPECT_EQ(answer["recovery"], nullptr);
  EXPECT_EQ(answer["drive_wait"], nullptr);
  EXPECT_EQ(answer["keys"], 0);
  EXPECT_EQ(answer["secure_minutes"], 1);
  EXPECT_EQ(answer["min_password"], 10);
  EXPECT_EQ(answer["path"], "\\JIX\\jix.db");
  EXPECT_EQ(answer["folder"], "\\JIX");
  EXPECT_EQ(answer["fixed"], nullptr);
  EXPECT_EQ(answer["usb_only"], false);
  EXPECT_EQ(answer["drives"], Json::parse(R"([
      {"letter":"E","label":"STICK","free_gb":3,"has_database":true,"system":false},
      {"letter":"F","label":"DATA","free_gb":5,"has_database":false,"system":false}])"));

  // The same App is asked again, so the filter has to act when the answer is built. F sits on
  // another bus and drops out, though nothing about the drives changed.
  app.settings.usb_only = true;
  const Json usb = status_answer(app, Json::object());
  EXPECT_EQ(usb["usb_only"], true);
  ASSERT_EQ(usb["drives"].size(), 1u);
  EXPECT_EQ(usb["drives"][0]["letter"], "E");
}

TEST(StatusNewMachine, AFixedPathIsReportedWithoutDrives) {
  FakeDrives drives;
  const std::string root = drives.add('D');
  // With a letter in the path there is nothing to choose, so "fixed" takes the place of the drive
  // list, path and folder.
  App app(MachineSettings{.database = "D:\\jix.db"});
  Json answer = status_answer(app, Json::object());
  EXPECT_EQ(answer["state"], "new");
  EXPECT_EQ(answer["drives"], nullptr);
  EXPECT_EQ(answer["path"], nullptr);
  EXPECT_EQ(answer["folder"], nullptr);
  EXPECT_EQ(answer["fixed"], Json::parse(R"({"path":"D:\\jix.db","has_database":false})"));

  write_file(root + "/jix.db", "x");
  answer = status_answer(app, Json::object());
  EXPECT_EQ(answer["fixed"]["has_database"], true);
  EXPECT_EQ(answer["drive"], true);  // the fixed file is there, though it isn't set up
}

TEST(StatusWithoutCopy, LockedWhileTheFileIsThereOfflineWhenItIsNot) {
  DriveApp d;
  {
    // The handle lives only in this block, so it is closed before status_answer looks at the file.
    auto db = open_drive_database(d.path());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(meta_set(*db, "keys", R"([{"serial":1},{"serial":2}])").has_value());
  }
  Json answer = status_answer(d.app, Json::object());
  EXPECT_EQ(members(answer), kCommon);
  EXPECT_EQ(answer["state"], "locked");
  EXPECT_EQ(answer["drive"], true);
  EXPECT_EQ(answer["held"], false);
  EXPECT_EQ(answer["database"], "E:\\JIX\\jix.db");
  EXPECT_EQ(answer["keys"], 2);  // read from the file itself
  EXPECT_EQ(answer["damaged"], false);
  EXPECT_EQ(answer["recovery"], nullptr);

  d.pull();
  // Pulling the drive alone isn't enough for a null "database": while located_path is set, the
  // last known place can still be reported, as PendingChangesWhileTheDriveIsAway shows.
  d.app.located_path.reset();
  answer = status_answer(d.app, Json::object());
  EXPECT_EQ(answer["state"], "offline");
  EXPECT_EQ(answer["drive"], false);
  EXPECT_EQ(answer["database"], nullptr);
  EXPECT_EQ(answer["keys"], 0);
}

TEST(StatusWithoutCopy, ADamagedFileIsReported) {
  DriveApp d;
  std::string junk(8192, '\x5a');
  // The 15 characters and the zero byte make up the 16-byte SQLite header, so the file looks right
  // at its start and only the rest is junk. The zero is added apart because a plain literal would
  // end at it.
  write_file(d.native(), "SQLite format 3" + std::string(1, '\0') + junk);
  const Json answer = status_answer(d.app, Json::object());
  EXPECT_EQ(answer["drive"], true);
  EXPECT_EQ(answer["damaged"], true);
}

// A loaded app with a session whose token the tests know. Each test can then ask as the session's
// owner through with_token, or as an outsider by calling status_answer directly.
class StatusHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.load();
    const auto bytes = qv::hex_decode(token_);
    ASSERT_TRUE(bytes.has_value());
    // The digest is taken over the 32 decoded bytes, not the 64 hex characters. Hashing the text
    // would give another digest, and with_token would no longer count as the owner.
    d_.app.session_digest = sha256(*bytes);
  }
  Json with_token(const std::string& token) { return status_answer(d_.app, Json{{"token", token}}); }

  DriveApp d_;
  const std::string token_ = std::string(64, 'a');
};

TEST_F(StatusHeld, TheRightTokenUnlocksAndShowsExternalDrives) {
  d_.app.data_key = DataKey{};
  Json answer = with_token(token_);
  EXPECT_EQ(members(answer), common_and({"externals"}));
  EXPECT_EQ(answer["state"], "unlocked");
  EXPECT_EQ(answer["held"], true);
  EXPECT_EQ(answer["in_use"], true);
  EXPECT_EQ(answer["secure"], true);
  EXPECT_EQ(answer["externals"], "E");
  EXPECT_EQ(answer["recovery"], false);
  EXPECT_EQ(answer["reminders"], 0);

  // Someone else's call: the same state seen from outside, never refused.
  for (const Json& data : {Json{{"token", std::string(64, 'b')}}, Json{{"token", 5}}, Json::object()}) {
    // The three callers bring a well-formed but wrong token, a number in place of text, and no
    // token. The data key set above is still there, so "secure" turns false because of the caller
    // alone.
    answer = status_answer(d_.app, data);
    EXPECT_EQ(members(answer), kCommon) << data;
    EXPECT_EQ(answer["state"], "locked");
    EXPECT_EQ(answer["in_use"], true);
    EXPECT_EQ(answer["secure"], false);
    EXPECT_EQ(answer["sample_offered"], false);  // a session exists
  }
}

TEST_F(StatusHeld, MetaValuesOfTheMemoryCopyAreCounted) {
  ASSERT_TRUE(meta_set(*d_.app.memory, "recovery", "{}").has_value());
  ASSERT_TRUE(meta_set(*d_.app.memory, "keys", "[1,2,3]").has_value());
  Json answer = with_token(token_);
  EXPECT_EQ(answer["recovery"], true);
  EXPECT_EQ(answer["keys"], 3);
  EXPECT_EQ(answer["sample"], false);

  // Valid JSON that isn't a list counts as no keys, rather than as one entry or an error.
  ASSERT_TRUE(meta_set(*d_.app.memory, "keys", R"({"not":"a list"})").has_value());
  ASSERT_TRUE(meta_set(*d_.app.memory, "sample", "1").has_value());
  answer = with_token(token_);
  EXPECT_EQ(answer["keys"], 0);
  EXPECT_EQ(answer["sample"], true);
}

TEST_F(StatusHeld, WaitsAreWholeSecondsRoundedUp) {
  d_.app.last_drive_write = Clock::now();
  Json answer = with_token(token_);
  EXPECT_EQ(answer["drive_wait"], 6);
  // The figures fit a gap of six seconds between drive writes: 4.5 seconds ago leaves 1.5, shown
  // as 2. The half second also gives the test slack, as the result holds until less than a full
  // second has been left over.
  d_.app.last_drive_write = Clock::now() - std::chrono::milliseconds(4500);
  EXPECT_EQ(with_token(token_)["drive_wait"], 2);
  d_.app.last_drive_write = Clock::now() - std::chrono::seconds(7);
  EXPECT_EQ(with_token(token_)["drive_wait"], 0);
  // No write yet means no wait, so 0. Null is kept for a drive that isn't there, as the next test
  // expects.
  d_.app.last_drive_write.reset();
  EXPECT_EQ(with_token(token_)["drive_wait"], 0);

  d_.app.lockout_until = Clock::now() + std::chrono::milliseconds(2500);
  EXPECT_EQ(with_token(token_)["wait"], 3);
  d_.app.lockout_until = Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(with_token(token_)["wait"], 0);
}

TEST_F(StatusHeld, PendingChangesWhileTheDriveIsAway) {
  // The drive goes before the change is made, so the change can only stay in memory and be counted
  // as pending.
  d_.pull();
  auto changed = apply_change(d_.app, test::insert_row);
  ASSERT_TRUE(changed.has_value());
  const Json answer = with_token(token_);
  EXPECT_EQ(answer["state"], "unlocked");
  EXPECT_EQ(answer["pending"], 1);
  EXPECT_EQ(answer["drive"], false);
  EXPECT_EQ(answer["drive_wait"], nullptr);
  EXPECT_EQ(answer["database"], "E:\\JIX\\jix.db");  // the place it was found last
}

// A sample folder on drive S; the user's settings name it.
class StatusSample : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = drives_.add('S');
    fs::create_directories(root_ + "/demo/sample");
    write_file(root_ + "/demo/sample/jix.db", "db");
    // The blanks, tab and line end are there on purpose: OpenSampleShowsItsPassword expects the
    // bare password back.
    write_file(root_ + "/demo/sample/password.txt", " \tsample-pass-1\r\n");
    own_.database = "\\JIX\\jix.db";
    own_.database_id = "abc";
    own_.sample = "S:\\demo\\sample";
  }
  FakeDrives drives_;
  std::string root_;
  MachineSettings own_;
};

TEST_F(StatusSample, OfferedWhileNothingIsHeld) {
  App app(own_);
  Json answer = status_answer(app, Json::object());
  EXPECT_EQ(answer["sample"], false);
  EXPECT_EQ(answer["sample_offered"], true);
  EXPECT_FALSE(answer.contains("sample_password"));

  app.pending = 1;
  EXPECT_EQ(status_answer(app, Json::object())["sample_offered"], false);
  // Set back to 0 so that the missing password file is the only reason left for the next refusal.
  // The sample's database is still in place.
  app.pending = 0;
  fs::remove(root_ + "/demo/sample/password.txt");
  EXPECT_EQ(status_answer(app, Json::object())["sample_offered"], false);
}

TEST_F(StatusSample, OpenSampleShowsItsPassword) {
  // These settings name the working copy and no sample folder. The password beside the original
  // can therefore only be found through saved_settings, which keeps the user's own settings.
  App app(MachineSettings{.database = "S:\\demo\\sample-work\\jix.db", .database_id = "sample"});
  app.saved_settings = own_;
  app.memory = std::move(*open_memory_database());
  ASSERT_TRUE(migrate(*app.memory).has_value());

  // No token is sent and no session was set up, yet the copy counts as held and the password is
  // shown.
  Json answer = status_answer(app, Json::object());
  EXPECT_EQ(members(answer), common_and({"sample_password"}));
  EXPECT_EQ(answer["sample"], true);
  EXPECT_EQ(answer["sample_offered"], false);
  EXPECT_EQ(answer["sample_password"], "sample-pass-1");
  EXPECT_EQ(answer["held"], true);

  fs::remove(root_ + "/demo/sample/password.txt");
  answer = status_answer(app, Json::object());
  // The member stays, with null as its value, while the sample is open. When no sample is open it
  // is missing altogether, as the test before checks.
  EXPECT_TRUE(answer.contains("sample_password"));
  EXPECT_EQ(answer["sample_password"], nullptr);
}

}  // namespace
}  // namespace jix

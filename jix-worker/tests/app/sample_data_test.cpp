// jix.sample on the test drives: a user's database on E and sample data on S made from a real
// database with its key record's copy and a password.txt. Opening, what holds while it is open,
// putting it away (also by jix.lock), the refusals, and the user's lock-out kept across it.
#include "jix-worker/src/app/sample/sample_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/app/relocate/relocate.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/sample/sample_switch.hpp"
#include "jix-worker/src/app/sign_in.hpp"
#include "jix-worker/src/app/status.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"

namespace jix {
namespace {

namespace fs = std::filesystem;
using qv::Json;
using qv::worker::FunctionError;
using test::read_file;
using ::testing::HasSubstr;

constexpr const char* kSampleId = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr const char* kSamplePassword = "sample pass 1";

// own and settings_bytes keep the user's settings as they were in memory and on disk before a test
// acts. expect_own_state compares against them to prove that the sample left nothing behind.
class SampleData : public ::testing::Test {
 public:
  void SetUp() override {
    d.load();
    // A low count keeps the key derivation quick, since these tests sign in to the sample several
    // times.
    d.app.kdf_iterations = 1000;
    s_root = d.drives.add('S');
    fs::create_directories(s_root + "/demo/sample");
    {
      // The inner scope closes this database before a test copies its folder.
      auto db = create_database(sample_db(), kSampleId);
      ASSERT_TRUE(db);
      const Json record = make_key_record(DataKey{}, kSamplePassword, 1000);
      // The key record is stored twice, in the meta table and in the file beside the database, as
      // the opened copy is expected to have both.
      ASSERT_TRUE(meta_set(*db, "key", qv::json_dump(record)));
      ASSERT_TRUE(write_key_record_file(sample_db(), record));
    }
    // The no-break space, the blank and the line end around the password must be trimmed, or the
    // sample's sign-in would fail.
    test::write_file(s_root + "/demo/sample/password.txt", std::string("\xC2\xA0 ") + kSamplePassword + "\r\n");
    d.app.settings.sample = "S:\\demo\\sample";
    d.app.settings.settings_path = dir.file("jix.json");
    ASSERT_TRUE(write_settings(d.app.settings));
    own = d.app.settings;
    settings_bytes = read_file(dir.file("jix.json"));
  }

  // The path as the app sees it, on drive S. s_root is the real folder behind that drive, which
  // the file system calls here need.
  static std::string sample_db() { return "S:\\demo\\sample\\jix.db"; }
  [[nodiscard]] std::string work() const { return s_root + "/demo/sample-work"; }
  qv::worker::FunctionResult sample(Json data) { return sample_function(d.app, data, {}); }
  // Holds after the sample is put away and after a refused opening: the user's settings are back,
  // nobody is signed in, no key is held, and jix.json is unchanged byte for byte. It doesn't check
  // memory, because that depends on how far an opening got.
  void expect_own_state() {
    EXPECT_FALSE(d.app.saved_settings);
    EXPECT_EQ(d.app.settings, own);
    EXPECT_FALSE(d.app.session_digest);
    EXPECT_FALSE(d.app.data_key);
    EXPECT_EQ(read_file(dir.file("jix.json")), settings_bytes);
  }

  test::TempDir dir;
  test::DriveApp d;
  std::string s_root;
  MachineSettings own;
  std::string settings_bytes;
};

TEST_F(SampleData, OpenWhileOpenAndPutAway) {
  testing::internal::CaptureStderr();
  auto opened = sample(Json{{"on", true}});
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_THAT(log, HasSubstr("jix: the sample data is open\n"));
  const std::string token = (*opened)["token"];
  EXPECT_EQ(token.size(), 64u);

  // saved_settings holds the user's settings while the sample is open, and putting it away
  // restores them from here.
  ASSERT_TRUE(d.app.saved_settings);
  EXPECT_EQ(*d.app.saved_settings, own);
  EXPECT_EQ(d.app.settings.database, "S:\\demo\\sample-work\\jix.db");
  // With no path to write to, write_settings below succeeds without touching the user's jix.json.
  EXPECT_FALSE(d.app.settings.settings_path);
  EXPECT_EQ(d.app.settings.database_id, kSampleId);
  EXPECT_FALSE(d.app.settings.sample);
  EXPECT_EQ(d.app.settings.secure_time, std::chrono::seconds(3600));
  EXPECT_FALSE(d.app.settings.usb_only);
  EXPECT_EQ(d.app.located_path, "S:\\demo\\sample-work\\jix.db");
  ASSERT_TRUE(d.app.memory);
  EXPECT_TRUE(is_sample_database(*d.app.memory));
  EXPECT_TRUE(d.app.data_key);
  EXPECT_THAT(test::files_in(work()), ::testing::IsSupersetOf({"jix.db", "jix.db.key.json"}));
  // The mark is set in the working copy alone. The original stays unmarked, so each opening starts
  // from the same untouched data.
  EXPECT_EQ(read_meta_from_file(work() + "/jix.db", "sample"), "1");
  EXPECT_EQ(read_meta_from_file(s_root + "/demo/sample/jix.db", "sample"), std::nullopt);

  const Json status = status_answer(d.app, Json{{"token", token}});
  EXPECT_EQ(status["sample"], true);
  EXPECT_EQ(status["sample_password"], kSamplePassword);
  EXPECT_EQ(move_function(d.app, Json{{"token", token}, {"folder", "\\x"}}, {}).error(),
            (FunctionError{"conflict",
                           "That isn't available with the sample data. Press \"Start my own\" to keep data of your own.",
                           false}));
  EXPECT_EQ(sample(Json{{"on", true}}).error(), (FunctionError{"conflict", "The sample data is already open.", false}));
  // The sample's own settings are never written, whatever changes them.
  EXPECT_TRUE(write_settings(d.app.settings));
  EXPECT_EQ(read_file(dir.file("jix.json")), settings_bytes);

  testing::internal::CaptureStderr();
  // Only the boolean true opens the sample. The text "true" counts as a request to put it away, so
  // this closes it and isn't refused as a second opening.
  auto away = sample(Json{{"on", "true"}});
  log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(away);
  EXPECT_EQ(*away, (Json{{"sample", false}}));
  EXPECT_THAT(log, HasSubstr("jix: the sample data was put away"));
  expect_own_state();
  // Putting the sample away unloads its database but doesn't load the user's again.
  EXPECT_FALSE(d.app.memory);
  EXPECT_FALSE(fs::exists(work()));
  // The token belonged to the sample's session and must not carry over to the user's database.
  EXPECT_FALSE(check_token(d.app, Json{{"token", token}}));

  // jix.lock puts an open sample away too.
  ASSERT_TRUE(sample(Json{{"on", true}}));
  ASSERT_TRUE(lock_function(d.app, Json::object(), {}));
  expect_own_state();
  EXPECT_FALSE(fs::exists(work()));
}

TEST_F(SampleData, PuttingAwayWhatIsntOpenChangesNothing) {
  // None of these values is an object with on set to the boolean true, not even the bare number 7,
  // so each asks to put the sample away. With no sample open that succeeds, logs nothing and must
  // not unload the user's database.
  for (const Json& data : {Json{{"on", "true"}}, Json{{"on", 1}}, Json{{"on", false}}, Json::object(), Json(7)}) {
    testing::internal::CaptureStderr();
    auto r = sample(data);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Json{{"sample", false}}));
    EXPECT_TRUE(d.app.memory);  // the user's copy stays held
  }
}

TEST_F(SampleData, Refusals) {
  const std::string token = test::sign_in(d.app);
  EXPECT_EQ(sample(Json{{"on", true}}).error(), (FunctionError{"conflict", "Log out first.", false}));
  // Ends the session directly, so that the next refusal comes from the pending changes and not
  // from the sign-in.
  d.app.session_digest.reset();

  d.pull();
  // Opening the sample unloads the user's database. With the drive pulled, these changes exist
  // only in memory and would be lost, so the opening is refused and the copy stays.
  d.app.pending = 3;
  EXPECT_EQ(sample(Json{{"on", true}}).error(),
            (FunctionError{"conflict", "3 changes are not on the drive yet. Connect the drive first.", false}));
  EXPECT_TRUE(d.app.memory);
  d.app.pending = 0;
  d.plug();

  // The sample's database is still in place. The missing password file alone is enough to withdraw
  // the offer, and the status has to agree with the refusal.
  fs::rename(s_root + "/demo/sample/password.txt", s_root + "/demo/password.txt");
  EXPECT_EQ(sample(Json{{"on", true}}).error(),
            (FunctionError{"conflict", "This copy of Ondrel has no sample data.", false}));
  EXPECT_EQ(status_answer(d.app, Json::object())["sample_offered"], false);
  fs::rename(s_root + "/demo/password.txt", s_root + "/demo/sample/password.txt");
  EXPECT_EQ(status_answer(d.app, Json::object())["sample_offered"], true);

  // A password the sample's key record doesn't open: the sign-in's answer, own settings back.
  test::write_file(s_root + "/demo/sample/password.txt", "not it");
  EXPECT_EQ(sample(Json{{"on", true}}).error(),
            (FunctionError{"unauthorized", "That isn't the master password.", false}));
  expect_own_state();
  // The password is tried on the sample's copy, after the user's database was unloaded, so this
  // failure leaves memory empty, unlike the refusals before it. The failed try must not count
  // towards the user's own lock-out either.
  EXPECT_FALSE(d.app.memory);
  EXPECT_EQ(d.app.wrong_passwords, 0u);
  EXPECT_FALSE(fs::exists(work()));

  // A sample without a database id: refused before the user's database is unloaded.
  d.load();
  {
    auto db = open_drive_database(sample_db());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("DELETE FROM meta WHERE key = 'db_id'"));
  }
  EXPECT_EQ(sample(Json{{"on", true}}).error(),
            (FunctionError{"internal", "The sample data isn't a Ondrel database.", false}));
  EXPECT_TRUE(d.app.memory);
  EXPECT_FALSE(fs::exists(work()));
  expect_own_state();

  // A sample folder that can't be copied from.
  fs::remove(s_root + "/demo/sample/jix.db");
  // A folder under the database's name makes the copying fail. Only the start of the message is
  // compared, because the rest gives the cause.
  fs::create_directories(s_root + "/demo/sample/jix.db");
  auto r = sample(Json{{"on", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "internal");
  EXPECT_THAT(r.error().message, ::testing::StartsWith("The sample data couldn't be copied: "));
  EXPECT_TRUE(d.app.memory);
}

// Five wrong guesses, then the sample opened and put away: the lock-out still holds, with the
// wait that was left.
TEST_F(SampleData, TheUsersLockOutOutlastsTheSample) {
  // The fifth wrong password is the one expected to have set lockout_until by now.
  for (int i = 0; i < 5; ++i) count_wrong_password(d.app);
  ASSERT_EQ(d.app.wrong_passwords, 5u);
  ASSERT_TRUE(d.app.lockout_until);
  const auto until = *d.app.lockout_until;

  ASSERT_TRUE(sample(Json{{"on", true}}));
  EXPECT_EQ(d.app.wrong_passwords, 0u);  // the sample's own sign-in starts from nothing
  ASSERT_TRUE(sample(Json{{"on", false}}));
  EXPECT_EQ(d.app.wrong_passwords, 5u);
  // The same moment is put back, not a new wait, so a trip through the sample neither shortens nor
  // restarts the lock-out.
  EXPECT_EQ(d.app.lockout_until, until);
  auto refused = unlock_function(d.app, Json{{"password", "guess"}}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "too_many");
  // The seconds left depend on how long the test took: 30 at first, 29 once some time has passed.
  EXPECT_THAT(refused.error().message, ::testing::MatchesRegex("Too many wrong passwords\\. Wait (29|30) seconds\\."));
}

}  // namespace
}  // namespace jix

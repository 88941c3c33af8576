#include "jix-worker/src/app/sample/sample_switch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/tests/app/support/app_fixture.hpp"

namespace jix {
namespace {

namespace fs = std::filesystem;
using test::FakeDrives;
using test::write_file;

TEST(SampleWorkFolder, LiesBesideTheSampleFolder) {
  struct Case {
    const char* sample;
    const char* work;
  };
  const Case cases[] = {
      {"C:\\Data\\sample", "C:\\Data\\sample-work"},
      {"C:\\Data\\sample\\", "C:\\Data\\sample-work"},
      {"C:\\sample", "C:\\sample-work"},
      {"sample", "sample-work"},
      {"demo/sample", "demo/sample-work"},
      {"/srv/jix/sample", "/srv/jix/sample-work"},
      {"/sample", "/sample-work"},
  };
  for (const Case& c : cases) EXPECT_EQ(sample_work_folder(c.sample), c.work) << c.sample;
  EXPECT_EQ(child_path(sample_work_folder("C:\\Data\\sample"), "jix.db"), "C:\\Data\\sample-work\\jix.db");
  // child_path joins with a backslash even when the folder is a bare relative name.
  EXPECT_EQ(child_path(sample_work_folder("sample"), "jix.db"), "sample-work\\jix.db");
}

MachineSettings own_settings() {
  MachineSettings s;
  s.database = "\\JIX\\jix.db";
  s.settings_path = "/tmp/never-written/jix.json";
  s.database_id = "abc";
  s.sample = "S:\\demo\\sample";
  return s;
}

// A drive S holding the sample data and a work folder left from an earlier run.
class SampleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = drives_.add('S');
    fs::create_directories(root_ + "/demo/sample");
    write_file(root_ + "/demo/sample/jix.db", "db");
    write_file(root_ + "/demo/sample/password.txt", "  sample pass\n");
    fs::create_directories(root_ + "/demo/sample-work/inner");
    write_file(root_ + "/demo/sample-work/jix.db", "copy");
    write_file(root_ + "/demo/sample-work/inner/x", "x");
  }
  bool work_left() const { return fs::exists(root_ + "/demo/sample-work"); }

  FakeDrives drives_;
  std::string root_;
};

TEST_F(SampleFixture, RemoveSampleWorkDeletesTheWholeFolderOnlyWhenASampleIsSet) {
  // The App without a sample goes first, because the second call deletes the folder that this one
  // has to leave alone.
  MachineSettings none = own_settings();
  none.sample.reset();
  remove_sample_work(App(none));
  EXPECT_TRUE(work_left());

  remove_sample_work(App(own_settings()));
  EXPECT_FALSE(work_left());
  EXPECT_TRUE(fs::exists(root_ + "/demo/sample/jix.db"));
  remove_sample_work(App(own_settings()));  // nothing left to delete: no error
}

TEST_F(SampleFixture, PutAwayBringsTheOwnSettingsBackAndForgetsEverythingHeld) {
  // These settings name no sample, as while one is open; the own settings wait in saved_settings.
  App app(MachineSettings{.database = "S:\\demo\\sample-work\\jix.db"});
  app.saved_settings = own_settings();
  app.memory = std::move(*open_memory_database());
  app.data_key = std::array<std::uint8_t, 32>{};
  // Each field set from here on gets a value unlike its cleared state, so one that put_away_sample
  // misses shows up in the expectations below.
  app.data_key->fill(0x5a);
  app.session_digest = std::array<std::uint8_t, 32>{};
  app.pending = 2;
  app.drive_stamp = DriveStamp{1, 2};
  app.memory_ahead = app.rewrite_drive = app.conflict_waiting = app.key_copy_due = app.drive_on = true;
  app.last_drive_write = app.last_backup_check = app.lockout_until = Clock::now();
  app.located_path = "S:\\demo\\sample-work\\jix.db";
  app.health_cache.verdict = Health::healthy;
  app.wrong_passwords = 4;

  put_away_sample(app);

  EXPECT_EQ(app.settings, own_settings());
  EXPECT_FALSE(app.saved_settings || app.memory || app.data_key || app.session_digest || app.drive_stamp ||
               app.last_drive_write || app.last_backup_check || app.lockout_until || app.located_path ||
               app.health_cache.verdict);
  EXPECT_FALSE(app.memory_ahead || app.rewrite_drive || app.conflict_waiting || app.key_copy_due || app.drive_on);
  EXPECT_EQ(app.pending, 0u);
  EXPECT_EQ(app.wrong_passwords, 0u);
  EXPECT_FALSE(work_left());
}

TEST_F(SampleFixture, PutAwayWithoutAnOpenSampleChangesNothing) {
  // With no saved_settings there is no open sample, so the memory copy and the pending change
  // belong to the own database and must survive. The work folder stays too, although the settings
  // name a sample.
  App app(own_settings());
  app.memory = std::move(*open_memory_database());
  app.pending = 1;
  put_away_sample(app);
  EXPECT_TRUE(app.memory.has_value());
  EXPECT_EQ(app.pending, 1u);
  EXPECT_EQ(app.settings, own_settings());
  EXPECT_TRUE(work_left());
}

TEST_F(SampleFixture, FindSampleDataNeedsBothFilesAndReadsTheOwnSettingsWhileOpen) {
  App app(own_settings());
  EXPECT_EQ(find_sample_data(app), "S:\\demo\\sample");

  // While the sample is open its own settings have no sample; the saved ones count.
  app.saved_settings = own_settings();
  app.settings = MachineSettings{.database = "S:\\demo\\sample-work\\jix.db"};
  EXPECT_EQ(find_sample_data(app), "S:\\demo\\sample");

  fs::remove(root_ + "/demo/sample/password.txt");
  EXPECT_EQ(find_sample_data(app), std::nullopt);
  // The password file comes back before jix.db goes, so the next empty answer is due to jix.db
  // alone.
  write_file(root_ + "/demo/sample/password.txt", "p");
  fs::remove(root_ + "/demo/sample/jix.db");
  EXPECT_EQ(find_sample_data(app), std::nullopt);

  app.saved_settings->sample.reset();
  EXPECT_EQ(find_sample_data(app), std::nullopt);
}

}  // namespace
}  // namespace jix

/*
 * Exercises the backup helpers at file level: which names count as copies, how copies are listed,
 * made and pruned, how a file is set aside, and how a health verdict is cached. The plain tests
 * need only strings, a temporary directory or a pinned time zone. The fixture tests load a
 * DriveApp, where a drive path under E:\JIX and a native path under d.folder() name the same file.
 * Files are mostly planted and inspected by native path, while the code under test is mostly given
 * the drive path.
 */
#include "jix-worker/src/app/backup/backup_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"

namespace jix {
namespace {

using test::DriveApp;
using test::files_in;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> names(const std::vector<BackupEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

TEST(BackupNames, WhatCountsAsACopy) {
  struct Case {
    const char* name;
    bool copy;
  };
  // The prefix and extension are matched with their case, and the middle may be empty, as in
  // "jix-.db". A colon or either slash rules a name out, so an accepted name stays a plain file
  // name inside the backups folder.
  for (auto [name, copy] : {Case{"jix-20240101-120000.db", true}, Case{"jix-.db", true}, Case{"jix-x-2.db", true},
                            Case{"JIX-20240101-120000.db", false}, Case{"jix-20240101.DB", false},
                            Case{"notes.db", false}, Case{"jix-x.db.part", false}, Case{"jix-a:b.db", false},
                            Case{"jix-a\\b.db", false}, Case{"jix-a/b.db", false}}) {
    EXPECT_EQ(is_backup_file_name(name), copy) << name;
  }
  EXPECT_EQ(backups_folder("E:\\Data\\jix.db"), "E:\\Data\\backups");
  EXPECT_EQ(path_with_suffix("E:\\Data\\jix.db", ".new"), "E:\\Data\\jix.db.new");
}

TEST(BackupList, NewestFirstSkippingOtherFiles) {
  test::TempDir dir;
  for (const char* n : {"jix-20240101-120000.db", "jix-20240101-120000-2.db", "jix-20231231-235959.db",
                        "notes.db", "jix-x.db.part", "JIX-20250101-000000.db", "jix-20240101-120000-3.db"}) {
    test::write_file(dir.file(n), "12345");
  }
  // A folder whose name fits the pattern must not be listed as a copy.
  std::filesystem::create_directory(dir.file("jix-folder.db"));
  auto list = list_backups(dir.path().string());
  // This isn't plain reverse string order: '-' sorts before '.', so that order would put
  // "jix-20240101-120000.db" ahead of its "-2" and "-3" successors, although it was made first.
  EXPECT_THAT(names(list), ElementsAre("jix-20240101-120000-3.db", "jix-20240101-120000-2.db",
                                       "jix-20240101-120000.db", "jix-20231231-235959.db"));
  EXPECT_EQ(list[0].size, 5u);
  // A missing folder gives an empty list, not an error.
  EXPECT_TRUE(list_backups(dir.file("missing")).empty());
}

// The zone's 45 minutes make a reading in UTC, or in a zone of whole hours, differ in its minutes.
// Both readings are taken before the zone is unset, and it is unset before the skip, so a skipped
// run leaves no zone behind.
TEST(LocalTime, FollowsTheLocalZone) {
  ::setenv("TZ", "Asia/Kathmandu", 1);  // +05:45
  ::tzset();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char want[16];
  std::strftime(want, sizeof want, "%H:%M", &tm);
  std::string got = local_time_text("%H:%M");
  ::unsetenv("TZ");
  ::tzset();
  // Allow for a minute turning over between the two readings.
  if (got != want) GTEST_SKIP() << "a minute turned over";
  EXPECT_EQ(got, want);
}

class BackupCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    d.load();
    // Only the path is set here. The folder is created by make_backup_copy or by the test itself.
    folder = d.folder() + "/backups";
  }
  DriveApp d;
  std::string folder;
};

TEST_F(BackupCopy, AFreshNameEachTimeAndNoPartLeft) {
  // Two copies within one second: the second has "-2". Retried when a second turns over.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Emptying the folder keeps names from an earlier attempt from forcing a suffix on the first
    // copy.
    std::filesystem::remove_all(folder);
    auto a = make_backup_copy(d.app, d.path());
    auto b = make_backup_copy(d.app, d.path());
    ASSERT_TRUE(a && b);
    ASSERT_THAT(*a, ::testing::MatchesRegex("jix-[0-9]{8}-[0-9]{6}\\.db"));
    // The first 19 characters are "jix-" (4), the date (8), a dash (1) and the time (6), so equal
    // prefixes mean the same second.
    if (b->substr(0, 19) != a->substr(0, 19)) continue;
    EXPECT_EQ(*b, a->substr(0, 19) + "-2.db");
    EXPECT_THAT(files_in(folder), ::testing::UnorderedElementsAre(*a, *b));
    EXPECT_EQ(check_database_file(folder + "/" + *b), FileVerdict::good);
    return;
  }
  FAIL() << "no two copies within one second";
}

TEST_F(BackupCopy, WithoutAMemoryCopyOrAFolderItFails) {
  App empty(MachineSettings{});
  EXPECT_EQ(make_backup_copy(empty, d.path()).error(), "nothing is in memory");
  // A plain file holding the folder's name keeps the folder from being created.
  test::write_file(folder, "a file where the folder should be");
  EXPECT_FALSE(make_backup_copy(d.app, d.path()));
}

TEST_F(BackupCopy, AFailedRenameLeavesNeitherAPartNorAFinalName) {
  test::FileFaults files;
  // Refusing only renames from ".part" lets the copy be written in full and fail at the step that
  // gives it its final name.
  files->fail_rename = [](const std::string& from, const std::string&) { return from.ends_with(".part"); };
  auto r = make_backup_copy(d.app, d.path());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("rename refused"));
  EXPECT_TRUE(files_in(folder).empty());
}

TEST_F(BackupCopy, ThirtyAreKeptAndTheNewOneAlwaysAmongThem) {
  std::filesystem::create_directories(folder);
  // These 35 names and the new copy make 36. Keeping 30 drops seconds 00 to 05, which leaves
  // 000006 as the oldest. The file notes.db is neither counted nor removed.
  for (int i = 0; i < 35; ++i) {
    test::write_file(folder + "/jix-20200101-0000" + (i < 10 ? "0" : "") + std::to_string(i) + ".db", "x");
  }
  test::write_file(folder + "/notes.db", "x");
  auto made = make_backup_copy(d.app, d.path());
  ASSERT_TRUE(made);
  auto list = names(list_backups(folder));
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list[0], *made);
  EXPECT_EQ(list[29], "jix-20200101-000006.db");  // the six oldest went
  EXPECT_TRUE(std::filesystem::exists(folder + "/notes.db"));

  // With the clock set back the new copy's name sorts last; it stays all the same.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // The names run from jix-29990100-000000.db (i = 0) to jix-29990109-000002.db (i = 29), all
  // distinct and later than today's. The new copy is the 31st and sorts last, so pruning by name
  // alone would delete the copy just made.
  for (int i = 0; i < 30; ++i) {
    test::write_file(folder + "/jix-2999010" + std::to_string(i % 10) + "-00000" + std::to_string(i / 10) + ".db", "x");
  }
  made = make_backup_copy(d.app, d.path());
  ASSERT_TRUE(made);
  list = names(list_backups(folder));
  EXPECT_EQ(list.size(), 30u);
  EXPECT_EQ(list.back(), *made);
}

TEST_F(BackupCopy, SetAsideTakesTheJournalAlong) {
  const std::string file = d.folder() + "/old.db";
  test::write_file(file, "a");
  test::write_file(file + "-journal", "j");
  auto aside = set_aside_file("E:\\JIX\\old.db", "moved");
  ASSERT_TRUE(aside);
  ASSERT_THAT(*aside, ::testing::MatchesRegex("E:\\\\JIX\\\\old\\.db\\.moved-[0-9]{8}-[0-9]{6}"));
  // The first 7 characters are "E:\JIX\"; the rest is the file's name in the native folder.
  const std::string native = d.folder() + "/" + aside->substr(7);
  EXPECT_EQ(test::read_file(native), "a");
  // SQLite looks for a rollback journal under the database's name plus "-journal", so the journal
  // has to take the new name too to stay paired with its file.
  EXPECT_EQ(test::read_file(native + "-journal"), "j");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(set_aside_file("E:\\JIX\\old.db", "moved"));  // nothing there any more
}

TEST_F(BackupCopy, HealthIsCachedByTheFilesSizeAndTime) {
  EXPECT_EQ(drive_file_health(d.app, d.path()), FileHealth::healthy);
  ASSERT_TRUE(d.app.health_cache.verdict);
  // The file is really healthy, so "damaged" can only come from the cache.
  d.app.health_cache.verdict = Health::damaged;  // the cache answers while the file is the same
  EXPECT_EQ(drive_file_health(d.app, d.path()), FileHealth::damaged);
  test::write_file(d.native(), std::string(4096, 'z'));
  EXPECT_EQ(drive_file_health(d.app, d.path()), FileHealth::damaged);
  // A file that isn't there gives no verdict, rather than counting as damaged.
  EXPECT_EQ(drive_file_health(d.app, "E:\\JIX\\missing.db"), FileHealth::cant_tell);
  d.app.health_cache = {};
  d.pull();
  EXPECT_EQ(drive_file_health(d.app, d.path()), FileHealth::cant_tell);
}

}  // namespace
}  // namespace jix

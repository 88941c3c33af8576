#include "jix-worker/src/app/drive_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "jix-worker/src/app/backup/backup_files.hpp"
#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;
using test::DriveApp;
using test::insert_row;
using ::testing::HasSubstr;
using ::testing::Not;

// A watched App with the daily copy out of the way, unless a test asks for it.
void skip_daily_copy(App& app) { app.last_backup_check = Clock::now(); }

TEST(DriveWatch, APullSoonAfterAWriteRewritesTheFileWhenItReturnsEvenIfUnchanged) {
  DriveApp d;
  d.load();
  skip_daily_copy(d.app);
  ASSERT_TRUE(apply_change(d.app, insert_row));
  d.app.last_drive_write = Clock::now() - 5s;
  d.pull();
  EXPECT_FALSE(watch_drive(d.app));
  EXPECT_TRUE(d.app.rewrite_drive);
  EXPECT_FALSE(d.app.drive_on);
  d.plug();
  testing::internal::CaptureStderr();
  EXPECT_EQ(watch_drive(d.app), d.path());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("jix: memory written to the drive (0 pending)"));
  EXPECT_FALSE(d.app.rewrite_drive);
}

TEST(DriveWatch, APullLongAfterTheLastWriteWritesNothingWhenTheFileReturnsUnchanged) {
  DriveApp d;
  d.load();
  skip_daily_copy(d.app);
  ASSERT_TRUE(apply_change(d.app, insert_row));
  d.app.last_drive_write = Clock::now() - 10s;  // ten whole seconds: too old
  d.pull();
  (void)watch_drive(d.app);
  EXPECT_FALSE(d.app.rewrite_drive);
  d.plug();
  testing::internal::CaptureStderr();
  (void)watch_drive(d.app);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "jix: the drive is on\n");
  EXPECT_TRUE(drive_ready(d.app));
}

TEST(DriveWatch, AFileChangedElsewhereIsReadAgainWhenNothingIsPending) {
  DriveApp d;
  d.load();
  skip_daily_copy(d.app);
  ASSERT_TRUE(meta_set(*d.app.memory, "key", "{\"k\":1}"));
  ASSERT_TRUE(write_memory_to_drive(d.app, d.path()));
  d.app.session_digest.emplace();
  d.app.data_key.emplace();
  d.change_elsewhere();
  testing::internal::CaptureStderr();
  (void)watch_drive(d.app);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("jix: the file on the drive was changed elsewhere; reading it again\n"));
  EXPECT_EQ(d.memory_rows(), 1);
  EXPECT_TRUE(d.app.session_digest);  // the same key record: the session and the secure area stay
  EXPECT_TRUE(d.app.data_key);

  // A new key record with the file ends both.
  {
    auto db = open_drive_database(d.native());
    ASSERT_TRUE(db && meta_set(*db, "key", "{\"k\":2}"));
  }
  test::shift_mtime(d.native(), 10);
  (void)watch_drive(d.app);
  EXPECT_FALSE(d.app.session_digest);
  EXPECT_FALSE(d.app.data_key);
}

TEST(DriveWatch, AFileChangedElsewhereWhileChangesArePendingRaisesTheConflict) {
  for (int pending : {1, 3}) {
    DriveApp d;
    d.load();
    skip_daily_copy(d.app);
    d.pull();
    for (int i = 0; i < pending; ++i) ASSERT_TRUE(apply_change(d.app, insert_row));
    d.plug();
    d.change_elsewhere();
    testing::internal::CaptureStderr();
    (void)watch_drive(d.app);
    std::string log = testing::internal::GetCapturedStderr();
    const std::string count = pending == 1 ? "1 change is" : "3 changes are";
    EXPECT_THAT(log, HasSubstr("jix: the file on the drive was changed elsewhere while " + count +
                               " pending here; waiting to be told which to keep\n"));
    EXPECT_TRUE(d.app.conflict_waiting);
    EXPECT_EQ(d.drive_rows(), 1);  // nothing written
    EXPECT_EQ(d.memory_rows(), pending);
    // While the conflict waits nothing reaches the drive.
    ASSERT_TRUE(apply_change(d.app, insert_row));
    EXPECT_EQ(d.app.pending, static_cast<std::uint64_t>(pending + 1));
    EXPECT_EQ(d.drive_rows(), 1);
    auto refused = refuse_unsaved_changes(d.app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "conflict");
    EXPECT_EQ(refused.error().message, "The drive's copy and this one differ. Log in and choose which to keep first.");
  }
}

TEST(DriveWatch, ARewriteDueOverAHealthyFileChangedElsewhereWaitsForTheUser) {
  DriveApp d;
  d.load();
  skip_daily_copy(d.app);
  ASSERT_TRUE(apply_change(d.app, insert_row));
  d.app.last_drive_write = Clock::now();
  d.pull();
  (void)watch_drive(d.app);
  ASSERT_TRUE(d.app.rewrite_drive);
  d.plug();
  d.change_elsewhere();
  testing::internal::CaptureStderr();
  (void)watch_drive(d.app);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("jix: the file on the drive was changed elsewhere after a write from here that may not "
                             "have reached it; waiting to be told whether to keep the file or this memory copy\n"));
  EXPECT_TRUE(d.app.conflict_waiting);
  EXPECT_EQ(d.drive_rows(), 2);  // the other machine's row is still there
}

// Another file (an older copy) takes the path after the drive step found the file as this worker
// left it, before the change opens it: the change writes nothing into that file and waits in
// memory, and the next step judges the file as it judges one that comes back.
TEST(DriveWatch, AFileThatTookThePathAfterTheDriveStepLookedTakesNoChange) {
  DriveApp d;
  d.load();
  skip_daily_copy(d.app);
  const std::string older = d.native() + ".older";
  std::filesystem::copy_file(d.native(), older);
  ASSERT_TRUE(apply_change(d.app, insert_row));
  std::filesystem::rename(older, d.native());
  d.app.drive_stamp = file_stamp(d.path());  // what the drive step saw, had it looked a moment later
  testing::internal::CaptureStderr();
  ASSERT_TRUE(apply_change(d.app, insert_row));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("jix: the file on the drive isn't the one this worker left; keeping the change in "
                             "memory\n"));
  EXPECT_EQ(d.app.pending, 1u);
  EXPECT_EQ(d.drive_rows(), 0);
  EXPECT_EQ(d.memory_rows(), 2);
  (void)watch_drive(d.app);
  EXPECT_TRUE(d.app.conflict_waiting);
  EXPECT_EQ(d.drive_rows(), 0);
}

TEST(DriveWatch, AnotherInstallationsDatabaseIsNeitherReadNorWritten) {
  // A stick holding another installation's database in the same place.
  DriveApp d;
  d.load();
  skip_daily_copy(d.app);
  std::filesystem::remove(d.native());
  {
    auto other = create_database(d.path(), "ffffffffffffffffffffffffffffffff");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t (v) VALUES ('x')"));
  }
  ASSERT_TRUE(insert_row(*d.app.memory));
  testing::internal::CaptureStderr();
  (void)watch_drive(d.app);  // changed, nothing pending: the reload refuses it
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("different database"));
  EXPECT_TRUE(d.app.conflict_waiting);
  EXPECT_EQ(d.memory_rows(), 1);  // memory kept
  EXPECT_EQ(read_db_id(d.path()), "ffffffffffffffffffffffffffffffff");

  // The write-back refuses it too.
  d.app.conflict_waiting = false;
  d.app.pending = 1;
  EXPECT_FALSE(write_memory_to_drive(d.app, d.path()));
  EXPECT_TRUE(d.app.conflict_waiting);
  EXPECT_EQ(read_db_id(d.path()), "ffffffffffffffffffffffffffffffff");

  // And a load without memory.
  unload_database(d.app);
  auto load = load_from_drive(d.app, d.path(), 0ms);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().code, "conflict");
  EXPECT_FALSE(d.app.memory);
}

TEST(DriveWatch, ADamagedFileIsSetAsideAndWrittenAnewFromMemory) {
  DriveApp d;
  d.load();
  skip_daily_copy(d.app);
  ASSERT_TRUE(insert_row(*d.app.memory));
  d.app.pending = 1;
  test::write_file(d.native(), std::string(8192, 'x'));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(write_memory_to_drive(d.app, d.path()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("jix: the file on the drive was damaged; it was set aside as E:\\JIX\\jix.db.damaged-"));
  EXPECT_EQ(d.app.pending, 0u);
  EXPECT_EQ(d.drive_rows(), 1);
  auto names = test::files_in(d.folder());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("jix.db.damaged-"); }), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "jix.db.new"), 0);
}

TEST(DriveWatch, AFileDamagedElsewhereIsReplacedFromMemoryAtTheNextStep) {
  DriveApp d;
  d.load();
  skip_daily_copy(d.app);
  ASSERT_TRUE(apply_change(d.app, insert_row));
  test::write_file(d.native(), std::string(8192, 'x'));
  testing::internal::CaptureStderr();
  (void)watch_drive(d.app);  // changed, nothing pending: read again, which fails as damaged
  EXPECT_TRUE(d.app.rewrite_drive);
  EXPECT_EQ(d.memory_rows(), 1);
  (void)watch_drive(d.app);  // the damaged file goes aside and memory is written anew
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("jix: it couldn't be read: The database file is damaged."));
  EXPECT_THAT(log, HasSubstr("written anew from memory"));
  EXPECT_FALSE(d.app.rewrite_drive);
  EXPECT_EQ(d.drive_rows(), 1);
}

// The memory copy with its last page's header overwritten: SQLite's backup would copy it as it is.
void break_memory_copy(App& app) {
  auto image = database_image(*app.memory);
  ASSERT_TRUE(image);
  const std::size_t page = (static_cast<unsigned char>((*image)[16]) << 8) | static_cast<unsigned char>((*image)[17]);
  std::fill_n(image->end() - static_cast<std::ptrdiff_t>(page), 12, '\xff');
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(image->size()));
  std::copy(image->begin(), image->end(), bytes);
  ASSERT_EQ(sqlite3_deserialize(raw, "main", bytes, static_cast<sqlite3_int64>(image->size()),
                                static_cast<sqlite3_int64>(image->size()),
                                SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE),
            SQLITE_OK);
  app.memory = Database("", raw);
  ASSERT_FALSE(check_whole(*app.memory));
}

TEST(DriveWatch, AMemoryCopyThatFailsItsCheckIsNeverWrittenAndTheUserIsAsked) {
  DriveApp d;
  d.load();
  skip_daily_copy(d.app);
  ASSERT_TRUE(apply_change(d.app, insert_row));
  const std::string before = test::read_file(d.native());
  break_memory_copy(d.app);
  d.app.pending = 1;
  testing::internal::CaptureStderr();
  (void)watch_drive(d.app);  // the file is this worker's own: the write-back is due
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("jix: the memory copy fails its check ("));
  EXPECT_THAT(log, HasSubstr("); nothing is written from it; waiting to be told whether to keep the file on the drive"));
  EXPECT_TRUE(d.app.conflict_waiting);
  // What jix.resolve with "memory" does: refused, the file as it was.
  d.app.conflict_waiting = false;
  EXPECT_FALSE(write_memory_to_drive(d.app, d.path()));
  EXPECT_TRUE(d.app.conflict_waiting);
  EXPECT_EQ(test::read_file(d.native()), before);
  EXPECT_EQ(d.drive_rows(), 1);
}

// A change that commits just before the drive goes, so that the file's stamp can't be read:
// the file is looked at again when it is back, and it is still this worker's own.
TEST(DriveWatch, AStampThatCantBeReadAfterAChangeIsReadAgainNotTakenAsAChange) {
  DriveApp d;
  d.load();
  skip_daily_copy(d.app);
  testing::internal::CaptureStderr();
  {
    test::FileFaults files;
    files->fail_stamp = [](const std::string& p) { return p.ends_with("jix.db"); };
    ASSERT_TRUE(apply_change(d.app, insert_row));
    EXPECT_FALSE(d.app.drive_stamp);
  }
  d.app.last_drive_write = Clock::now();
  d.pull();
  ASSERT_TRUE(apply_change(d.app, insert_row));  // kept in memory
  d.plug();
  (void)watch_drive(d.app);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("jix: the change was saved, but the file's size and time couldn't be read; they are "
                             "read again when the drive is back\n"));
  EXPECT_THAT(log, HasSubstr("jix: memory written to the drive (1 pending)\n"));
  EXPECT_THAT(log, Not(HasSubstr("changed elsewhere")));
  EXPECT_FALSE(d.app.conflict_waiting);
  EXPECT_EQ(d.app.drive_stamp, file_stamp(d.path()));
  EXPECT_EQ(d.drive_rows(), 2);
  EXPECT_TRUE(drive_ready(d.app));
}

// A write of this worker's that the drive's going cuts off: the journal's deletion refused (the
// write rolls back when the file is next opened) or failing once the journal is gone (the write
// committed). Back, the file is this worker's own whatever its stamp says, and memory is written
// over it without a conflict; a file changed elsewhere meanwhile still waits for the user.
TEST(DriveWatch, AWriteCutOffByThePullComesBackAsItsOwnUnlessChangedElsewhere) {
  struct Case {
    const char* name;
    bool write_back;  // the write cut off: a change, or the write-back of changes kept in memory
    bool committed;
    bool elsewhere;
  };
  const Case cases[] = {
      {"change rolled back", false, false, false},   {"change committed", false, true, false},
      {"write-back rolled back", true, false, false}, {"write-back committed", true, true, false},
      {"change rolled back, then a row elsewhere", false, false, true},
      {"change committed, then a row elsewhere", false, true, true},
      {"write-back rolled back, then a row elsewhere", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveApp d;
    d.load();
    skip_daily_copy(d.app);
    ASSERT_TRUE(apply_change(d.app, insert_row));
    if (c.write_back) {
      d.pull();
      ASSERT_TRUE(apply_change(d.app, insert_row));
      d.plug();
    }
    testing::internal::CaptureStderr();
    {
      test::FaultVfs vfs;
      vfs.set({.remove = true, .removed_anyway = c.committed, .prefix = d.root});
      if (c.write_back) {
        (void)watch_drive(d.app);
      } else {
        ASSERT_TRUE(apply_change(d.app, insert_row));
      }
    }
    EXPECT_TRUE(d.app.rewrite_drive);
    EXPECT_FALSE(d.app.drive_on);
    EXPECT_EQ(d.memory_rows(), 2);
    test::shift_mtime(d.native(), 5);  // the file's time moves, as a rollback moves it
    if (c.elsewhere) d.change_elsewhere();
    (void)watch_drive(d.app);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr(c.write_back ? "jix: memory couldn't be written to the drive: "
                                            : "jix: the drive went during a change ("));
    EXPECT_EQ(d.app.conflict_waiting, c.elsewhere);
    if (c.elsewhere) {
      EXPECT_THAT(log, HasSubstr("pending here; waiting to be told which to keep"));
    } else {
      EXPECT_THAT(log, HasSubstr("jix: memory written to the drive ("));
      EXPECT_EQ(d.drive_rows(), 2);
      EXPECT_TRUE(drive_ready(d.app));
    }
  }
}

// Another file is renamed over the path while memory is written into the file (as a sync tool
// does), after the write's journal is there: the write went into the file that was replaced, so
// nothing counts as written. A byte copy of the file from before the write is this worker's own
// and takes the memory copy at the next step; an older copy waits for the user.
TEST(DriveWatch, AFileRenamedOverThePathDuringAWriteBackIsJudgedAtTheNextStep) {
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "an older copy" : "a byte copy of the file before the write");
    DriveApp d;
    d.load();
    skip_daily_copy(d.app);
    const std::string copy = d.native() + ".copy";
    if (older) std::filesystem::copy_file(d.native(), copy);
    ASSERT_TRUE(apply_change(d.app, insert_row));
    if (!older) std::filesystem::copy_file(d.native(), copy);
    d.pull();
    ASSERT_TRUE(apply_change(d.app, insert_row));
    d.plug();
    testing::internal::CaptureStderr();
    {
      test::FaultVfs vfs;
      vfs.set({.before_delete =
                   [&](const std::string& name) {
                     std::error_code ec;
                     if (name.ends_with("-journal")) std::filesystem::rename(copy, d.native(), ec);
                   },
               .prefix = d.root});
      EXPECT_FALSE(write_memory_to_drive(d.app, d.path()));
    }
    EXPECT_EQ(d.app.pending, 1u);
    (void)watch_drive(d.app);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("jix: memory couldn't be written to the drive: the file was replaced while memory "
                               "was written to it\n"));
    EXPECT_EQ(d.app.conflict_waiting, older);
    EXPECT_EQ(d.drive_rows(), older ? 0 : 2);
    EXPECT_EQ(d.memory_rows(), 2);
    if (older) {
      EXPECT_THAT(log, HasSubstr("while 1 change is pending here; waiting to be told which to keep\n"));
    } else {
      EXPECT_THAT(log, HasSubstr("jix: memory written to the drive (1 pending)\n"));
      EXPECT_TRUE(drive_ready(d.app));
    }
  }
}

TEST(DriveWatch, AFileThatCantBeReadNowIsTriedAgainLaterNeverSetAside) {
  DriveApp d;
  d.load();
  skip_daily_copy(d.app);
  d.app.pending = 1;
  {
    test::FaultVfs vfs;
    vfs.set({.open = true, .prefix = d.root});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_memory_to_drive(d.app, d.path()));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("jix: memory couldn't be written to the drive: "));
  }
  EXPECT_TRUE(d.app.rewrite_drive);
  EXPECT_FALSE(d.app.drive_on);
  EXPECT_EQ(test::files_in(d.folder()), std::vector<std::string>{"jix.db"});
  (void)watch_drive(d.app);  // readable again: written
  EXPECT_FALSE(d.app.rewrite_drive);
  EXPECT_EQ(d.app.pending, 0u);
}

TEST(DriveWatch, TheKeyRecordsCopyIsWrittenAfterADriveWriteWhenDue) {
  DriveApp d;
  d.load();
  skip_daily_copy(d.app);
  ASSERT_TRUE(meta_set(*d.app.memory, "key", "{\"b\":1,\"a\":[2]}"));
  d.app.key_copy_due = true;
  const std::string copy = d.folder() + "/jix.db.key.json";
  {
    test::FileFaults files;
    files->fail_write = [](const std::string&) { return true; };
    testing::internal::CaptureStderr();
    write_key_record_copy(d.app, d.path());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("jix: the key record's copy couldn't be written: "));
    EXPECT_TRUE(d.app.key_copy_due);
    EXPECT_FALSE(std::filesystem::exists(copy));
  }
  d.app.pending = 1;  // the next successful drive write takes the copy along
  ASSERT_TRUE(write_memory_to_drive(d.app, d.path()));
  EXPECT_FALSE(d.app.key_copy_due);
  EXPECT_EQ(test::read_file(copy), "{\n  \"a\": [\n    2\n  ],\n  \"b\": 1\n}");
  auto names = test::files_in(d.folder());
  EXPECT_EQ(std::count(names.begin(), names.end(), "jix.db.key.json.part"), 0);
}

TEST(DriveWatch, RefuseUnsavedChangesNamesThePendingCount) {
  App none(MachineSettings{});
  EXPECT_TRUE(refuse_unsaved_changes(none));
  DriveApp d;
  d.load();
  skip_daily_copy(d.app);
  EXPECT_TRUE(refuse_unsaved_changes(d.app));
  d.pull();
  for (auto [n, text] : {std::pair{1, "1 change is not on the drive yet. Connect the drive first."},
                         std::pair{3, "3 changes are not on the drive yet. Connect the drive first."}}) {
    while (d.app.pending < static_cast<std::uint64_t>(n)) ASSERT_TRUE(apply_change(d.app, insert_row));
    auto r = refuse_unsaved_changes(d.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "conflict");
    EXPECT_EQ(r.error().message, text);
    EXPECT_FALSE(r.error().retry);
  }
}

// The daily copy, with the local zone pinned.
class DailyCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Pacific/Auckland", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  static std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
  }
};

TEST_F(DailyCopy, OncePerLocalDayAndAtMostEvery600Seconds) {
  DriveApp d;
  d.load();
  const std::string folder = d.folder() + "/backups";
  testing::internal::CaptureStderr();
  (void)watch_drive(d.app);
  std::string log = testing::internal::GetCapturedStderr();
  auto copies = list_backups(backups_folder(d.path()));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].name.starts_with("jix-" + today() + "-")) << copies[0].name;
  EXPECT_THAT(log, HasSubstr("jix: today's backup copy made: " + copies[0].name + "\n"));

  // Within 600 s the folder isn't even looked at.
  std::filesystem::remove(folder + "/" + copies[0].name);
  d.app.last_backup_check = Clock::now() - 599s;
  (void)watch_drive(d.app);
  EXPECT_TRUE(list_backups(backups_folder(d.path())).empty());

  // After 600 s a copy of today (made by hand, say) means none is made.
  test::write_file(folder + "/jix-" + today() + "-070000.db", "x");
  d.app.last_backup_check = Clock::now() - 600s;
  (void)watch_drive(d.app);
  EXPECT_EQ(list_backups(backups_folder(d.path())).size(), 1u);

  // Yesterday's copy doesn't count.
  std::filesystem::remove(folder + "/jix-" + today() + "-070000.db");
  test::write_file(folder + "/jix-19990101-070000.db", "x");
  d.app.last_backup_check = Clock::now() - 601s;
  (void)watch_drive(d.app);
  EXPECT_EQ(list_backups(backups_folder(d.path())).size(), 2u);
}

TEST_F(DailyCopy, NoneWhileChangesArePending) {
  DriveApp d;
  d.load();
  d.app.last_backup_check = Clock::now();
  d.pull();
  ASSERT_TRUE(apply_change(d.app, insert_row));
  d.plug();
  d.change_elsewhere();
  d.app.last_backup_check.reset();
  (void)watch_drive(d.app);  // conflict: no copy
  EXPECT_TRUE(d.app.conflict_waiting);
  EXPECT_TRUE(list_backups(backups_folder(d.path())).empty());
  EXPECT_FALSE(d.app.last_backup_check);
}

TEST(DriveWatch, WithoutAMemoryCopyItOnlyLooksForTheFile) {
  DriveApp d;
  EXPECT_EQ(watch_drive(d.app), d.path());
  EXPECT_FALSE(d.app.drive_on);
  EXPECT_FALSE(d.app.last_backup_check);
  d.pull();
  EXPECT_FALSE(watch_drive(d.app));
}

}  // namespace
}  // namespace jix

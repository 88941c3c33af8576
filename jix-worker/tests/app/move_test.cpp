// jix.move on the test drives: its refusals in step order, the two forms of the new place, a
// failure at each step that writes (after which nothing was changed), the double failure at the
// switch, and a move seen by the overview and the next tick.
#include "jix-worker/src/app/relocate/relocate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "jix-worker/src/app/backup/backup_files.hpp"
#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/app/overview.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"

namespace jix {
namespace {

namespace fs = std::filesystem;
using qv::Json;
using qv::platform::DriveBus;
using qv::worker::FunctionError;
using qv::worker::FunctionResult;
using test::DriveApp;
using test::read_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The dates are long past, so these can't be mistaken for the copy that a tick makes today.
constexpr const char* kOldCopies[] = {"jix-20200101-000000.db", "jix-20200102-000000.db"};

// The last member is the retry flag. It is false for refusals that the same call would meet again;
// in these tests just "storage_offline" sets it.
FunctionError conflict(std::string message) { return {"conflict", std::move(message), false}; }
FunctionError bad(std::string message) { return {"bad_argument", std::move(message), false}; }

// The database starts on E in \JIX, and F is the USB drive it moves to. C and G aren't USB drives,
// which matters once usb_only is set. The tests look at both sides of a move: the App's own fields
// and the files in the folders behind the drives.
class Move : public ::testing::Test {
 public:
  void SetUp() override {
    {
      // The key record must be in the drive file before d.load(), so that the memory copy has it.
      // A move writes that record beside the new database as jix.db.key.json.
      auto db = open_drive_database(d.path());
      ASSERT_TRUE(db);
      ASSERT_TRUE(meta_set(*db, "key", R"({"kdf":"test","salt":"00"})"));
    }
    d.load();
    // Keeps the day's backup from being due, so the backups folder holds just the two old copies
    // that the tests count.
    d.app.last_backup_check = Clock::now();
    token = test::sign_in(d.app);
    // Having a data key is what makes the secure area open. The refusal test resets it to see the
    // "forbidden" answer.
    d.app.data_key = DataKey{};
    f_root = d.drives.add('F', DriveBus::usb, "OTHER", 4ull << 30);
    d.drives.add('C', DriveBus::other, "SYSTEM", 100ull << 30);
    d.drives.add('G', DriveBus::other, "DATA", 50ull << 30);
    d.app.settings.settings_path = dir.file("jix.json");
    ASSERT_TRUE(write_settings(d.app.settings));
    // Taken after the write, as the text that a failed move must leave on disk. A test that
    // changes the settings file itself has to take it again, as FixedForm does.
    settings_text_before = read_file(dir.file("jix.json"));
    ASSERT_TRUE(make_folders(backups_folder(d.path())));
    for (const char* name : kOldCopies) {
      // Made from the memory copy, so these are real databases and not just files with fitting
      // names.
      ASSERT_TRUE(write_database_copy(child_path(backups_folder(d.path()), name), *d.app.memory));
    }
  }

  // Adds the session's token and calls the handler directly, so a test names just the folder and
  // the drive.
  FunctionResult move(Json args) {
    args["token"] = token;
    return move_function(d.app, args, {});
  }

  // What a failed move must leave: the old file under its name, the settings as they were in
  // memory and on disk, and nothing of the new file.
  void expect_nothing_changed(const MachineSettings& settings_before, const std::string& new_native) {
    // The caller takes settings_before after arranging its fault, because some faults are
    // themselves a change to the settings.
    EXPECT_TRUE(fs::exists(d.native()));
    EXPECT_THAT(test::files_in(d.folder()), ::testing::Not(::testing::Contains(StartsWith("jix.db.moved-"))));
    EXPECT_EQ(d.app.settings, settings_before);
    EXPECT_EQ(read_file(dir.file("jix.json")), settings_text_before);
    EXPECT_EQ(d.app.located_path, d.path());
    EXPECT_FALSE(fs::exists(new_native));
    EXPECT_FALSE(fs::exists(new_native + ".key.json"));
    // This is the name of SQLite's rollback journal. One left behind could be applied to a
    // database that is later put under the same name.
    EXPECT_FALSE(fs::exists(new_native + "-journal"));
  }

  test::TempDir dir;
  DriveApp d;
  std::string token;
  std::string f_root;
  std::string settings_text_before;
};

TEST_F(Move, RefusalsInStepOrder) {
  EXPECT_EQ(move_function(d.app, Json{{"folder", "\\New"}}, {}).error(),
            (FunctionError{"unauthorized", "You are not logged in to Ondrel.", false}));

  const std::string sample_message =
      "That isn't available with the sample data. Press \"Start my own\" to keep data of your own.";
  // Two signs of sample data are tried in turn: the saved settings and the mark in the meta table.
  // The folder 5 would be refused further on, so getting the sample message shows that this check
  // comes first.
  d.app.saved_settings = d.app.settings;
  EXPECT_EQ(move(Json{{"folder", 5}}).error(), conflict(sample_message));
  d.app.saved_settings.reset();
  ASSERT_TRUE(meta_set(*d.app.memory, "sample", "1"));
  EXPECT_EQ(move(Json{{"folder", 5}}).error(), conflict(sample_message));
  ASSERT_TRUE(d.app.memory->execute("DELETE FROM meta WHERE key = 'sample'"));

  EXPECT_EQ(move(Json::object()).error(), bad("give \"folder\""));
  EXPECT_EQ(move(Json{{"folder", 5}}).error(), bad("give \"folder\""));

  // With the drive gone, a waiting change is named first. Once the count is 0 the answer is
  // "storage_offline", which may be retried.
  d.pull();
  d.app.pending = 1;
  EXPECT_EQ(move(Json{{"folder", "\\New"}}).error(),
            conflict("1 change is not on the drive yet. Connect the drive first."));
  d.app.pending = 0;
  EXPECT_EQ(move(Json{{"folder", "\\New"}}).error(),
            (FunctionError{"storage_offline", "Connect the drive first: the database is moved from it.", true}));
  d.plug();

  // C:\data is refused for its form further down, so the "forbidden" answer shows that the lock is
  // checked before the folder's text.
  d.app.data_key.reset();
  EXPECT_EQ(move(Json{{"folder", "C:\\data"}}).error(),
            (FunctionError{"forbidden",
                           "Passwords, Cards, Bank and Settings are locked. Unlock them with the master password or "
                           "your security key.",
                           false}));
  d.app.data_key = DataKey{};

  // With its leading backslash this makes 180 characters, the length that a later test sees
  // accepted. The "b" added in the case below makes 181, which is refused.
  std::string long_name(179, 'a');
  const std::vector<std::pair<Json, FunctionError>> cases = {
      {Json{{"folder", "C:\\data"}}, bad("Enter the folder without a drive letter. The drive is chosen separately.")},
      {Json{{"folder", " / \\ / "}}, bad("Enter a folder for the database, such as \\JIX.")},
      {Json{{"folder", "a/con./b"}}, bad("\"con.\" can't be used as a folder name.")},
      {Json{{"folder", "\\" + long_name + "b"}}, bad("That folder's name is too long.")},
      {Json{{"folder", "\\New"}, {"drive", "5"}}, bad("Choose a drive.")},
      {Json{{"folder", "\\New"}, {"drive", "Z"}}, bad("Drive Z: can't be used for the database.")},
      {Json{{"folder", "/jix/"}, {"drive", "e:\\"}}, conflict("The database is already there.")},
      {Json{{"folder", "\\JIX"}}, conflict("The database is already there.")},
      {Json{{"folder", "JIX"}, {"drive", 7}}, conflict("The database is already there.")},
  };
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(move(args).error(), error) << args.dump();
  }

  // With usb_only a fixed disk's letter names the USB rule; without it the same letter is offered.
  d.app.settings.usb_only = true;
  EXPECT_EQ(move(Json{{"folder", "\\New"}, {"drive", "g"}}).error(),
            bad("Drive G: isn't a USB drive. Ondrel keeps your data on a USB drive, not on this PC."));
  d.app.settings.usb_only = false;

  fs::create_directories(f_root + "/Taken");
  // The file's content is no database, yet its presence is enough: a move refuses to write over
  // whatever has that name.
  test::write_file(f_root + "/Taken/jix.db", "x");
  EXPECT_EQ(move(Json{{"folder", "\\Taken"}, {"drive", "F"}}).error(),
            conflict("There is already a file at F:\\Taken\\jix.db. Choose a folder that has no database in it."));
  EXPECT_EQ(d.app.settings.database, "\\JIX\\jix.db");
  EXPECT_EQ(read_file(dir.file("jix.json")), settings_text_before);
}

TEST_F(Move, ToAnotherDrive) {
  // A copy already at the new place is skipped and counted in neither number.
  fs::create_directories(f_root + "/Data/backups");
  test::write_file(f_root + "/Data/backups/jix-20200102-000000.db", "theirs");
  testing::internal::CaptureStderr();
  // The spaces, the slash at the end and the small letter with its colon are tidied away, which
  // leaves \Data on F.
  auto r = move(Json{{"folder", " Data/ "}, {"drive", "f:"}});
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["database"], "F:\\Data\\jix.db");
  EXPECT_EQ((*r)["old_folder"], "E:\\JIX");
  EXPECT_EQ((*r)["copies"], 1);
  EXPECT_EQ((*r)["copies_missed"], 0);
  const std::string set_aside = (*r)["set_aside"];
  EXPECT_THAT(set_aside, ::testing::MatchesRegex("jix\\.db\\.moved-[0-9]{8}-[0-9]{6}"));
  EXPECT_THAT(log, HasSubstr("jix: the database was moved from E:\\JIX\\jix.db to F:\\Data\\jix.db\n"));

  EXPECT_FALSE(fs::exists(d.native()));
  // The old file is renamed within its folder and not deleted, and its id can still be read there.
  EXPECT_TRUE(fs::exists(d.folder() + "/" + set_aside));
  EXPECT_EQ(read_db_id(d.folder() + "/" + set_aside), test::kTestDbId);
  EXPECT_EQ(check_database_file(f_root + "/Data/jix.db"), FileVerdict::good);
  EXPECT_EQ(read_db_id(f_root + "/Data/jix.db"), test::kTestDbId);
  EXPECT_EQ(Json::parse(read_file(f_root + "/Data/jix.db.key.json")), Json::parse(R"({"kdf":"test","salt":"00"})"));
  // The exact text is compared as well: an indent of two spaces and no line break at the end.
  EXPECT_EQ(read_file(f_root + "/Data/jix.db.key.json"), "{\n  \"kdf\": \"test\",\n  \"salt\": \"00\"\n}");
  EXPECT_EQ(read_file(f_root + "/Data/backups/jix-20200102-000000.db"), "theirs");
  EXPECT_EQ(test::files_in(f_root + "/Data/backups"),
            (std::vector<std::string>{"jix-20200101-000000.db", "jix-20200102-000000.db"}));
  // The old place keeps its key record's copy and its backups.
  EXPECT_EQ(test::files_in(d.folder() + "/backups").size(), 2u);

  // The settings keep the form without a letter, while located_path names the place in full. Both
  // have to change in a move, or the worker would go on with the old file.
  EXPECT_EQ(d.app.settings.database, "\\Data\\jix.db");
  EXPECT_EQ(read_settings(dir.file("jix.json"))->database, "\\Data\\jix.db");
  EXPECT_EQ(d.app.located_path, "F:\\Data\\jix.db");
  EXPECT_TRUE(d.app.drive_on);
  // An empty time makes a backup due again, which is why the tick below copies to the new place at
  // once.
  EXPECT_FALSE(d.app.last_backup_check);

  auto overview = overview_function(d.app, Json{{"token", token}}, {});
  ASSERT_TRUE(overview) << overview.error().message;
  EXPECT_EQ((*overview)["database"], "F:\\Data\\jix.db");
  EXPECT_EQ((*overview)["move"]["folder"], "\\Data");
  EXPECT_EQ((*overview)["move"]["drive"], "F");
  EXPECT_EQ((*overview)["activity"][0]["action"], "database moved");
  EXPECT_EQ((*overview)["activity"][0]["detail"], "from E:\\JIX\\jix.db to F:\\Data\\jix.db");

  // The next tick makes the day's copy at the new place, and later changes go to the new file.
  tick(d.app);
  EXPECT_THAT(test::files_in(f_root + "/Data/backups"), ::testing::Contains(StartsWith("jix-" + local_time_text("%Y%m%d"))));
  EXPECT_EQ(test::files_in(d.folder() + "/backups").size(), 2u);
  // With the drive on, a change goes straight through to the file. Nothing stays pending, and the
  // row is found by opening the new file separately.
  ASSERT_TRUE(apply_change(d.app, test::insert_row));
  EXPECT_EQ(d.app.pending, 0u);
  auto moved = open_drive_database(f_root + "/Data/jix.db");
  ASSERT_TRUE(moved);
  auto rows = read_texts(*moved, "SELECT v FROM t", {});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(Move, WithinTheDriveNeverConsultsTheList) {
  // When no drive is given, or the current one is named, the move stays on the drive in use.
  // Hiding E from the list of offered drives therefore doesn't stop it.
  d.drives.hide_volume('E');  // E is no longer offered
  d.app.settings.usb_only = true;
  auto r = move(Json{{"folder", "\\" + std::string(179, 'a')}});  // 180 characters: accepted
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["database"], "E:\\" + std::string(179, 'a') + "\\jix.db");
  d.app.last_backup_check = Clock::now();  // no day's copy in between
  // The first move renamed the jix.db in this folder, so the name is free again. The set-aside
  // file beside it doesn't count as a database in the way.
  auto again = move(Json{{"folder", "\\JIX"}, {"drive", "E"}});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["old_folder"], "E:\\" + std::string(179, 'a'));
  EXPECT_EQ((*again)["copies"], 0);  // the copies that went along are already back home
}

TEST_F(Move, FixedForm) {
  // A database path with a drive letter switches to the other form of input: the folder must be a
  // full path with its own letter, and the drive argument isn't used. The last move here shows
  // this, as it names drive E and still goes to F.
  d.app.settings.database = d.path();
  ASSERT_TRUE(write_settings(d.app.settings));
  settings_text_before = read_file(dir.file("jix.json"));
  const MachineSettings before = d.app.settings;
  // E:data has a letter but no root, and /home/u has a root but no letter, so neither is a full
  // path.
  for (const char* folder : {"data", "\\data", "/home/u", "E:data", ""}) {
    EXPECT_EQ(move(Json{{"folder", folder}}).error(), bad("Enter the folder's full path.")) << folder;
  }
  EXPECT_EQ(move(Json{{"folder", "e:/jix"}}).error(), conflict("The database is already there."));
  // These pass the check for a full path and fail when the folder is to be made. That is why the
  // code is "internal" and the message says that nothing was changed.
  for (const char* folder : {"\\\\server\\share\\jix", "//server/share", "\\\\?\\F:\\x", "\\\\.\\F:\\x"}) {
    EXPECT_EQ(move(Json{{"folder", folder}}).error(),
              (FunctionError{"internal",
                             "The folder couldn't be made: this machine doesn't reach network or device paths. "
                             "Nothing was changed.",
                             false}))
        << folder;
  }
  expect_nothing_changed(before, f_root + "/Fixed/jix.db");

  auto r = move(Json{{"folder", "  F:\\Fixed  "}, {"drive", "E"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["database"], "F:\\Fixed\\jix.db");
  EXPECT_EQ((*r)["copies"], 2);
  EXPECT_EQ(d.app.settings.database, "F:\\Fixed\\jix.db");
  EXPECT_EQ(read_settings(dir.file("jix.json"))->database, "F:\\Fixed\\jix.db");
  EXPECT_TRUE(fs::exists(f_root + "/Fixed/jix.db"));
}

// A failure at each step that writes; afterwards the message's "Nothing was changed." holds.
TEST_F(Move, AFailureAtEachStepChangesNothing) {
  const std::string new_native = f_root + "/New/jix.db";
  struct Case {
    const char* name;
    // Sets up the one fault of a case: through the fixture's settings, through the file layer, or
    // through the layer under the database's own writes.
    std::function<void(Move&, test::FailingFiles&, test::FaultVfs&)> arrange;
    std::string starts;
    bool copies_stay;  // the backup copies made before the failure remain at the new place
  };
  // The cases follow the order of the move's work. "read back" gives the settings an id that the
  // written file doesn't have, so the check after writing fails. copies_stay turns true at "set
  // aside" because the backup copies are made after the flush and before the old file is renamed,
  // and a failed move leaves them at the new place.
  const std::vector<Case> cases = {
      {"folder", [](Move&, test::FailingFiles& f, test::FaultVfs&) { f.fail_make_folders = [](auto&) { return true; }; },
       "The folder couldn't be made: folder refused (test)", false},
      {"database", [](Move& m, test::FailingFiles&, test::FaultVfs& v) { v.set({.write = true, .prefix = m.f_root + "/New"}); },
       "The database couldn't be written there: ", false},
      {"read back",
       [](Move& m, test::FailingFiles&, test::FaultVfs&) { m.d.app.settings.database_id = "ffffffffffffffffffffffffffffffff"; },
       "The database couldn't be written there: what was written can't be read back", false},
      {"key copy",
       [](Move&, test::FailingFiles& f, test::FaultVfs&) {
         // The copy is first written under a .part name, and the fault hits that write, so nothing
         // appears under the final name.
         f.fail_write = [](const std::string& p) { return p.ends_with(".key.json.part"); };
       },
       "The key record's copy couldn't be written there: write refused (test)", false},
      {"flush",
       [](Move&, test::FailingFiles& f, test::FaultVfs&) { f.fail_sync = [](const std::string& p) { return p.ends_with("/New"); }; },
       "The database couldn't be written there: flush refused (test)", false},
      {"set aside",
       [](Move& m, test::FailingFiles& f, test::FaultVfs&) {
         // The path is captured by value because the fault runs after arrange has returned. It
         // matches the old database's own name, so renames of .part files still succeed.
         f.fail_rename = [old = m.d.native()](const std::string& from, const std::string&) { return from == old; };
       },
       "The old file couldn't be renamed: rename refused (test)", true},
      {"settings",
       [](Move& m, test::FailingFiles&, test::FaultVfs&) { m.d.app.settings.settings_path = m.dir.file("gone/jix.json"); },
       "This machine's jix.json couldn't be written: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two snapshots serve two ends. This one is from before the fault is arranged and resets the
    // settings for the next case; "before" is taken afterwards and is what the failed move has to
    // leave, since two cases change the settings themselves.
    const MachineSettings kept = d.app.settings;
    FunctionResult r;
    MachineSettings before;
    {
      // The faults last for this block, so the checks below and the next case use the ordinary
      // file operations again.
      test::FileFaults files;
      test::FaultVfs vfs;
      c.arrange(*this, *files, vfs);
      before = d.app.settings;
      testing::internal::CaptureStderr();
      r = move(Json{{"folder", "\\New"}, {"drive", "F"}});
      const std::string log = testing::internal::GetCapturedStderr();
      ASSERT_FALSE(r);
      EXPECT_THAT(log, HasSubstr("jix: move: " + c.starts));
    }
    EXPECT_EQ(r.error().code, "internal");
    EXPECT_FALSE(r.error().retry);
    EXPECT_THAT(r.error().message, StartsWith(c.starts));
    EXPECT_THAT(r.error().message, EndsWith(". Nothing was changed."));
    expect_nothing_changed(before, new_native);
    EXPECT_EQ(fs::exists(f_root + "/New/backups/jix-20200101-000000.db"), c.copies_stay);
    // Clears leftover backup copies and folders. Otherwise the next case would skip copies that
    // are already there, and its check of copies_stay would see old files.
    fs::remove_all(f_root + "/New");
    d.app.settings = kept;
  }
  // Nothing held on: the same move now succeeds.
  auto r = move(Json{{"folder", "\\New"}, {"drive", "F"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["copies"], 2);
}

TEST_F(Move, BackupCopiesThatFailAreCountedAndLeaveNoPart) {
  test::FileFaults files;
  // Two ways for a copy to fail: the first while it is copied, the second when its finished .part
  // gets its final name. Backups don't decide the move, so it succeeds and counts both as missed.
  files->fail_copy = [](const std::string& from, const std::string&) { return from.ends_with("0101-000000.db"); };
  files->fail_rename = [](const std::string& from, const std::string&) { return from.ends_with("0102-000000.db.part"); };
  testing::internal::CaptureStderr();
  auto r = move(Json{{"folder", "\\New"}, {"drive", "F"}});
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["copies"], 0);
  EXPECT_EQ((*r)["copies_missed"], 2);
  EXPECT_THAT(log, HasSubstr("jix: move: the backup copy jix-20200101-000000.db couldn't be copied: copy refused (test)\n"));
  EXPECT_THAT(log, HasSubstr("jix: move: the backup copy jix-20200102-000000.db couldn't be copied: rename refused (test)\n"));
  // The folder is made but stays empty: the .part of the second copy is removed after its rename
  // fails.
  EXPECT_EQ(test::files_in(f_root + "/New/backups"), std::vector<std::string>{});
}

// The settings can't be written and the old file can't be put back: the worker keeps the new
// file, the only one under a database's name, and follows it.
TEST_F(Move, DoubleFailureAtTheSwitchKeepsTheNewFile) {
  test::FileFaults files;
  // Setting the old file aside is a rename from jix.db, so it doesn't match and goes through.
  // Putting it back has the set-aside name as its source, and that is the rename that fails.
  files->fail_rename = [](const std::string& from, const std::string&) {
    return from.find("jix.db.moved-") != std::string::npos;
  };
  // The folder "gone" doesn't exist, so writing the settings fails after the old file has been set
  // aside.
  d.app.settings.settings_path = dir.file("gone/jix.json");
  auto r = move(Json{{"folder", "\\New"}, {"drive", "F"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "internal");
  EXPECT_THAT(r.error().message, StartsWith("This machine's jix.json couldn't be written: "));
  // The usual ending "Nothing was changed." would be untrue here, so the message says where the
  // database is now and what the old file is called.
  EXPECT_THAT(r.error().message,
              ::testing::MatchesRegex(".*\\. The database is now at F:\\\\New\\\\jix\\.db; the old file was set aside "
                                      "as jix\\.db\\.moved-[0-9]{8}-[0-9]{6}\\."));
  // The settings in memory name the new place although they couldn't be written to disk.
  EXPECT_EQ(d.app.settings.database, "\\New\\jix.db");
  EXPECT_EQ(d.app.located_path, "F:\\New\\jix.db");
  EXPECT_TRUE(d.app.drive_on);
  EXPECT_EQ(check_database_file(f_root + "/New/jix.db"), FileVerdict::good);
  EXPECT_TRUE(fs::exists(f_root + "/New/jix.db.key.json"));
  EXPECT_FALSE(fs::exists(d.native()));
  // The old name has no file any more, so a change that leaves nothing pending shows that the App
  // writes to the new one.
  ASSERT_TRUE(apply_change(d.app, test::insert_row));
  EXPECT_EQ(d.app.pending, 0u);
}

}  // namespace
}  // namespace jix

/*
 * Checks how lettered drives are listed and how the database is found on them, using drives faked
 * for each test. A FakeDrives must be alive before drives are listed or a lettered path is
 * written, because those calls go through the letters it provides. The search tests build an App
 * with app_for and call locate_database, which returns the path and also records a find made by
 * searching in app.located_path. That field carries over from one call to the next, so the order
 * of steps within a test matters.
 */
#include "jix-worker/src/app/drives.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "jix-worker/tests/app/support/app_fixture.hpp"

namespace jix {
namespace {

using qv::platform::DriveBus;
using qv::platform::DriveKind;
using test::FakeDrives;
using test::write_file;

// Sets SYSTEMDRIVE (or unsets it, with none) for one test.
class SystemDriveVar {
 public:
  explicit SystemDriveVar(const char* value) {
    // Copied into a string because the pointer from getenv may not survive the setenv or unsetenv
    // below.
    if (const char* old = std::getenv("SYSTEMDRIVE")) old_ = old;
    if (value != nullptr) {
      ::setenv("SYSTEMDRIVE", value, 1);
    } else {
      ::unsetenv("SYSTEMDRIVE");
    }
  }
  ~SystemDriveVar() {
    if (old_) {
      ::setenv("SYSTEMDRIVE", old_->c_str(), 1);
    } else {
      ::unsetenv("SYSTEMDRIVE");
    }
  }

 private:
  // Empty when the variable was not set at all, so the destructor knows to unset it rather than
  // give it a value.
  std::optional<std::string> old_;
};

// Keeps the order of the entries, so one string comparison checks both which drives are listed and
// in what order.
std::string letters(const std::vector<DriveEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.letter;
  return out;
}

// Makes a database file with an id at a lettered path (written through the letter table).
void make_database(const std::string& path, const std::string& id) {
  ::testing::internal::CaptureStderr();
  auto db = create_database(path, id);
  ::testing::internal::GetCapturedStderr();
  // A failed ASSERT returns from this helper only and the calling test runs on. The stderr capture
  // has already ended by then, so an early return can't leave it open for the next capture.
  ASSERT_TRUE(db) << db.error().display();
}

App app_for(std::string database, std::optional<std::string> id, bool usb_only = false) {
  MachineSettings s;
  s.database = std::move(database);
  s.database_id = std::move(id);
  s.usb_only = usb_only;
  return App(std::move(s));
}

TEST(Drives, ListsOtherDrivesFirstThenTheSystemDrive) {
  // Unset, so that C is the system drive whatever the environment running the tests holds.
  SystemDriveVar var(nullptr);
  FakeDrives drives;
  drives.add('C', DriveBus::other, "System", 10ull << 30);
  // One byte short of 1 GiB, so the entry for F below shows 0 free, while E with exactly 1 GiB
  // shows 1.
  drives.add('F', DriveBus::sd, "Card", 1073741823);
  drives.add('E', DriveBus::usb, "Stick", 1ull << 30);
  drives.add('D', DriveBus::other, "Reader");
  drives.hide_volume('D');  // a card reader without a card
  drives.add('G', DriveBus::other, "Optical", 0, DriveKind::none);
  std::filesystem::create_directories(drives.root('F') + "/JIX");
  write_file(drives.root('F') + "/JIX/jix.db", "x");

  auto list = list_drives("\\JIX\\jix.db");
  // Added as C, F, E but listed by letter with the system drive C moved to the end. D has no
  // volume and G has kind none, so both are left out.
  ASSERT_EQ(letters(list), "EFC");
  EXPECT_EQ(list[0], (DriveEntry{"Stick", 1, 'E', false, true, false}));
  EXPECT_EQ(list[1], (DriveEntry{"Card", 0, 'F', true, true, false}));
  EXPECT_EQ(list[2], (DriveEntry{"System", 10, 'C', false, false, true}));

  // The root path exists on every listed drive, so has_file is true even for E and C, which lack
  // the database file.
  for (const auto& e : list_drives("\\")) EXPECT_TRUE(e.has_file) << e.letter;
  EXPECT_EQ(drive_info('D'), std::nullopt);
  EXPECT_EQ(drive_info('G'), std::nullopt);
  EXPECT_EQ(drive_info('e')->label, "Stick");
  EXPECT_EQ(drive_entry("\\", U'C', 'q'), std::nullopt);
}

TEST(Drives, FreeSpaceIsRoundedDownToWholeGiB) {
  FakeDrives drives;
  struct Case {
    std::uint64_t bytes;
    std::uint64_t gb;
  };
  // Whole GiB are the bytes shifted right by 30: 5.5 GiB gives 5, and the largest 64-bit count
  // gives 17179869183 without overflowing.
  for (auto [bytes, gb] : {Case{0, 0}, Case{1073741823, 0}, Case{1073741824, 1},
                           Case{(5ull << 30) + (1ull << 29), 5}, Case{~0ull, (~0ull) >> 30}}) {
    drives.add('E', DriveBus::usb, "", bytes);
    EXPECT_EQ(drive_info('E')->free_gb, gb) << bytes;
  }
}

TEST(Drives, TheSystemDriveRule) {
  FakeDrives drives;
  drives.add('C');
  drives.add('D');
  struct Case {
    const char* value;
    const char* system;  // letters marked system
  };
  // An unset variable or one that isn't valid UTF-8 falls back to C. A readable value that names
  // no listed drive, such as "1:", marks none, so C is not assumed there.
  for (auto [value, system] : {Case{nullptr, "C"}, Case{"", "C"}, Case{"d:", "D"}, Case{"D:", "D"},
                               Case{"\xff:", "C"}, Case{"\xc3\xa9:", ""}, Case{"1:", ""}}) {
    SystemDriveVar var(value);
    std::string marked;
    for (const auto& e : list_drives("\\")) {
      if (e.system) marked += e.letter;
    }
    EXPECT_EQ(marked, system) << (value ? value : "(unset)");
  }
  // D is now the system drive and goes last; C is listed as an ordinary drive before it.
  SystemDriveVar var("d:");
  EXPECT_EQ(letters(list_drives("\\")), "CD");
}

TEST(Drives, PathsAndTheDatabaseLetter) {
  EXPECT_EQ(drive_path('e', "\\JIX\\jix.db"), "E:\\JIX\\jix.db");
  auto app = app_for("\\JIX\\jix.db", "id");
  EXPECT_EQ(database_drive_letter(app), std::nullopt);
  app.located_path = "f:\\JIX\\jix.db";
  EXPECT_EQ(database_drive_letter(app), 'F');
  app.located_path = "\\JIX\\jix.db";
  EXPECT_EQ(database_drive_letter(app), std::nullopt);
  // The letter is fine here, but the invalid UTF-8 byte later in the path makes the whole path
  // give no letter.
  app.located_path = "E:\\\xff";
  EXPECT_EQ(database_drive_letter(app), std::nullopt);
  app.located_path = "\xc3\xa9:\\x";
  EXPECT_EQ(database_drive_letter(app), std::nullopt);
}

TEST(Drives, BusesThatCountAsRemovable) {
  FakeDrives drives;
  drives.add('E', DriveBus::usb);
  drives.add('F', DriveBus::sd);
  drives.add('G', DriveBus::mmc);
  // Kind removable is not enough: only the bus is judged, so H doesn't count.
  drives.add('H', DriveBus::other, "", 0, DriveKind::removable);
  EXPECT_TRUE(is_removable_bus('E'));
  EXPECT_TRUE(is_removable_bus('f'));
  EXPECT_TRUE(is_removable_bus('G'));
  EXPECT_FALSE(is_removable_bus('H'));
  EXPECT_FALSE(is_removable_bus('Z'));
}

TEST(Drives, TheRightIdOnOneDriveWins) {
  FakeDrives drives;
  drives.add('C');
  drives.add('E', DriveBus::usb);
  drives.add('F', DriveBus::usb);
  make_database("E:\\JIX\\jix.db", "other");
  make_database("F:\\JIX\\jix.db", "mine");
  auto app = app_for("\\JIX\\jix.db", "mine");
  EXPECT_EQ(locate_database(app), "F:\\JIX\\jix.db");
  EXPECT_EQ(app.located_path, "F:\\JIX\\jix.db");
  // E holds a readable database with another id, so it fails both probes: the id doesn't match,
  // and the file isn't unreadable either.
  EXPECT_FALSE(probe_drive_for_database(app, 'E'));
  EXPECT_FALSE(probe_drive_for_unreadable(app, 'E'));
  EXPECT_TRUE(probe_drive_for_database(app, 'F'));
}

TEST(Drives, TheSecondPassFindsAFileThatCantBeRead) {
  FakeDrives drives;
  drives.add('D');
  drives.add('E', DriveBus::usb);
  make_database("D:\\JIX\\jix.db", "other");
  std::filesystem::create_directories(drives.root('E') + "/JIX");
  write_file(drives.root('E') + "/JIX/jix.db", "damaged, not a database at all .....................");
  auto app = app_for("\\JIX\\jix.db", "mine");
  // No drive has the id "mine", so the file on E is taken because its id can't be read. D's can be
  // read and differs, so D is passed over though its letter comes first.
  EXPECT_EQ(locate_database(app), "E:\\JIX\\jix.db");

  // Another installation's database alone is never taken.
  drives.remove('E');
  // Cleared because a failed search leaves the old place standing, which would make the last check
  // below fail.
  app.located_path.reset();
  EXPECT_EQ(locate_database(app), std::nullopt);
  EXPECT_EQ(app.located_path, std::nullopt);
}

TEST(Drives, TheRememberedPlaceIsUsedWhileItsFileIsThere) {
  FakeDrives drives;
  drives.add('E', DriveBus::usb);
  drives.add('F', DriveBus::usb);
  make_database("F:\\JIX\\jix.db", "mine");
  std::filesystem::create_directories(drives.root('E') + "/JIX");
  write_file(drives.root('E') + "/JIX/jix.db", "anything");
  auto app = app_for("\\JIX\\jix.db", "mine", /*usb_only=*/true);
  app.located_path = "E:\\JIX\\jix.db";
  EXPECT_EQ(locate_database(app), "E:\\JIX\\jix.db");  // no look at its id or bus

  // Once it has gone, the drives are searched again and the place replaced.
  std::filesystem::remove(drives.root('E') + "/JIX/jix.db");
  EXPECT_EQ(locate_database(app), "F:\\JIX\\jix.db");
  EXPECT_EQ(app.located_path, "F:\\JIX\\jix.db");

  // Nothing found anywhere keeps the old place.
  drives.remove('F');
  EXPECT_EQ(locate_database(app), std::nullopt);
  EXPECT_EQ(app.located_path, "F:\\JIX\\jix.db");
}

TEST(Drives, UsbOnlyRefusesAnInternalDrive) {
  FakeDrives drives;
  drives.add('D', DriveBus::other);
  make_database("D:\\JIX\\jix.db", "mine");
  auto app = app_for("\\JIX\\jix.db", "mine", /*usb_only=*/true);
  // A remembered place whose file doesn't exist forces a search, and shows that a refused drive
  // doesn't overwrite it.
  app.located_path = "Q:\\gone.db";
  EXPECT_EQ(locate_database(app), std::nullopt);
  EXPECT_EQ(app.located_path, "Q:\\gone.db");
  // Same drive and file as before, so the flag alone was what kept D from being taken.
  app.settings.usb_only = false;
  EXPECT_EQ(locate_database(app), "D:\\JIX\\jix.db");
}

TEST(Drives, WithoutAnIdNothingIsSearched) {
  FakeDrives drives;
  drives.add('E', DriveBus::usb);
  make_database("E:\\JIX\\jix.db", "");
  auto app = app_for("\\JIX\\jix.db", std::nullopt);
  // The database is there at the searched path, but with no id to compare, the search doesn't
  // accept it.
  EXPECT_EQ(locate_database(app), std::nullopt);
  app.settings.database_id = "";  // an empty id matches only an empty db_id
  EXPECT_EQ(locate_database(app), "E:\\JIX\\jix.db");
}

TEST(Drives, AFixedPathIsUsedAsItStands) {
  FakeDrives drives;
  drives.add('C', DriveBus::other);
  make_database("C:\\data\\jix.db", "someone-else");
  // Neither the differing id nor usb_only matters for a path with its own letter, and a find there
  // isn't recorded in located_path.
  auto app = app_for("C:\\data\\jix.db", "mine", /*usb_only=*/true);
  EXPECT_EQ(locate_database(app), "C:\\data\\jix.db");
  EXPECT_EQ(app.located_path, std::nullopt);
  // Forward slashes and a small letter also make a fixed path, and it comes back spelled as it was
  // set.
  app.settings.database = "c:/data/jix.db";
  EXPECT_EQ(locate_database(app), "c:/data/jix.db");
  app.settings.database = "C:\\data\\none.db";
  EXPECT_EQ(locate_database(app), std::nullopt);
  app.settings.database = "\\\\server\\share\\jix.db";  // a network path: fixed, never searched
  EXPECT_EQ(locate_database(app), std::nullopt);
}

}  // namespace
}  // namespace jix

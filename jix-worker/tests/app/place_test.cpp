/*
 * Checks how a typed folder becomes a database path, how a database setting splits into folder and
 * file name, when two paths count as the same, and which drives are offered for a database. Most
 * tests run a table of inputs with their expected results. The apps are built from settings alone,
 * without loading a database, and a fake set of drives takes the place of the machine's.
 */
#include "jix-worker/src/app/place.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "jix-worker/tests/app/support/app_fixture.hpp"

namespace jix {
namespace {

using qv::platform::DriveBus;

// Sets the database path alone; the other settings keep their defaults.
App app_with(std::string database) {
  MachineSettings s;
  s.database = std::move(database);
  return App(std::move(s));
}

TEST(Place, NormalizeDatabaseFolder) {
  struct Case {
    std::string in;
    std::string out;  // the folder, or the refusal's message
    bool ok;
  };
  const std::string letter = "Enter the folder without a drive letter. The drive is chosen separately.";
  const std::string empty = "Enter a folder for the database, such as \\JIX.";
  // The input is split at both kinds of slash, each piece is trimmed, empty pieces are dropped,
  // and the rest is joined behind a leading backslash: "jix/ data\" gives \jix\data. A colon
  // anywhere gets the drive letter message, and a bad piece is quoted in its refusal. The limit is
  // 180 characters with the backslashes: 179 letters and one backslash just fit, as do 60 + 59 +
  // 58 letters with three backslashes.
  const std::vector<Case> cases = {
      {"jix/ data\\", "\\jix\\data", true},
      {"  \\JIX\\  ", "\\JIX", true},
      {"\xe2\x80\x83JIX\xc2\xa0/\t sub \n", "\\JIX\\sub", true},  // Unicode white space trimmed
      {"a//b\\\\c", "\\a\\b\\c", true},
      {"My Files/x.y", "\\My Files\\x.y", true},
      {".hidden", "\\.hidden", true},
      {"E:\\JIX", letter, false},
      {"JIX:x", letter, false},
      {"", empty, false},
      {" \\ / ", empty, false},
      {"jix/data./x", "\"data.\" can't be used as a folder name.", false},
      {"jix/../x", "\"..\" can't be used as a folder name.", false},
      {"./x", "\".\" can't be used as a folder name.", false},
      {"a/b?c", "\"b?c\" can't be used as a folder name.", false},
      {"a<b", "\"a<b\" can't be used as a folder name.", false},
      {"a>b", "\"a>b\" can't be used as a folder name.", false},
      {"a\"b", "\"a\"b\" can't be used as a folder name.", false},
      {"a|b", "\"a|b\" can't be used as a folder name.", false},
      {"a*b", "\"a*b\" can't be used as a folder name.", false},
      {"a\x01" "b", "\"a\x01" "b\" can't be used as a folder name.", false},
      {"a\x7f", "\"a\x7f\" can't be used as a folder name.", false},
      {"a\xc2\x85z", "\"a\xc2\x85z\" can't be used as a folder name.", false},  // U+0085 is a control
      {std::string(179, 'x'), "\\" + std::string(179, 'x'), true},
      {std::string(180, 'x'), "That folder's name is too long.", false},
      {std::string(60, 'x') + "/" + std::string(59, 'y') + "/" + std::string(58, 'z'),
       "\\" + std::string(60, 'x') + "\\" + std::string(59, 'y') + "\\" + std::string(58, 'z'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = normalize_database_folder(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (FunctionError{"bad_argument", c.out, false}));
    }
  }
  // Scalar values count, not bytes: the backslash and 179 two-byte letters are 180.
  std::string e179;
  // The accepted path is 359 bytes long (1 + 179 * 2), so a limit counted in bytes would refuse
  // it. One more letter makes 181 characters and fails.
  for (int i = 0; i < 179; ++i) e179 += "\xc3\xa9";
  EXPECT_TRUE(normalize_database_folder(e179));
  EXPECT_EQ(normalize_database_folder(e179 + "\xc3\xa9").error().message, "That folder's name is too long.");
}

TEST(Place, DatabaseFileNameAndFolder) {
  struct Case {
    const char* setting;
    const char* name;
    const char* folder;
  };
  // A setting that names no usable file, such as "\", "E:" or one ending in "..", falls back to
  // jix.db. A setting without a folder gives the root "\". A drive letter stays with the folder,
  // and forward slashes are kept as written.
  for (auto [setting, name, folder] :
       {Case{"\\JIX\\jix.db", "jix.db", "\\JIX"}, Case{"\\JIX\\data\\mine.db", "mine.db", "\\JIX\\data"},
        Case{"/JIX/mine.db", "mine.db", "/JIX"}, Case{"\\", "jix.db", "\\"}, Case{"\\mine.db", "mine.db", "\\"},
        Case{"E:\\JIX\\jix.db", "jix.db", "E:\\JIX"}, Case{"mine.db", "mine.db", "\\"},
        Case{"E:", "jix.db", "\\"}, Case{"\\JIX\\", "JIX", "\\JIX"}, Case{"\\JIX\\..", "jix.db", "\\JIX"}}) {
    auto app = app_with(setting);
    EXPECT_EQ(database_file_name(app), name) << setting;
    EXPECT_EQ(database_setting_folder(app), folder) << setting;
  }
  // A new folder replaces only the folder part. The file keeps its name from the setting, so
  // mine.db doesn't become jix.db. The typed folder passes through the same checks as above, which
  // is why a drive letter is refused.
  auto app = app_with("\\old\\mine.db");
  EXPECT_EQ(folder_database_path(app, "JIX/data").value(), "\\JIX\\data\\mine.db");
  EXPECT_EQ(folder_database_path(app, "E:\\x").error().code, "bad_argument");
}

TEST(Place, PathsMatch) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  // Letter case and the kind of slash don't matter, also beyond ASCII, while the drive letter and
  // a trailing space do. The Greek case needs the lower-case rule for a sigma at the end of a
  // word: the last letter of ΣΑΣ becomes ς, not σ.
  for (auto [a, b, match] : {Case{"E:/JIX/jix.db", "e:\\jix\\JIX.DB", true},
                             Case{"E:\\ÉTÉ\\x", "e:/été/X", true},
                             Case{"E:\\JIX\\jix.db", "F:\\JIX\\jix.db", false},
                             Case{"E:\\JIX\\jix.db", "E:\\JIX\\jix.db ", false},
                             Case{"E:\\İ", "e:\\i\xcc\x87", true},  // full mapping: U+0130 becomes i + U+0307
                             Case{"E:\\ΣΑΣ", "e:\\σας", true},
                             Case{"", "", true}}) {
    EXPECT_EQ(paths_match(a, b), match) << a << " / " << b;
  }
}

TEST(Place, KeyRecordCopyPath) {
  // The suffix is added to the whole file name and doesn't replace .db, so the copy lies beside
  // its database and databases with different names don't share one.
  EXPECT_EQ(key_record_copy_path("E:\\JIX\\jix.db"), "E:\\JIX\\jix.db.key.json");
}

TEST(Place, DatabaseDrivesWithUsbOnly) {
  test::FakeDrives drives;
  drives.add('C', DriveBus::usb);  // the system drive, even on a USB bus
  drives.add('D', DriveBus::other);
  drives.add('E', DriveBus::usb);
  drives.add('F', DriveBus::mmc);
  auto app = app_with("\\JIX\\jix.db");
  std::string all;
  for (const auto& e : database_drives(app, "\\")) all += e.letter;
  // The system drive goes to the end although it was added first; the others keep their order.
  EXPECT_EQ(all, "DEFC");
  app.settings.usb_only = true;
  std::string usb;
  for (const auto& e : database_drives(app, "\\")) usb += e.letter;
  // Removable storage here means both usb and mmc. D drops out for its bus, and C drops out as the
  // system drive even though its bus is usb.
  EXPECT_EQ(usb, "EF");
}

}  // namespace
}  // namespace jix

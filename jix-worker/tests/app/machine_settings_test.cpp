/*
 * Checks how jix.json is read into MachineSettings and written back, and tests two helpers, for
 * UTF-8 and for paths without a drive. read_settings gives either the settings or a line of text
 * with the reason, and it notes the path it read, which write_settings takes as its target. The
 * tests put literal JSON into a temporary folder and compare exact values, texts and refusals.
 */
#include "jix-worker/src/app/machine_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "jix-worker/tests/app/support/app_fixture.hpp"

namespace jix {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

const std::string kGive = "jix.json: give \"database\", e.g. \"\\\\JIX\\\\jix.db\"";
const std::string kMinutes = "jix.json: \"secure_minutes\" is a whole number from 1 to 720";

TEST(MachineSettings, ReadsKeysWithTheirDefaults) {
  TempDir dir;
  auto path = dir.file("jix.json");
  // The doubled backslashes in the raw string are JSON escapes, so the value read is \JIX\jix.db.
  write_file(path, R"({"database": "\\JIX\\jix.db"})");
  auto s = read_settings(path);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->database, "\\JIX\\jix.db");
  EXPECT_EQ(s->settings_path, path);
  // Without "secure_minutes" the time is 15 minutes, or 900 seconds.
  EXPECT_EQ(s->secure_time, std::chrono::seconds(900));
  EXPECT_EQ(s->database_id, std::nullopt);
  EXPECT_EQ(s->test_export_folder, std::nullopt);
  EXPECT_EQ(s->sample, std::nullopt);
  EXPECT_FALSE(s->usb_only);

  write_file(path, R"({"database": "E:\\x.db", "database_id": "", "usb_only": true, "sample": "S:\\s",
                       "test_export_folder": "T:\\t", "secure_minutes": 720, "other": 1})");
  s = read_settings(path);
  ASSERT_TRUE(s) << s.error();
  // An empty id is kept as an empty string, unlike an empty "sample", which reads as absent in the
  // next test.
  EXPECT_EQ(s->database_id, "");
  EXPECT_TRUE(s->usb_only);
  EXPECT_EQ(s->sample, "S:\\s");
  EXPECT_EQ(s->test_export_folder, "T:\\t");
  EXPECT_EQ(s->secure_time, std::chrono::seconds(43200));
}

// These keys are lenient, whereas a bad "database" or "secure_minutes" refuses the whole file. The
// text "yes" isn't taken for true.
TEST(MachineSettings, OptionalKeysOfTheWrongTypeReadAsAbsent) {
  TempDir dir;
  auto path = dir.file("jix.json");
  write_file(path, R"({"database": "\\d", "database_id": 5, "usb_only": "yes", "sample": "",
                       "test_export_folder": ["x"]})");
  auto s = read_settings(path);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->database_id, std::nullopt);
  EXPECT_FALSE(s->usb_only);
  EXPECT_EQ(s->sample, std::nullopt);
  EXPECT_EQ(s->test_export_folder, std::nullopt);
}

TEST(MachineSettings, SecureTimeAndItsRefusals) {
  struct Case {
    std::string members;
    std::optional<long> seconds;  // none: refused with the secure-minutes message
  };
  // The minutes must be written as a JSON integer: 15.0 and 1e1 are refused although their values
  // are whole. null counts as not given, and then "idle_minutes" is used: null with 30 gives 1800
  // seconds. Once "secure_minutes" has a value the older key isn't looked at, so 10 with 0 gives
  // 600, and 0 with 10 is refused.
  const std::vector<Case> cases = {
      {"", 900},
      {R"(, "secure_minutes": null)", 900},
      {R"(, "secure_minutes": 1)", 60},
      {R"(, "secure_minutes": 720)", 43200},
      {R"(, "secure_minutes": 721)", std::nullopt},
      {R"(, "secure_minutes": 0)", std::nullopt},
      {R"(, "secure_minutes": -5)", std::nullopt},
      {R"(, "secure_minutes": 15.5)", std::nullopt},
      {R"(, "secure_minutes": 15.0)", std::nullopt},
      {R"(, "secure_minutes": 1e1)", std::nullopt},
      {R"(, "secure_minutes": "15")", std::nullopt},
      {R"(, "secure_minutes": true)", std::nullopt},
      {R"(, "secure_minutes": [15])", std::nullopt},
      {R"(, "secure_minutes": {})", std::nullopt},
      {R"(, "secure_minutes": 99999999999999999999999)", std::nullopt},
      {R"(, "secure_minutes": null, "idle_minutes": 30)", 1800},
      {R"(, "idle_minutes": 0)", std::nullopt},
      {R"(, "idle_minutes": null)", 900},
      {R"(, "secure_minutes": 10, "idle_minutes": 0)", 600},
      {R"(, "secure_minutes": 0, "idle_minutes": 10)", std::nullopt},
  };
  TempDir dir;
  auto path = dir.file("jix.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    // The members start with a comma and follow "database", so the empty case leaves a file with
    // that key alone.
    write_file(path, R"({"database": "\\JIX\\jix.db")" + c.members + "}");
    auto s = read_settings(path);
    if (c.seconds) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->secure_time.count(), *c.seconds);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), kMinutes);
    }
  }
}

TEST(MachineSettings, RefusalsInTheirOrder) {
  TempDir dir;
  auto path = dir.file("settings.json");
  struct Case {
    std::string content;
    std::string message;  // exact, or a prefix when it ends in ": "
  };
  // The first three can't be parsed, so the message is the path followed by the parser's reason.
  // An array or a bare string is valid JSON without a "database" member and gets the same answer
  // as an empty one.
  const std::vector<Case> cases = {
      {"{", path + ": "},
      {"", path + ": "},
      {"\xff{}", path + ": "},
      {R"({"database": ""})", kGive},
      {R"({"database": 5})", kGive},
      {R"(["database"])", kGive},
      {R"("\\JIX\\jix.db")", kGive},
      {R"({"secure_minutes": 0})", kGive},  // database comes before the secure time
      {R"({"database": "\\x", "secure_minutes": 0})", kMinutes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(path, c.content);
    auto s = read_settings(path);
    ASSERT_FALSE(s);
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(s.error(), ::testing::StartsWith(c.message));
      // A bare prefix isn't enough: some reason must follow it.
      EXPECT_GT(s.error().size(), c.message.size());
    } else {
      EXPECT_EQ(s.error(), c.message);
    }
  }
  // Linux lets a folder be opened for reading and fails at the read itself, so this checks that a
  // read error is reported too.
  auto folder = read_settings(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), dir.path().string() + ": Is a directory");
  auto missing = read_settings(dir.file("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), dir.file("none.json") + ": No such file or directory");
}

TEST(MachineSettings, WritesTheExactForm) {
  MachineSettings s;
  s.database = "\\JIX\\jix.db";
  // An unset database_id is written as null, while the other unset optional keys and a false
  // usb_only are left out.
  EXPECT_EQ(settings_text(s),
            "{\n  \"database\": \"\\\\JIX\\\\jix.db\",\n  \"database_id\": null,\n  \"secure_minutes\": 15\n}\n");
  s.database_id = "ab\"c";
  s.sample = "S:\\sample";
  s.test_export_folder = "Ü:\\tests";
  s.usb_only = true;
  // The file holds whole minutes and the division rounds down: 119 seconds are written as 1.
  s.secure_time = std::chrono::seconds(119);
  EXPECT_EQ(settings_text(s),
            "{\n"
            "  \"database\": \"\\\\JIX\\\\jix.db\",\n"
            "  \"database_id\": \"ab\\\"c\",\n"
            "  \"sample\": \"S:\\\\sample\",\n"
            "  \"secure_minutes\": 1,\n"
            "  \"test_export_folder\": \"Ü:\\\\tests\",\n"
            "  \"usb_only\": true\n"
            "}\n");
}

TEST(MachineSettings, ReadThenWriteDropsWhatIsNotKept) {
  TempDir dir;
  auto path = dir.file("jix.json");
  // The 30 idle minutes are read as the secure time and written under "secure_minutes". The false
  // usb_only and the unknown "x" vanish, yet the second read equals the first.
  write_file(path, R"({"idle_minutes": 30, "database": "\\JIX\\jix.db", "usb_only": false, "x": [1]})");
  auto s = read_settings(path);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(write_settings(*s));
  EXPECT_EQ(read_file(path),
            "{\n  \"database\": \"\\\\JIX\\\\jix.db\",\n  \"database_id\": null,\n  \"secure_minutes\": 30\n}\n");
  auto again = read_settings(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s);
}

TEST(MachineSettings, WithoutASettingsPathNothingIsWritten) {
  TempDir dir;
  MachineSettings s;
  s.database = "\\x";
  EXPECT_TRUE(write_settings(s));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(MachineSettings, WriteReplacesTheFileKeepingModeAndLinks) {
  TempDir dir;
  auto real = dir.file("real.json");
  write_file(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(real.c_str(), &before), 0);
  auto link = dir.file("jix.json");
  // The link's target is relative to its own folder, so it leads to real.json beside it.
  std::filesystem::create_symlink("real.json", link);

  MachineSettings s;
  s.database = "\\JIX\\jix.db";
  s.settings_path = link;
  ASSERT_TRUE(write_settings(s));

  // A rename onto the link's own name would replace the link with a plain file. The write has to
  // find real.json behind it and replace that.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real), settings_text(s));
  struct stat after {};
  ASSERT_EQ(::stat(real.c_str(), &after), 0);
  // The mask drops the bits for the file type and leaves the permissions.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(MachineSettings, WritesInPlaceWhenNoFileCanBeMadeBesideIt) {
  TempDir dir;
  // A name so long that the temporary name beside it can't be made.
  auto path = dir.file(std::string(240, 'j') + ".json");
  // The name has 245 bytes, which fits the usual limit of 255. The old content is longer than the
  // new text, so writing in place must also shorten the file, or a tail of old words would remain.
  write_file(path, "old content that is longer than the new one would be, surely, very much longer"
                   " than the settings, with many words in it and more words still, and more");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  MachineSettings s;
  s.database = "\\d";
  s.settings_path = path;
  ASSERT_TRUE(write_settings(s));
  EXPECT_EQ(read_file(path), settings_text(s));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode shows that the file was written in place and not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // With the folder itself missing, writing in place fails too, and the error reaches the caller.
  s.settings_path = dir.file("no/such/folder/jix.json");
  auto r = write_settings(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
}

TEST(MachineSettings, Utf8Check) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The valid text mixes characters of one, two, three and four bytes. The last two cases are a
  // lead byte cut off by the end of the text and a continuation byte without a lead.
  for (const auto& [text, valid] : {Case{"", true}, Case{"E:\\\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", true},
                                    Case{"\xc0\xaf", false},            // overlong "/"
                                    Case{"\xed\xa0\x80", false},        // a surrogate
                                    Case{"\xf4\x90\x80\x80", false},    // past U+10FFFF
                                    Case{"ab\xc3", false}, Case{"\x80", false}}) {
    EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(text);
  }
}

TEST(MachineSettings, DriveRelativePaths) {
  struct Case {
    const char* path;
    bool relative;
  };
  // A single slash or backslash at the start makes a path drive-relative, so /home/u/jix.db counts
  // as well. Two of the same kind mark a network path and don't count, but the mixed pair in \/x
  // does.
  for (auto [path, relative] : {Case{"\\JIX\\jix.db", true}, Case{"/JIX/jix.db", true}, Case{"\\", true},
                                Case{"/home/u/jix.db", true}, Case{"\\\\server\\share\\jix.db", false},
                                Case{"//server/share", false}, Case{"\\/x", true}, Case{"E:\\JIX\\jix.db", false},
                                Case{"jix.db", false}, Case{"", false}}) {
    EXPECT_EQ(is_drive_relative(std::string_view(path)), relative) << path;
  }
}

}  // namespace
}  // namespace jix

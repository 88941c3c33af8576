/*
 * Checks the App record and its helpers without a real drive or key. The tests cover the values a
 * new App starts with, the conditions under which drive_ready holds, what forget_data_key and
 * unload_database clear or keep, and how load_error_answer sorts database errors into answers and
 * logs them. Each test builds its own App where it needs one, so no state passes between them.
 */
#include "jix-worker/src/app/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace jix {
namespace {

TEST(AppRecord, StartsWithTheFirstValues) {
  MachineSettings s;
  s.database = "\\JIX\\jix.db";
  // Taken before the App is built, so secure_activity, set during construction, can't be earlier.
  auto before = Clock::now();
  App app(s);
  EXPECT_EQ(app.settings, s);
  EXPECT_FALSE(app.memory || app.located_path || app.saved_settings || app.drive_stamp ||
               app.lockout_until || app.last_drive_write || app.last_backup_check ||
               app.data_key || app.session_digest || app.health_cache.verdict);
  EXPECT_EQ(app.key_touch_wait, std::chrono::seconds(20));
  EXPECT_EQ(app.ready_wait, std::chrono::seconds(20));
  EXPECT_GE(app.secure_activity, before);
  EXPECT_EQ(app.pending, 0u);
  EXPECT_EQ(app.kdf_iterations, 600000u);
  EXPECT_EQ(app.wrong_passwords, 0u);
  EXPECT_FALSE(app.drive_on || app.memory_ahead || app.rewrite_drive || app.conflict_waiting ||
               app.key_copy_due);
  auto key = app.key_lister();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, KeyError::NoKey);
}

TEST(AppRecord, TheDriveIsReadyOnlyWhenNothingWaits) {
  App app(MachineSettings{});
  EXPECT_FALSE(drive_ready(app));
  app.drive_on = true;
  EXPECT_TRUE(drive_ready(app));
  // Each round starts from a fresh App that is ready but for one condition, so a failure points to
  // the condition that was ignored; the printed number names it.
  for (int flag = 0; flag < 4; ++flag) {
    App a(MachineSettings{});
    a.drive_on = true;
    switch (flag) {
      case 0: a.conflict_waiting = true; break;
      case 1: a.rewrite_drive = true; break;
      case 2: a.memory_ahead = true; break;
      default: a.pending = 1; break;
    }
    EXPECT_FALSE(drive_ready(a)) << flag;
  }
}

TEST(AppRecord, UnloadForgetsTheDatabase) {
  App app(MachineSettings{});
  app.data_key.emplace();
  app.data_key->fill(0xAB);
  const std::uint8_t* key_bytes = app.data_key->data();
  app.session_digest.emplace();
  app.memory = open_memory_database().value();
  app.pending = 3;
  app.drive_stamp = DriveStamp{10, 20};
  app.last_drive_write = Clock::now();
  // Every flag is set first, as a check for false afterwards would prove nothing about one that
  // was false all along.
  app.memory_ahead = app.rewrite_drive = app.conflict_waiting = app.key_copy_due = true;
  app.located_path = "E:\\JIX\\jix.db";
  app.drive_on = true;
  app.wrong_passwords = 2;

  // The key's bytes are zeros before the key is dropped (its storage stays inside the App).
  forget_data_key(app);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(key_bytes[i], 0) << i;
  // The key was just forgotten, so a new one is put in; otherwise the check below couldn't show
  // that unload_database drops it.
  app.data_key.emplace();
  unload_database(app);

  EXPECT_FALSE(app.data_key || app.session_digest || app.memory || app.drive_stamp || app.last_drive_write);
  EXPECT_EQ(app.pending, 0u);
  EXPECT_FALSE(app.memory_ahead || app.rewrite_drive || app.conflict_waiting || app.key_copy_due);
  // The located path, the drive's state and the count of wrong passwords outlive an unload. In
  // particular, the two wrong attempts still count afterwards.
  EXPECT_EQ(app.located_path, "E:\\JIX\\jix.db");
  EXPECT_TRUE(app.drive_on);
  EXPECT_EQ(app.wrong_passwords, 2u);
}

TEST(AppRecord, LoadErrorAnswers) {
  struct Case {
    DbError error;
    FunctionError answer;
  };
  const FunctionError damaged{"damaged", "The database file is damaged. It can be replaced from a backup copy.", false};
  const FunctionError offline{"storage_offline", "The drive holding the database isn't connected.", true};
  // Three groups are expected: damage, recognised from an SQLite code or from the text's opening;
  // a drive that can't be read or written; and everything else as internal with the error's own
  // text. SQLITE_IOERR_READ is an extended code, so a plain I/O error isn't the only form that
  // must count as offline. A busy database is internal, not offline.
  const std::vector<Case> cases = {
      {DbError::sqlite(SQLITE_CORRUPT, "database disk image is malformed"), damaged},
      {DbError::sqlite(SQLITE_NOTADB, "file is not a database"), damaged},
      {DbError::text("the database is damaged: Page 6: bad"), damaged},
      {DbError::sqlite(SQLITE_READONLY, "attempt to write a readonly database"), offline},
      {DbError::sqlite(SQLITE_IOERR_READ, "disk I/O error"), offline},
      {DbError::sqlite(SQLITE_FULL, "database or disk is full"), offline},
      {DbError::sqlite(SQLITE_CANTOPEN, "unable to open database file"), offline},
      {DbError::sqlite(SQLITE_BUSY, "database is locked"),
       {"internal", "The database couldn't be opened: database is locked (code 5)", false}},
      {DbError::text("the database is at schema 17, newer than this program (16); update Ondrel"),
       {"internal",
        "The database couldn't be opened: the database is at schema 17, newer than this program (16); update Ondrel",
        false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    ::testing::internal::CaptureStderr();
    // Only this call runs while stderr is captured, so the log compared below is entirely its own.
    auto answer = load_error_answer(c.error);
    auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, c.answer);
    // The whole output must match, which also rules out a second line. The log keeps the error's
    // full text even where the answer gives only a general message.
    EXPECT_EQ(log, "jix: the database couldn't be opened: " + c.error.display() + "\n");
  }
}

}  // namespace
}  // namespace jix

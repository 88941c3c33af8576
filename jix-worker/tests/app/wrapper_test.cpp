/*
 * Tests the worker's two gates, the session token and the secure area, and then how reads and
 * changes share an in-memory copy of the database with a file on a removable drive. A DriveApp
 * loads both, and the tests pull or plug its drive, or inject file faults, around calls to the
 * read and change functions. A change goes to the file with memory following it, or to memory
 * alone while the drive can't take it. The App's fields pending, memory_ahead, rewrite_drive,
 * drive_on and drive_stamp record which side is behind, and tick settles the difference at its
 * next step, so the order of pull, change, plug and tick is what each case is about.
 */
#include "jix-worker/src/app/request_wrapper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/place.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;
using test::DriveApp;
using test::insert_row;
using ::testing::HasSubstr;
using ::testing::Not;

using test::sign_in;

TEST(CheckToken, OnlyTheSessionsTokenWithAMemoryCopyPasses) {
  DriveApp d;
  d.load();
  const std::string good = sign_in(d.app);
  std::string upper = good;
  // The cast to unsigned char is needed because toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(check_token(d.app, qv::Json{{"token", good}}));
  EXPECT_TRUE(check_token(d.app, qv::Json{{"token", upper}}));  // hex of either case
  // In turn: no token, an empty one, one digit cut off, two characters that aren't hex, a number,
  // the right length with another ending, one byte too many, and a bare string where an object is
  // expected.
  for (const qv::Json& bad : {qv::Json::object(), qv::Json{{"token", ""}}, qv::Json{{"token", good.substr(1)}},
                              qv::Json{{"token", "zz" + good.substr(2)}}, qv::Json{{"token", 17}},
                              qv::Json{{"token", good.substr(0, 62) + "12"}}, qv::Json{{"token", good + "00"}},
                              qv::Json(good)}) {
    EXPECT_FALSE(check_token(d.app, bad)) << bad.dump();
    // require_session must refuse the same inputs, with retry false because sending the same token
    // again can't help.
    auto r = require_session(d.app, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "unauthorized");
    EXPECT_FALSE(r.error().retry);
  }
  // A valid token while no memory copy is held is "unauthorized", not "storage_offline".
  d.app.memory.reset();
  auto r = require_session(d.app, qv::Json{{"token", good}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unauthorized");
}

TEST(SecureArea, ClosedIsForbiddenAndOpenHandsOverTheKeyAndCountsAsUse) {
  App app(MachineSettings{});
  auto closed = require_secure_area(app);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, "forbidden");
  EXPECT_EQ(closed.error().message,
            "Passwords, Cards, Bank and Settings are locked. Unlock them with the master password or your security key.");
  // An engaged data_key is what makes the area open; the marked first byte shows that the key
  // handed over is this one.
  app.data_key = DataKey{};
  (*app.data_key)[0] = 7;
  // An hour-old time of use must come out less than a minute old, so passing the gate itself
  // restarts the idle period that tick measures.
  app.secure_activity = Clock::now() - 1h;
  auto open = require_secure_area(app);
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)[0], 7);
  EXPECT_GT(app.secure_activity, Clock::now() - 1min);
}

TEST(Storage, EveryPathWithoutAMemoryCopyIsStorageOfflineWithRetry) {
  // An App built from settings alone holds no memory copy, which is the one condition all these
  // calls share.
  App app(MachineSettings{});
  std::vector<FunctionError> errors;
  errors.push_back(require_database(app).error());
  errors.push_back(read_memory(app, insert_row).error());
  errors.push_back(apply_change(app, insert_row).error());
  errors.push_back(apply_quiet_change(app, insert_row).error());
  errors.push_back(read_key_record(app).error());
  // The answer is the same for reads, counted changes, quiet changes and the key record, and retry
  // is true because the drive may come back.
  for (const auto& e : errors) {
    EXPECT_EQ(e.code, "storage_offline");
    EXPECT_EQ(e.message, "The drive holding the database isn't connected.");
    EXPECT_TRUE(e.retry);
  }
  write_audit(app, "x", "y");  // nothing to write to, nothing reported
  EXPECT_FALSE(app.memory);
}

TEST(ReadPath, ServesTheMemoryCopyAndHidesDatabaseErrors) {
  DriveApp d;
  d.load();
  d.pull();  // reads never need the drive
  // The callback's own result type carries through read_memory. A count gives exactly one row even
  // for an empty table, so the result of step isn't examined.
  auto n = read_memory(d.app, [](const Database& db) -> DbResult<int> {
    auto st = Statement::prepare(db, "SELECT count(*) FROM t");
    if (!st) return std::unexpected(st.error());
    (void)st->step();
    return static_cast<int>(st->column_int(0));
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  testing::internal::CaptureStderr();
  // The caller gets a general text, while SQLite's own message goes to stderr only; that is why
  // the capture starts before the call.
  auto bad = read_memory(d.app, [](const Database& db) { return db.execute("SELECT * FROM nowhere"); });
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "internal");
  EXPECT_EQ(bad.error().message, "Ondrel couldn't save that. The details are in its log file.");
  EXPECT_FALSE(bad.error().retry);
  EXPECT_THAT(log, HasSubstr("jix: database error: no such table: nowhere"));
}

TEST(ChangePath, WithTheDrivePresentTheChangeGoesToTheFileAndMemoryFollows) {
  DriveApp d;
  d.load();
  auto id = apply_change(d.app, insert_row);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(d.app.pending, 0u);
  EXPECT_EQ(d.drive_rows(), 1);
  EXPECT_EQ(d.memory_rows(), 1);
  EXPECT_TRUE(d.app.last_drive_write);
  ASSERT_TRUE(d.app.drive_stamp);
  // The stamp kept in the App has to match the file after the App's own write. A missing or
  // different stamp marks the file as changed and makes tick read it again.
  EXPECT_EQ(d.app.drive_stamp, file_stamp(d.path()));
  EXPECT_TRUE(drive_ready(d.app));
}

TEST(ChangePath, WithTheDriveAwayTheChangeIsKeptAndWrittenBackWhenItReturns) {
  DriveApp d;
  d.load();
  d.pull();
  // One capture spans both changes and the tick, so the log holds the drive going off, coming back
  // and the write-back.
  testing::internal::CaptureStderr();
  auto id = apply_change(d.app, insert_row);
  ASSERT_TRUE(id);
  EXPECT_EQ(d.app.pending, 1u);
  EXPECT_FALSE(d.app.drive_on);
  EXPECT_EQ(d.memory_rows(), 1);
  // A second change while away also goes to memory.
  ASSERT_TRUE(apply_change(d.app, insert_row));
  EXPECT_EQ(d.app.pending, 2u);
  d.plug();
  // Plugging the drive in writes nothing by itself; the two rows reach the file only in the tick
  // that follows.
  EXPECT_EQ(d.drive_rows(), 0);
  tick(d.app);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("jix: the drive is off; working from memory\n"));
  EXPECT_THAT(log, HasSubstr("jix: the drive is on\n"));
  EXPECT_THAT(log, HasSubstr("jix: memory written to the drive (2 pending)\n"));
  EXPECT_EQ(d.app.pending, 0u);
  EXPECT_EQ(d.drive_rows(), 2);
  EXPECT_TRUE(drive_ready(d.app));
}

TEST(ChangePath, PendingChangesAreWrittenBackBeforeTheNextChangeGoesToTheDrive) {
  DriveApp d;
  d.load();
  d.pull();
  ASSERT_TRUE(apply_change(d.app, insert_row));
  d.plug();
  testing::internal::CaptureStderr();
  // One change is pending when this call starts. It is written back first, so the log says 1
  // pending and not 2, and the new row then goes to the file: 1 + 1 = 2 rows on both sides.
  ASSERT_TRUE(apply_change(d.app, insert_row));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("memory written to the drive (1 pending)"));
  EXPECT_EQ(d.app.pending, 0u);
  EXPECT_EQ(d.drive_rows(), 2);
  EXPECT_EQ(d.memory_rows(), 2);
}

TEST(ChangePath, AnotherDatabaseErrorOnTheDriveIsInternalAndNotRunOnMemory) {
  DriveApp d;
  d.load();
  int runs = 0;
  testing::internal::CaptureStderr();
  // The first insert succeeds and the second repeats id 5, so the failure comes from the change
  // itself and not from the drive.
  auto r = apply_change(d.app, [&runs](const Database& db) -> DbResult<void> {
    ++runs;
    if (auto a = db.execute("INSERT INTO t (id, v) VALUES (5, 'a')"); !a) return a;
    return db.execute("INSERT INTO t (id, v) VALUES (5, 'b')");  // a constraint error
  });
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "internal");
  // A second run would mean the change had been tried on memory as well, which is meant only for a
  // drive that can't take it.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(d.app.pending, 0u);
  EXPECT_TRUE(d.app.drive_on);
  EXPECT_FALSE(d.app.rewrite_drive);
  EXPECT_THAT(log, HasSubstr("jix: database error: UNIQUE constraint failed"));
}

TEST(ChangePath, DriveGoneDuringTheChangeKeepsItInMemoryAndWritesItBackLater) {
  DriveApp d;
  d.load();
  test::FaultVfs vfs;
  testing::internal::CaptureStderr();
  auto r = apply_change(d.app, [&](const Database& db) -> DbResult<std::int64_t> {
    // The fault is set inside the callback, after the file was opened, so opening works and
    // writing fails. The prefix limits it to the drive's folder, so memory can still take the row.
    vfs.set({.write = true, .sync = true, .prefix = d.root});  // the stick goes mid-change
    return insert_row(db);
  });
  // The faults have to be lifted before tick, or the write-back would fail too.
  vfs.clear();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(d.app.pending, 1u);
  // Writing had already begun, so the file is marked for rewriting; a file that merely couldn't be
  // opened isn't.
  EXPECT_TRUE(d.app.rewrite_drive);
  EXPECT_FALSE(d.app.drive_on);
  EXPECT_THAT(log, HasSubstr("jix: the drive went during a change ("));
  EXPECT_EQ(d.memory_rows(), 1);
  tick(d.app);
  EXPECT_EQ(d.app.pending, 0u);
  EXPECT_FALSE(d.app.rewrite_drive);
  EXPECT_EQ(d.drive_rows(), 1);
}

TEST(ChangePath, AFileThatCantBeOpenedKeepsTheChangeInMemory) {
  DriveApp d;
  d.load();
  test::FaultVfs vfs;
  // The fault is in place before the call, so the file is refused before the change can touch it.
  vfs.set({.open = true, .prefix = d.root});
  testing::internal::CaptureStderr();
  auto r = apply_change(d.app, insert_row);
  std::string log = testing::internal::GetCapturedStderr();
  vfs.clear();
  ASSERT_TRUE(r);
  EXPECT_THAT(log, HasSubstr("jix: the file couldn't be opened ("));
  EXPECT_THAT(log, HasSubstr("); keeping the change in memory"));
  EXPECT_EQ(d.app.pending, 1u);
  EXPECT_FALSE(d.app.drive_on);
  EXPECT_FALSE(d.app.rewrite_drive);  // not a damaged file
}

TEST(ChangePath, AFailedReadBackIsInternalAndTheFileIsReadAgainNextStep) {
  DriveApp d;
  d.load();
  test::FaultVfs vfs;
  testing::internal::CaptureStderr();
  auto r = apply_change(d.app, [&](const Database& db) -> DbResult<std::int64_t> {
    auto id = insert_row(db);
    // Reads fail only once the insert is done. The journal is exempt, since SQLite still needs it
    // to finish the commit.
    vfs.set({.read = true, .prefix = d.root, .spare = "-journal"});  // the commit goes through
    return id;
  });
  vfs.clear();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "The change was saved to the drive but couldn't be read back. The details are in Ondrel's log file.");
  EXPECT_THAT(log, HasSubstr("jix: memory couldn't follow the file: "));
  EXPECT_FALSE(d.app.drive_stamp);
  // File and memory disagree here: the row is saved but not visible to reads, which is why the
  // caller gets an error whose text says the change was saved.
  EXPECT_EQ(d.drive_rows(), 1);
  EXPECT_EQ(d.memory_rows(), 0);
  tick(d.app);  // the file counts as changed; nothing is pending, so it is read again
  EXPECT_EQ(d.memory_rows(), 1);
  EXPECT_TRUE(drive_ready(d.app));
}

TEST(ChangePath, ASlowChangeIsLoggedWithItsTwoParts) {
  DriveApp d;
  d.load();
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  ASSERT_TRUE(apply_change(d.app, insert_row));
  const bool quick = Clock::now() - start < 250ms;  // a loaded machine may make it slow
  std::string fast = testing::internal::GetCapturedStderr();
  if (quick) {
    EXPECT_THAT(fast, Not(HasSubstr("slow change")));
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(apply_change(d.app, [](const Database& db) {
    // The sleep is inside the change, so it counts towards the first of the two logged times.
    std::this_thread::sleep_for(320ms);
    return insert_row(db);
  }));
  std::string slow = testing::internal::GetCapturedStderr();
  // The first time must be at least 300 ms: 320 fits the three-digit form, and 1200 on a busy
  // machine fits the form with four or more digits.
  EXPECT_THAT(slow, testing::ContainsRegex(
                        "jix: a slow change on the drive: ([3-9][0-9][0-9]|[0-9]{4,}) ms to open and change, [0-9]+ ms to "
                        "read back and close\n"));
}

TEST(QuietChange, WhileTheDriveCantTakeItOnlyMemoryAheadIsSet) {
  DriveApp d;
  d.load();
  write_audit(d.app, "signed in", "");  // the drive is ready: straight to the file
  EXPECT_FALSE(d.app.memory_ahead);
  {
    // The inner scope closes this connection to the file before the drive is pulled.
    auto db = open_drive_database(d.native());
    ASSERT_TRUE(db);
    EXPECT_EQ(list_audit(*db, 10)->size(), 1u);
  }
  d.pull();
  write_audit(d.app, "secure area opened", "");
  EXPECT_TRUE(d.app.memory_ahead);
  // An audit line written to memory raises memory_ahead but not the count of pending changes, and
  // tick writes back for either.
  EXPECT_EQ(d.app.pending, 0u);
  EXPECT_EQ(list_audit(*d.app.memory, 10)->size(), 2u);
  d.plug();
  tick(d.app);  // written back with the next step
  EXPECT_FALSE(d.app.memory_ahead);
  auto db = open_drive_database(d.native());
  ASSERT_TRUE(db);
  EXPECT_EQ(list_audit(*db, 10)->size(), 2u);
}

TEST(Tick, ClosesTheSecureAreaOnceTheSecureTimeHasPassedAndKeepsTheSession) {
  DriveApp d;
  d.load();
  sign_in(d.app);
  d.app.settings.secure_time = std::chrono::seconds(900);
  d.app.data_key = DataKey{};
  // One second short of the 900 leaves the key in place; reaching 900 drops it. The time is set
  // again before the second tick so that the test needn't wait.
  d.app.secure_activity = Clock::now() - 899s;
  tick(d.app);
  EXPECT_TRUE(d.app.data_key);
  d.app.secure_activity = Clock::now() - 900s;
  testing::internal::CaptureStderr();
  tick(d.app);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(d.app.data_key);
  // Only the key goes. The session stays, so the user is still signed in and just has to unlock
  // the area again.
  EXPECT_TRUE(d.app.session_digest);
  EXPECT_THAT(log, HasSubstr("jix: the secure area wasn't used; locked\n"));
  auto rows = list_audit(*d.app.memory, 1);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].action, "secure area locked");
  EXPECT_EQ((*rows)[0].detail, "not used");
}

TEST(KeyRecord, FromTheDatabaseOrItsCopyBesideIt) {
  DriveApp d;
  d.load();
  DataKey key{};
  qv::Json record = make_key_record(key, "master password 1", 1);
  ASSERT_TRUE(meta_set(*d.app.memory, "key", qv::json_dump(record)));
  auto got = read_key_record(d.app);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, record);

  ASSERT_TRUE(meta_set(*d.app.memory, "key", "[1,2]"));  // damaged: not an object
  // The spare copy lies in the database's folder, named after the database file with .key.json
  // added.
  const std::string copy = d.folder() + "/jix.db.key.json";
  const std::string missing =
      "The part of the database that protects your passwords is missing or damaged, and so is its spare copy.";
  struct Case {
    std::optional<std::string> copy_text;
    bool accepted;
  };
  // No file, text that isn't JSON, an object that isn't a usable record, an array, and the true
  // record. Only the last may stand in for the damaged one.
  for (const Case& c : {Case{std::nullopt, false}, Case{"not json", false}, Case{"{\"kdf\":\"x\"}", false},
                        Case{"[1]", false}, Case{qv::json_dump_pretty(record), true}}) {
    // Removing the file first keeps the copy of one case from serving the next, above all the case
    // without a copy.
    std::filesystem::remove(copy);
    if (c.copy_text) test::write_file(copy, *c.copy_text);
    testing::internal::CaptureStderr();
    auto r = read_key_record(d.app);
    std::string log = testing::internal::GetCapturedStderr();
    if (c.accepted) {
      ASSERT_TRUE(r);
      // The copy is written with line breaks and indents, yet compares equal because parsed JSON
      // is compared and not text.
      EXPECT_EQ(*r, record);
      EXPECT_EQ(log, "jix: the key record in the database is unusable; using the copy beside it\n");
    } else {
      ASSERT_FALSE(r) << c.copy_text.value_or("(none)");
      EXPECT_EQ(r.error().code, "internal");
      EXPECT_EQ(r.error().message, missing);
    }
  }
}

}  // namespace
}  // namespace jix

/*
 * Calls the backup handlers directly and checks their results, exact errors and effects on memory,
 * session and drive. The Backups fixture has a loaded database and a signed-in user: there a
 * restore first saves the present state as a safety copy, then replaces memory and writes it back
 * to the drive. DamagedFile starts from that state, makes a copy, unloads the database and spoils
 * the drive file; its handlers need no token and work on files, leaving memory empty. Faults last
 * as long as the FileFaults or FaultVfs object in scope, or until it is cleared, so blocks within
 * a test run in a deliberate order.
 */
#include "jix-worker/src/app/backup/backup_functions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "jix-worker/src/app/backup/backup_files.hpp"
#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/drives.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"

namespace jix {
namespace {

using qv::Json;
using qv::worker::FunctionError;
using qv::worker::FunctionResult;
using test::DriveApp;
using test::files_in;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Handler = FunctionResult (*)(App&, const Json&, const qv::worker::FunctionCall&);

// An unexpected success is recorded as a failure with its JSON and gives an empty error, so the
// caller's comparison can still run instead of reading an error that isn't there.
FunctionError error_of(const FunctionResult& r) {
  EXPECT_FALSE(r.has_value()) << (r ? r->dump() : "");
  return r ? FunctionError{} : r.error();
}

// Each entry is "action|detail", and callers take entry 0 as the latest. A failed read gives one
// placeholder entry, so that index still exists and the comparison shows what went wrong.
std::vector<std::string> database_audit_actions(const Database& db) {
  std::vector<std::string> out;
  const auto rows = list_audit(db, 100);
  if (!rows) return {"(can't read)"};
  for (const auto& row : *rows) out.push_back(row.action + "|" + row.detail);
  return out;
}

std::vector<std::string> file_audit_actions(const std::string& native) {
  // Opened read-only, so that looking at the audit can't alter the file being tested.
  auto db = open_database_file(native, SQLITE_OPEN_READONLY);
  if (!db) return {"(can't open)"};
  return database_audit_actions(*db);
}

const FunctionError kNotSignedIn{"unauthorized", "You are not logged in to Ondrel.", false};
// In these tests this answers making a copy, or restoring over a loaded database, with the drive
// away. The handlers run with no database loaded answer with kNoDrive instead. Both set the last
// field, retry, to true.
const FunctionError kDriveNeeded{"storage_offline", "Connect the drive: backup copies are kept on it.", true};
const FunctionError kNoDrive{"storage_offline", "The drive holding the database isn't connected.", true};

// The drive App loaded, signed in and with the secure area open.
class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    d.load();
    d.app.last_backup_check = Clock::now();  // no day's copy in these tests
    token = test::sign_in(d.app);
    // Restoring over a loaded database is refused as forbidden without a data key. A default one
    // is enough for these tests.
    d.app.data_key = DataKey{};
  }
  // The token is added to this call's own copy of the data. Tests of signed-out behaviour call the
  // handler directly instead.
  FunctionResult call(Handler h, Json data = Json::object()) {
    data["token"] = token;
    return h(d.app, data, qv::worker::FunctionCall{});
  }
  std::string make_copy() {
    auto r = call(backup_now_function);
    EXPECT_TRUE(r) << r.error().message;
    // A failure has been recorded by now. The empty name only lets the test carry on without
    // reading a missing result.
    return r ? (*r)["name"].get<std::string>() : "";
  }
  // Through the change path, so that the drive file has it too.
  void set_key(const char* key) {
    // The assertion leaves only this helper, so a failure here doesn't stop the calling test.
    ASSERT_TRUE(apply_change(d.app, [key](const Database& db) { return meta_set(db, "key", key); }));
  }
  std::string backups() const { return d.folder() + "/backups"; }

  DriveApp d;
  std::string token;
};

TEST_F(Backups, NowMakesCopiesWithinOneSecondUnderTwoNames) {
  // The clock isn't held: the pair starts as a second begins, and a machine slow enough to let
  // it run into the next second gives the copy made there that second's own name.
  const auto now_stamp = [] { return local_time_text("%Y%m%d-%H%M%S"); };
  // Skips "jix-" and takes the 15 characters of date, dash and time, such as 20260101-000000.
  const auto stamp_of = [](const std::string& name) { return name.substr(4, 15); };
  const std::string before = now_stamp();
  std::string stamp;
  while ((stamp = now_stamp()) == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string first = make_copy();
  const std::string second = make_copy();
  const std::string after = now_stamp();
  // An unchanged clock after both copies means they fell in the one second, so both names are
  // known exactly. Otherwise only bounds can be checked.
  if (after == stamp) {
    EXPECT_EQ(first, "jix-" + stamp + ".db");
    EXPECT_EQ(second, "jix-" + stamp + "-2.db");
  } else {
    // The length is checked first because substr throws if the name is shorter than its start
    // position. It also shows that the first copy has no "-2" suffix.
    ASSERT_EQ(first.size(), std::string("jix-20260101-000000.db").size()) << first;
    EXPECT_EQ(first, "jix-" + stamp_of(first) + ".db");
    // The stamps have a fixed width with the larger units first, so comparing them as strings
    // compares them as times.
    EXPECT_TRUE(stamp_of(first) >= stamp && stamp_of(second) <= after) << first << " " << second;
    // The suffix is expected only if both copies share a second; a second copy made in the next
    // second has a free name of its own.
    EXPECT_EQ(second, "jix-" + stamp_of(second) + (stamp_of(second) == stamp_of(first) ? "-2.db" : ".db"));
  }
  auto list = call(backup_list_function);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["copies"].size(), 2u);
  EXPECT_EQ((*list)["copies"][0]["name"], second);
  EXPECT_EQ((*list)["copies"][1]["name"], first);
  EXPECT_EQ(database_audit_actions(*d.app.memory)[0], "backup copy made|");
}

TEST_F(Backups, NowFailures) {
  // The empty object carries no token, so the request is refused before any copy is made.
  EXPECT_EQ(error_of(backup_now_function(d.app, Json::object(), {})), kNotSignedIn);
  {
    test::FileFaults faults;
    // The fault hits the step from the ".part" name to the final one. The empty folder below shows
    // that the unfinished file is cleaned up as well.
    faults->fail_rename = [](const std::string& from, const std::string&) { return from.ends_with(".part"); };
    auto e = error_of(call(backup_now_function));
    EXPECT_EQ(e.code, "internal");
    EXPECT_THAT(e.message, StartsWith("The backup copy couldn't be made: "));
    EXPECT_THAT(e.message, HasSubstr("rename refused (test)"));
    EXPECT_TRUE(files_in(backups()).empty());
  }
  d.pull();
  EXPECT_EQ(error_of(call(backup_now_function)), kDriveNeeded);
}

TEST_F(Backups, ListShowsSizesAndWhetherTheCopyOpensWithThePassword) {
  auto empty = call(backup_list_function);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Json{{"copies", Json::array()}, {"folder", "E:\\JIX\\backups"}, {"keep", 30}}));

  // Made before any set_key call, so this copy has no key record from the test. It is later listed
  // as false, not null, because a key record is in use to compare it with.
  const std::string unkeyed = make_copy();
  set_key("K1");
  const std::string before = make_copy();
  set_key("K2");  // the master password changed
  const std::string after = make_copy();
  auto list = call(backup_list_function);
  ASSERT_TRUE(list);
  // With K2 in use, only the copy made after the change to K2 matches. The copy holding K1
  // doesn't, although it is of the same database.
  auto& copies = (*list)["copies"];
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0]["name"], after);
  EXPECT_EQ(copies[0]["same_password"], true);
  EXPECT_EQ(copies[1]["name"], before);
  EXPECT_EQ(copies[1]["same_password"], false);
  EXPECT_EQ(copies[2]["same_password"], false);
  EXPECT_EQ(copies[0]["bytes"], std::filesystem::file_size(backups() + "/" + after));

  // Signed out, no database loaded: no key record in use, and no token needed.
  unload_database(d.app);
  auto out = backup_list_function(d.app, Json::object(), {});
  ASSERT_TRUE(out);
  // Null means there is nothing to compare with, which differs from false, a copy known to have
  // another key record.
  for (const auto& c : (*out)["copies"]) EXPECT_TRUE(c["same_password"].is_null());
  d.pull();
  EXPECT_EQ(error_of(backup_list_function(d.app, Json::object(), {})), kNoDrive);
}

// The cases follow the checks: the form of the name, then whether the file exists, whether it is
// healthy, and whether its id is the expected one. A name of the wrong form gets the same answer
// as no name at all, whatever lies at that path.
TEST_F(Backups, TheChoiceOfACopy) {
  make_copy();
  test::write_file(backups() + "/jix-bad.db", std::string(5000, 'x'));
  {
    // A healthy database with a foreign id, so that only the id check can refuse it. The block's
    // end closes it before it is examined.
    auto other = create_database(backups() + "/jix-other.db", "ffffffffffffffffffffffffffffffff");
    ASSERT_TRUE(other);
  }
  const FunctionError choose{"bad_argument", "Choose a backup copy.", false};
  struct Case {
    Json name;
    FunctionError error;
  };
  // The slashes and the colon would let a name lead out of the backups folder. The name with a NUL
  // is built with its length, 9, because a plain C string would end at "jix-a".
  const std::vector<Case> cases = {
      {Json(nullptr), choose},
      {Json(5), choose},
      {Json("notes.db"), choose},
      {Json("jix-..\\jix.db"), choose},
      {Json("jix-../jix.db"), choose},
      {Json("jix-E:x.db"), choose},
      {Json(std::string("jix-a\0.db", 9)), choose},
      {Json("jix-none.db"), {"not_found", "That backup copy isn't there.", false}},
      {Json("jix-bad.db"), {"bad_argument", "That backup copy is damaged too. Choose another.", false}},
      {Json("jix-other.db"), {"bad_argument", "That copy is of a different database.", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.dump());
    auto r = check_backup_choice(d.app, d.path(), Json{{"name", c.name}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Without an expected id any healthy copy will do.
  d.app.settings.database_id.reset();
  auto any = check_backup_choice(d.app, d.path(), Json{{"name", "jix-other.db"}});
  ASSERT_TRUE(any);
  // The choice is returned as a full drive path, not as the bare name that was asked for.
  EXPECT_EQ(any->path, "E:\\JIX\\backups\\jix-other.db");
}

TEST_F(Backups, RestoreWithTheSameKeyKeepsTheSession) {
  set_key(R"({"kdf":"k1"})");
  const std::string copy = make_copy();
  // The row is added after the copy, so one row means the present state and none means the
  // restored one. The counts below rely on this.
  ASSERT_TRUE(apply_change(d.app, test::insert_row));
  ASSERT_EQ(d.drive_rows(), 1);
  auto r = call(backup_restore_function, Json{{"name", copy}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["restored"], copy);
  EXPECT_EQ((*r)["signed_out"], false);
  const std::string saved = (*r)["saved_first"];
  EXPECT_NE(saved, copy);
  EXPECT_EQ(d.memory_rows(), 0);
  EXPECT_EQ(d.drive_rows(), 0);  // written back at once
  EXPECT_EQ(d.app.pending, 0u);
  EXPECT_FALSE(d.app.rewrite_drive);
  // The key record is the same before and after, so the token and the data key stay valid.
  EXPECT_TRUE(check_token(d.app, Json{{"token", token}}));
  EXPECT_TRUE(d.app.data_key);
  // The entry is written into the restored database, because the audit kept before the restore was
  // replaced along with everything else.
  EXPECT_EQ(database_audit_actions(*d.app.memory)[0], "went back to a backup copy|" + copy);
  // The safety copy holds things as they were.
  auto safety = open_database_file(backups() + "/" + saved, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(safety);
  auto rows = Statement::prepare(*safety, "SELECT count(*) FROM t");
  ASSERT_TRUE(rows && rows->step().value_or(false));
  EXPECT_EQ(rows->column_int(0), 1);
  // The key record is also kept beside the database, as JSON laid out with two-space indents
  // rather than as the stored text.
  EXPECT_EQ(test::read_file(d.folder() + "/jix.db.key.json"), "{\n  \"kdf\": \"k1\"\n}");
}

TEST_F(Backups, RestoreWithAnotherKeySignsOut) {
  set_key("K1");
  const std::string copy = make_copy();
  set_key("K2");
  auto r = call(backup_restore_function, Json{{"name", copy}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["signed_out"], true);
  // The session and data key belong to K2, but the restored database holds K1, so both must go.
  // The old token is then refused like a missing one.
  EXPECT_FALSE(d.app.data_key);
  EXPECT_EQ(error_of(call(backup_now_function)), kNotSignedIn);
  EXPECT_EQ(*meta_get(*d.app.memory, "key").value(), "K1");
}

TEST_F(Backups, RestoreRefusals) {
  const std::string copy = make_copy();
  const Json pick{{"name", copy}};
  EXPECT_EQ(error_of(backup_restore_function(d.app, pick, {})), kNotSignedIn);
  // The token is still good here: being signed in isn't enough, the secure area must be open too.
  // The key is put back so that the next refusal comes from the conflict alone.
  d.app.data_key.reset();
  EXPECT_EQ(error_of(call(backup_restore_function, pick)).code, "forbidden");
  d.app.data_key = DataKey{};
  d.app.conflict_waiting = true;
  EXPECT_EQ(error_of(call(backup_restore_function, pick)),
            (FunctionError{"conflict", "The drive's copy and this one differ. Choose which to keep first.", false}));
  d.app.conflict_waiting = false;
  {
    // The safety copy can't be made: nothing changes.
    ASSERT_TRUE(apply_change(d.app, test::insert_row));
    // The fault ends with this block, so the next restore gets past the safety copy and reaches
    // the schema step.
    test::FileFaults faults;
    faults->fail_rename = [](const std::string& from, const std::string&) { return from.ends_with(".part"); };
    auto e = error_of(call(backup_restore_function, pick));
    EXPECT_EQ(e.code, "internal");
    EXPECT_THAT(e.message, StartsWith("Things as they are couldn't be saved first, so nothing was changed: "));
    EXPECT_EQ(d.memory_rows(), 1);
  }
  {
    // A copy from a newer program is refused by the schema step; the App stays as it was.
    auto db = open_database_file(backups() + "/" + copy, SQLITE_OPEN_READWRITE);
    // The schema version is kept in SQLite's user_version. The copy remains a sound database, so
    // it is the version that gets it refused.
    ASSERT_TRUE(db && db->execute("PRAGMA user_version = 99"));
  }
  auto e = error_of(call(backup_restore_function, pick));
  EXPECT_EQ(e.code, "internal");
  EXPECT_THAT(e.message, StartsWith("The database couldn't be opened: "));
  EXPECT_EQ(d.memory_rows(), 1);
  // The version, the row and the token together show that the refused copy never took the place of
  // the loaded database.
  EXPECT_EQ(schema_version(*d.app.memory).value(), kSchemaVersion);
  EXPECT_TRUE(check_token(d.app, Json{{"token", token}}));
  d.pull();
  EXPECT_EQ(error_of(call(backup_restore_function, pick)), kDriveNeeded);
}

TEST_F(Backups, RestoreWhileTheDriveFailsTheWriteBack) {
  set_key("K1");
  const std::string copy = make_copy();
  set_key("K2");
  ASSERT_TRUE(apply_change(d.app, test::insert_row));
  test::FaultVfs vfs;
  // The prefix covers the database file and names that extend it, such as its journal, but not the
  // backups folder. The safety copy therefore succeeds, and only the write-back fails.
  vfs.set({.write = true, .prefix = d.native()});
  auto r = call(backup_restore_function, Json{{"name", copy}});
  // This error doesn't mean that nothing happened: memory has already changed, and only the drive
  // is behind.
  EXPECT_EQ(error_of(r), (FunctionError{"internal",
                                        "Ondrel has gone back to the copy, but couldn't save it to the drive yet. "
                                        "It will, as soon as the drive responds.",
                                        false}));
  EXPECT_EQ(d.memory_rows(), 0);       // the copy is in memory
  EXPECT_TRUE(d.app.rewrite_drive);    // and due on the drive
  EXPECT_FALSE(d.app.session_digest);  // another key record: signed out all the same
  EXPECT_THAT(database_audit_actions(*d.app.memory),
              ::testing::Not(::testing::Contains(StartsWith("went back"))));
  vfs.clear();
  // The drive still holds the row from before the restore. The next watch step, with rewrite_drive
  // set, brings it level with memory.
  EXPECT_EQ(d.drive_rows(), 1);
  (void)watch_drive(d.app);
  EXPECT_FALSE(d.app.rewrite_drive);
  EXPECT_EQ(d.drive_rows(), 0);
}

// A journal left beside the damaged file (not hot, so the file can still be judged).
const std::string kJournal(512, '\0');

// The drive file damaged with a copy beside it; nothing loaded, nobody signed in.
class DamagedFile : public Backups {
 protected:
  void SetUp() override {
    Backups::SetUp();
    // The copy is made first, while the database is healthy and the user signed in. Unloading
    // follows, and the file is spoiled last, so the copy is good and memory holds nothing to
    // repair the file from. Clearing located_path makes the handlers find the file again.
    copy = make_copy();
    unload_database(d.app);
    d.app.located_path.reset();
    test::write_file(d.native(), std::string(5000, 'x'));
  }
  FunctionResult restore() { return backup_restore_function(d.app, Json{{"name", copy}}, {}); }
  // The damaged bytes are under the database's name, and nothing else is left over.
  void expect_damaged_in_place() {
    EXPECT_EQ(test::read_file(d.native()), std::string(5000, 'x'));
    // The complete listing would also reveal a leftover ".new" file, a journal or a set-aside
    // file.
    EXPECT_THAT(files_in(d.folder()), ElementsAre("backups", "jix.db"));
  }
  std::string copy;
};

TEST_F(DamagedFile, RestoreReplacesItAndSetsItAside) {
  test::write_file(d.native() + "-journal", kJournal);
  auto r = restore();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["restored"], copy);
  const std::string aside = (*r)["set_aside"];
  EXPECT_THAT(aside, StartsWith("E:\\JIX\\jix.db.damaged-"));
  const std::string aside_name = aside.substr(std::string("E:\\JIX\\").size());
  EXPECT_EQ(test::read_file(d.folder() + "/" + aside_name), std::string(5000, 'x'));
  // The journal leaves with the damaged file. Left under the old name, it would lie beside the new
  // database, where SQLite would take it for that file's own.
  EXPECT_EQ(test::read_file(d.folder() + "/" + aside_name + "-journal"), kJournal);
  EXPECT_THAT(files_in(d.folder()), ElementsAre("backups", "jix.db", aside_name, aside_name + "-journal"));
  EXPECT_EQ(check_database_file(d.path()), FileVerdict::good);
  // Nothing is loaded, so the audit entry is read from the replaced file itself.
  EXPECT_EQ(file_audit_actions(d.native())[0], "damaged database replaced from a backup copy|" + copy);
  EXPECT_EQ(d.app.located_path, d.path());
  EXPECT_TRUE(std::filesystem::exists(backups() + "/" + copy));  // the copy stays
  // Restoring a damaged file repairs the drive only; it neither loads the database nor signs
  // anyone in.
  EXPECT_FALSE(d.app.memory);
}

// The blocks fail the steps in turn: copying the backup to "jix.db.new", checking it, setting the
// damaged file aside, and renaming the new file into place. Until the third step succeeds, the
// database's own name isn't touched.
TEST_F(DamagedFile, RestoreFailingAtEachFileStepLeavesTheDamagedFile) {
  const auto internal = StartsWith("The damaged file couldn't be replaced: ");
  {
    test::FileFaults faults;
    faults->fail_copy = [](const std::string&, const std::string&) { return true; };
    auto e = error_of(restore());
    EXPECT_EQ(e.code, "internal");
    EXPECT_THAT(e.message, internal);
    expect_damaged_in_place();
  }
  {
    test::FaultVfs vfs;  // the new file can't be checked
    vfs.set({.open = true, .prefix = d.native() + ".new"});
    EXPECT_THAT(error_of(restore()).message, internal);
    vfs.clear();
    expect_damaged_in_place();
  }
  {
    test::FileFaults faults;  // the damaged file can't be set aside
    // The exact match hits only the move of the damaged file, not renames from other names.
    faults->fail_rename = [&](const std::string& from, const std::string&) { return from == d.native(); };
    EXPECT_THAT(error_of(restore()).message, internal);
    expect_damaged_in_place();
  }
  {
    test::FileFaults faults;  // the new file can't take the database's name: the damaged one goes back
    // By now the damaged file has been moved away, so it has to be renamed back. That rename
    // starts from the set-aside name, which this fault lets through.
    faults->fail_rename = [&](const std::string& from, const std::string&) { return from.ends_with(".new"); };
    EXPECT_THAT(error_of(restore()).message, internal);
    expect_damaged_in_place();
  }
  // With no fault left the same request succeeds, so the failed tries left nothing behind that
  // blocks another.
  EXPECT_TRUE(restore());
}

TEST_F(DamagedFile, RestoreRefusals) {
  {
    test::FileFaults faults;
    faults->fail_stamp = [](const std::string&) { return true; };  // can't tell
    // A file that can't be judged is refused like a healthy one; only a file known to be damaged
    // may be replaced.
    EXPECT_EQ(error_of(restore()).code, "conflict");
  }
  std::filesystem::remove(d.native());
  // The new file has the expected id and is healthy, so both handlers must refuse to replace it or
  // move it away.
  auto healthy = create_database(d.path(), test::kTestDbId);
  ASSERT_TRUE(healthy);
  healthy->close();
  EXPECT_EQ(error_of(restore()),
            (FunctionError{"conflict", "The database isn't damaged. Log in, then go back to a copy from Settings.",
                           false}));
  EXPECT_EQ(error_of(backup_afresh_function(d.app, Json{{"confirm", "AFRESH"}}, {})),
            (FunctionError{"conflict", "The database isn't damaged.", false}));
  d.pull();
  EXPECT_EQ(error_of(restore()), kNoDrive);
  EXPECT_EQ(error_of(backup_afresh_function(d.app, Json{{"confirm", "AFRESH"}}, {})), kNoDrive);
}

TEST_F(DamagedFile, AfreshSetsItAsideAndForgetsTheId) {
  test::TempDir dir;
  // Points the settings at a temporary file, which the handler writes and the test reads back
  // below.
  d.app.settings.settings_path = dir.file("jix.json");
  // The confirmation must match in case as well; "afresh" is refused before any file is moved.
  EXPECT_EQ(error_of(backup_afresh_function(d.app, Json{{"confirm", "afresh"}}, {})),
            (FunctionError{"bad_argument", "Type AFRESH to confirm.", false}));
  test::write_file(d.native() + "-journal", kJournal);
  auto r = backup_afresh_function(d.app, Json{{"confirm", "AFRESH"}}, {});
  ASSERT_TRUE(r) << r.error().message;
  const std::string aside = (*r)["set_aside"];
  const std::string aside_name = aside.substr(std::string("E:\\JIX\\").size());
  // No "jix.db" is listed: starting afresh clears the way but doesn't itself create a new
  // database.
  EXPECT_THAT(files_in(d.folder()), ElementsAre("backups", aside_name, aside_name + "-journal"));
  // The expected id has to go, in memory and in the saved settings, because a database created
  // later would have another id and be refused as a different one.
  EXPECT_FALSE(d.app.settings.database_id);
  EXPECT_FALSE(d.app.located_path);
  EXPECT_FALSE(d.app.health_cache.verdict);
  auto written = read_settings(dir.file("jix.json"));
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->database_id);
}

TEST_F(DamagedFile, AfreshFailures) {
  {
    test::FileFaults faults;
    // Every rename is refused, so the handler stops at its first move and the damaged file keeps
    // its name.
    faults->fail_rename = [](const std::string&, const std::string&) { return true; };
    auto e = error_of(backup_afresh_function(d.app, Json{{"confirm", "AFRESH"}}, {}));
    EXPECT_EQ(e.code, "internal");
    EXPECT_THAT(e.message, StartsWith("The damaged file couldn't be moved: "));
    expect_damaged_in_place();
  }
  test::TempDir dir;
  // The parent folders don't exist, so saving the settings fails after the file has already been
  // set aside.
  d.app.settings.settings_path = dir.file("no/such/folder/jix.json");
  EXPECT_EQ(error_of(backup_afresh_function(d.app, Json{{"confirm", "AFRESH"}}, {})),
            (FunctionError{"internal",
                           "The damaged file was set aside, but Ondrel's settings file on this PC couldn't be "
                           "saved. The details are in Ondrel's log file.",
                           false}));
  // The id in memory stays as it was when saving fails, but the file isn't moved back: the two
  // steps aren't undone together.
  EXPECT_EQ(d.app.settings.database_id, test::kTestDbId);
  EXPECT_FALSE(std::filesystem::exists(d.native()));  // it stays set aside
}

}  // namespace
}  // namespace jix

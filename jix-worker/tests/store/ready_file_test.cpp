// Waiting for a drive file that isn't ready: failures are injected by a VFS that wraps the
// default one and refuses to open the database file a given number of times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "jix-worker/src/store/database.hpp"
#include "jix-worker/tests/store/support/store_fixture.hpp"

namespace jix {
namespace {

using test::lines_of;
using test::TempDir;

// Shared between the tests and faulty_open: a test sets how many opens shall fail and with which
// code, and reads afterwards how many did. With `refusals` at 0 the VFS just passes calls on.
struct Faults {
  std::string file_name;  // the main database file to refuse (compared with the path's end)
  int refusals = 0;       // how many more opens fail
  int code = SQLITE_CANTOPEN;
  int opens_refused = 0;
};
Faults g_faults;
sqlite3_vfs* g_real = nullptr;

// Refuses the chosen file while refusals are left, and otherwise forwards the call. The real VFS
// gets itself as first argument, not the wrapper, because its functions may use data kept in their
// own structure.
int faulty_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // SQLite passes a null name for temporary files, so that is tested before the name is used. The
  // flag limits refusals to the main database, so journal opens neither fail nor use up the count.
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 && g_faults.refusals > 0) {
    std::string_view n(name);
    if (n.ends_with(g_faults.file_name)) {
      --g_faults.refusals;
      ++g_faults.opens_refused;
      // SQLite looks at pMethods even after a failed open, and a null here tells it that there is
      // nothing to close.
      file->pMethods = nullptr;
      return g_faults.code;
    }
  }
  return g_real->xOpen(g_real, name, file, flags, out_flags);
}

// Every other call goes to the real VFS.
int faulty_delete(sqlite3_vfs*, const char* n, int s) { return g_real->xDelete(g_real, n, s); }
int faulty_access(sqlite3_vfs*, const char* n, int f, int* o) { return g_real->xAccess(g_real, n, f, o); }
int faulty_full(sqlite3_vfs*, const char* n, int k, char* o) { return g_real->xFullPathname(g_real, n, k, o); }
void* faulty_dlopen(sqlite3_vfs*, const char* n) { return g_real->xDlOpen(g_real, n); }
void faulty_dlerror(sqlite3_vfs*, int k, char* o) { g_real->xDlError(g_real, k, o); }
void (*faulty_dlsym(sqlite3_vfs*, void* h, const char* s))(void) { return g_real->xDlSym(g_real, h, s); }
void faulty_dlclose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int faulty_random(sqlite3_vfs*, int k, char* o) { return g_real->xRandomness(g_real, k, o); }
int faulty_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int faulty_time(sqlite3_vfs*, double* t) { return g_real->xCurrentTime(g_real, t); }
int faulty_last(sqlite3_vfs*, int k, char* o) { return g_real->xGetLastError(g_real, k, o); }
int faulty_time64(sqlite3_vfs*, sqlite3_int64* t) { return g_real->xCurrentTimeInt64(g_real, t); }

// Static because SQLite keeps the pointer it is given at registration instead of a copy.
sqlite3_vfs g_vfs;

class ReadyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    g_real = sqlite3_vfs_find(nullptr);
    ASSERT_NE(g_real, nullptr);
    std::memset(&g_vfs, 0, sizeof g_vfs);
    // Version 2 is the one that adds xCurrentTimeInt64. The system call hooks of version 3 stay
    // zero and SQLite doesn't use them at this number.
    g_vfs.iVersion = 2;
    // SQLite allocates the file object by this size and the real xOpen fills it, so a smaller
    // number would let it write past the end.
    g_vfs.szOsFile = g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "jix-faulty";
    g_vfs.xOpen = faulty_open;
    g_vfs.xDelete = faulty_delete;
    g_vfs.xAccess = faulty_access;
    g_vfs.xFullPathname = faulty_full;
    g_vfs.xDlOpen = faulty_dlopen;
    g_vfs.xDlError = faulty_dlerror;
    g_vfs.xDlSym = faulty_dlsym;
    g_vfs.xDlClose = faulty_dlclose;
    g_vfs.xRandomness = faulty_random;
    g_vfs.xSleep = faulty_sleep;
    g_vfs.xCurrentTime = faulty_time;
    g_vfs.xGetLastError = faulty_last;
    g_vfs.xCurrentTimeInt64 = faulty_time64;
    // The 1 makes the wrapper the default VFS, so the code under test goes through it without
    // naming it.
    ASSERT_EQ(sqlite3_vfs_register(&g_vfs, 1), SQLITE_OK);
    // Must come before create_database: counts left by an earlier test would make the creation
    // itself fail. The slash in the name keeps a file such as "xjix.db" from matching.
    g_faults = Faults{};
    g_faults.file_name = "/jix.db";

    path_ = dir_.file("jix.db");
    ::testing::internal::CaptureStderr();
    auto db = create_database(path_, "abc");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db);
  }
  // The real VFS has to become the default again, because the next SetUp takes whatever is the
  // default as g_real. If that were the wrapper, it would forward calls to itself without end.
  void TearDown() override {
    sqlite3_vfs_unregister(&g_vfs);
    sqlite3_vfs_register(g_real, 1);
  }

  // Opens with the given wait; the log it wrote and the time it took.
  DbResult<Database> open(std::chrono::milliseconds wait) {
    auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    auto db = open_ready_drive_file(path_, wait);
    log_ = lines_of(::testing::internal::GetCapturedStderr());
    took_ = std::chrono::steady_clock::now() - start;
    return db;
  }

  TempDir dir_;
  std::string path_;
  std::vector<std::string> log_;
  std::chrono::steady_clock::duration took_{};
};

TEST_F(ReadyFile, RetriesUntilTheFileOpens) {
  for (int code : {SQLITE_CANTOPEN, SQLITE_IOERR}) {
    SCOPED_TRACE(code);
    // Two refusals mean that the tries at 0 and 750 ms fail and the one at 1,500 ms succeeds. That
    // gives two log lines and the lower time limit below, and the upper limit shows that the full
    // ten seconds aren't waited out.
    g_faults.refusals = 2;
    g_faults.code = code;
    g_faults.opens_refused = 0;
    auto db = open(std::chrono::seconds(10));
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(g_faults.opens_refused, 2);
    ASSERT_EQ(log_.size(), 2u);
    for (const auto& line : log_) {
      EXPECT_THAT(line, ::testing::StartsWith("jix: the database isn't ready yet ("));
      EXPECT_THAT(line, ::testing::EndsWith(" (code " + std::to_string(code) + ")); trying again"));
    }
    EXPECT_GE(took_, std::chrono::milliseconds(1500));
    EXPECT_LT(took_, std::chrono::seconds(5));
  }
}

TEST_F(ReadyFile, GivesTheLastFailureWhenTheWaitHasPassed) {
  g_faults.refusals = 1000;
  g_faults.code = SQLITE_IOERR;
  auto db = open(std::chrono::milliseconds(1000));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().primary(), SQLITE_IOERR);
  // Tries at 0 and 750 ms are within the wait, the one at 1,500 ms is not.
  EXPECT_EQ(log_.size(), 2u);
  // The third try is made after the wait has passed; its error is returned rather than logged,
  // hence three refusals but two lines.
  EXPECT_EQ(g_faults.opens_refused, 3);
}

TEST_F(ReadyFile, NoRetryWithoutAWaitOrWithoutTheFile) {
  g_faults.refusals = 1000;
  auto db = open(std::chrono::milliseconds(0));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().primary(), SQLITE_CANTOPEN);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(g_faults.opens_refused, 1);

  // 999 refusals are left, so the open fails as before, now with ten seconds to spare. With the
  // file gone there is still just one try, so the wait applies to a file that exists but can't be
  // opened.
  std::filesystem::remove(path_);
  g_faults.opens_refused = 0;
  db = open(std::chrono::seconds(10));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().primary(), SQLITE_CANTOPEN);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(g_faults.opens_refused, 1);
}

TEST_F(ReadyFile, OtherFailuresAreNotRetried) {
  g_faults.refusals = 1000;
  // A code outside the retried ones ends the attempt at once, even though the wait would allow
  // more tries.
  g_faults.code = SQLITE_PERM;
  auto db = open(std::chrono::seconds(10));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().primary(), SQLITE_PERM);
  EXPECT_TRUE(log_.empty());
}

TEST_F(ReadyFile, CheckDatabaseFileCallsAnOpenFailureUnreadable) {
  // One refusal is enough for the first check and is then used up, so the second check of the same
  // file finds it good. It also shows that the check doesn't try again by itself.
  g_faults.refusals = 1;
  g_faults.code = SQLITE_IOERR;
  EXPECT_EQ(check_database_file(path_), FileVerdict::unreadable);
  EXPECT_EQ(check_database_file(path_), FileVerdict::good);
}

}  // namespace
}  // namespace jix

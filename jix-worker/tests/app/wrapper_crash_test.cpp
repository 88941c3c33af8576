// A worker killed in the middle of a change, a write-back or a backup copy leaves a database
// file that passes SQLite's check and no torn file under a final name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "jix-worker/src/app/backup/backup_files.hpp"
#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;
using test::DriveApp;

// Runs `body` in a child process and kills it with SIGKILL after `delay`.
void run_and_kill(const std::function<void()>& body, std::chrono::milliseconds delay) {
  ::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

// A change of about 1 MiB in one transaction.
DbResult<void> big_change(const Database& db) {
  return db.execute(
      "BEGIN; INSERT INTO t (v) SELECT hex(randomblob(2048)) FROM (WITH RECURSIVE n(i) AS "
      "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256) SELECT i FROM n); COMMIT;");
}

// The drive file after a crash: the next read-write open rolls back what was cut off; then the
// file must pass the checks.
void expect_sound(DriveApp& d) {
  {
    auto db = open_drive_database(d.path());
    ASSERT_TRUE(db);
    auto st = Statement::prepare(*db, "PRAGMA quick_check");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->column_text(0), "ok");
  }
  EXPECT_EQ(check_database_file(d.path()), FileVerdict::good);
  EXPECT_EQ(read_db_id(d.path()), test::kTestDbId);
  const std::string copy = d.folder() + "/jix.db.key.json";
  if (std::filesystem::exists(copy)) {
    EXPECT_FALSE(qv::Json::parse(test::read_file(copy), nullptr, false).is_discarded());
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(d.folder() + "/backups", ec)) {
    auto name = e.path().filename().string();
    if (is_backup_file_name(name)) {
      EXPECT_EQ(check_database_file(e.path().string()), FileVerdict::good) << name;
    }
  }
}

TEST(Crash, KilledDuringChanges) {
  DriveApp d;
  d.load();
  d.app.last_backup_check = Clock::now();
  for (auto delay : {40ms, 95ms, 150ms, 230ms, 310ms, 400ms, 520ms, 610ms}) {
    run_and_kill(
        [&] {
          for (int i = 0; i < 2000; ++i) (void)apply_change(d.app, big_change);
        },
        delay);
    expect_sound(d);
  }
}

TEST(Crash, KilledDuringWriteBacksAndCopies) {
  DriveApp d;
  d.load();
  d.app.last_backup_check = Clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(big_change(*d.app.memory));
  ASSERT_TRUE(meta_set(*d.app.memory, "key", "{\"kdf\":\"pbkdf2-sha256\",\"pad\":\"" + std::string(4000, 'a') + "\"}"));
  for (auto delay : {40ms, 95ms, 150ms, 230ms, 310ms, 400ms, 520ms, 610ms}) {
    run_and_kill(
        [&] {
          for (int i = 0; i < 2000; ++i) {
            (void)big_change(*d.app.memory);
            d.app.pending = 1;
            d.app.key_copy_due = true;
            (void)write_memory_to_drive(d.app, d.path());
            (void)make_backup_copy(d.app, d.path());
          }
        },
        delay);
    expect_sound(d);
  }
}

}  // namespace
}  // namespace jix

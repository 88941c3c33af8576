// The jix benchmarks' drive: E in a temporary folder holding \JIX\jix.db of about a given size,
// loaded into an App.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/store/database.hpp"
#include "platform/drives.hpp"

namespace jix::bench {

constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// A drive E in a temporary folder holding \JIX\jix.db of about `mib` MiB (755 rows of about
// 1 KiB a MiB), or of `rows` such rows when that is given.
struct DriveFixture {
  explicit DriveFixture(int mib, int rows = 0) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "jix-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    std::filesystem::create_directories(root + "/JIX");
    auto table = std::make_shared<qv::platform::DriveTable>();
    qv::platform::DriveMount m;
    m.root = root;
    m.bus = qv::platform::DriveBus::usb;
    m.label = "BENCH";
    table->set('E', m);
    previous = qv::platform::install_drives(table);
    auto db = jix::create_database("E:\\JIX\\jix.db", kId);
    if (!db) std::abort();
    std::string fill =
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); BEGIN; INSERT INTO t (v) SELECT hex(randomblob(512)) "
        "FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows > 0 ? rows : mib * 755) + ") SELECT i FROM n); COMMIT;";
    if (!db->execute(fill)) std::abort();
    db->close();
    jix::MachineSettings s;
    s.database = "\\JIX\\jix.db";
    s.database_id = kId;
    app = std::make_unique<jix::App>(s);
    if (!jix::load_from_drive(*app, "E:\\JIX\\jix.db", std::chrono::milliseconds(0))) std::abort();
  }
  ~DriveFixture() {
    app.reset();
    qv::platform::install_drives(previous);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string file() const { return root + "/JIX/jix.db"; }

  std::string root;
  std::shared_ptr<const qv::platform::Drives> previous;
  std::unique_ptr<jix::App> app;
};

// Runs the sqlite3 program on the file with one command (its output thrown away); true when
// it succeeded.
inline bool run_sqlite3(const std::string& file, const std::string& command) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("sqlite3", "sqlite3", "-batch", file.c_str(), command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace jix::bench

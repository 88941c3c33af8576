// The worker's change path (the change on the drive's file, then the whole file copied back
// into the in-memory copy) against the sqlite3 program running the same statement with the
// same pragmas on the same file, at databases of 1, 10 and 100 MiB.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/store/database.hpp"
#include "platform/drives.hpp"

namespace {

constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr const char* kStatement = "INSERT INTO t (v) VALUES ('a row of the benchmark')";
constexpr const char* kPragmas =
    "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; "
    "PRAGMA foreign_keys = ON;";

// A drive E in a temporary folder holding \JIX\jix.db of about `mib` MiB.
struct Fixture {
  explicit Fixture(int mib) {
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
        std::to_string(mib * 755) + ") SELECT i FROM n); COMMIT;";
    if (!db->execute(fill)) std::abort();
    db->close();
    jix::MachineSettings s;
    s.database = "\\JIX\\jix.db";
    s.database_id = kId;
    app = std::make_unique<jix::App>(s);
    if (!jix::load_from_drive(*app, "E:\\JIX\\jix.db", std::chrono::milliseconds(0))) std::abort();
  }
  ~Fixture() {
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

void BM_ChangePath(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    f.app->last_backup_check = jix::Clock::now();  // no daily copy inside the measurement
    auto r = jix::apply_change(*f.app, [](const jix::Database& db) { return db.execute(kStatement); });
    if (!r || f.app->pending != 0) state.SkipWithError("the change didn't reach the drive");
  }
  state.counters["MiB"] = static_cast<double>(std::filesystem::file_size(f.file())) / (1 << 20);
}

void BM_Sqlite3Program(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const std::string sql = std::string(kPragmas) + " " + kStatement + ";";
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execlp("sqlite3", "sqlite3", "-batch", f.file().c_str(), sql.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sqlite3 failed");
  }
}

BENCHMARK(BM_ChangePath)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sqlite3Program)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

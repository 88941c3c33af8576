// The worker's change path (the change on the drive's file, then the whole file read back into a
// new in-memory copy and checked) against the sqlite3 program running the same statement with the
// same pragmas on the same file, at databases of 1, 10 and 100 MiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/store/database.hpp"
#include "bench/jix_drive_fixture.hpp"

namespace {

constexpr const char* kStatement = "INSERT INTO t (v) VALUES ('a row of the benchmark')";
constexpr const char* kPragmas =
    "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; "
    "PRAGMA foreign_keys = ON;";

using Fixture = jix::bench::DriveFixture;

void BM_ChangePath(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    f.app->last_backup_check = jix::Clock::now();  // no daily copy inside the measurement
    auto r = jix::apply_change(*f.app, [](const jix::Database& db) { return db.execute(kStatement); });
    if (!r || f.app->pending != 0) state.SkipWithError("the change didn't reach the drive");
  }
  state.counters["MiB"] = static_cast<double>(std::filesystem::file_size(f.file())) / (1 << 20);
}

// A save on a database of 10,000 records: the change, the read-back into a new memory copy and
// its checks.
void BM_ChangePathRecords(benchmark::State& state) {
  Fixture f(0, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    f.app->last_backup_check = jix::Clock::now();
    auto r = jix::apply_change(*f.app, [](const jix::Database& db) { return db.execute(kStatement); });
    if (!r || f.app->pending != 0) state.SkipWithError("the change didn't reach the drive");
  }
  state.counters["MiB"] = static_cast<double>(std::filesystem::file_size(f.file())) / (1 << 20);
}

// The parts of the read-back on its own: the file copied into a new memory database, and the two
// checks SQLite offers on that copy.
void BM_ReadBackParts(benchmark::State& state) {
  Fixture f(0, 10'000);
  const auto part = state.range(0);
  for (auto _ : state) {
    auto fresh = jix::open_memory_database();
    auto drive = jix::open_drive_database("E:\\JIX\\jix.db");
    if (!fresh || !drive || !jix::copy_database(*fresh, *drive)) state.SkipWithError("the copy failed");
    if (part == 1 && !fresh->execute("PRAGMA quick_check")) state.SkipWithError("quick_check failed");
    if (part == 2 && !jix::check_whole(*fresh)) state.SkipWithError("integrity_check failed");
  }
  state.SetLabel(part == 0 ? "copy" : part == 1 ? "copy + quick_check" : "copy + integrity_check");
}

void BM_Sqlite3Program(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const std::string sql = std::string(kPragmas) + " " + kStatement + ";";
  for (auto _ : state) {
    if (!jix::bench::run_sqlite3(f.file(), sql)) state.SkipWithError("sqlite3 failed");
  }
}

BENCHMARK(BM_ChangePath)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ChangePathRecords)->Arg(10'000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadBackParts)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sqlite3Program)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

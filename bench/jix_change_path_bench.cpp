// The worker's change path (the change on the drive's file, then the whole file copied back
// into the in-memory copy) against the sqlite3 program running the same statement with the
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

void BM_Sqlite3Program(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const std::string sql = std::string(kPragmas) + " " + kStatement + ";";
  for (auto _ : state) {
    if (!jix::bench::run_sqlite3(f.file(), sql)) state.SkipWithError("sqlite3 failed");
  }
}

BENCHMARK(BM_ChangePath)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sqlite3Program)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

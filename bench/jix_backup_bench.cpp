// backup.now (the copy from the in-memory database, its check and its rename, with the drive
// step and the audit row around it), and the copy alone, against the sqlite3 program's ".backup" of the same file,
// at databases of 10 and 100 MiB. Every call waits while backup.now runs; the aim is no slower
// than sqlite3's own backup.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/jix_drive_fixture.hpp"
#include "jix-worker/src/app/backup/backup_files.hpp"
#include "jix-worker/src/app/backup/backup_functions.hpp"
#include "jix-worker/src/crypto/crypto.hpp"

namespace {

using Fixture = jix::bench::DriveFixture;

void BM_BackupNow(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const std::vector<std::uint8_t> token(32, 0x11);
  f.app->session_digest = jix::sha256(token);
  const qv::Json data{{"token", jix::to_hex(token)}};
  const std::string backups = f.root + "/JIX/backups";
  for (auto _ : state) {
    f.app->last_backup_check = jix::Clock::now();  // no daily copy inside the measurement
    auto r = jix::backup_now_function(*f.app, data, {});
    if (!r) state.SkipWithError("backup.now failed");
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(backups, ec);
    state.ResumeTiming();
  }
}

// The copy alone: from memory into a ".part" file, its quick check and its rename.
void BM_BackupCopy(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const std::string backups = f.root + "/JIX/backups";
  for (auto _ : state) {
    if (!jix::make_backup_copy(*f.app, "E:\\JIX\\jix.db")) state.SkipWithError("the copy failed");
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(backups, ec);
    state.ResumeTiming();
  }
}

void BM_Sqlite3Backup(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const std::string target = f.root + "/copy.db";
  for (auto _ : state) {
    if (!jix::bench::run_sqlite3(f.file(), ".backup '" + target + "'")) state.SkipWithError("sqlite3 failed");
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_BackupNow)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BackupCopy)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sqlite3Backup)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace


BENCHMARK_MAIN();

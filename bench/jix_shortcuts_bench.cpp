// shortcuts.list over 5,000 shortcuts (each with 2 tags and 1 log-in, 500 of them with a 50 KB
// icon): the worker's read of the memory copy with the answer written as JSON, against the
// sqlite3 program running the same statement on the same file, in the same run. The answer's
// bytes are counted (the rows carry no icon bytes). Also, as sizing input: one shortcuts.opened
// through the change path on files holding 0, 500 and 2,000 icons.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/jix_drive_fixture.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace {

constexpr int kShortcuts = 5000;

using Fixture = jix::bench::DriveFixture;

// 5,000 shortcuts, tags and log-ins, and `icons` of them with a 50 KB icon.
std::string fill_sql(int icons) {
  const std::string n = std::to_string(kShortcuts);
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
         ") INSERT INTO shortcut (id, name, url, folder, notes, created, updated) SELECT i, 'Site ' || i, "
         "'https://site' || i || '.example/path', 'Folder ' || (i % 20), 'Some notes about site ' || i, "
         "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z' FROM n;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) INSERT INTO tag (name) "
         "SELECT 'tag' || i FROM n;"
         "INSERT INTO shortcut_tag (shortcut_id, tag_id) SELECT id, 1 + id % 100 FROM shortcut;"
         "INSERT INTO shortcut_tag (shortcut_id, tag_id) SELECT id, 1 + (id + 50) % 100 FROM shortcut;"
         "INSERT INTO vault_entry (id, payload, nonce, created, updated) SELECT id, X'00', X'00', '', '' FROM "
         "shortcut;"
         "INSERT INTO site_login (site_id, entry_id) SELECT id, id FROM shortcut;"
         "UPDATE shortcut SET icon = randomblob(51200), icon_type = 'image/png' WHERE id <= " +
         std::to_string(icons) + ";";
}

std::unique_ptr<Fixture> filled(int icons) {
  auto f = std::make_unique<Fixture>(0);
  auto r = jix::apply_change(*f->app, [&](const jix::Database& db) { return db.execute(fill_sql(icons)); });
  if (!r) std::abort();
  return f;
}

void BM_ShortcutsList(benchmark::State& state) {
  auto f = filled(500);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto rows = jix::read_memory(*f->app, [](const jix::Database& db) { return jix::list_shortcuts(db, false); });
    if (!rows || rows->size() != kShortcuts) state.SkipWithError("the list failed");
    bytes = qv::json_dump(qv::Json{{"rows", std::move(*rows)}}).size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_Sqlite3ProgramList(benchmark::State& state) {
  auto f = filled(500);
  std::string sql(jix::shortcut_list_statement());
  sql.replace(sql.find("?1"), 2, "0");
  sql = "PRAGMA foreign_keys = ON; " + sql + ";";
  for (auto _ : state) {
    if (!jix::bench::run_sqlite3(f->file(), sql)) state.SkipWithError("sqlite3 failed");
  }
}

void BM_ShortcutOpened(benchmark::State& state) {
  auto f = filled(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    f->app->last_backup_check = jix::Clock::now();  // no daily copy inside the measurement
    auto r = jix::apply_change(*f->app, [](const jix::Database& db) { return jix::note_site_opened(db, 1); });
    if (!r || !*r || f->app->pending != 0) state.SkipWithError("the change didn't reach the drive");
  }
  state.counters["MiB"] = static_cast<double>(std::filesystem::file_size(f->file())) / (1 << 20);
}

BENCHMARK(BM_ShortcutsList)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime();
BENCHMARK(BM_Sqlite3ProgramList)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime();
BENCHMARK(BM_ShortcutOpened)->Arg(0)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

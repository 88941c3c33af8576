// import_sites of 500 new addresses (each with a password entry) into a file that already holds
// 10,000 shortcuts, run on the file's own connection (no change-path copy), against the sqlite3
// program inserting the same 500 rows and their log-in links in one transaction on a copy of
// the same file, in the same run. The worker also reads the 10,000 stored addresses and keys
// every address. After each round the 500 rows go again, outside the measurement.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/jix_drive_fixture.hpp"
#include "jix-worker/src/shortcuts/site_import.hpp"
#include "jix-worker/src/web/web_address.hpp"

namespace {

constexpr int kStored = 10000;
constexpr int kNew = 500;
constexpr const char* kPragmas =
    "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; "
    "PRAGMA foreign_keys = ON;";
constexpr const char* kTakeBack = "DELETE FROM site_login WHERE site_id > 10000; DELETE FROM shortcut WHERE id > 10000";

using Fixture = jix::bench::DriveFixture;

std::vector<jix::SiteImportItem> new_items() {
  std::vector<jix::SiteImportItem> items;
  for (int i = 0; i < kNew; ++i) {
    items.push_back(jix::SiteImportItem{"Bookmark " + std::to_string(i),
                                        "https://www.new" + std::to_string(i) + ".example/page/" + std::to_string(i),
                                        "Imported", 20000 + i});
  }
  return items;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The same rows and links as one transaction for the sqlite3 program.
std::string peer_script(const std::vector<jix::SiteImportItem>& items) {
  std::string sql = std::string(kPragmas) + " BEGIN;";
  for (const jix::SiteImportItem& item : items) {
    sql += " INSERT INTO shortcut (name, url, folder, created, updated) VALUES (" + quoted(item.name) + ", " +
           quoted(jix::normalize_web_address(item.url).value_or("")) + ", " + quoted(item.folder) +
           ", strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now'));"
           " INSERT OR IGNORE INTO site_login (site_id, entry_id) VALUES (last_insert_rowid(), " +
           std::to_string(*item.password_entry) + ");";
  }
  return sql + " COMMIT;";
}

// 10,000 stored shortcuts on the fixture's file, and the copy the peer works on.
struct Filled {
  Filled() : fixture(0) {
    auto db = jix::open_drive_database(fixture.file());
    if (!db) std::abort();
    const std::string n = std::to_string(kStored);
    if (!db->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                     ") INSERT INTO shortcut (id, name, url, folder, created, updated) SELECT i, 'Site ' || i, "
                     "'https://site' || i || '.example/path', 'Folder ' || (i % 20), '2024-01-01T00:00:00Z', "
                     "'2024-01-01T00:00:00Z' FROM n;"
                     "INSERT INTO site_login (site_id, entry_id) SELECT id, id FROM shortcut")) {
      std::abort();
    }
    db->close();
    copy = fixture.root + "/peer.db";
    std::filesystem::copy_file(fixture.file(), copy);
  }
  Fixture fixture;
  std::string copy;
};

void BM_ImportSites(benchmark::State& state) {
  Filled f;
  auto db = jix::open_drive_database(f.fixture.file());
  if (!db) std::abort();
  const std::vector<jix::SiteImportItem> items = new_items();
  for (auto _ : state) {
    auto counts = jix::import_sites(*db, items);
    if (!counts || counts->added != kNew) {
      state.SkipWithError("the import failed");
      break;
    }
    state.PauseTiming();
    if (!db->execute(kTakeBack)) std::abort();
    state.ResumeTiming();
  }
}

void BM_Sqlite3ProgramInsert(benchmark::State& state) {
  Filled f;
  // The script is longer than one command-line argument may be: the program reads it from a file.
  const std::string script = f.fixture.root + "/insert.sql";
  std::ofstream(script) << peer_script(new_items());
  // Once beforehand: the script adds the 500 rows and links, and taking them back works.
  if (!jix::bench::run_sqlite3(f.copy, ".read " + script)) std::abort();
  {
    auto db = jix::open_drive_database(f.copy);
    if (!db || jix::single_integer(*db, "SELECT count(*) FROM site_login", {}).value_or(0) != kStored + kNew)
      std::abort();
    if (!db->execute(kTakeBack)) std::abort();
  }
  for (auto _ : state) {
    if (!jix::bench::run_sqlite3(f.copy, ".read " + script)) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    state.PauseTiming();
    if (!jix::bench::run_sqlite3(f.copy, std::string(kPragmas) + " " + kTakeBack + ";")) std::abort();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ImportSites)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime();
BENCHMARK(BM_Sqlite3ProgramInsert)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

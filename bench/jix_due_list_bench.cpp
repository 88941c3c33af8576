// The due list that the page polls (events.due's body, and jix.status's count of it) over 500
// reminding events (half of them repeating daily since 2020), 300 cards, 100 bank accounts and
// 2,000 expiring vault entries, with the data key absent and present; against the sqlite3 program
// running the scans' own statements on the same file, 20 rounds in one process less its start-up,
// rows to /dev/null: the cost of reading the rows. Aim: at most 2x without the key; with it, the time
// per opened record is the difference over the 2,400 sealed records.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jix-worker/src/app/status.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/events/due/due_list.hpp"
#include "jix-worker/src/events/local_time.hpp"

namespace {

using qv::Json;

jix::DataKey bench_key() {
  jix::DataKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

void sealed_insert(const jix::Database& db, const std::string& table, jix::RecordKind kind, std::int64_t id,
                   const Json& payload) {
  const jix::Sealed s = jix::seal_record(bench_key(), kind, id, payload);
  auto st = jix::prepare_with(
      db, "INSERT INTO " + table + " (id, payload, nonce, created, updated) VALUES (?1, ?2, ?3, 'c', 'u')",
      {id, nullptr, nullptr});
  if (!st || !st->bind_blob(2, jix::as_text(s.sealed)) || !st->bind_blob(3, jix::as_text(s.nonce)) ||
      !st->run())
    std::abort();
}

void run(const jix::Database& db, const std::string& sql) {
  if (!db.execute(sql)) std::abort();
}

struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "jix-due-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    file = root + "/jix.db";
    auto made = jix::open_memory_database();
    if (!made || !jix::migrate(*made)) std::abort();
    db.emplace(std::move(*made));
    run(*db, "BEGIN");
    for (int i = 1; i <= 500; ++i) {
      const bool daily = i % 2 == 0;
      const std::string starts =
          daily ? "2020-01-01T09:00"
                : "2024-05-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + "T10:00";
      if (!jix::execute_with(
              *db,
              "INSERT INTO event (id, title, starts, ends, repeat, remind, created, updated) VALUES "
              "(?1, 'Event', ?2, ?2, ?3, 15, 'c', 'u')",
              {i, starts, daily ? "daily" : ""}))
        std::abort();
    }
    for (int i = 1; i <= 300; ++i) {
      sealed_insert(*db, "card", jix::RecordKind::card, i,
                    Json{{"nickname", "Card " + std::to_string(i)}, {"number", "4111111111111111"}});
    }
    run(*db,
        "UPDATE card SET due_day = id % 28 + 1, due_remind = 14, expires = '2024-05', expiry_remind = 60");
    for (int i = 1; i <= 100; ++i) {
      sealed_insert(*db, "bank", jix::RecordKind::bank_account, i,
                    Json{{"nickname", "Account " + std::to_string(i)}, {"kind", "credit_card"}});
    }
    run(*db, "UPDATE bank SET due_day = id % 28 + 1, due_remind = 14");
    for (int i = 1; i <= 2000; ++i) {
      sealed_insert(*db, "vault_entry", jix::RecordKind::vault_entry, i,
                    Json{{"title", "Entry " + std::to_string(i)}, {"password", "secret"}});
    }
    run(*db,
        "UPDATE vault_entry SET expires = '2024-05-' || printf('%02d', id % 28 + 1), expiry_remind = 30");
    run(*db, "COMMIT");
    std::filesystem::remove(file);
    if (!jix::write_database_copy(file, *db)) std::abort();
    now = *jix::parse_date_time("2024-05-20T12:00");
  }
  ~Fixture() { std::filesystem::remove_all(root); }

  std::string root;
  std::string file;
  std::optional<jix::Database> db;
  std::int64_t now = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void due_list(benchmark::State& state, bool with_key) {
  Fixture& f = fixture();
  const std::optional<jix::DataKey> key = with_key ? std::optional(bench_key()) : std::nullopt;
  std::size_t items = 0;
  for (auto _ : state) {
    auto list = jix::due_reminders(*f.db, f.now, key);
    if (!list) std::abort();
    items = list->size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["items"] = static_cast<double>(items);
}

void BM_DueListWithoutKey(benchmark::State& state) {
  due_list(state, false);
}
void BM_DueListWithKey(benchmark::State& state) {
  due_list(state, true);
}

void BM_StatusCount(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto count = jix::count_due_reminders(*f.db, f.now);
    if (!count) std::abort();
    benchmark::DoNotOptimize(count);
  }
}

// The statements of the event, card, bank-account and vault-entry scans.
constexpr const char* kScans[] = {
    "SELECT e.id, e.title, e.all_day, e.starts, e.ends, e.location, e.repeat, e.repeat_until, e.remind, "
    "e.reminded, "
    "(SELECT group_concat(t.name, ', ') FROM event_tag et JOIN tag t ON t.id = et.tag_id WHERE et.event_id = "
    "e.id) "
    "FROM event e WHERE e.deleted_at IS NULL AND e.remind IS NOT NULL",
    "SELECT id, due_day, due_remind, due_reminded, expires, expiry_remind, expiry_reminded, payload, nonce "
    "FROM card "
    "WHERE deleted_at IS NULL AND closed = 0 AND (due_remind IS NOT NULL OR expiry_remind IS NOT NULL)",
    "SELECT id, due_day, due_remind, due_reminded, payload, nonce FROM bank WHERE deleted_at IS NULL AND "
    "closed = 0 "
    "AND due_day IS NOT NULL AND due_remind IS NOT NULL",
    "SELECT id, payload, nonce, expires, expiry_remind, expiry_reminded FROM vault_entry WHERE deleted_at IS "
    "NULL AND "
    "expires IS NOT NULL AND expiry_remind IS NOT NULL",
};

// Real milliseconds of one run of the sqlite3 program over `script` on the fixture's file.
double sqlite3_run_ms(const Fixture& f, const std::string& script) {
  const std::string in = f.root + "/script.sql";
  std::ofstream(in) << script;
  const std::string command = "sqlite3 -batch '" + f.file + "' < '" + in + "' > /dev/null";
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The program's start-up and the opening of the file are taken out: a run of the four statements
// 20 times less a run without them, per round.
void BM_Sqlite3ProgramSameStatements(benchmark::State& state) {
  Fixture& f = fixture();
  constexpr int kRounds = 20;
  std::string script = ".output /dev/null\n";
  for (int i = 0; i < kRounds; ++i)
    for (const char* sql : kScans) script += std::string(sql) + ";\n";
  std::vector<double> ms;
  for (auto _ : state) {
    const double empty = sqlite3_run_ms(f, ".output /dev/null\nSELECT 1;\n");
    ms.push_back((sqlite3_run_ms(f, script) - empty) / kRounds);
  }
  state.SetLabel("median " + std::to_string(median(ms)) + " ms a round");
}

BENCHMARK(BM_DueListWithoutKey)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_DueListWithKey)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_StatusCount)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_Sqlite3ProgramSameStatements)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// projects.list (the view "all" over 1,000 projects of 20 tasks each) and tasks.due (over 20,000
// dated tasks), each against the sqlite3 program running the same statement on the same file, many
// times in one process. Read the ratios of the medians: aim at most 1.3 for the list and 1.5 for
// tasks.due, which also parses dates and sorts.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/projects/projects.hpp"

namespace {

// Start-up and the opening of the file aren't subtracted here, so a twentieth of them stays in
// each round's figure.
constexpr int kCliRounds = 20;

// The open connection serves the worker's functions, while the sqlite3 program opens the same
// database by its path; the folder also holds the script fed to that program.
struct Fixture {
  std::filesystem::path folder;
  std::string file;
  jix::Database db;
};

// Builds each of the two databases on its first request and keeps it for the rest of the process,
// so repetitions share the rows. An open db marks a slot as filled.
Fixture& fixture(bool dated) {
  static Fixture lists[2];
  Fixture& f = lists[dated ? 1 : 0];
  if (f.db.is_open()) return f;
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char name[] = "/tmp/jix-projects-bench-XXXXXX";
  if (!mkdtemp(name)) std::abort();
  f.folder = name;
  f.file = (f.folder / "jix.db").string();
  auto db = jix::open_database_file(f.file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // One transaction spans all the inserts; without it each row would be a commit of its own.
  if (!db || !jix::migrate(*db) || !db->execute("BEGIN")) std::abort();
  const int projects = dated ? 1 : 1000;
  const int tasks = dated ? 20000 : 20;
  for (int p = 0; p < projects; ++p) {
    // 7919 shares no factor with 1000, so the 1,000 titles are distinct but out of order (0, 919,
    // 838, ...), which gives the sort by title real work.
    if (!jix::execute_with(*db, "INSERT INTO project (title, notes, created, updated) VALUES (?1, 'notes', '', '')",
                           {"project " + std::to_string(p * 7919 % 1000)})) {
      std::abort();
    }
    // Read before the tasks go in, as their inserts produce row ids too.
    const std::int64_t id = jix::last_insert_id(*db);
    for (int t = 0; t < tasks; ++t) {
      // Days times 1440 gives minutes, and 525600 is the minutes of 365 days, so every due time
      // falls in 2025. For t = 1, 7717 minutes are 5 days, 8 hours and 37 minutes: 6 January at
      // 08:37.
      std::string due = jix::format_date_time(*jix::parse_date("2025-01-01") * 1440 + (t * 7717 % 525600));
      // Even tasks keep the date alone, so both forms of a due value occur.
      if (t % 2 == 0) due = due.substr(0, 10);
      if (!jix::execute_with(*db,
                             "INSERT INTO task (project_id, title, done, due, position, created, updated) VALUES (?1, "
                             "?2, ?3, ?4, ?5, '', '')",
                             {id, "task " + std::to_string(t), std::int64_t{t % 5 == 0 ? 1 : 0}, due,
                              std::int64_t{t + 1}})) {
        std::abort();
      }
    }
  }
  // The sqlite3 program is another process and sees only committed rows.
  if (!db->execute("COMMIT")) std::abort();
  f.db = std::move(*db);
  return f;
}

// The statement kCliRounds times in one sqlite3 process; the time of one round.
void cli(benchmark::State& state, bool dated, const std::string& sql) {
  Fixture& f = fixture(dated);
  const std::string script = (f.folder / "script.sql").string();
  {
    // The inner block closes the stream, so the whole script is on disk before the shell reads it.
    std::ofstream out(script);
    for (int i = 0; i < kCliRounds; ++i) out << sql << ";\n";
  }
  const std::string command = "sqlite3 '" + f.file + "' < '" + script + "' > /dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) std::abort();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The registration needs UseManualTime for this value to count.
    state.SetIterationTime(took.count() / kCliRounds);
  }
}

void BM_ProjectsListAll(benchmark::State& state) {
  Fixture& f = fixture(false);
  for (auto _ : state) {
    auto rows = jix::list_projects(f.db, "all");
    if (!rows) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}

void BM_ProjectsListAllSqliteCli(benchmark::State& state) {
  cli(state, false,
      "SELECT p.id, p.title, p.status, p.due, p.builtin, p.notes, (SELECT group_concat(t.name, ', ') FROM project_tag "
      "pt JOIN tag t ON t.id = pt.tag_id WHERE pt.project_id = p.id), (SELECT count(*) FROM task k WHERE k.project_id "
      "= p.id AND k.deleted_at IS NULL), (SELECT count(*) FROM task k WHERE k.project_id = p.id AND k.deleted_at IS "
      "NULL AND k.done = 1), (SELECT min(k.due) FROM task k WHERE k.project_id = p.id AND k.deleted_at IS NULL AND "
      "k.done = 0 AND k.due <> ''), (SELECT group_concat(k.title, ' ') FROM task k WHERE k.project_id = p.id AND "
      "k.deleted_at IS NULL) FROM project p WHERE p.deleted_at IS NULL ORDER BY p.builtin DESC, p.title COLLATE "
      "NOCASE, p.id");
}

void BM_TasksDue(benchmark::State& state) {
  Fixture& f = fixture(true);
  // The last day the due dates reach, so no task is due after it.
  const std::int64_t today = *jix::parse_date("2025-12-31");
  for (auto _ : state) {
    auto rows = jix::list_due_tasks(f.db, today);
    if (!rows) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}

void BM_TasksDueSqliteCli(benchmark::State& state) {
  // Tasks with t divisible by 5 are done, which leaves 16,000 of the 20,000 to read.
  cli(state, true,
      "SELECT k.id, k.project_id, p.title, k.title, k.due, k.remind, k.reminded, p.on_calendar, p.status FROM task k "
      "JOIN project p ON p.id = k.project_id WHERE k.deleted_at IS NULL AND k.done = 0 AND k.due <> '' AND "
      "p.deleted_at IS NULL");
}

BENCHMARK(BM_ProjectsListAll)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_ProjectsListAllSqliteCli)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_TasksDue)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_TasksDueSqliteCli)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();

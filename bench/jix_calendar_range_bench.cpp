// The calendar over 401 days with 200 repeating events: once with one daily event that starts on
// 1800-01-01 among them, once with every event starting in 2024. The skip-ahead keeps the cost
// with the occurrences shown, so the ratio of the two is near 1 (aim: at most 1.1).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/events/range/calendar_range.hpp"

namespace {

jix::Database events_database(bool old_daily) {
  auto db = jix::open_memory_database();
  if (!db || !jix::migrate(*db)) std::abort();
  const char* repeats[] = {"daily", "weekly", "monthly", "yearly"};
  for (int i = 0; i < 200; ++i) {
    std::string starts = "2024-01-" + std::string(i % 28 + 1 < 10 ? "0" : "") + std::to_string(i % 28 + 1) + "T09:00";
    std::string ends = starts.substr(0, 11) + "10:00";
    std::string repeat = repeats[i % 4];
    if (i == 0 && old_daily) {
      starts = "1800-01-01T09:00";
      ends = "1800-01-01T10:00";
      repeat = "daily";
    }
    if (!jix::execute_with(*db,
                           "INSERT INTO event (title, starts, ends, repeat, created, updated) VALUES ('e', ?1, ?2, ?3, "
                           "'', '')",
                           {starts, ends, repeat})) {
      std::abort();
    }
  }
  return std::move(*db);
}

void range(benchmark::State& state, bool old_daily) {
  jix::Database db = events_database(old_daily);
  const std::int64_t from = *jix::parse_date("2024-06-01");
  for (auto _ : state) {
    auto answer = jix::calendar_range(db, from, from + 400);
    if (!answer) std::abort();
    benchmark::DoNotOptimize(answer);
  }
}

void BM_CalendarRangeWithAnEventFrom1800(benchmark::State& state) { range(state, true); }
void BM_CalendarRangeAllFrom2024(benchmark::State& state) { range(state, false); }
BENCHMARK(BM_CalendarRangeWithAnEventFrom1800)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_CalendarRangeAllFrom2024)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();

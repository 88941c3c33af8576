// Our PostgreSQL client's queries against the test cluster (scripts/start-test-peers.sh).
// bench/pg.sh runs it beside its peers in the same run and prints the ratios.
//
//   pg_query roundtrip N SECONDS   N threads, each with a connection from a pool of N, loop
//                                  `SELECT $1::int` through query_with_params. Prints
//                                  "tps p50_us p99_us".
//   pg_query rows ours|libpq       One 100,000-row, ten-column result. ours: into PgRows, then
//                                  every row into JSON text through row_cell_json; libpq:
//                                  PQexecParams, then PQgetvalue on every cell. Prints
//                                  "fetch_rows_per_s json_rows_per_s peak_rss_kib" (json is 0
//                                  for libpq).
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qvserver/src/pg/pool.hpp"
#include "qvserver/src/pg/query.hpp"
#include "qvserver/tests/support/pg_test_env.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Ten columns of ten types, from integers to jsonb, uuid and bytea, so the figures don't rest on
// one cheap conversion. The row for i = 7 has b = 7000000049, beyond 32 bits, d = 1.000000 and e =
// false. The row count is the parameter $1, so both clients send the same text.
constexpr const char* kRowsQuery =
    "SELECT i::int AS a, i::bigint * 1000000007 AS b, 'row number ' || i AS c, "
    "(i / 7.0)::numeric(20,6) AS d, (i % 2 = 0) AS e, (i / 3.0)::float8 AS f, "
    "timestamptz '2026-01-01 00:00:00+00' + i * interval '1 second' AS g, "
    "jsonb_build_object('id', i, 'name', 'n' || i) AS h, "
    "md5(i::text)::uuid AS j, decode(md5(i::text), 'hex') AS k "
    "FROM generate_series(1, $1::int) AS i";
constexpr int kRows = 100000;

// The highest resident size the process has reached, which Linux gives in KiB. It never falls
// again, so the two clients' figures are comparable only because each run of the program measures
// one of them.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Borrows every connection before the clock starts, so connecting and signing in stay out of the
// figures. Each thread then queries on its own connection and notes each latency, and the lists
// are merged for the percentiles after the join.
int roundtrip(const qv::test::PgTestEnv& env, int threads, double seconds) {
  auto pool = qv::make_pg_pool(env.config("qv_scram"), std::chrono::minutes(10), threads);
  std::vector<qv::PooledConnection> held;
  for (int t = 0; t < threads; ++t) {
    auto borrowed = qv::get_pooled_connection(pool, std::chrono::seconds(10));
    if (!borrowed) {
      std::fprintf(stderr, "pool: %s\n", borrowed.error().text().c_str());
      return 1;
    }
    held.push_back(std::move(*borrowed));
  }
  std::atomic<bool> failed{false};
  // One list per thread, all created before the threads start, so each worker appends to its own
  // without a lock.
  std::vector<std::vector<std::uint32_t>> latencies(threads);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Seeded by the thread's number: the threads send different values, and a later run sends
      // the same sequences again.
      std::mt19937 random(static_cast<unsigned>(t) + 1);
      std::uniform_int_distribution<int> value(1, 1000000);
      auto& mine = latencies[t];
      // Room for 1,048,576 latencies, so that up to there no regrowth takes time between two
      // queries and lowers the rate.
      mine.reserve(1 << 20);
      while (!failed) {
        const auto before = Clock::now();
        // A query begun just before the end still completes and is counted, which is why the rate
        // below divides by the measured time and not by the seconds asked for.
        if (before >= end) return;
        auto rows = qv::query_with_params(held[t].connection(), "SELECT $1::int",
                                          {qv::PgParam::integer(value(random))});
        if (!rows || rows->rows.size() != 1) {
          if (!rows) std::fprintf(stderr, "query: %s\n", rows.error().text().c_str());
          // The other threads see this before their next query and stop; the run then ends with
          // status 1 and prints no figures.
          failed = true;
          return;
        }
        mine.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count()));
      }
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed = seconds_since(start);
  if (failed) return 1;
  std::vector<std::uint32_t> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // The value at position q * (size - 1), rounded down, of the sorted list: with 200 latencies the
  // median is at index 99 and the 99th percentile at 197. An empty list gives 0.
  const auto at = [&](double q) { return all.empty() ? 0u : all[static_cast<std::size_t>(q * (all.size() - 1))]; };
  std::printf("%.0f %u %u\n", static_cast<double>(all.size()) / elapsed, at(0.50), at(0.99));
  return 0;
}

// Times two steps apart: the query until the whole result is held in memory, then the conversion
// of the held rows to JSON text. A fetch of 0.25 s prints as 400,000 rows per second.
int rows_ours(const qv::test::PgTestEnv& env) {
  auto connection = qv::open_connection(env.config("qv_scram"));
  if (!connection) {
    std::fprintf(stderr, "connect: %s\n", connection.error().text().c_str());
    return 1;
  }
  const auto fetch_start = Clock::now();
  auto rows = qv::query_with_params(*connection, kRowsQuery, {qv::PgParam::integer(kRows)});
  const double fetch = seconds_since(fetch_start);
  if (!rows || rows->rows.size() != kRows) {
    std::fprintf(stderr, "query: %s\n", rows ? "short result" : rows.error().text().c_str());
    return 1;
  }
  const auto json_start = Clock::now();
  // The summed length gives the JSON text a use, so the work being timed can't be dropped as
  // unneeded.
  std::size_t bytes = 0;
  for (std::size_t r = 0; r < rows->rows.size(); ++r) {
    qv::Json row = qv::Json::object();
    for (std::size_t c = 0; c < rows->columns.size(); ++c) row[rows->columns[c].name] = qv::row_cell_json(*rows, r, c);
    bytes += qv::json_dump(row).size();
  }
  const double json = seconds_since(json_start);
  if (bytes == 0) return 1;
  // The peak is read while the rows are still held, after the JSON step, so it covers both.
  std::printf("%.0f %.0f %ld\n", kRows / fetch, kRows / json, peak_rss_kib());
  return 0;
}

// The same query through libpq, in one timed step: the fetch and a read of every cell. There is no
// JSON step, so the second figure is printed as 0.
int rows_libpq(const qv::test::PgTestEnv& env) {
  const std::string conninfo = "host=" + env.host + " port=" + std::to_string(env.port) +
                               " user=qv_scram dbname=postgres sslmode=disable gssencmode=disable password=" +
                               env.password("scram");
  PGconn* connection = PQconnectdb(conninfo.c_str());
  if (PQstatus(connection) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(connection));
    // libpq hands back a connection object even when connecting failed, and it must be released as
    // well.
    PQfinish(connection);
    return 1;
  }
  const std::string count = std::to_string(kRows);
  // Points into count's buffer, so count has to outlive the call below.
  const char* values[] = {count.c_str()};
  const auto start = Clock::now();
  // The null arrays leave the parameter's type to the server, which takes it from $1::int, and
  // mark the value as text. The last 0 asks for the results as text too.
  PGresult* result = PQexecParams(connection, kRowsQuery, 1, nullptr, values, nullptr, nullptr, 0);
  std::size_t touched = 0;
  const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == kRows;
  // Taking the length makes the loop read each cell's bytes, not just fetch a pointer to them.
  if (ok) {
    const int columns = PQnfields(result);
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < columns; ++c) touched += std::strlen(PQgetvalue(result, r, c));
  }
  const double fetch = seconds_since(start);
  // Cells point into the result, so nothing may use them from here on; ok and touched already hold
  // what the check below needs. The memory peak still includes the freed result.
  PQclear(result);
  PQfinish(connection);
  if (!ok || touched == 0) {
    std::fprintf(stderr, "libpq: the query failed\n");
    return 1;
  }
  std::printf("%.0f 0 %ld\n", kRows / fetch, peak_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto& env = qv::test::pg_test_env();
  if (!env) {
    std::fprintf(stderr, "%s\n", env.error().message.c_str());
    return 1;
  }
  const std::string_view mode = argc > 1 ? argv[1] : "";
  // The count of arguments is tested before argv[2] is read. The cluster was looked up earlier, so
  // without one even a wrong command line ends with status 1 and not with the usage text.
  if (mode == "roundtrip" && argc == 4) return roundtrip(*env, std::atoi(argv[2]), std::atof(argv[3]));
  if (mode == "rows" && argc == 3 && std::string_view(argv[2]) == "ours") return rows_ours(*env);
  if (mode == "rows" && argc == 3 && std::string_view(argv[2]) == "libpq") return rows_libpq(*env);
  std::fprintf(stderr, "usage: pg_query roundtrip N SECONDS | pg_query rows ours|libpq\n");
  return 2;
}

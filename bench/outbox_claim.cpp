// The outbox's claim on a qv_outbox of 1,000,000 rows, 1% of them due, on a database of its
// own on the test cluster: milliseconds per claim through our client, then pgbench -f running
// the same statement on the same table, in the same run, then the plan. Each claim runs
// between BEGIN and ROLLBACK, so every one sees the same due rows. bench/outbox_claim.sh runs it.
//
//   outbox_claim PGBENCH SECONDS
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qvserver/src/data/outbox/outbox_pass.hpp"
#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/tests/support/pg_test_database.hpp"
#include "qvserver/tests/support/pg_test_env.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Runs one statement without parameters and reduces its outcome to true or false. A failure prints
// only the first 60 characters of the SQL beside the server's text, enough to tell the statements
// here apart.
bool run(qv::PgConnection& c, const std::string& sql) {
  auto r = qv::simple_query(c, sql);
  if (!r) std::fprintf(stderr, "%s: %s\n", sql.substr(0, 60).c_str(), r.error().text().c_str());
  return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: outbox_claim PGBENCH SECONDS\n");
    return 2;
  }
  const std::string pgbench = argv[1];
  const double seconds = std::atof(argv[2]);
  qv::test::PgTestDatabase db;
  if (!db.ok()) {
    std::fprintf(stderr, "no test cluster: run scripts/start-test-peers.sh\n");
    return 1;
  }
  auto opened = qv::open_connection(db.config());
  if (!opened) return 1;
  qv::PgConnection& c = *opened;
  if (!qv::ensure_account_tables(c)) return 1;
  // The g values divisible by 100 are due since a minute ago: 10,000 of 1,000,000 rows. The others
  // lie a day ahead, so none of them falls due while the benchmark runs. VACUUM goes in a call of
  // its own because PostgreSQL refuses it inside a transaction block; its ANALYZE gives the
  // planner statistics for the fresh rows.
  if (!run(c,
           "INSERT INTO qv_outbox (host, to_address, subject, body, next_try) "
           "SELECT 'shop', 'a@example.com', 'subject ' || g, repeat('b', 200), "
           "CASE WHEN g % 100 = 0 THEN now() - interval '1 minute' ELSE now() + interval '1 day' END "
           "FROM generate_series(1, 1000000) g") ||
      !run(c, "VACUUM ANALYZE qv_outbox")) {
    return 1;
  }

  long claims = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (!run(c, "BEGIN")) return 1;
    auto rows = qv::query_with_params(c, qv::kOutboxClaimSql, {qv::PgParam::integer(20)});
    // With 10,000 rows due, a batch of 20 must come back full. Fewer would mean that something
    // other than the intended claim is being timed.
    if (!rows || rows->rows.size() != 20) {
      std::fprintf(stderr, "claim: %s\n", rows ? "not 20 rows" : rows.error().text().c_str());
      return 1;
    }
    if (!run(c, "ROLLBACK")) return 1;
    ++claims;
  }
  // The whole loop's time over the number of claims, so BEGIN and ROLLBACK count too, as they do
  // in pgbench's script: 3 s with 1,500 claims gives 2 ms.
  const double ours_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / claims;

  // pgbench writes its variables as :n, and with -M extended it sends them as bound parameters, as
  // the loop above does. Only the first $1 is replaced, and the statement must hold one, since
  // replace throws at npos.
  std::string statement(qv::kOutboxClaimSql);
  statement.replace(statement.find("$1"), 2, ":n");
  const std::string script = "/tmp/qv-outbox-claim-" + std::to_string(::getpid()) + ".sql";
  // The unnamed stream closes at the end of this statement, so the script is complete on disk
  // before pgbench opens it.
  std::ofstream(script) << "\\set n 20\nBEGIN;\n" << statement << ";\nROLLBACK;\n";
  const auto& env = *qv::test::pg_test_env();
  // -n skips the vacuum of pgbench's standard tables, which this database lacks. -T takes whole
  // seconds, so 2.5 becomes 2.
  const std::string command =
      "PGHOST=" + env.host + " PGPORT=" + std::to_string(env.port) + " PGUSER=postgres PGPASSWORD='" +
      env.password("postgres") + "' PGDATABASE=" + db.name() + " PGSSLMODE=disable " + pgbench +
      " -n -M extended -c 1 -T " + std::to_string(static_cast<int>(seconds)) + " -f " + script + " 2>&1";
  double pgbench_ms = 0;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      if (std::sscanf(line, "latency average = %lf ms", &pgbench_ms) == 1) break;
    }
    // Reads the rest of the output so that pgbench can finish writing before the pipe is closed.
    while (std::fgets(line, sizeof line, p)) {
    }
    ::pclose(p);
  }
  std::remove(script.c_str());
  // The figure stays 0 when pgbench didn't start or printed no latency line.
  if (pgbench_ms <= 0) {
    std::fprintf(stderr, "pgbench gave no latency\n");
    return 1;
  }
  std::printf("claim of 20 from 1,000,000 rows, 10,000 due (BEGIN, claim, ROLLBACK; %.0f s each)\n", seconds);
  std::printf("%-12s %10s\n", "", "ms/claim");
  std::printf("%-12s %10.3f\n", "ours", ours_ms);
  std::printf("%-12s %10.3f\n", "pgbench", pgbench_ms);
  std::printf("%-12s %10.2f\n", "ratio", ours_ms / pgbench_ms);

  // ANALYZE executes the claim for real, hence the transaction rolled back around it. The simple
  // query carries no parameters, so the batch size is written in as a literal.
  std::string explain = "EXPLAIN (ANALYZE, BUFFERS, COSTS OFF) " + std::string(qv::kOutboxClaimSql);
  explain.replace(explain.find("$1"), 2, "20");
  if (!run(c, "BEGIN")) return 1;
  auto plan = qv::simple_query(c, explain);
  (void)run(c, "ROLLBACK");
  if (!plan) return 1;
  std::printf("\nplan:\n");
  for (const auto& row : plan->rows) std::printf("  %s\n", row[0].value_or("").c_str());
  return 0;
}

// Connections per second against the test cluster (scripts/start-test-peers.sh): our
// open_connection and drop, against libpq's PQconnectdb and PQfinish with equal settings, in
// the same run. SCRAM-SHA-256 over TCP and over TLS (verified against the test CA), with 1 and
// 8 threads.
//   build-bench/bench/pg_connect [seconds per case, default 3]
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvserver/src/pg/connection.hpp"
#include "qvserver/tests/support/pg_test_env.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Opens and closes connections on `threads` threads for `seconds`: connections per second.
double rate(int threads, double seconds, const std::function<bool()>& once) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (Clock::now() < end && !failed) {
        if (!once()) {
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (auto& t : pool) t.join();
  if (failed) return -1;
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const auto& env = qv::test::pg_test_env();
  if (!env) {
    std::fprintf(stderr, "%s\n", env.error().message.c_str());
    return 1;
  }
  std::printf("%-10s %-8s %12s %12s %7s\n", "transport", "threads", "ours conn/s", "libpq conn/s", "ratio");
  for (const bool tls : {false, true}) {
    qv::ConnectConfig config = env->config("qv_scram");
    if (tls) {
      config.tls.on = true;
      config.tls.ca_file = env->ca_file;
    }
    const std::string conninfo =
        "host=" + env->host + " port=" + std::to_string(env->port) +
        " user=qv_scram dbname=postgres password=" + *config.password +
        " application_name=qvserver client_encoding=UTF8 gssencmode=disable" +
        " options='-c DateStyle=ISO,YMD -c TimeZone=UTC -c extra_float_digits=3'" +
        (tls ? " sslmode=verify-full sslrootcert=" + env->ca_file : std::string(" sslmode=disable"));
    auto ours = [&] {
      auto c = qv::open_connection(config);
      if (!c) std::fprintf(stderr, "ours: %s\n", c.error().text().c_str());
      return c.has_value();
    };
    auto libpq = [&] {
      PGconn* c = PQconnectdb(conninfo.c_str());
      const bool ok = PQstatus(c) == CONNECTION_OK;
      if (!ok) std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(c));
      PQfinish(c);
      return ok;
    };
    for (const int threads : {1, 8}) {
      const double a = rate(threads, seconds, ours);
      const double b = rate(threads, seconds, libpq);
      std::printf("%-10s %-8d %12.0f %12.0f %7.2f\n", tls ? "TLS" : "TCP", threads, a, b,
                  b > 0 ? a / b : 0.0);
    }
  }
  return 0;
}

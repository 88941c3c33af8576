#include "qvserver/tests/support/pg_test_database.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/random.hpp"
#include "qv-worker/src/lib/hex.hpp"
#include "qvserver/src/pg/query.hpp"
#include "qvserver/tests/support/pg_test_env.hpp"

namespace qv::test {
namespace {

std::string unique_name() {
  static std::atomic<int> counter{0};
  std::string random;
  std::uint8_t bytes[4] = {};
  platform::fill_random(bytes);
  hex_encode(std::span<const std::uint8_t>(bytes), random);
  return "qv_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + random;
}

bool run_as_superuser(const std::string& sql) {
  const auto& env = pg_test_env();
  if (!env) return false;
  auto c = open_connection(env->config("postgres"));
  if (!c) return false;
  return simple_query(*c, sql).has_value();
}

// `text` as one word of a shell command line.
std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

}  // namespace

PgTestDatabase::PgTestDatabase() : name_(unique_name()) {
  ok_ = run_as_superuser("CREATE DATABASE " + name_);
}

PgTestDatabase::~PgTestDatabase() {
  if (ok_) (void)run_as_superuser("DROP DATABASE " + name_ + " WITH (FORCE)");
}

ConnectConfig PgTestDatabase::config() const {
  const auto& env = pg_test_env();
  if (!env) return {};
  return env->config("postgres", name_);
}

std::string PgTestDatabase::psql(const std::string& command) const {
  const auto& env = pg_test_env();
  if (!env) return "no env: " + env.error().message;
  // The password goes in the child's environment only: changing our own races the threads
  // of a running node.
  const std::string line = "PGPASSWORD=" + shell_word(env->password("postgres")) + " psql -X -A -h " +
                           shell_word(env->host) + " -p " + std::to_string(env->port) + " -U postgres -d " +
                           name_ + " -c " + shell_word(command) + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(line.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace qv::test

#include "qvserver/tests/support/pg_test_database.hpp"

#include <unistd.h>

#include <atomic>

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

}  // namespace qv::test

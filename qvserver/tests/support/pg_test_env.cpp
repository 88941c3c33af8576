#include "qvserver/tests/support/pg_test_env.hpp"

#include <cctype>
#include <charconv>
#include <fstream>

namespace qv::test {
namespace {

constexpr const char* kEnvFile = "/tmp/qv-test-peers/postgres.env";

Result<PgTestEnv> read_env() {
  std::ifstream in(kEnvFile);
  if (!in) {
    return fail(
        std::string(kEnvFile) +
        " is missing: the test PostgreSQL cluster isn't running; start it with scripts/start-test-peers.sh");
  }
  PgTestEnv env;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    env.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  auto get = [&](const char* key) -> std::string {
    auto it = env.values.find(key);
    return it == env.values.end() ? std::string() : it->second;
  };
  env.host = get("PGHOST");
  const std::string port = get("PGPORT");
  std::from_chars(port.data(), port.data() + port.size(), env.port);
  env.ca_file = get("QV_PG_CA");
  env.other_ca_file = get("QV_PG_OTHER_CA");
  if (env.host.empty() || env.port == 0 || env.ca_file.empty()) {
    return fail(std::string(kEnvFile) + " is incomplete: run scripts/start-test-peers.sh again");
  }
  return env;
}

}  // namespace

std::string PgTestEnv::password(const std::string& role) const {
  std::string key = role == "postgres" ? "SUPERUSER" : role.starts_with("qv_") ? role.substr(3) : role;
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto it = values.find("QV_PG_" + key + "_PASSWORD");
  return it == values.end() ? std::string() : it->second;
}

ConnectConfig PgTestEnv::config(const std::string& user, const std::string& database) const {
  ConnectConfig c;
  c.host = host;
  c.port = port;
  c.user = user;
  c.database = database;
  if (auto pw = password(user); !pw.empty()) c.password = pw;
  return c;
}

const Result<PgTestEnv>& pg_test_env() {
  static const Result<PgTestEnv> env = read_env();
  return env;
}

}  // namespace qv::test

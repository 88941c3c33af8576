// Where the test PostgreSQL cluster is: the one reader of /tmp/qv-test-peers/postgres.env,
// which scripts/start-test-peers.sh writes. Every folder's database tests go through it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/error.hpp"
#include "qvserver/src/pg/connect_config.hpp"

namespace qv::test {

struct PgTestEnv {
  std::string host;
  std::uint16_t port = 0;
  std::string ca_file;                        // QV_PG_CA: the CA of the server's certificate
  std::string other_ca_file;                  // QV_PG_OTHER_CA: an unrelated CA
  std::map<std::string, std::string> values;  // every KEY=value line

  // QV_PG_<ROLE>_PASSWORD for a role named qv_<role> (or the superuser's for "postgres").
  std::string password(const std::string& role) const;
  // Settings for `user` on `database`, with the role's password when the file has one.
  ConnectConfig config(const std::string& user, const std::string& database = "postgres") const;
};

// Reads the file once; a missing or incomplete file is an error naming the start script.
const Result<PgTestEnv>& pg_test_env();

}  // namespace qv::test

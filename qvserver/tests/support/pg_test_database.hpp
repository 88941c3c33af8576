// A database of its own for one test on the test cluster, made by the superuser and dropped
// (its sessions ended) when the value goes, so parallel runs never meet.
#pragma once

#include <string>

#include "qvserver/src/pg/connect_config.hpp"

namespace qv::test {

class PgTestDatabase {
 public:
  PgTestDatabase();
  ~PgTestDatabase();
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // The superuser's settings on this database.
  ConnectConfig config() const;
  // psql's unaligned output (standard error included) of `command` run by the superuser on
  // this database.
  std::string psql(const std::string& command) const;

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace qv::test

// A test with a database of its own on the test cluster and one connection to it, with two
// helpers for setting up and reading back tables.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "qvserver/src/pg/query.hpp"
#include "qvserver/tests/support/pg_test_database.hpp"

namespace qv::test {

struct PgDatabaseTest : testing::Test {
  PgTestDatabase db;
  PgConnection c{PgStream()};

  void SetUp() override {
    ASSERT_TRUE(db.ok()) << "the test cluster isn't reachable (scripts/start-test-peers.sh)";
    auto opened = open_connection(db.config());
    ASSERT_TRUE(opened) << opened.error().text();
    c = std::move(*opened);
  }

  // Runs `text`, which must succeed.
  void sql(const std::string& text) {
    auto r = simple_query(c, text);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
  }

  // The first cell of `text`'s first row: "NULL", "no row" or "error: ..." where it has none.
  std::string one(const std::string& text) {
    auto r = simple_query(c, text);
    if (!r) return "error: " + r.error().text();
    if (r->rows.empty() || r->rows[0].empty()) return "no row";
    return r->rows[0][0].value_or("NULL");
  }
};

}  // namespace qv::test

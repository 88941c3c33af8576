/*
 * Checks that setting aside marks every login link without deleting a row, however often it runs,
 * and that a database without the table gives an SQLite error instead of a false success.
 */
#include "jix-worker/src/shortcuts/site_logins.hpp"

#include <gtest/gtest.h>

namespace jix {
namespace {

// Gives -1 when the query can't be prepared or has no row, so a broken query can't match an
// expected count.
std::int64_t count(const Database& db, const char* sql) {
  auto st = Statement::prepare(db, sql);
  if (!st || !st->step().value_or(false)) return -1;
  return st->column_int(0);
}

TEST(SiteLogins, EveryLinkIsSetAsideAndNoneIsLost) {
  auto db = open_memory_database();
  ASSERT_TRUE(db);
  ASSERT_TRUE(migrate(*db));
  ASSERT_TRUE(db->execute(
      "INSERT INTO shortcut (id, name, url, created, updated) VALUES (1, 'a', 'https://a', '', ''),"
      " (2, 'b', 'https://b', '', '');"
      "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (1, 4, 0), (1, 5, 1),"
      " (2, 4, 0)"));
  ASSERT_TRUE(set_aside_all_site_logins(*db));
  // Links 1-4 and 2-4 join 1-5, which was set aside from the start.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM site_login WHERE set_aside = 1"), 3);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM site_login"), 3);
  ASSERT_TRUE(set_aside_all_site_logins(*db));  // again, and on an empty table: no error
  ASSERT_TRUE(db->execute("DELETE FROM site_login"));
  EXPECT_TRUE(set_aside_all_site_logins(*db));
}

TEST(SiteLogins, AFailureIsTheDatabasesError) {
  auto db = open_memory_database();
  ASSERT_TRUE(db);  // no schema: no table
  auto r = set_aside_all_site_logins(*db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbError::Kind::sqlite);
}

}  // namespace
}  // namespace jix

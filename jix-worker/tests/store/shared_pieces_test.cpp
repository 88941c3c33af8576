// The pieces every handler builds on: whole numbers, typed column reads, the transaction guard
// and the id mark.
#include <gtest/gtest.h>

#include "jix-worker/tests/store/memory_database.hpp"

#include <limits>

#include "jix-worker/src/store/database.hpp"
#include "jix-worker/src/store/id_mark.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"

namespace jix {
namespace {

using qv::Json;

Database migrated() { return test::migrated_memory_database(); }

// The expectations don't stop the helper, so it suits only SQL that compiles and yields a row, as
// a count(*) does even on an empty table.
std::int64_t count(const Database& db, const char* sql) {
  auto st = Statement::prepare(db, sql);
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->step().value_or(false));
  return st->column_int(0);
}

// The spelling decides, not the value: 5.0 and 1e2 are whole in value but still give nullopt, as
// do texts, booleans and lists. The range ends are taken exactly, and 9223372036854775808, one
// past the maximum, is refused instead of wrapping to a negative number.
TEST(WholeNumbers, OnlyIntegersWithinSigned64Bits) {
  const struct {
    const char* json;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"7", 7},
      {"-4", -4},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"5.0", std::nullopt},
      {"1e2", std::nullopt},
      {"\"7\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_number(Json::parse(c.json)), c.want) << c.json;
  }
  // Elements that aren't whole numbers are skipped without failing the list. Of the eight here, 1,
  // -4 and 1 remain, so order and repeats are kept.
  EXPECT_EQ(integer_list(Json::parse(R"([1, "2", 3.5, -4, null, 1, 9223372036854775808, [5]])")),
            (std::vector<std::int64_t>{1, -4, 1}));
  // An object isn't a list, and gives an empty one instead of an error.
  EXPECT_TRUE(integer_list(Json::parse("{\"a\": 1}")).empty());
  EXPECT_EQ(whole_number_member(Json{{"id", 3}}, "id"), 3);
  // An array has no named members, so the lookup has to answer nullopt and not throw.
  EXPECT_EQ(whole_number_member(Json::array({3}), "id"), std::nullopt);
}

TEST(LineEndings, OnlyCarriageReturnsBeforeALineFeedGo) {
  // The carriage return after "a" goes, the lone one between "b" and "c" stays, and both of those
  // in "\r\r\n" go.
  EXPECT_EQ(unix_line_endings("a\r\nb\rc\n\r\r\n"), "a\nb\rc\n\n");
  EXPECT_EQ(unix_line_endings("\r"), "\r");
  EXPECT_EQ(unix_line_endings("\r\rx\r"), "\r\rx\r");
  EXPECT_EQ(unix_line_endings(""), "");
  // A second pass changes nothing, so an exported text imported again stays as it was.
  for (std::string_view text : {"a\r\r\ntwo  \r\n", "\r\r\r\n\r", "\n\r\n\r"}) {
    // If just one carriage return were dropped, "a\r\r\n" would become "a\r\n" and a second pass
    // would change it again. The whole run before a line feed has to go at once.
    const std::string once = unix_line_endings(text);
    EXPECT_EQ(unix_line_endings(once), once);
    EXPECT_EQ(once.find("\r\n"), std::string::npos);
  }
}

TEST(TypedReads, AColumnOfAnotherTypeIsADatabaseError) {
  auto db = open_memory_database();
  ASSERT_TRUE(db);
  // One row with each storage class SQLite has, plus an empty blob, in columns 0 to 5.
  auto st = Statement::prepare(*db, "SELECT 1, 'text', x'00ff', NULL, 2.5, x''");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->read_integer(0).value(), 1);
  EXPECT_EQ(st->read_boolean(0).value(), true);
  EXPECT_EQ(st->read_optional_integer(0).value(), 1);
  EXPECT_EQ(st->read_text(1).value(), "text");
  // The length is given because the blob starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(st->read_bytes(2).value(), std::string("\0\xff", 2));
  EXPECT_EQ(st->read_optional_integer(3).value(), std::nullopt);
  EXPECT_EQ(st->read_optional_text(3).value(), std::nullopt);
  // An empty blob is a value of its own and reads as no bytes, unlike NULL, which the plain text
  // read below refuses.
  EXPECT_EQ(st->read_bytes(5).value(), "");
  // Mismatches.
  for (auto r : {st->read_integer(1), st->read_integer(3), st->read_integer(4)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().primary(), 20);  // SQLITE_MISMATCH
  }
  EXPECT_FALSE(st->read_text(0));
  EXPECT_FALSE(st->read_text(3));
  // Optional widens the read by NULL alone; a blob is still a mismatch.
  EXPECT_FALSE(st->read_optional_text(2));
  EXPECT_FALSE(st->read_bytes(1));
  EXPECT_FALSE(st->read_boolean(1));
  EXPECT_NE(st->read_text(0).error().display().find("column 0 holds an integer, not text"), std::string::npos);

  // Binds keep their types: an empty blob stays a blob, a missing optional is NULL.
  auto bound = prepare_with(*db, "SELECT typeof(?1), typeof(?2), typeof(?3), ?4", {nullptr, std::optional<std::int64_t>(),
                                                                                     "t", std::int64_t{9}});
  ASSERT_TRUE(bound);
  // Binding again before the first step replaces the "t" given above. Parameters count from 1 and
  // columns from 0, so ?3 is seen in column 2.
  ASSERT_TRUE(bound->bind_blob(3, ""));
  ASSERT_TRUE(bound->step().value_or(false));
  EXPECT_EQ(bound->column_text(0), "null");
  EXPECT_EQ(bound->column_text(1), "null");
  EXPECT_EQ(bound->column_text(2), "blob");
  EXPECT_EQ(bound->read_integer(3).value(), 9);
}

// Rows 1 to 4 are each written under a different guard. Only 1 and 2 may reach the table, because
// the guards of 3 and 4 are left without a commit.
TEST(TransactionGuard, NestedGuardsLetTheOuterTransactionDecide) {
  Database db = migrated();
  ASSERT_TRUE(db.execute("CREATE TABLE t (x INTEGER)"));
  {
    auto outer = Transaction::begin(db);
    ASSERT_TRUE(outer);
    EXPECT_FALSE(outer->nested());
    ASSERT_TRUE(execute_with(db, "INSERT INTO t VALUES (1)", {}));
    {
      auto inner = Transaction::begin(db);
      ASSERT_TRUE(inner);
      EXPECT_TRUE(inner->nested());
      ASSERT_TRUE(execute_with(db, "INSERT INTO t VALUES (2)", {}));
      {
        auto innermost = Transaction::begin(db);
        ASSERT_TRUE(innermost);
        ASSERT_TRUE(execute_with(db, "INSERT INTO t VALUES (3)", {}));
        // left without a commit: only its own savepoint goes
      }
      EXPECT_TRUE(in_transaction(db));
      // This commit keeps row 2 only within the outer transaction, which stays open and could
      // still drop it.
      ASSERT_TRUE(inner->commit());
    }
    {
      // A nested guard opened after another was committed: undoing row 4 must not take row 2 with
      // it.
      auto failing = Transaction::begin(db);
      ASSERT_TRUE(execute_with(db, "INSERT INTO t VALUES (4)", {}));
    }
    ASSERT_TRUE(outer->commit());
  }
  EXPECT_FALSE(in_transaction(db));
  // The inner SELECT sorts the rows first, so that the joined text has a fixed order.
  auto st = Statement::prepare(db, "SELECT group_concat(x, ',') FROM (SELECT x FROM t ORDER BY x)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->column_text(0), "1,2");

  // At the top level a guard left without its commit rolls the whole transaction back.
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(execute_with(db, "INSERT INTO t VALUES (5)", {}));
  }
  EXPECT_FALSE(in_transaction(db));
  // Row 5 is gone, and the committed rows 1 and 2 remain.
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 2);
}

TEST(IdMark, IdsNeverComeBackAfterAPurge) {
  Database db = migrated();
  // The assertion returns from the lambda only; the test itself goes on after a failed insert.
  auto insert = [&](std::int64_t id) {
    ASSERT_TRUE(execute_with(db,
                             "INSERT INTO contact (id, kind, display_name, created, updated) VALUES (?1, 'person', "
                             "'x', 'now', 'now')",
                             {id}));
  };
  // A new database hands out 1, 2, 3.
  for (std::int64_t want = 1; want <= 3; ++want) {
    auto id = next_id(db, IdTable::contact);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(*id, want);
    insert(*id);
  }
  // Purging the newest row keeps its id taken.
  ASSERT_TRUE(execute_with(db, "DELETE FROM contact WHERE id = 3", {}));
  ASSERT_TRUE(raise_id_mark(db, IdTable::contact, 3));
  // Taking an id also stores it as the mark. No contact 4 is ever inserted, yet the next call
  // gives 5.
  EXPECT_EQ(next_id(db, IdTable::contact).value(), 4);
  // A rolled-back transaction leaves the mark as it was.
  {
    auto tx = Transaction::begin(db);
    EXPECT_EQ(next_id(db, IdTable::contact).value(), 5);
  }
  EXPECT_EQ(meta_get(db, "contact_id_mark").value(), std::optional<std::string>("4"));
  // A raise below the mark changes nothing; a database without a mark follows max(id).
  ASSERT_TRUE(raise_id_mark(db, IdTable::contact, 2));
  EXPECT_EQ(meta_get(db, "contact_id_mark").value(), std::optional<std::string>("4"));
  ASSERT_TRUE(execute_with(db, "DELETE FROM meta WHERE key = 'contact_id_mark'", {}));
  // With the mark gone only rows 1 and 2 count, so 3 comes out although 3 and 4 were handed out
  // before. This is why a purge has to raise the mark.
  EXPECT_EQ(next_id(db, IdTable::contact).value(), 3);
  // Each table keeps its own mark.
  EXPECT_EQ(next_id(db, IdTable::card).value(), 1);
  EXPECT_EQ(next_id(db, IdTable::card).value(), 2);
}

}  // namespace
}  // namespace jix

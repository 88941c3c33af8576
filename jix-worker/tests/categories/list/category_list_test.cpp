// categories.list over a memory copy: the counts of live contacts, notes and shortcuts, the
// log-ins counted through the category map while the secure area is open, "banking", the
// order, and that reading the key renews nothing.
#include "jix-worker/src/categories/list/category_list.hpp"

#include <gtest/gtest.h>

#include <string>

#include "jix-worker/tests/cards/support/cards_fixture.hpp"

namespace jix {
namespace {

using qv::Json;
using test::put_vault_entry;
using test::run_sql;
using test::SecureApp;
using test::test_key;

Json row(std::int64_t id, const char* name, bool banking, int contacts, int notes, int shortcuts,
         Json logins) {
  return Json{{"banking", banking},          {"contacts", contacts}, {"id", id},
              {"logins", std::move(logins)}, {"name", name},         {"notes", notes},
              {"shortcuts", shortcuts}};
}

TEST(CategoryList, CountsOrderAndLoginsThroughTheMap) {
  SecureApp a;
  run_sql(a.db(), "DELETE FROM category");
  run_sql(a.db(),
          "INSERT INTO category (id, name, position, merged_into) VALUES (1, 'BANKING', 2, NULL), (2, "
          "'Work', 1, NULL),"
          " (3, 'Old work', 0, 2), (4, 'Banking stuff', 2, NULL), (5, 'Empty', 3, NULL)");
  run_sql(a.db(),
          "INSERT INTO contact (display_name, category_id, deleted_at, created, updated) VALUES ('a', 2, "
          "NULL, 'c', "
          "'u'), ('b', 2, 'x', 'c', 'u'), ('c', 3, NULL, 'c', 'u'), ('d', 1, NULL, 'c', 'u')");
  run_sql(
      a.db(),
      "INSERT INTO note (category_id, archived, deleted_at, created, updated) VALUES (2, 0, NULL, 'c', 'u'), "
      "(2, 1, NULL, 'c', 'u'), (2, 0, 'x', 'c', 'u'), (4, 0, NULL, 'c', 'u')");
  run_sql(a.db(),
          "INSERT INTO shortcut (name, url, category_id, deleted_at, created, updated) VALUES ('s', 'u', 1, "
          "NULL, "
          "'c', 'u'), ('t', 'u', 1, 'x', 'c', 'u')");
  // Entries in Work, in the merged "Old work", in a deleted category, in BANKING, one in the
  // trash and one sealed under another key.
  put_vault_entry(a.db(), test_key(), 1, Json{{"category_id", 2}});
  put_vault_entry(a.db(), test_key(), 2, Json{{"category_id", 3}});
  put_vault_entry(a.db(), test_key(), 3, Json{{"category_id", 99}});
  put_vault_entry(a.db(), test_key(), 4, Json{{"category_id", 1}});
  put_vault_entry(a.db(), test_key(), 5, Json{{"category_id", 1}}, /*trashed=*/true);
  DataKey other = test_key();
  other[3] ^= 1;
  put_vault_entry(a.db(), other, 6, Json{{"category_id", 1}});
  put_vault_entry(a.db(), test_key(), 7, Json{{"category_id", "1"}});

  a.app.secure_activity = {};
  EXPECT_EQ(
      a.ok("categories.list"),
      (Json{{"logins_counted", true},
            {"rows", Json::array({row(2, "Work", false, 1, 2, 0, 2), row(1, "BANKING", true, 1, 0, 1, 1),
                                  row(4, "Banking stuff", false, 0, 1, 0, 0),
                                  row(5, "Empty", false, 0, 0, 0, 0)})}}));
  EXPECT_EQ(a.app.secure_activity, Clock::time_point{});

  a.app.data_key.reset();
  EXPECT_EQ(a.ok("categories.list"),
            (Json{{"logins_counted", false},
                  {"rows", Json::array({row(2, "Work", false, 1, 2, 0, nullptr),
                                        row(1, "BANKING", true, 1, 0, 1, nullptr),
                                        row(4, "Banking stuff", false, 0, 1, 0, nullptr),
                                        row(5, "Empty", false, 0, 0, 0, nullptr)})}}));

  // A failing statement answers "internal", with nothing in part.
  run_sql(a.db(), "DROP TABLE shortcut_tag; DROP TABLE shortcut");
  EXPECT_EQ(a.refusal("categories.list"),
            "internal: Ondrel couldn't save that. The details are in its log file.");
}

TEST(CategoryList, OpenAndNoEntriesCountsZero) {
  SecureApp a;
  const Json answer = a.ok("categories.list");
  EXPECT_EQ(answer["logins_counted"], true);
  ASSERT_EQ(answer["rows"].size(), 9U);
  EXPECT_EQ(answer["rows"][0]["name"], "Banking");
  EXPECT_EQ(answer["rows"][0]["banking"], true);
  for (const Json& r : answer["rows"]) EXPECT_EQ(r["logins"], 0);
}

}  // namespace
}  // namespace jix

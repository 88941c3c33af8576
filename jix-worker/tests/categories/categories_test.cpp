// Categories on a migrated database: names, duplicates, the limit, merge, order, delete and the
// category map with its look-ups.
#include "jix-worker/src/categories/categories.hpp"

#include <gtest/gtest.h>

#include "jix-worker/tests/store/memory_database.hpp"

namespace jix {
namespace {

using qv::Json;

Database migrated() { return test::migrated_memory_database(); }

// The first column of each row as text, with SQL NULL spelt "NULL". A failing step ends the loop
// just as the last row does, so it shows up as a shorter list.
std::vector<std::string> rows(const Database& db, const std::string& sql) {
  auto st = Statement::prepare(db, sql);
  EXPECT_TRUE(st) << sql;
  std::vector<std::string> out;
  while (st->step().value_or(false)) out.push_back(st->column_is_null(0) ? "NULL" : st->column_text(0));
  return out;
}

// The outcome of a save as text: the id, or the message.
std::string saved(const Database& db, std::optional<std::int64_t> id, std::string_view name) {
  auto r = save_category(db, id, name);
  // A refused name is still a successful call: r then holds the message in place of the id, and
  // this line fails only when the call itself returns an error.
  EXPECT_TRUE(r);
  if (const auto* n = std::get_if<std::int64_t>(&*r)) return std::to_string(*n);
  return std::get<std::string>(*r);
}

TEST(CategoryNames, CleanedAndLimitedInCodePoints) {
  EXPECT_EQ(check_category_name("  Home   and\tutilities ").value(), "Home and utilities");
  // U+2003 and U+3000 at the ends are trimmed, and the U+00A0 in the middle becomes a plain space.
  EXPECT_EQ(check_category_name("\xE2\x80\x83 x\xC2\xA0y\xE3\x80\x80").value(), "x y");
  EXPECT_EQ(check_category_name(" \t\n").error(), "Enter a name for the category.");
  std::string e40;
  // Each character takes two bytes, so the name is 80 bytes long and passes only because code
  // points are counted.
  for (int i = 0; i < 40; ++i) e40 += "\xC3\xA9";
  EXPECT_EQ(check_category_name(e40).value(), e40);
  EXPECT_EQ(check_category_name(e40 + "x").error(), "That name is too long. Please keep it to 40 characters or fewer.");
  // The limit applies after cleaning: 20 + 6 + 19 = 45 characters come in, and the run of spaces
  // shrinks to one, which leaves 40.
  EXPECT_EQ(check_category_name(std::string(20, 'a') + "      " + std::string(19, 'b')).value().size(), 40U);
}

TEST(Categories, SaveDuplicatesAndTheLimit) {
  Database db = migrated();
  // The migrated database starts with nine categories, Work being id 4, so the first one added
  // below gets id 10.
  EXPECT_EQ(saved(db, std::nullopt, "work"), "You already have a category called Work.");
  EXPECT_EQ(saved(db, 4, "WORK"), "4");  // its own name in other case
  // The message quotes the stored spelling, which the save above changed to WORK.
  EXPECT_EQ(saved(db, 2, "work"), "You already have a category called WORK.");
  EXPECT_EQ(saved(db, std::nullopt, "\xC3\x89t\xC3\xA9"), "10");
  EXPECT_EQ(saved(db, std::nullopt, "\xC3\xA9t\xC3\xA9"), "11");  // non-ASCII case isn't folded
  EXPECT_EQ(rows(db, "SELECT position FROM category WHERE id = 11"), std::vector<std::string>{"11"});
  EXPECT_EQ(saved(db, 99, "Nowhere"), "That category no longer exists.");
  // The duplicate check comes before the look-up of the id: 99 is missing in both calls, but the
  // taken name is what gets reported here.
  EXPECT_EQ(saved(db, 99, "Family"), "You already have a category called Family.");
  EXPECT_EQ(saved(db, std::nullopt, "   "), "Enter a name for the category.");

  // Fills ids 12 to 100, which brings the table to exactly 100 categories.
  for (int i = 12; i <= 100; ++i) ASSERT_EQ(saved(db, std::nullopt, "C" + std::to_string(i)), std::to_string(i));
  EXPECT_EQ(saved(db, std::nullopt, "One more"), "You can have up to 100 categories.");
  // A duplicate is reported ahead of the full table.
  EXPECT_EQ(saved(db, std::nullopt, "c50"), "You already have a category called C50.");
  // Renaming adds no row, so it still works at the limit.
  EXPECT_EQ(saved(db, 50, "Renamed"), "50");
  // Merged rows don't count towards the limit, and a new position follows every row.
  ASSERT_TRUE(merge_category(db, 100, 99).value());
  // Merging 100 into 99 leaves 99 categories that count, so one more fits; row 100 is still stored
  // and keeps its position, hence 101.
  EXPECT_EQ(saved(db, std::nullopt, "Last"), "101");
  EXPECT_EQ(rows(db, "SELECT position FROM category WHERE id = 101"), std::vector<std::string>{"101"});
}

TEST(Categories, MergeMovesRowsAndChains) {
  Database db = migrated();
  // The contact and the note start in 3 and the shortcut in 1, so the merges 3 into 1 and 1 into 2
  // have to carry the first two along twice.
  ASSERT_TRUE(db.execute(
      "INSERT INTO contact (kind, display_name, created, updated, category_id) VALUES ('person', 'p', 'n', 'n', 3);"
      "INSERT INTO note (title, created, updated, category_id) VALUES ('n', 'n', 'n', 3);"
      "INSERT INTO shortcut (name, url, created, updated, category_id) VALUES ('s', 'https://s.test', 'n', 'n', 1);"));
  // Merging a category into itself or into a missing one answers false, not an error.
  EXPECT_FALSE(merge_category(db, 3, 3).value());
  EXPECT_FALSE(merge_category(db, 3, 77).value());
  EXPECT_TRUE(merge_category(db, 3, 1).value());  // C (3) into A (1)
  EXPECT_FALSE(merge_category(db, 3, 2).value());  // a merged row can't be merged again
  EXPECT_TRUE(merge_category(db, 1, 2).value());   // A into B: A and C point at B
  // Row 3 pointed at 1 and is pointed at 2 by the second merge, so a merged row leads to its
  // target in one step.
  EXPECT_EQ(rows(db, "SELECT id || '>' || coalesce(merged_into, '') FROM category WHERE id IN (1, 2, 3) ORDER BY id"),
            (std::vector<std::string>{"1>2", "2>", "3>2"}));
  EXPECT_EQ(rows(db, "SELECT category_id FROM contact UNION ALL SELECT category_id FROM note UNION ALL SELECT "
                     "category_id FROM shortcut"),
            (std::vector<std::string>{"2", "2", "2"}));

  auto map = load_category_map(db);
  ASSERT_TRUE(map);
  for (std::int64_t id : {1, 2, 3}) {
    auto [mapped, name] = map_category(*map, Json(id));
    EXPECT_EQ(mapped, 2);
    EXPECT_EQ(name, "Family");
  }
  // Category 4 exists, but only a JSON integer counts as an id: the text "4" and the
  // floating-point 4.0 both map to null.
  EXPECT_EQ(map_category(*map, Json("4")).first, nullptr);
  EXPECT_EQ(map_category(*map, Json(4.0)).first, nullptr);
  EXPECT_EQ(map_category(*map, Json(404)).second, "");

  // Deleting B removes every row merged into it and clears the records that held it.
  EXPECT_FALSE(delete_category(db, 3).value());
  EXPECT_TRUE(delete_category(db, 2).value());
  EXPECT_EQ(rows(db, "SELECT count(*) FROM category WHERE id IN (1, 2, 3)"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows(db, "SELECT category_id FROM contact UNION ALL SELECT category_id FROM note UNION ALL SELECT "
                     "category_id FROM shortcut"),
            (std::vector<std::string>{"NULL", "NULL", "NULL"}));
}

TEST(Categories, OrderPutsTheNamedFirstAndRenumbers) {
  Database db = migrated();
  ASSERT_TRUE(merge_category(db, 5, 6));
  // The second 3 is ignored, 99 doesn't exist and 5 is merged, so only 3 and 1 move to the front.
  // The others follow in their former order, and positions run from 1 without gaps.
  ASSERT_TRUE(order_categories(db, {3, 3, 99, 1, 5}));
  EXPECT_EQ(rows(db, "SELECT id || ':' || position FROM category WHERE merged_into IS NULL ORDER BY position"),
            (std::vector<std::string>{"3:1", "1:2", "2:3", "4:4", "6:5", "7:6", "8:7", "9:8"}));
  ASSERT_TRUE(execute_with(db, "UPDATE category SET position = position * 10", {}));
  // With nobody named the order stays, and the positions 10, 20 and so on close up to 1, 2 and so
  // on.
  ASSERT_TRUE(order_categories(db, {}));
  EXPECT_EQ(rows(db, "SELECT group_concat(position) FROM (SELECT position FROM category WHERE merged_into IS NULL ORDER "
                     "BY position)"),
            std::vector<std::string>{"1,2,3,4,5,6,7,8"});
  EXPECT_EQ(category_names(db).value(), (std::vector<std::string>{"Friends", "Banking", "Family", "Work", "Health",
                                                                  "Home and utilities", "Travel", "Government"}));
}

TEST(CategoryMap, BrokenChainsStayOut) {
  Database db = migrated();
  // Row 1 points at a category that doesn't exist, and rows 2 and 3 point at each other, so
  // following their links never reaches a usable category. Loading must still finish and keep the
  // sound rows.
  ASSERT_TRUE(db.execute("UPDATE category SET merged_into = 77 WHERE id = 1; UPDATE category SET merged_into = 3 WHERE "
                         "id = 2; UPDATE category SET merged_into = 2 WHERE id = 3;"));
  auto map = load_category_map(db);
  ASSERT_TRUE(map);
  for (std::int64_t id : {1, 2, 3, 77}) EXPECT_FALSE(map->contains(id)) << id;
  EXPECT_EQ(map->at(4).name, "Work");
}

TEST(CategoryLookups, FindOrCreateAndResolve) {
  Database db = migrated();
  // The name is cleaned and compared without regard to ASCII case; the row found keeps its own
  // spelling.
  EXPECT_EQ(find_or_create_category(db, "  work ").value(), 4);
  EXPECT_EQ(rows(db, "SELECT name FROM category WHERE id = 4"), std::vector<std::string>{"Work"});
  EXPECT_EQ(find_or_create_category(db, "New  one").value(), 10);
  // A name that can't be used, too long or empty, gives no id, and no error either.
  EXPECT_EQ(find_or_create_category(db, std::string(41, 'x')).value(), std::nullopt);
  EXPECT_EQ(find_or_create_category(db, "").value(), std::nullopt);

  Json a = {{"category_id", 17}};
  ASSERT_TRUE(resolve_category_argument(db, a));
  EXPECT_EQ(a["category_id"], nullptr);
  // A "category" key decides even when it is blank, so the valid id 4 is cleared.
  Json b = {{"category", "  "}, {"category_id", 4}};
  ASSERT_TRUE(resolve_category_argument(db, b));
  EXPECT_EQ(b["category_id"], nullptr);
  // The name wins over the id: Travel is 8, and the 1 is overwritten.
  Json c = {{"category", "Travel"}, {"category_id", 1}};
  ASSERT_TRUE(resolve_category_argument(db, c));
  EXPECT_EQ(c["category_id"], 8);
  EXPECT_EQ(c["category"], "Travel");
  // An argument that isn't an object is left as it was.
  Json d = Json::array({1});
  ASSERT_TRUE(resolve_category_argument(db, d));
  EXPECT_EQ(d, Json::array({1}));
  Json e = {{"category", 5}};
  ASSERT_TRUE(resolve_category_argument(db, e));
  EXPECT_EQ(e["category_id"], nullptr);
}

TEST(CategoryArguments, WholeNumbersOnly) {
  // Only the type is checked here, so a negative number passes although no category has it.
  EXPECT_EQ(category_number_argument({{"id", -3}}, "id").value(), -3);
  for (const Json& bad : {Json::object(), Json{{"id", "3"}}, Json{{"id", 2.5}}, Json{{"id", nullptr}}, Json{{"id", true}}}) {
    EXPECT_EQ(category_number_argument(bad, "id").error().message, "give the category's \"id\"");
  }
  EXPECT_EQ(category_number_argument(Json::object(), "into").error().message, "give the category's \"into\"");
}

}  // namespace
}  // namespace jix

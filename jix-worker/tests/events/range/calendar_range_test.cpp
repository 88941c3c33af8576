// The calendar range on a migrated database: events and birthdays gathered and sorted, the
// February 29 birthday, the ages, and the order at equal keys.
#include "jix-worker/src/events/range/calendar_range.hpp"

#include <gtest/gtest.h>

#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/tests/store/memory_database.hpp"

namespace jix {
namespace {

using qv::Json;

// Flattens each item to its kind, title, start and age. A dash means the item has no age member,
// while null means the member is there without a value. Both dates are dereferenced unchecked, so
// they must be ones parse_date accepts.
std::vector<std::string> summary(const Database& db, const char* from, const char* to) {
  auto range = calendar_range(db, *parse_date(from), *parse_date(to));
  EXPECT_TRUE(range) << range.error().display();
  std::vector<std::string> out;
  if (!range) return out;
  for (const Json& i : (*range)["items"]) {
    out.push_back(i["kind"].get<std::string>() + " " + i["title"].get<std::string>() + " " +
                  i["start"].get<std::string>() + " " + (i.contains("age") ? i["age"].dump() : "-"));
  }
  return out;
}

TEST(CalendarRange, BirthdaysAcrossTheNewYearAndAges) {
  Database db = test::migrated_memory_database();
  // Contacts 3, 4 and 7 must not appear: one has its birthday hidden, one has month 13 and one is
  // in the trash.
  ASSERT_TRUE(db.execute(
      "INSERT INTO contact (id, display_name, birthday, birthday_shown, created, updated) VALUES "
      "(1, 'Leap', '--02-29', 1, '', ''), (2, 'Ann', '1990-05-10', 1, '', ''), (3, 'Hidden', '1990-01-02', 0, '', ''),"
      "(4, 'Bad', '1990-13-01', 1, '', ''), (5, 'Ny', '2024-01-01', 1, '', ''), (6, 'Eve', '2000-12-31', 1, '', '');"
      "INSERT INTO contact (id, display_name, birthday, birthday_shown, deleted_at, created, updated) VALUES "
      "(7, 'Gone', '2000-12-30', 1, 'x', '', '');"));
  // The range covers two calendar years, so each birthday takes its age from the year it falls in:
  // Eve is 2024 - 2000 = 24 and Ny is 2025 - 2024 = 1. Leap has no birth year, hence null, and
  // moves to February 28 in 2025.
  EXPECT_EQ(summary(db, "2024-12-01", "2025-03-01"),
            (std::vector<std::string>{"birthday Eve's birthday 2024-12-31T00:00 24",
                                      "birthday Ny's birthday 2025-01-01T00:00 1",
                                      "birthday Leap's birthday 2025-02-28T00:00 null"}));
  // In the birth year itself the age is null instead of 0, and the year before has no birthday at
  // all.
  EXPECT_EQ(summary(db, "1990-05-01", "1990-05-31"),
            (std::vector<std::string>{"birthday Ann's birthday 1990-05-10T00:00 null"}));
  EXPECT_EQ(summary(db, "1989-05-01", "1989-05-31"), std::vector<std::string>{});
  // Both ends of the range are inclusive, and a leap year keeps February 29.
  EXPECT_EQ(summary(db, "2024-02-29", "2024-05-10"),
            (std::vector<std::string>{"birthday Leap's birthday 2024-02-29T00:00 null",
                                      "birthday Ann's birthday 2024-05-10T00:00 34"}));
}

TEST(CalendarRange, EqualKeysKeepAllDayFirstThenGatheringOrder) {
  Database db = test::migrated_memory_database();
  ASSERT_TRUE(db.execute(
      "INSERT INTO event (id, title, all_day, starts, ends, repeat, created, updated, deleted_at) VALUES "
      "(1, 'timed', 0, '2024-05-10T00:00', '2024-05-10T01:00', '', '', '', NULL),"
      "(2, 'allday', 1, '2024-05-10T00:00', '2024-05-10T00:00', '', '', '', NULL),"
      "(3, 'trashed', 1, '2024-05-10T00:00', '2024-05-10T00:00', '', '', '', 'x'),"
      "(4, 'daily', 0, '1800-01-01T23:00', '1800-01-01T23:30', 'daily', '', '', NULL);"
      "INSERT INTO contact (id, display_name, birthday, birthday_shown, created, updated) VALUES "
      "(1, 'Ann', '1990-05-10', 1, '', '');"));
  // The birthday sorts with the all-day items, after the event gathered before it. The daily event
  // began in 1800 and still gives its 23:00 occurrence here.
  EXPECT_EQ(summary(db, "2024-05-10", "2024-05-10"),
            (std::vector<std::string>{"event allday 2024-05-10T00:00 -", "birthday Ann's birthday 2024-05-10T00:00 34",
                                      "event timed 2024-05-10T00:00 -", "event daily 2024-05-10T23:00 -"}));
  // The number in front is the sort key, so item 4 leads. Within key 5 the all-day items 3 and 5
  // keep their given order, then comes 2 with all_day false, and 1 without the member goes last.
  std::vector<CalendarItem> items{{5, Json{{"n", 1}}}, {5, Json{{"all_day", false}, {"n", 2}}},
                                  {5, Json{{"all_day", true}, {"n", 3}}}, {4, Json{{"n", 4}}},
                                  {5, Json{{"all_day", true}, {"n", 5}}}};
  sort_calendar_items(items);
  std::vector<int> order;
  for (const auto& i : items) order.push_back(i.item["n"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{4, 3, 5, 2, 1}));
}

}  // namespace
}  // namespace jix

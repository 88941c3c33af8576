// The occurrences of events: the edge cases, a comparison with a plain expansion from the first
// occurrence over random events and windows, the cap, and the reading of stored rows.
#include "jix-worker/src/events/event_row.hpp"

#include <gtest/gtest.h>

#include <random>

#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/tests/store/memory_database.hpp"

namespace jix {
namespace {

// Times are whole minutes counted from 1970-01-01T00:00. Text that doesn't parse is recorded as a
// failure and becomes 0, so the test runs on with that time instead of stopping.
std::int64_t at(std::string_view text) {
  auto m = parse_date_time(text);
  EXPECT_TRUE(m) << text;
  return m.value_or(0);
}

// The until value is a day number from parse_date, while the start and end are minutes. Left out,
// it leaves repeat_until empty and the repeats have no last day.
EventRow event(std::string_view starts, std::string_view ends, std::string repeat,
               std::optional<std::string_view> until = std::nullopt) {
  EventRow e;
  e.starts = at(starts);
  e.ends = at(ends);
  e.repeat = std::move(repeat);
  if (until) e.repeat_until = parse_date(*until);
  return e;
}

// Each item holds the start and the end, so a failed comparison prints readable dates instead of
// minute counts.
std::vector<std::string> starts_of(const std::vector<Occurrence>& list) {
  std::vector<std::string> out;
  for (const auto& [s, e] : list) out.push_back(format_date_time(s) + "/" + format_date_time(e));
  return out;
}

TEST(EventOccurrences, EdgeCases) {
  // Both ends of the window are inside it: an event ending at 2024-03-10T00:00 meets a window that
  // starts at that minute, one ending at 23:59 the day before doesn't. Monthly and yearly steps
  // count from the first day, not from the previous occurrence, so 31 January gives 29 February
  // and then 31 March again.
  const struct {
    const char* what;
    EventRow event;
    const char* from;
    const char* to;
    std::vector<std::string> want;
  } cases[] = {
      {"weekly Mondays", event("2024-01-01T10:00", "2024-01-01T11:00", "weekly"), "2024-03-01T00:00",
       "2024-03-31T23:59",
       {"2024-03-04T10:00/2024-03-04T11:00", "2024-03-11T10:00/2024-03-11T11:00",
        "2024-03-18T10:00/2024-03-18T11:00", "2024-03-25T10:00/2024-03-25T11:00"}},
      {"monthly from the 31st", event("2024-01-31T09:00", "2024-01-31T09:30", "monthly"), "2024-02-01T00:00",
       "2024-04-30T23:59",
       {"2024-02-29T09:00/2024-02-29T09:30", "2024-03-31T09:00/2024-03-31T09:30",
        "2024-04-30T09:00/2024-04-30T09:30"}},
      {"yearly on 29 February", event("2024-02-29T00:00", "2024-02-29T00:00", "yearly"), "2025-01-01T00:00",
       "2028-12-31T23:59",
       {"2025-02-28T00:00/2025-02-28T00:00", "2026-02-28T00:00/2026-02-28T00:00",
        "2027-02-28T00:00/2027-02-28T00:00", "2028-02-29T00:00/2028-02-29T00:00"}},
      {"starts before, ends inside", event("2024-03-09T22:00", "2024-03-10T02:00", ""), "2024-03-10T00:00",
       "2024-03-10T23:59", {"2024-03-09T22:00/2024-03-10T02:00"}},
      {"ends at the first minute", event("2024-03-09T22:00", "2024-03-10T00:00", "daily"), "2024-03-10T00:00",
       "2024-03-10T23:59", {"2024-03-09T22:00/2024-03-10T00:00", "2024-03-10T22:00/2024-03-11T00:00"}},
      {"ends just before", event("2024-03-09T22:00", "2024-03-09T23:59", ""), "2024-03-10T00:00",
       "2024-03-10T23:59", {}},
      {"until before the window", event("2024-01-01T08:00", "2024-01-01T09:00", "daily", "2024-02-01"),
       "2024-03-01T00:00", "2024-03-31T23:59", {}},
      {"until on the start day", event("2024-01-01T08:00", "2024-01-01T09:00", "daily", "2024-03-02"),
       "2024-03-01T00:00", "2024-03-31T23:59",
       {"2024-03-01T08:00/2024-03-01T09:00", "2024-03-02T08:00/2024-03-02T09:00"}},
      {"before 1970", event("1969-12-31T23:30", "1970-01-01T00:30", "daily"), "1969-12-31T00:00",
       "1970-01-01T23:59", {"1969-12-31T23:30/1970-01-01T00:30", "1970-01-01T23:30/1970-01-02T00:30"}},
      {"a one-off inside", event("2024-03-31T02:30", "2024-03-31T03:30", ""), "2024-03-31T00:00",
       "2024-03-31T23:59", {"2024-03-31T02:30/2024-03-31T03:30"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(starts_of(event_occurrences(c.event, at(c.from), at(c.to))), c.want) << c.what;
  }
}

TEST(EventOccurrences, DailyOver401DaysAndLongestEvents) {
  const std::int64_t from = at("2024-01-01T00:00");
  const std::int64_t to = at("2025-02-04T23:59");  // 401 days
  EXPECT_EQ(event_occurrences(event("2020-06-01T12:00", "2020-06-01T13:00", "daily"), from, to).size(), 401u);
  EventRow longest = event("2020-06-01T12:00", "2020-06-01T12:00", "daily");
  // 527040 minutes are 366 days. A start at 12:00 up to 366 days before the window still ends at
  // 12:00 on its first day or later, which adds 366 occurrences to the 401 that start inside.
  longest.ends = longest.starts + 527040;
  const auto list = event_occurrences(longest, from, to);
  EXPECT_EQ(list.size(), 401u + 366u);
  EXPECT_LE(list.back().first, to);
  EXPECT_GE(list.front().second, from);
}

TEST(EventOccurrences, StopsAtAThousandAppended) {
  // Daily events that each last a year: the steps before the window append nothing and don't count.
  EventRow e = event("2000-01-01T00:00", "2000-01-01T00:00", "daily");
  e.ends = e.starts + 527040;
  // The first match starts on 2008-12-31 and ends exactly at the first minute of the window. 3287
  // daily steps come before it and more than 2000 starts follow it, so the cap ends the list and
  // not the window.
  const auto list = event_occurrences(e, at("2010-01-01T00:00"), at("2015-01-01T00:00"));
  ASSERT_EQ(list.size(), kMaxOccurrences);
  EXPECT_EQ(list.front().second, at("2010-01-01T00:00"));
}

// Every occurrence from k = 0, without the skip-ahead.
std::vector<Occurrence> expand_from_first(const EventRow& e, std::int64_t from, std::int64_t to) {
  std::vector<Occurrence> out;
  // Division in C++ drops the fraction toward zero, so times before 1970 need rounding down by
  // hand. For 1969-12-31T23:30, starts is -30: the day becomes -(1469 / 1440) = -1 and the minute
  // -30 + 1440 = 1410, which is 23:30.
  const std::int64_t day0 = e.starts >= 0 ? e.starts / 1440 : -((-e.starts + 1439) / 1440);
  const std::int64_t minute = e.starts - day0 * 1440;
  if (e.repeat.empty()) {
    if (e.starts <= to && e.ends >= from) out.emplace_back(e.starts, e.ends);
    return out;
  }
  // The loop has no bound of its own. It ends because the starts grow with k until one passes the
  // window, the last repeat day or the cap.
  for (std::int64_t k = 0;; ++k) {
    // Each day is worked out from day0 and not from the day before it, so a short month doesn't
    // shift the later ones. The last branch takes yearly as 12 months a step.
    std::int64_t day = e.repeat == "daily"    ? day0 + k
                       : e.repeat == "weekly" ? day0 + 7 * k
                       : e.repeat == "monthly" ? add_months(day0, k)
                                               : add_months(day0, 12 * k);
    const std::int64_t s = day * 1440 + minute;
    if (s > to) break;
    // The last day is included and is compared with the day an occurrence starts, so one that
    // starts on it and ends later still counts.
    if (e.repeat_until && day > *e.repeat_until) break;
    // An occurrence that ends before the window is passed over without leaving the loop, since
    // later ones may reach it. Only appended ones count toward the cap.
    if (s + (e.ends - e.starts) >= from) {
      out.emplace_back(s, s + (e.ends - e.starts));
      if (out.size() >= kMaxOccurrences) break;
    }
  }
  return out;
}

TEST(EventOccurrences, SkipAheadMatchesAPlainExpansion) {
  // The fixed seed makes a failing round repeat with the same standard library. Another library
  // may draw other values, as the standard doesn't fix how uniform_int_distribution works.
  std::mt19937_64 rng(20240229);
  auto pick = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
  const char* repeats[] = {"", "daily", "weekly", "monthly", "yearly"};
  const std::int64_t first_day = days_from_civil(1800, 1, 1);
  const std::int64_t last_day = days_from_civil(2100, 12, 31);
  for (int round = 0; round < 3000; ++round) {
    EventRow e;
    e.repeat = repeats[pick(0, 4)];
    std::int64_t day = pick(first_day, last_day);
    // A quarter of the rounds aim at days that shorter months lack, and a quarter at starts before
    // 1970, where the minutes are negative. The other half keep the plain draw.
    switch (pick(0, 3)) {
      case 0: {  // the 29th to the 31st, or 29 February
        const CivilDate c = civil_from_days(day);
        const int d = static_cast<int>(pick(29, 31));
        day = d <= month_length(c.year, c.month) ? days_from_civil(c.year, c.month, d)
                                                 : days_from_civil(2000 + 4 * pick(-50, 25), 2, 29);
        break;
      }
      case 1:
        day = pick(days_from_civil(1950, 1, 1), days_from_civil(1969, 12, 31));
        break;
      default:
        break;
    }
    e.starts = day * 1440 + pick(0, 1439);
    const int length_kind = static_cast<int>(pick(0, 3));
    // A quarter of the events last the full 366 days, a quarter anything up to that, and half at
    // most 3000 minutes, just over two days. Long daily events overlap, so many starts before the
    // window still reach into it.
    e.ends = e.starts + (length_kind == 0 ? 527040 : length_kind == 1 ? pick(0, 527040) : pick(0, 3000));
    if (pick(0, 2) == 0) e.repeat_until = day + pick(0, 40000);
    const std::int64_t from_day = pick(first_day, last_day);
    const std::int64_t from = from_day * 1440;
    // The window covers 1 to 401 whole days, from 00:00 on the first to 23:59 on the last.
    const std::int64_t to = (from_day + pick(0, 400)) * 1440 + 1439;
    ASSERT_EQ(event_occurrences(e, from, to), expand_from_first(e, from, to))
        << "round " << round << " " << e.repeat << " " << format_date_time(e.starts) << " "
        << format_date_time(e.ends) << " window " << format_date_time(from) << " " << format_date_time(to);
  }
}

TEST(EventRow, ReadsStoredRows) {
  Database db = test::migrated_memory_database();
  // Plain SQL goes past the argument checks, so the rows can hold text that a save would refuse.
  ASSERT_TRUE(db.execute(
      "INSERT INTO event (id, title, all_day, starts, ends, repeat, repeat_until, remind, reminded, created, updated) "
      "VALUES (1, 'a', 1, 'junk', '2024-03-10T10:00', 'daily', '2024-02-30', 15, '2024-03-10T09:00', '', ''),"
      " (2, 'b', 0, '2024-03-10T09:00', '', '', '2024-04-01', NULL, NULL, '', '');"
      "INSERT INTO tag (id, name) VALUES (1, 'x'), (2, 'y');"
      "INSERT INTO event_tag VALUES (1, 1), (1, 2);"));
  auto st = Statement::prepare(db, "SELECT " + std::string(kEventColumns) + " FROM event e ORDER BY e.id");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  auto a = read_event_row(*st);
  ASSERT_TRUE(a);
  // An unreadable time doesn't fail the row but reads as 0, and so does the empty end of the
  // second row.
  EXPECT_EQ(a->starts, 0);
  EXPECT_EQ(a->ends, at("2024-03-10T10:00"));
  // 2024-02-30 isn't a date, so the event reads as having no last repeat day.
  EXPECT_FALSE(a->repeat_until);
  EXPECT_TRUE(a->all_day);
  EXPECT_EQ(a->remind, 15);
  EXPECT_EQ(a->reminded, "2024-03-10T09:00");
  EXPECT_TRUE(a->tags == "x, y" || a->tags == "y, x") << a->tags;
  ASSERT_TRUE(st->step().value_or(false));
  auto b = read_event_row(*st);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ends, 0);
  EXPECT_EQ(b->repeat_until, parse_date("2024-04-01"));
  EXPECT_EQ(b->tags, "");
  // A blob as the title fails the whole read, unlike the unreadable times above.
  ASSERT_TRUE(db.execute("UPDATE event SET title = x'00' WHERE id = 1"));
  auto again = Statement::prepare(db, "SELECT " + std::string(kEventColumns) + " FROM event e WHERE e.id = 1");
  ASSERT_TRUE(again && again->step().value_or(false));
  EXPECT_FALSE(read_event_row(*again));
}

}  // namespace
}  // namespace jix

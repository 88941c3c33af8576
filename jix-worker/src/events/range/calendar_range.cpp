/*
 * Builds the calendar for a span of days, both ends included, from three sources: occurrences of
 * events, birthdays of contacts and dated items of projects. Each source yields CalendarItem
 * values in one list, which is then sorted; the key serves only that sorting and is dropped before
 * the answer is built. events_range_function checks the two dates and limits the span, which also
 * limits how many years and occurrences the gathering has to go through.
 */
#include "jix-worker/src/events/range/calendar_range.hpp"

#include <algorithm>
#include <utility>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/projects/projects.hpp"
#include "jix-worker/src/store/readers.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;
using qv::worker::worker_error_with;

namespace {

// 0: all day, 1: timed, 2: no true/false "all_day".
int all_day_rank(const Json& item) {
  auto it = item.find("all_day");
  if (it == item.end() || !it->is_boolean()) return 2;
  return it->get<bool>() ? 0 : 1;
}

// Reads all live events without a date condition, because a repeating event that first started
// years ago can still occur within the span. event_occurrences makes the choice afterwards, once
// the rows have been read.
DbResult<void> gather_events(const Database& db, std::int64_t from_day, std::int64_t to_day,
                             std::vector<CalendarItem>& items) {
  auto st = Statement::prepare(db, "SELECT " + std::string(kEventColumns) + " FROM event e WHERE e.deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  std::vector<EventRow> events;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto row = read_event_row(*st);
    if (!row) return std::unexpected(row.error());
    events.push_back(std::move(*row));
  }
  for (const EventRow& e : events) {
    // The window runs to 23:59 of the last day: with to_day 1 it ends at 1440 + 1439 = 2879.
    // Overlap is enough, so an item may start before from_day or end after to_day. The occurrences
    // of one event share its id and differ in their times.
    for (const auto& [start, end] : event_occurrences(e, from_day * kMinutesPerDay, to_day * kMinutesPerDay + 1439)) {
      items.push_back({start, Json{
                                  {"kind", "event"},
                                  {"id", e.id},
                                  {"title", e.title},
                                  {"all_day", e.all_day},
                                  {"start", format_date_time(start)},
                                  {"end", format_date_time(end)},
                                  {"date", format_date(day_of_minute(start))},
                                  {"end_date", format_date(day_of_minute(end))},
                                  {"location", e.location},
                                  {"repeat", e.repeat},
                                  {"tags", e.tags},
                              }});
    }
  }
  return {};
}

// Tries the birthday in each year the span touches and keeps the days that fall inside. A span
// from 2023-12-30 to 2024-01-05 tries 2023 and 2024, and a birthday on January 2 is found only in
// the second.
DbResult<void> gather_birthdays(const Database& db, std::int64_t from_day, std::int64_t to_day,
                                std::vector<CalendarItem>& items) {
  auto st = Statement::prepare(
      db, "SELECT id, display_name, birthday FROM contact WHERE deleted_at IS NULL AND birthday_shown = 1 AND birthday <> ''");
  if (!st) return std::unexpected(st.error());
  const std::int64_t first_year = civil_from_days(from_day).year;
  const std::int64_t last_year = civil_from_days(to_day).year;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto id = st->read_integer(0);
    if (!id) return std::unexpected(id.error());
    auto name = st->read_text(1);
    if (!name) return std::unexpected(name.error());
    auto text = st->read_text(2);
    if (!text) return std::unexpected(text.error());
    const Birthday b = parse_birthday(*text);
    // A birthday text that can't be read drops that contact alone and doesn't fail the whole
    // calendar.
    if (b.kind == Birthday::Kind::invalid) continue;
    for (std::int64_t year = first_year; year <= last_year; ++year) {
      // A birthday on February 29 moves to February 28 in a common year. The clamp is also what
      // days_from_civil relies on, since it adds the day without checking it.
      const std::int64_t day = days_from_civil(year, b.month, std::min(b.day, month_length(year, b.month)));
      if (day < from_day || day > to_day) continue;
      Json age = nullptr;
      // Years before the birth give no item. The age stays null when the year is unknown and in
      // the year of birth itself; someone born in 1990 gets 34 in 2024.
      if (b.kind == Birthday::Kind::full_date) {
        if (year < b.year) continue;
        if (year - b.year > 0) age = year - b.year;
      }
      const std::string date = format_date(day);
      // Has the members of an event item, with contact_id in place of id and the age added. The
      // key is midnight, so a birthday sorts ahead of whatever starts later that day.
      items.push_back({day * kMinutesPerDay, Json{
                                                 {"kind", "birthday"},
                                                 {"contact_id", *id},
                                                 {"title", *name + "'s birthday"},
                                                 {"age", std::move(age)},
                                                 {"all_day", true},
                                                 {"start", date + "T00:00"},
                                                 {"end", date + "T00:00"},
                                                 {"date", date},
                                                 {"end_date", date},
                                                 {"location", ""},
                                                 {"repeat", "yearly"},
                                                 {"tags", ""},
                                             }});
    }
  }
}

}  // namespace

// Orders by key and, where keys are equal, puts all-day items before timed ones and those without
// a proper all_day last. The stable sort leaves full ties in the order they were gathered. Only
// small pairs of rank and index are sorted, so the JSON is searched once per item.
void sort_calendar_items(std::vector<CalendarItem>& items) {
  std::vector<std::pair<int, std::size_t>> ranks;  // computed once per item
  ranks.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) ranks.emplace_back(all_day_rank(items[i].item), i);
  std::stable_sort(ranks.begin(), ranks.end(), [&](const auto& a, const auto& b) {
    const std::int64_t ka = items[a.second].key;
    const std::int64_t kb = items[b.second].key;
    return ka != kb ? ka < kb : a.first < b.first;
  });
  // The items may be moved only after the sort, because its comparison reads their keys through
  // the indexes. Each index occurs once, so no item is moved twice.
  std::vector<CalendarItem> sorted;
  sorted.reserve(items.size());
  for (const auto& r : ranks) sorted.push_back(std::move(items[r.second]));
  items = std::move(sorted);
}

DbResult<Json> calendar_range(const Database& db, std::int64_t from_day, std::int64_t to_day) {
  std::vector<CalendarItem> items;
  if (auto r = gather_events(db, from_day, to_day, items); !r) return std::unexpected(r.error());
  if (auto r = gather_birthdays(db, from_day, to_day, items); !r) return std::unexpected(r.error());
  auto dated = project_calendar_items(db, from_day, to_day);
  if (!dated) return std::unexpected(dated.error());
  for (CalendarItem& i : *dated) items.push_back(std::move(i));
  sort_calendar_items(items);
  Json list = Json::array();
  for (CalendarItem& i : items) list.push_back(std::move(i.item));
  return Json{{"items", std::move(list)}};
}

FunctionResult events_range_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  std::int64_t days[2] = {0, 0};
  const char* names[2] = {"from", "to"};
  for (int i = 0; i < 2; ++i) {
    const Json& v = member_or_null(data, names[i]);
    std::optional<std::int64_t> day;
    if (v.is_string()) day = parse_date(v.get_ref<const std::string&>());
    if (!day) return std::unexpected(worker_error_with("bad_argument", std::string("give \"") + names[i] + "\" as a date"));
    days[i] = *day;
  }
  // The same day twice is a valid span of one day; a reversed pair gets the same answer as one
  // that is too long.
  if (days[1] < days[0] || days[1] - days[0] > kLongestRangeDays) {
    return std::unexpected(worker_error_with(
        "bad_argument", "ask for up to " + std::to_string(kLongestRangeDays) + " days at a time"));
  }
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  return read_memory(app, [&](const Database& db) { return calendar_range(db, days[0], days[1]); });
}

}  // namespace jix

// One reading of an event row that the calendar, the events list and the due list share, the
// expansion of an event's repeats into occurrences, and the items of the calendar and of the due
// list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

// The select list every reader of event rows uses (over `event e`).
inline constexpr std::string_view kEventColumns =
    "e.id, e.title, e.all_day, e.starts, e.ends, e.location, e.repeat, e.repeat_until, e.remind, e.reminded,\n"
    "    (SELECT group_concat(t.name, ', ') FROM event_tag et JOIN tag t ON t.id = et.tag_id WHERE et.event_id = "
    "e.id)";
inline constexpr int kEventColumnCount = 11;

struct EventRow {
  std::int64_t id = 0;
  std::string title;
  bool all_day = false;
  std::int64_t starts = 0;  // minute number; 0 when the stored text doesn't parse
  std::int64_t ends = 0;
  std::string location;
  std::string repeat;                       // "", "daily", "weekly", "monthly" or "yearly"
  std::optional<std::int64_t> repeat_until; // day number; none when NULL or unreadable
  std::optional<std::int64_t> remind;
  std::optional<std::string> reminded;
  std::string tags;  // the names joined with ", "; empty without tags
};

// The current row of a statement whose first columns are kEventColumns; a column of another
// type fails.
DbResult<EventRow> read_event_row(const Statement& st);

// The day of a minute number, rounded toward minus infinity (days before 1970 too).
inline std::int64_t day_of_minute(std::int64_t minute) {
  const std::int64_t q = minute / 1440;
  return minute % 1440 < 0 ? q - 1 : q;
}

// One occurrence: start and end minute.
using Occurrence = std::pair<std::int64_t, std::int64_t>;

inline constexpr std::size_t kMaxOccurrences = 1000;

// The occurrences, in ascending start order, that overlap the window from..to (minute numbers,
// both ends included); at most kMaxOccurrences.
std::vector<Occurrence> event_occurrences(const EventRow& event, std::int64_t from, std::int64_t to);

// One item of the calendar: its sort key (a minute number) and the item object.
struct CalendarItem {
  std::int64_t key = 0;
  qv::Json item;
};

// One entry of the due list: its sort key (a minute number) and the item shown to the user.
struct DueReminder {
  std::int64_t key = 0;
  qv::Json item;
};

}  // namespace jix

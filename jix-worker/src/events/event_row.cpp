/*
 * Turns a row of the event query into an EventRow and expands an event into the occurrences that
 * overlap a range of minutes. Repeats are worked out as whole days from the first start, with its
 * minute of the day added back. event_occurrences relies on the times and the repeat rule as
 * read_event_row fills them in.
 */
#include "jix-worker/src/events/event_row.hpp"

#include <algorithm>

#include "jix-worker/src/events/local_time.hpp"

namespace jix {
// The column numbers 0 to 10 must match the order of kEventColumns. The first column that can't be
// read ends the call with its error, but a starts or ends text that doesn't parse becomes 0.
DbResult<EventRow> read_event_row(const Statement& st) {
  EventRow row;
  auto id = st.read_integer(0);
  if (!id) return std::unexpected(id.error());
  row.id = *id;
  auto title = st.read_text(1);
  if (!title) return std::unexpected(title.error());
  row.title = std::move(*title);
  auto all_day = st.read_boolean(2);
  if (!all_day) return std::unexpected(all_day.error());
  row.all_day = *all_day;
  auto starts = st.read_text(3);
  if (!starts) return std::unexpected(starts.error());
  row.starts = parse_date_time(*starts).value_or(0);
  auto ends = st.read_text(4);
  if (!ends) return std::unexpected(ends.error());
  row.ends = parse_date_time(*ends).value_or(0);
  auto location = st.read_text(5);
  if (!location) return std::unexpected(location.error());
  row.location = std::move(*location);
  auto repeat = st.read_text(6);
  if (!repeat) return std::unexpected(repeat.error());
  row.repeat = std::move(*repeat);
  auto until = st.read_optional_text(7);
  if (!until) return std::unexpected(until.error());
  if (*until) row.repeat_until = parse_date(**until);
  auto remind = st.read_optional_integer(8);
  if (!remind) return std::unexpected(remind.error());
  row.remind = *remind;
  auto reminded = st.read_optional_text(9);
  if (!reminded) return std::unexpected(reminded.error());
  row.reminded = std::move(*reminded);
  auto tags = st.read_optional_text(10);
  if (!tags) return std::unexpected(tags.error());
  row.tags = tags->value_or("");
  return row;
}

std::vector<Occurrence> event_occurrences(const EventRow& event, std::int64_t from, std::int64_t to) {
  const std::int64_t s = event.starts;
  const std::int64_t e = event.ends;
  const std::int64_t duration = e - s;
  std::vector<Occurrence> out;
  if (event.repeat.empty()) {
    if (s <= to && e >= from) out.emplace_back(s, e);
    return out;
  }
  const std::int64_t gap = from - e > 0 ? from - e : 0;
  const std::int64_t start_day = day_of_minute(s);
  const std::int64_t minute_of_day = s - start_day * kMinutesPerDay;
  // k0 skips repeats that ended before from. It may only err low, since the loop drops early
  // repeats but never goes back. Daily with a gap of 3000 gives 3000 / 1440 = 2: repeat 2 ends 120
  // minutes too early and repeat 3 is the first kept. Months and years divide by their longest
  // length, 31 and 366 days, and step back one more.
  std::int64_t k0 = 0;
  if (event.repeat == "daily") {
    k0 = gap / 1440;
  } else if (event.repeat == "weekly") {
    k0 = gap / 10080;
  } else if (event.repeat == "monthly") {
    k0 = std::max<std::int64_t>(gap / 44640 - 1, 0);
  } else if (event.repeat == "yearly") {
    k0 = std::max<std::int64_t>(gap / 527040 - 1, 0);
  } else {
    return out;  // the table admits no other repeat
  }
  auto day_of = [&](std::int64_t k) {
    if (event.repeat == "daily") return start_day + k;
    if (event.repeat == "weekly") return start_day + 7 * k;
    if (event.repeat == "monthly") return add_months(start_day, k);
    return add_months(start_day, 12 * k);
  };
  for (std::int64_t k = k0;; ++k) {
    const std::int64_t start = day_of(k) * kMinutesPerDay + minute_of_day;
    const std::int64_t end = start + duration;
    if (start > to) break;
    // The last day itself is included: only a start on a later day ends the series.
    if (event.repeat_until && day_of_minute(start) > *event.repeat_until) break;
    if (end >= from) {
      out.emplace_back(start, end);
      if (out.size() >= kMaxOccurrences) break;
    }
  }
  return out;
}

}  // namespace jix

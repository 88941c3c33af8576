// The calendar over a span of days: every occurrence of the live events, the contacts'
// birthdays and the dated project and task items, sorted by time.
#pragma once

#include <cstdint>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/events/event_row.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

inline constexpr std::int64_t kLongestRangeDays = 400;  // to - from

// Stable sort by key; at equal keys all-day items first, then timed ones, then items without a
// true/false "all_day"; still equal items keep their order.
void sort_calendar_items(std::vector<CalendarItem>& items);

// {"items": [...]} for the days from..to (day numbers, both included).
DbResult<qv::Json> calendar_range(const Database& db, std::int64_t from_day, std::int64_t to_day);

qv::worker::FunctionResult events_range_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);

}  // namespace jix

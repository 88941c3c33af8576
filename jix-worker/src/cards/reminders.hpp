// The payment and expiry reminders of cards and bank accounts, which the due list merges: the
// month walk that picks a monthly payment's due date near today, the two scans and the store step
// of dismissing a card reminder. The reminders come from plain columns, so they show with the
// secure area closed too; a data key only lends them the record's label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/events/event_row.hpp"
#include "jix-worker/src/store/database.hpp"

namespace jix {

// The walk over last month, this month and next month (offsets -1, 0, +1) of a due day of the
// month (1-31, clamped to each month's length).
struct MonthWalk {
  std::int64_t year = 1970;
  int month = 1;
  std::int64_t due_day = 1;
  int next_offset = -1;  // the first offset not visited yet; past +1 the walk is spent
};

// The walk of today's year and month.
MonthWalk start_month_walk(std::int64_t today, std::int64_t due_day);
// The due date of the first month still to visit whose due date - lead is not after today, or
// none (the walk is spent then); the walk goes on after that month.
std::optional<std::int64_t> first_monthly_due(MonthWalk& walk, std::int64_t today, std::int64_t lead);
// The latest of `start` and the qualifying due dates of the months left in the walk.
std::int64_t latest_monthly_due(MonthWalk& walk, std::int64_t start, std::int64_t today, std::int64_t lead);
// The payment's due date near today (day numbers; lead in days): the latest of the three months'
// due dates that has reached its reminder day, when it is at most 10 days past; else none.
std::optional<std::int64_t> monthly_due_date(std::int64_t today, std::int64_t due_day, std::int64_t lead);

// The item of a record's reminder on a day (cards, bank accounts, vault entries): "kind", "what",
// "id", the occurrence and start and end date + "T00:00", the title, all day, no location, and
// "past" when the day is before today; keyed by the day's first minute.
DueReminder day_reminder(std::string_view kind, std::string_view what, std::int64_t id, std::int64_t day,
                         std::int64_t today, std::string title);

// The payment and expiry reminders of the live open cards at the local minute `now`, in row
// order, a card's payment before its expiry. Titled with the card's label when `key` is given
// and the payload opens, else with a general title.
DbResult<std::vector<DueReminder>> card_due_reminders(const Database& db, std::int64_t now,
                                                      const std::optional<DataKey>& key);
// The payment reminders of the live open bank accounts, likewise.
DbResult<std::vector<DueReminder>> bank_due_reminders(const Database& db, std::int64_t now,
                                                      const std::optional<DataKey>& key);
// Stores a dismissed card reminder: `occurrence` into expiry_reminded when `what` is exactly
// "expiry", else into due_reminded. True when exactly one live card changed.
DbResult<bool> mark_card_reminded(const Database& db, std::int64_t id, std::string_view occurrence,
                                  std::string_view what);

}  // namespace jix

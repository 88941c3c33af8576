// The payment and expiry reminders of cards and bank accounts, and the store step of dismissing
// a card reminder.
#include "jix-worker/src/cards/reminders.hpp"

#include <string>
#include <utility>

#include "jix-worker/src/cards/bank_accounts.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/crypto/seal_opener.hpp"
#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/store/sealed_rows.hpp"

namespace jix {
namespace {

constexpr std::int64_t kDaysPastShown = 10;    // a payment stays this long after its due date
constexpr std::int64_t kExpiryDaysShown = 30;  // an expiry stays this long after its day

// The due date of the month at `offset` from the walk's month.
std::int64_t month_due_date(const MonthWalk& walk, int offset) {
  // Months are counted from year 0 so that an offset can cross a year's end. For January 2025 and
  // offset -1 the index is 2025 * 12 + 0 - 1 = 24299, which divides into year 2024 and remainder
  // 11, hence month 12.
  const std::int64_t index = walk.year * 12 + (walk.month - 1) + offset;
  const std::int64_t year = floor_div(index, 12);
  const int month = static_cast<int>(index - year * 12) + 1;
  const std::int64_t length = month_length(year, month);
  // A due day beyond the month's end falls on its last day: 31 gives 28 February in 2025 and 30 in
  // April.
  return days_from_civil(year, month, static_cast<int>(walk.due_day < length ? walk.due_day : length));
}

// The stored text has to equal the occurrence built by day_reminder character for character, so
// the two formats must change together. A dismissal names one date and hence hides that occurrence
// alone; next month's payment shows again.
bool dismissed(const std::optional<std::string>& reminded, std::int64_t day) {
  return reminded && *reminded == format_date(day) + "T00:00";
}

// Runs a scan's statement and hands each row to visit(row, opener, reminders), which gives a
// DbResult<void>; the opener is there when a key is. The first error fails the scan.
template <class Visit>
DbResult<std::vector<DueReminder>> scan_rows(const Database& db, std::string_view sql,
                                             const std::optional<DataKey>& key, Visit&& visit) {
  auto st = Statement::prepare(db, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  // One opener serves all rows of the scan. Without a key it stays empty, and the visitors then
  // fall back to their general titles.
  std::optional<SealOpener> opener;
  if (key) opener.emplace(*key);
  std::vector<DueReminder> reminders;
  // visit appends to the shared list itself and may add none, one or several reminders for a row.
  // If a later row fails, the list gathered so far is dropped with the error.
  auto done = each_row(*st, [&](const Statement& s) { return visit(s, opener, reminders); });
  if (!done) return std::unexpected(std::move(done.error()));
  return reminders;
}

}  // namespace

DueReminder day_reminder(std::string_view kind, std::string_view what, std::int64_t id, std::int64_t day,
                         std::int64_t today, std::string title) {
  // The same text serves as occurrence, start and end. It is also the form that dismissed compares
  // with, so a dismissal must store it unchanged to have an effect.
  const std::string occurrence = format_date(day) + "T00:00";
  return DueReminder{day * kMinutesPerDay, qv::Json::object({{"kind", kind},
                                                             {"what", what},
                                                             {"id", id},
                                                             {"occurrence", occurrence},
                                                             {"title", std::move(title)},
                                                             {"all_day", true},
                                                             {"start", occurrence},
                                                             {"end", occurrence},
                                                             {"location", ""},
                                                             {"past", day < today}})};
}

MonthWalk start_month_walk(std::int64_t today, std::int64_t due_day) {
  const CivilDate date = civil_from_days(today);
  // Starting at last month lets a payment from the end of that month still show in the first days
  // of this one.
  return MonthWalk{date.year, date.month, due_day, -1};
}

std::optional<std::int64_t> first_monthly_due(MonthWalk& walk, std::int64_t today, std::int64_t lead) {
  while (walk.next_offset <= 1) {
    // The offset moves on before the test, so the month is used up even when it is the one
    // returned. latest_monthly_due relies on this to continue with the month after it.
    const std::int64_t due = month_due_date(walk, walk.next_offset++);
    if (due - lead <= today) return due;
  }
  return std::nullopt;
}

std::int64_t latest_monthly_due(MonthWalk& walk, std::int64_t start, std::int64_t today, std::int64_t lead) {
  std::int64_t kept = start;
  while (walk.next_offset <= 1) {
    const std::int64_t due = month_due_date(walk, walk.next_offset++);
    // Due dates rise from month to month, so the last one that has reached its reminder day wins.
    // When none of the remaining months qualifies, `start` comes back unchanged.
    if (due - lead <= today && due >= kept) kept = due;
  }
  return kept;
}

// With today 28 March 2025, due day 5 and a lead of 10, the candidates are 5 February, 5 March and
// 5 April. 5 April less 10 days is 26 March, already reached, so 5 April is the answer. With a
// lead of 3 it would be reached on 2 April, so 5 March is kept, and at 23 days past it gives none.
std::optional<std::int64_t> monthly_due_date(std::int64_t today, std::int64_t due_day, std::int64_t lead) {
  MonthWalk walk = start_month_walk(today, due_day);
  const std::optional<std::int64_t> first = first_monthly_due(walk, today, lead);
  if (!first) return std::nullopt;
  const std::int64_t latest = latest_monthly_due(walk, *first, today, lead);
  // Exactly 10 days past still shows. The test comes after the latest date is chosen, so an old
  // payment does not hide an upcoming one.
  if (latest < today - kDaysPastShown) return std::nullopt;
  return latest;
}

DbResult<std::vector<DueReminder>> card_due_reminders(const Database& db, std::int64_t now,
                                                      const std::optional<DataKey>& key) {
  // `now` counts minutes, and dividing by the minutes of a day gives the day number the month walk
  // works with.
  const std::int64_t today = floor_div(now, kMinutesPerDay);
  // The columns are read by position below, so the order in the SELECT and the indexes 0 to 8 must
  // change together. A row is picked when either reminder is set, which is why the due day and
  // both reminders are read as optional.
  return scan_rows(
      db,
      "SELECT id, due_day, due_remind, due_reminded, expires, expiry_remind, expiry_reminded, "
      "payload, nonce FROM card WHERE deleted_at IS NULL AND closed = 0 AND (due_remind IS "
      "NOT NULL OR expiry_remind IS NOT NULL)",
      key,
      [&](const Statement& s, std::optional<SealOpener>& opener,
          std::vector<DueReminder>& reminders) -> DbResult<void> {
        auto id = s.read_integer(0);
        if (!id) return std::unexpected(std::move(id.error()));
        auto due_day = s.read_optional_integer(1);
        if (!due_day) return std::unexpected(std::move(due_day.error()));
        auto due_remind = s.read_optional_integer(2);
        if (!due_remind) return std::unexpected(std::move(due_remind.error()));
        auto due_reminded = s.read_optional_text(3);
        if (!due_reminded) return std::unexpected(std::move(due_reminded.error()));
        auto expires = s.read_text(4);
        if (!expires) return std::unexpected(std::move(expires.error()));
        auto expiry_remind = s.read_optional_integer(5);
        if (!expiry_remind) return std::unexpected(std::move(expiry_remind.error()));
        auto expiry_reminded = s.read_optional_text(6);
        if (!expiry_reminded) return std::unexpected(std::move(expiry_reminded.error()));
        auto payload = s.read_bytes(7);
        if (!payload) return std::unexpected(std::move(payload.error()));
        auto nonce = s.read_bytes(8);
        if (!nonce) return std::unexpected(std::move(nonce.error()));

        // The label, opened once and only for a card that shows a reminder.
        std::optional<std::optional<std::string>> opened;
        // The outer optional records that opening was tried, the inner one whether it gave a
        // label. A card with both reminders is so opened once, and a failed attempt is not
        // repeated for the second title.
        const auto label = [&]() -> const std::optional<std::string>& {
          if (!opened) {
            opened.emplace();
            if (opener) {
              if (auto record = open_card(*opener, *id, *payload, *nonce)) {
                *opened = card_label(*record);
                // The label is taken before the wipe, since it is made from the opened record,
                // which is not needed afterwards.
                wipe_card_secrets(*record);
              }
            }
          }
          return *opened;
        };
        // The outer star reads the result and the inner value may still be none. A card picked for
        // its expiry reminder can lack either of these, and then it has no payment reminder.
        if (*due_day && *due_remind) {
          if (auto day = monthly_due_date(today, **due_day, **due_remind);
              day && !dismissed(*due_reminded, *day))
            reminders.push_back(day_reminder("card", "due", *id, *day, today,
                                             label() ? *label() + ": payment due" : "A card payment is due"));
        }
        // The check guards the parsing below: std::stoll and std::stoi would throw on an empty or
        // malformed text. Such a card simply gets no expiry reminder.
        if (*expiry_remind && parse_card_expiry(*expires)) {
          const std::int64_t year = std::stoll(expires->substr(0, 4));
          const int month = std::stoi(expires->substr(5, 2));
          // A card counts as valid through the last day of its month, so "2027-02" gives 28
          // February 2027.
          const std::int64_t day = days_from_civil(year, month, month_length(year, month));
          // Both ends of the window count. For 28 February 2027 and a reminder of 30 days, the
          // item shows from 29 January to 30 March 2027 unless that day was dismissed.
          if (today - kExpiryDaysShown <= day && day - **expiry_remind <= today &&
              !dismissed(*expiry_reminded, day))
            reminders.push_back(day_reminder("card", "expiry", *id, day, today,
                                             label() ? *label() + ": expires " + card_expiry_shown(*expires)
                                                     : std::string("A card expires soon")));
        }
        return {};
      });
}

DbResult<std::vector<DueReminder>> bank_due_reminders(const Database& db, std::int64_t now,
                                                      const std::optional<DataKey>& key) {
  const std::int64_t today = floor_div(now, kMinutesPerDay);
  // Here the query itself demands both the due day and the reminder, so the two can be read as
  // plain integers, unlike in the card scan.
  return scan_rows(db,
                   "SELECT id, due_day, due_remind, due_reminded, payload, nonce FROM bank WHERE "
                   "deleted_at IS NULL AND closed = 0 AND due_day IS NOT NULL AND due_remind IS NOT NULL",
                   key,
                   [&](const Statement& s, std::optional<SealOpener>& opener,
                       std::vector<DueReminder>& reminders) -> DbResult<void> {
                     auto id = s.read_integer(0);
                     if (!id) return std::unexpected(std::move(id.error()));
                     auto due_day = s.read_integer(1);
                     if (!due_day) return std::unexpected(std::move(due_day.error()));
                     auto due_remind = s.read_integer(2);
                     if (!due_remind) return std::unexpected(std::move(due_remind.error()));
                     auto due_reminded = s.read_optional_text(3);
                     if (!due_reminded) return std::unexpected(std::move(due_reminded.error()));
                     auto payload = s.read_bytes(4);
                     if (!payload) return std::unexpected(std::move(payload.error()));
                     auto nonce = s.read_bytes(5);
                     if (!nonce) return std::unexpected(std::move(nonce.error()));
                     const std::optional<std::int64_t> day = monthly_due_date(today, *due_day, *due_remind);
                     // Leaving before the payload is opened means that an account with nothing to
                     // show is not decrypted. The empty result is a success, so the scan goes on
                     // with the next row.
                     if (!day || dismissed(*due_reminded, *day)) return {};
                     // The general title stays when there is no key or the payload does not open,
                     // so a failed opening costs the label and not the reminder.
                     std::string title = "A payment is due";
                     if (opener) {
                       if (auto record = open_bank_account(*opener, *id, *payload, *nonce)) {
                         title = bank_account_label(*record) + ": payment due";
                         wipe_account_secrets(*record);
                       }
                     }
                     reminders.push_back(day_reminder("account", "due", *id, *day, today, std::move(title)));
                     return {};
                   });
}

DbResult<bool> mark_card_reminded(const Database& db, std::int64_t id, std::string_view occurrence,
                                  std::string_view what) {
  // The column cannot be a bound parameter, so one of two fixed statements is chosen. Both number
  // their parameters alike, ?1 for the id and ?2 for the occurrence, which lets one call serve
  // both.
  const std::string_view sql =
      what == "expiry" ? "UPDATE card SET expiry_reminded = ?2 WHERE id = ?1 AND deleted_at IS NULL"
                       : "UPDATE card SET due_reminded = ?2 WHERE id = ?1 AND deleted_at IS NULL";
  auto changed = execute_with(db, sql, {id, occurrence});
  if (!changed) return std::unexpected(std::move(changed.error()));
  // An unknown or deleted card changes no row and gives false, not an error; errors are kept for a
  // statement that fails.
  return *changed == 1;
}

}  // namespace jix

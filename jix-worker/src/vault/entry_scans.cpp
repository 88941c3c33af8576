// The two read-only scans over the live entries that other lists need: the expiry reminders of
// the due list and the category of every entry for the category list's log-in counts.
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/cards/reminders.hpp"
#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/sealed_rows.hpp"
#include "jix-worker/src/store/try.hpp"
#include "jix-worker/src/vault/vault.hpp"

namespace jix {
namespace {

// With today as day 100, an entry that expired on day 70 is still listed and one from day 69 is
// not.
constexpr std::int64_t kDaysPastShown = 30;

}  // namespace

// The dates are read from plain columns, so the scan works without a key too. The title is inside
// the seal: without a key, or when a row does not open, the reminder keeps its general title.
DbResult<std::vector<DueReminder>> vault_expiry_reminders(const Database& db, std::int64_t now,
                                                          const std::optional<DataKey>& key) {
  auto st = Statement::prepare(db,
                               "SELECT id, payload, nonce, expires, expiry_remind, expiry_reminded FROM vault_entry "
                               "WHERE deleted_at IS NULL AND expires IS NOT NULL AND expiry_remind IS NOT NULL");
  if (!st) return std::unexpected(std::move(st.error()));
  // now counts minutes and becomes a day number, to be compared with the days from parse_date.
  // Flooring puts minute -1 on day -1, where plain division would give day 0.
  const std::int64_t today = floor_div(now, kMinutesPerDay);
  std::vector<DueReminder> reminders;
  std::optional<SealOpener> opener;
  if (key) opener.emplace(*key);
  auto done = each_sealed_row(*st, [&](const Statement& s, SealedRow&& row) -> DbResult<void> {
    auto expires = s.read_text(3);
    if (!expires) return std::unexpected(std::move(expires.error()));
    auto remind = s.read_integer(4);
    if (!remind) return std::unexpected(std::move(remind.error()));
    auto reminded = s.read_optional_text(5);
    if (!reminded) return std::unexpected(std::move(reminded.error()));
    auto day = parse_date(*expires);
    // A date that does not parse drops just this row, and the scan goes on.
    if (!day) return {};
    // An entry that expires on day 110 with a reminder 7 days before is listed from day 103 up to
    // and including day 140.
    if (*day < today - kDaysPastShown || *day - *remind > today) return {};
    // The mark names the expiry date it was set for, so it hides the reminder for that date alone.
    // A mark left from another date has no effect.
    if (*reminded && **reminded == format_date(*day) + "T00:00") return {};
    std::string title = "A log-in or key expires";
    if (opener) {
      if (auto record = open_vault_entry(*opener, row.id, row.payload, row.nonce))
        title = std::string(member_text(*record, "title")) + ": expires";
    }
    reminders.push_back(day_reminder("login", "expiry", row.id, *day, today, std::move(title)));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return reminders;
}

// The category id is inside the seal, so SQL can't do the counting. The result holds one id for
// each live entry that opens and has a category, with repeats, for the caller to count. The ids
// are as stored, not checked against the categories.
DbResult<std::vector<std::int64_t>> vault_entries_per_category(const Database& db, const DataKey& key) {
  auto st = Statement::prepare(db, "SELECT id, payload, nonce FROM vault_entry WHERE deleted_at IS NULL");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::int64_t> ids;
  SealOpener opener(key);
  auto done = each_sealed_row(*st, [&](const Statement&, SealedRow&& row) -> DbResult<void> {
    auto record = open_vault_entry(opener, row.id, row.payload, row.nonce);
    if (!record) return {};
    if (auto category = whole_number_member(*record, "category_id")) ids.push_back(*category);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return ids;
}

}  // namespace jix

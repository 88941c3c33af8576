/*
 * Gathers the reminders that are due at one local minute and stores their dismissals.
 * events_due_function checks the session and database, takes the local time once and passes it to
 * due_reminders, which joins the scans of events, tasks, cards, bank accounts and vault entries
 * and sorts them by key. events_dismiss_function checks its arguments and has mark_reminded store
 * the occurrence text for the chosen record. The two halves meet in that text: the event scan
 * skips an occurrence whose formatted start equals the stored one.
 */
#include "jix-worker/src/events/due/due_list.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/cards/reminders.hpp"
#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/projects/projects.hpp"
#include "jix-worker/src/store/sealed_rows.hpp"
#include "jix-worker/src/vault/vault.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;
using qv::worker::worker_error;

namespace {

constexpr std::int64_t kWindowBefore = 43200;  // 30 days, in minutes
constexpr const char* kGone = "That event no longer exists.";

void append(std::vector<DueReminder>& to, std::vector<DueReminder>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// A text member, or "" when it is absent or not text.
std::string text_or_empty(const Json& data, std::string_view key) {
  const Json& v = member_or_null(data, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

DbResult<std::vector<DueReminder>> event_due_reminders(const Database& db, std::int64_t now) {
  auto st = Statement::prepare(db, std::string("SELECT ") + std::string(kEventColumns) +
                                       " FROM event e WHERE e.deleted_at IS NULL AND e.remind IS NOT NULL");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<DueReminder> reminders;
  auto done = each_row(*st, [&](const Statement& s) -> DbResult<void> {
    auto event = read_event_row(s);
    if (!event) return std::unexpected(std::move(event.error()));
    // The query leaves out rows with no remind; a remind of 0 means due at the start itself.
    const std::int64_t lead = event->remind.value_or(0);
    // The range reaches lead minutes past now because an occurrence that near is already due: with
    // now 1000000 and remind 30, a start at 1000030 is included and one at 1000031 isn't. The
    // lower end still lets in what ended within the last 43200 minutes.
    const std::vector<Occurrence> occurrences = event_occurrences(*event, now - kWindowBefore, now + lead);
    // Occurrences come in ascending order, so the search from the back gives the latest; earlier
    // ones that were never dismissed give way to it.
    const auto latest = std::find_if(occurrences.rbegin(), occurrences.rend(),
                                     [&](const Occurrence& o) { return o.first - lead <= now; });
    if (latest == occurrences.rend()) return {};
    const auto [start, end] = *latest;
    const std::string occurrence = format_date_time(start);
    // The stored text names a single occurrence, so dismissing one week of a weekly event doesn't
    // hide the next.
    if (end < now - kWindowBefore || (event->reminded && *event->reminded == occurrence)) return {};
    // title and location are moved out of event here, so nothing after this may read them. An
    // occurrence that starts exactly at now isn't past yet.
    reminders.push_back(DueReminder{start, Json::object({{"id", event->id},
                                                         {"occurrence", occurrence},
                                                         {"title", std::move(event->title)},
                                                         {"all_day", event->all_day},
                                                         {"start", occurrence},
                                                         {"end", format_date_time(end)},
                                                         {"location", std::move(event->location)},
                                                         {"past", start < now}})});
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return reminders;
}

DbResult<std::vector<DueReminder>> due_reminders(const Database& db, std::int64_t now,
                                                 const std::optional<DataKey>& key) {
  auto events = event_due_reminders(db, now);
  if (!events) return std::unexpected(std::move(events.error()));
  std::vector<DueReminder> all = std::move(*events);
  auto tasks = task_due_reminders(db, now);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  append(all, std::move(*tasks));
  auto cards = card_due_reminders(db, now, key);
  if (!cards) return std::unexpected(std::move(cards.error()));
  append(all, std::move(*cards));
  auto accounts = bank_due_reminders(db, now, key);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  append(all, std::move(*accounts));
  auto entries = vault_expiry_reminders(db, now, key);
  if (!entries) return std::unexpected(std::move(entries.error()));
  append(all, std::move(*entries));
  // Ties keep the order of the appends above: a task and a card that both have key 500 stay task
  // first, so reordering the scans would change the list.
  std::stable_sort(all.begin(), all.end(),
                   [](const DueReminder& a, const DueReminder& b) { return a.key < b.key; });
  return all;
}

DbResult<bool> mark_reminded(const Database& db, std::string_view kind, std::int64_t id,
                             std::string_view occurrence, std::string_view what) {
  // Cards go to their own function, the one kind for which what is used.
  if (kind == "card") return mark_card_reminded(db, id, occurrence, what);
  // The event statement is the default, so an empty or unknown kind is taken as an event. kind
  // only selects among fixed statements; id and occurrence fill the parameters ?1 and ?2.
  std::string_view sql = "UPDATE event SET reminded = ?2 WHERE id = ?1 AND deleted_at IS NULL";
  if (kind == "login") {
    sql = "UPDATE vault_entry SET expiry_reminded = ?2 WHERE id = ?1 AND deleted_at IS NULL";
  } else if (kind == "task") {
    sql = "UPDATE task SET reminded = ?2 WHERE id = ?1 AND deleted_at IS NULL";
  } else if (kind == "account") {
    sql = "UPDATE bank SET due_reminded = ?2 WHERE id = ?1 AND deleted_at IS NULL";
  }
  auto changed = execute_with(db, sql, {id, occurrence});
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

FunctionResult events_due_function(App& app, const Json& data, const FunctionCall& /*call*/) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  // The key is used when the secure area happens to be open; its activity time isn't renewed.
  auto due = read_memory(app, [&](const Database& db) -> DbResult<std::vector<DueReminder>> {
    // Every scan gets this same minute, so no two entries are judged at different times.
    auto now = local_now(db);
    if (!now) return std::unexpected(std::move(now.error()));
    return due_reminders(db, *now, app.data_key);
  });
  if (!due) return std::unexpected(due.error());
  Json items = Json::array();
  // The sort key isn't sent; the order of the array carries it.
  for (DueReminder& r : *due) items.push_back(std::move(r.item));
  return Json{{"due", std::move(items)}};
}

FunctionResult events_dismiss_function(App& app, const Json& data, const FunctionCall& /*call*/) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = whole_number_member(data, "id");
  if (!id) return std::unexpected(worker_error("bad_argument", "give the event's \"id\""));
  const Json& occurrence = member_or_null(data, "occurrence");
  // Text that isn't a date and time is refused here, before it can be stored where a later scan
  // compares it with a formatted start.
  if (!occurrence.is_string() || !parse_date_time(occurrence.get_ref<const std::string&>()))
    return std::unexpected(worker_error("bad_argument", "give the \"occurrence\""));
  const std::string text = occurrence.get<std::string>();
  // A missing kind becomes "" and so dismisses an event.
  const std::string kind = text_or_empty(data, "kind");
  const std::string what = text_or_empty(data, "what");
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto done = apply_change(app, [&](const Database& db) { return mark_reminded(db, kind, *id, text, what); });
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(worker_error("not_found", kGone));
  return Json{{"id", *id}};
}

}  // namespace jix

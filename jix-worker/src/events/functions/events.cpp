/*
 * Checks the event data a page sends, stores it in the event and tag tables, and reads it back as
 * JSON. A save passes through event_arguments, which gives minute and day numbers, and then
 * write_event, which turns those into the stored texts. The get, list and save functions check the
 * session and the arguments before they ask for the database, then run one store operation through
 * read_memory or apply_change; delete, restore and purge hand their operation to
 * change_one_record. An event moves from live to trash and from there back or out for good, and
 * deleted_at alone marks which state it is in. Store operations report a missing event as an empty
 * or false result, not as an error.
 */
#include "jix-worker/src/events/functions/events.hpp"

#include <utility>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/events/event_row.hpp"
#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;
using qv::worker::worker_error;
using qv::worker::worker_error_with;

namespace {

constexpr std::size_t kTitleLimit = 200;
constexpr std::size_t kLocationLimit = 200;
constexpr std::size_t kNotesLimit = 20000;
constexpr const char* kGone = "That event no longer exists.";
constexpr const char* kGiveId = "give the event's \"id\"";
// A macro, not a constant, so that it joins the SQL literals around it. It gives UTC with seconds
// and a Z, unlike starts and ends, which are local times without a zone.
#define JIX_NOW "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"

qv::worker::FunctionError bad_argument(std::string message) {
  return worker_error_with("bad_argument", std::move(message));
}

// Wants a full date-time text even for an all-day event: a bare "2024-05-01" is refused, and
// all_day changes only the wording. The key is both the member's name and the verb of the message,
// as in "Choose the date and time the event starts."
Checked<std::int64_t> event_time(const Json& value, std::string_view key, bool all_day) {
  const Json& v = member_or_null(value, key);
  if (v.is_string()) {
    if (auto m = parse_date_time(v.get_ref<const std::string&>())) return *m;
  }
  return std::unexpected(bad_argument(std::string("Choose the date") + (all_day ? "" : " and time") + " the event " +
                                      std::string(key) + "."));
}

// NOCASE sorts "beta" before "Zoo"; plain byte order would put capitals first.
DbResult<std::vector<std::string>> event_tags(const Database& db, std::int64_t id) {
  return read_texts(db,
                    "SELECT t.name FROM event_tag et JOIN tag t ON t.id = et.tag_id WHERE et.event_id = ?1 "
                    "ORDER BY t.name COLLATE NOCASE",
                    {id});
}

Checked<std::int64_t> event_id_argument(const Json& data) {
  auto id = whole_number_member(data, "id");
  if (!id) return std::unexpected(bad_argument(kGiveId));
  return *id;
}

}  // namespace

Checked<std::string> trimmed_text_argument(const Json& object, std::string_view key, std::size_t limit) {
  auto text = text_argument(object, key, limit);
  if (!text) return std::unexpected(text.error());
  return std::string(trim_white(*text));
}

// The first failed check is the one reported, and later checks build on earlier ones: the all-day
// rounding has to come before the start and end are compared, and repeat_until is held against the
// rounded start.
Checked<EventArguments> event_arguments(const Json& value) {
  if (!value.is_object()) return std::unexpected(bad_argument("give the \"event\""));
  EventArguments event;
  // An absent or null id means a new event. An id that is there but isn't a whole number is
  // refused, because taking it as none would make write_event insert a second event instead of
  // changing the first.
  if (const Json& id = member_or_null(value, "id"); !id.is_null()) {
    event.id = whole_number(id);
    if (!event.id) return std::unexpected(bad_argument("\"id\" must be a number"));
  }
  auto title = trimmed_text_argument(value, "title", kTitleLimit);
  if (!title) return std::unexpected(title.error());
  if (title->empty()) return std::unexpected(bad_argument("Enter a title for this event."));
  event.title = std::move(*title);
  // Anything but the boolean true, such as 1 or "true", gives a timed event without a refusal.
  const Json& all_day = member_or_null(value, "all_day");
  event.all_day = all_day.is_boolean() && all_day.get<bool>();
  auto starts = event_time(value, "starts", event.all_day);
  if (!starts) return std::unexpected(starts.error());
  auto ends = event_time(value, "ends", event.all_day);
  if (!ends) return std::unexpected(ends.error());
  event.starts = *starts;
  event.ends = *ends;
  // An all-day event keeps midnight of its first and of its last day, whatever times were sent:
  // minute 1500 is 01:00 on day 1 and becomes 1440. So an all-day event sent with an end earlier
  // on the same day passes the next check, with both values equal.
  if (event.all_day) {
    event.starts = day_of_minute(event.starts) * kMinutesPerDay;
    event.ends = day_of_minute(event.ends) * kMinutesPerDay;
  }
  if (event.ends < event.starts) return std::unexpected(bad_argument("An event can't end before it starts."));
  // The limit of 527040 minutes is 366 days, so a full leap year still fits; the limit itself is
  // accepted, and so is an event of no length.
  if (event.ends - event.starts > kLongestEventMinutes) {
    return std::unexpected(bad_argument("An event can last up to a year."));
  }
  // A value that isn't text is ignored and leaves the event without repeats, while an unknown word
  // is refused.
  if (const Json& repeat = member_or_null(value, "repeat"); repeat.is_string()) {
    event.repeat = repeat.get<std::string>();
    if (event.repeat != "" && event.repeat != "daily" && event.repeat != "weekly" && event.repeat != "monthly" &&
        event.repeat != "yearly") {
      return std::unexpected(bad_argument("\"repeat\" is daily, weekly, monthly, yearly or nothing"));
    }
  }
  // Absent, null and "" all mean repeats without a last day. The comparison is by day, so an event
  // starting 2024-05-01T18:00 may stop repeating on 2024-05-01.
  if (const Json& until = member_or_null(value, "repeat_until"); !until.is_null()) {
    if (!until.is_string() || !until.get_ref<const std::string&>().empty()) {
      std::optional<std::int64_t> day;
      if (until.is_string()) day = parse_date(until.get_ref<const std::string&>());
      if (!day) return std::unexpected(bad_argument("Choose the date the repeats stop, or leave it empty."));
      if (*day < day_of_minute(event.starts)) {
        return std::unexpected(bad_argument("The repeats can't stop before the event starts."));
      }
      event.repeat_until = day;
    }
  }
  // 0 is a reminder in its own right and differs from null, which means none. The upper limit,
  // 40320 = 28 * 1440 minutes, is accepted.
  if (const Json& remind = member_or_null(value, "remind"); !remind.is_null()) {
    event.remind = whole_number(remind);
    if (!event.remind || *event.remind < 0 || *event.remind > kLongestReminderMinutes) {
      return std::unexpected(bad_argument("A reminder can be set from 0 minutes to 4 weeks before."));
    }
  }
  auto location = trimmed_text_argument(value, "location", kLocationLimit);
  if (!location) return std::unexpected(location.error());
  event.location = std::move(*location);
  auto notes = trimmed_text_argument(value, "notes", kNotesLimit);
  if (!notes) return std::unexpected(notes.error());
  event.notes = unix_line_endings(*notes);
  auto tags = parse_tags(member_or_null(value, "tags"), "event");
  if (!tags) return std::unexpected(tags.error());
  event.tags = std::move(*tags);
  return event;
}

// The numbers passed to the reads are positions in this select list, counted from 0. Adding or
// moving a column means changing the texts array and the reads after it as well.
DbResult<std::optional<Json>> get_event(const Database& db, std::int64_t id) {
  auto st = prepare_with(db,
                         "SELECT title, all_day, starts, ends, location, notes, repeat, repeat_until, remind, created, "
                         "updated, deleted_at FROM event WHERE id = ?1",
                         {id});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // No row is a success without a value, which lets events_get_function tell a missing event from
  // a failed read.
  if (!*row) return std::optional<Json>();
  Json event = Json::object();
  event["id"] = id;
  // The place in the array is the column number. The nullptr keeps the place of all_day, which is
  // read as a boolean further down.
  const char* texts[] = {"title", nullptr, "starts", "ends", "location", "notes", "repeat"};
  for (int i = 0; i < 7; ++i) {
    if (!texts[i]) continue;
    auto t = st->read_text(i);
    if (!t) return std::unexpected(t.error());
    event[texts[i]] = std::move(*t);
  }
  auto all_day = st->read_boolean(1);
  if (!all_day) return std::unexpected(all_day.error());
  event["all_day"] = *all_day;
  // The nullable columns become JSON null instead of being left out, so the object has the same
  // members for every event.
  auto until = st->read_optional_text(7);
  if (!until) return std::unexpected(until.error());
  event["repeat_until"] = *until ? Json(**until) : Json(nullptr);
  auto remind = st->read_optional_integer(8);
  if (!remind) return std::unexpected(remind.error());
  event["remind"] = *remind ? Json(**remind) : Json(nullptr);
  auto created = st->read_text(9);
  if (!created) return std::unexpected(created.error());
  event["created"] = std::move(*created);
  auto updated = st->read_text(10);
  if (!updated) return std::unexpected(updated.error());
  event["updated"] = std::move(*updated);
  auto deleted_at = st->read_optional_text(11);
  if (!deleted_at) return std::unexpected(deleted_at.error());
  event["deleted_at"] = *deleted_at ? Json(**deleted_at) : Json(nullptr);
  auto tags = event_tags(db, id);
  if (!tags) return std::unexpected(tags.error());
  event["tags"] = std::move(*tags);
  return std::optional<Json>(std::move(event));
}

// The IS NOT NULL test yields 0 or 1 in SQLite, so one bound number picks the live events or the
// trash. The stored date texts sort like the times they name, which puts the latest start first;
// the id settles ties.
DbResult<Json> list_events(const Database& db, bool deleted) {
  auto st = prepare_with(db,
                         "SELECT " + std::string(kEventColumns) +
                             ", e.notes FROM event e WHERE (e.deleted_at IS NOT NULL) = ?1 ORDER BY e.starts DESC, e.id",
                         {std::int64_t{deleted ? 1 : 0}});
  if (!st) return std::unexpected(st.error());
  Json rows = Json::array();
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto row = read_event_row(*st);
    if (!row) return std::unexpected(row.error());
    // The notes follow the shared columns, so their 0-based position equals kEventColumnCount.
    // That count has to grow with kEventColumns, or this reads the wrong column.
    auto notes = st->read_text(kEventColumnCount);
    if (!notes) return std::unexpected(notes.error());
    // The notes go out only as part of the search text. A start that couldn't be parsed is minute
    // 0 and is shown as 1970-01-01T00:00.
    rows.push_back(Json{
        {"all_day", row->all_day},
        {"end", format_date_time(row->ends)},
        {"id", row->id},
        {"location", row->location},
        {"repeat", row->repeat},
        {"search", row->title + " " + row->location + " " + row->tags + " " + *notes},
        {"start", format_date_time(row->starts)},
        {"tags", row->tags},
        {"title", row->title},
    });
  }
  return Json{{"rows", std::move(rows)}};
}

// The row, its tag links and the tag clean-up form one transaction. A return before the commit
// undoes them all, so no event is left with half of its tags.
DbResult<std::optional<std::int64_t>> write_event(const Database& db, const EventArguments& event) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  const std::string starts = format_date_time(event.starts);
  const std::string ends = format_date_time(event.ends);
  const std::optional<std::string> until_text =
      event.repeat_until ? std::optional<std::string>(format_date(*event.repeat_until)) : std::nullopt;
  const SqlParam until = until_text ? SqlParam(*until_text) : SqlParam(nullptr);
  const std::int64_t all_day = event.all_day ? 1 : 0;
  std::int64_t id = 0;
  if (event.id) {
    // The reminded mark survives only when start, repeat and remind all stay the same; otherwise
    // the CASE, having no ELSE, sets NULL. Its column names mean the values before the update,
    // although starts is assigned in the same statement. IS is needed for remind because NULL =
    // NULL isn't true in SQL, and each save of an event without a reminder would clear the mark.
    auto changed = execute_with(
        db,
        "UPDATE event SET reminded = CASE WHEN starts = ?3 AND repeat = ?7 AND remind IS ?9 THEN reminded END,\n"
        "  title = ?1, all_day = ?2, starts = ?3, ends = ?4, location = ?5, notes = ?6, repeat = ?7, "
        "repeat_until = ?8, remind = ?9, updated = " JIX_NOW "\n"
        "  WHERE id = ?10 AND deleted_at IS NULL",
        {event.title, all_day, starts, ends, event.location, event.notes, event.repeat, until, event.remind, *event.id});
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::optional<std::int64_t>();  // the guard rolls back
    id = *event.id;
  } else {
    auto added = execute_with(db,
                              "INSERT INTO event (title, all_day, starts, ends, location, notes, repeat, repeat_until, "
                              "remind, created, updated) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, " JIX_NOW
                              ", " JIX_NOW ")",
                              {event.title, all_day, starts, ends, event.location, event.notes, event.repeat, until,
                               event.remind});
    if (!added) return std::unexpected(added.error());
    // Has to be read before the tag inserts below, which can change the connection's last id.
    id = last_insert_id(db);
  }
  // The links are replaced as a whole, so tags dropped from the event need no comparison with the
  // old ones. For a new event there is nothing to delete.
  if (auto r = execute_with(db, "DELETE FROM event_tag WHERE event_id = ?1", {id}); !r) {
    return std::unexpected(r.error());
  }
  // The tag has to exist before the link is made: the SELECT looks it up by name, and without a
  // row it would add no link and report no error.
  for (const std::string& tag : event.tags) {
    if (auto r = insert_tag(db, tag); !r) return std::unexpected(r.error());
    auto link = execute_with(
        db, "INSERT OR IGNORE INTO event_tag (event_id, tag_id) SELECT ?1, id FROM tag WHERE name = ?2", {id, tag});
    if (!link) return std::unexpected(link.error());
  }
  // Runs after the new links are in; before that, a tag that only this event uses would look
  // unused and be removed.
  if (auto r = delete_orphan_tags(db); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return std::optional<std::int64_t>(id);
}

// The deleted_at condition makes a repeated call change nothing and return false, so trashing
// twice keeps the first deletion time. The updated time stays as it is in both directions.
DbResult<bool> set_event_trashed(const Database& db, std::int64_t id, bool trashed) {
  auto changed = execute_with(db,
                              trashed ? "UPDATE event SET deleted_at = " JIX_NOW " WHERE id = ?1 AND deleted_at IS NULL"
                                      : "UPDATE event SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL",
                              {id});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

// A live event doesn't match and gives false, so it has to go through the trash first. If the tag
// clean-up fails, the deletion is undone with it.
DbResult<bool> purge_event(const Database& db, std::int64_t id) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto deleted = execute_with(db, "DELETE FROM event WHERE id = ?1 AND deleted_at IS NOT NULL", {id});
  if (!deleted) return std::unexpected(deleted.error());
  if (auto r = delete_orphan_tags(db); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return *deleted == 1;
}

// Also answers for an event in the trash, since get_event doesn't filter on deleted_at; the page
// can tell by that member.
FunctionResult events_get_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = event_id_argument(data);
  if (!id) return std::unexpected(id.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto event = read_memory(app, [&](const Database& db) { return get_event(db, *id); });
  if (!event) return std::unexpected(event.error());
  if (!*event) return std::unexpected(worker_error("not_found", kGone));
  return std::move(**event);
}

FunctionResult events_list_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  const Json& deleted = member_or_null(data, "deleted");
  const bool trash = deleted.is_boolean() && deleted.get<bool>();
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  return read_memory(app, [&](const Database& db) { return list_events(db, trash); });
}

// Creates or updates, depending on whether the event carries an id. The id is returned in both
// cases, which is how the page learns that of a new event.
FunctionResult events_save_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto event = event_arguments(member_or_null(data, "event"));
  if (!event) return std::unexpected(event.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto id = apply_change(app, [&](const Database& db) { return write_event(db, *event); });
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(worker_error("not_found", kGone));
  return Json{{"id", **id}};
}

// Only moves the event to the trash. A false result, for an event already there or an unknown id,
// goes with the kGone message handed over here.
FunctionResult events_delete_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kGone,
                           [](const Database& db, std::int64_t id) { return set_event_trashed(db, id, true); });
}

FunctionResult events_restore_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kGone,
                           [](const Database& db, std::int64_t id) { return set_event_trashed(db, id, false); });
}

FunctionResult events_purge_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kGone,
                           [](const Database& db, std::int64_t id) { return purge_event(db, id); });
}

}  // namespace jix

// The file's own macros end with it, also where a unity build goes on with another file.
#undef JIX_NOW

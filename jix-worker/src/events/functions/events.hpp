// Calendar events: the checking of an event sent by a page, the store operations that the
// worker functions and the export and import share, and the six worker functions that show and
// change events. Events are not sealed and write no audit row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/notes/notes.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/function_error.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

inline constexpr std::int64_t kLongestEventMinutes = 527040;
inline constexpr std::int64_t kLongestReminderMinutes = 40320;

// The checked arguments of one save.
struct EventArguments {
  std::optional<std::int64_t> id;  // none: a new event
  std::string title;
  bool all_day = false;
  std::int64_t starts = 0;  // minute numbers
  std::int64_t ends = 0;
  std::string location;
  std::string notes;
  std::string repeat;
  std::optional<std::int64_t> repeat_until;  // day number
  std::optional<std::int64_t> remind;
  std::vector<std::string> tags;
};

// text_argument with the kept value trimmed of White_Space (the limit counts the text as sent).
Checked<std::string> trimmed_text_argument(const qv::Json& object, std::string_view key, std::size_t limit);

Checked<EventArguments> event_arguments(const qv::Json& value);

// The event object (live or trashed), or none when no row has the id.
DbResult<std::optional<qv::Json>> get_event(const Database& db, std::int64_t id);
// {"rows": [...]}: the live events, or the trash when `deleted`.
DbResult<qv::Json> list_events(const Database& db, bool deleted);
// The event's id; none when an update finds no live event of that id (nothing stays then).
DbResult<std::optional<std::int64_t>> write_event(const Database& db, const EventArguments& event);
// True when exactly one row changed.
DbResult<bool> set_event_trashed(const Database& db, std::int64_t id, bool trashed);
// True when an event in the trash was deleted; orphan tags go in any case.
DbResult<bool> purge_event(const Database& db, std::int64_t id);

qv::worker::FunctionResult events_get_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult events_list_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult events_save_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult events_delete_function(App& app, const qv::Json& data,
                                                  const qv::worker::FunctionCall& call);
qv::worker::FunctionResult events_restore_function(App& app, const qv::Json& data,
                                                   const qv::worker::FunctionCall& call);
qv::worker::FunctionResult events_purge_function(App& app, const qv::Json& data,
                                                 const qv::worker::FunctionCall& call);

}  // namespace jix

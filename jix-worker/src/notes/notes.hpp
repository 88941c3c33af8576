// Notes: plain-text records with a title, a body, tags, an optional category, the pinned and
// archived flags and a trash. Their table rows, the shared operations that the list, events and
// the export and import use, and the six worker functions that show and change one note.
// Notes are not sealed and write no audit row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/function_error.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

template <class T>
using Checked = std::expected<T, qv::worker::FunctionError>;

// The checked arguments of one save.
struct NoteArguments {
  std::optional<std::int64_t> id;           // none: a new note
  std::optional<std::int64_t> category_id;  // stored only when it names a live category
  std::string title;                        // stripped at both ends
  std::string body;                         // Unix line endings, stripped at the end
  std::vector<std::string> tags;
};

// An optional text member of at most `limit` characters as sent (missing or null: "").
Checked<std::string> text_argument(const qv::Json& object, std::string_view key, std::size_t limit);
// An optional true-or-false member (missing or null: none).
Checked<std::optional<bool>> flag_argument(const qv::Json& object, std::string_view key);

// The title a note is shown under: its title, else the first body line left after white space
// and leading '#' marks are taken off, cut to 80 characters, else "Untitled".
std::string make_shown_title(std::string_view title, std::string_view body);

Checked<NoteArguments> note_arguments(const qv::Json& value);

// The note object (live or trashed), or none when no row has the id.
DbResult<std::optional<qv::Json>> get_note(const Database& db, std::int64_t id);
// The note's id; none when an update finds no live note of that id.
DbResult<std::optional<std::int64_t>> write_note(const Database& db, const NoteArguments& note);
// True when exactly one row changed.
DbResult<bool> set_note_trashed(const Database& db, std::int64_t id, bool trashed);
// True when a note in the trash was deleted.
DbResult<bool> purge_note(const Database& db, std::int64_t id);
// Makes sure a tag of that name exists (a name equal but for case adds nothing).
DbResult<std::int64_t> insert_tag(const Database& db, std::string_view name);
// The flag statement of notes.flag (none leaves a flag as it is); true when a live note matched.
DbResult<bool> set_note_flags(const Database& db, std::int64_t id, std::optional<bool> pinned,
                              std::optional<bool> archived);

// The worker functions.
qv::worker::FunctionResult notes_get_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult notes_save_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult notes_flag_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult notes_delete_function(App& app, const qv::Json& data,
                                                 const qv::worker::FunctionCall& call);
qv::worker::FunctionResult notes_restore_function(App& app, const qv::Json& data,
                                                  const qv::worker::FunctionCall& call);
qv::worker::FunctionResult notes_purge_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);

}  // namespace jix

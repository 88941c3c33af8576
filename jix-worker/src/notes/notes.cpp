/*
 * Reads, saves, flags, trashes, restores and purges single notes. A save goes through
 * note_arguments, which checks and tidies the input, and then write_note, which stores the row,
 * its tags and its full-text row in one transaction. The full-text row has the note's id as its
 * rowid, and the notes search joins on that. Deleting only marks a note with a time, and purging
 * removes the row for good. The get, save and flag requests check session and arguments before
 * they ask for the database.
 */
#include "jix-worker/src/notes/notes.hpp"

#include <utility>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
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
// Both limits count characters, not bytes.
constexpr std::size_t kBodyLimit = 200000;
constexpr std::size_t kShownTitleChars = 80;
constexpr const char* kGone = "That note no longer exists.";
constexpr const char* kGiveId = "give the note's \"id\"";

qv::worker::FunctionError bad_argument(std::string message) {
  return worker_error_with("bad_argument", std::move(message));
}

// White_Space taken off the end only.
std::string_view trim_white_end(std::string_view s) {
  // Finds the end through the fully trimmed view: in "  a b  " that view starts at 2 and has 3
  // bytes, so 5 are kept and the leading spaces stay.
  std::string_view t = trim_white(s);
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// The first `n` characters of a text.
std::string first_characters(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the character: 0xC3, which starts "é", gives 2. A stray
    // continuation byte counts as one character.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Keeps a sequence cut off at the end of the text from running past it.
    i += std::min(len, s.size() - i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Sorted without regard to ASCII case, so the order doesn't depend on how the tags were entered.
DbResult<std::vector<std::string>> note_tags(const Database& db, std::int64_t id) {
  return read_texts(db,
                    "SELECT t.name FROM note_tag nt JOIN tag t ON t.id = nt.tag_id WHERE nt.note_id = ?1 "
                    "ORDER BY t.name COLLATE NOCASE",
                    {id});
}

// The id argument of the one-note functions.
Checked<std::int64_t> note_id_argument(const Json& data) {
  auto id = whole_number_member(data, "id");
  if (!id) return std::unexpected(bad_argument(kGiveId));
  return *id;
}

}  // namespace

// Absent or null reads as "", so a caller can't tell it from an empty text. Anything else that
// isn't text is refused.
Checked<std::string> text_argument(const Json& object, std::string_view key, std::size_t limit) {
  const Json& v = member_or_null(object, key);
  if (v.is_null()) return std::string();
  if (!v.is_string()) return std::unexpected(bad_argument(quoted(key) + " must be text"));
  const std::string& text = v.get_ref<const std::string&>();
  if (scalar_count(text) > limit) {
    return std::unexpected(bad_argument("The " + std::string(key) + " is too long. Please keep it to " +
                                        std::to_string(limit) + " characters or fewer."));
  }
  return text;
}

// Has three outcomes: true, false, or none when the flag isn't given, which set_note_flags takes
// as leave unchanged.
Checked<std::optional<bool>> flag_argument(const Json& object, std::string_view key) {
  const Json& v = member_or_null(object, key);
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return std::unexpected(bad_argument(quoted(key) + " is true or false"));
  return std::optional<bool>(v.get<bool>());
}

std::string make_shown_title(std::string_view title, std::string_view body) {
  // A real title is returned whole; the limit of 80 characters applies only to a line taken from
  // the body.
  if (!title.empty()) return std::string(title);
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
    std::string_view line = body.substr(start, (end == std::string_view::npos ? body.size() : end) - start);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    // Trimmed once to reach the leading '#' and again to drop the space behind them, so "\n##
    // Shopping \nmilk" gives "Shopping". A line of '#' alone ends up empty and the next one is
    // tried.
    line = trim_white(line);
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = trim_white(line);
    if (!line.empty()) return first_characters(line, kShownTitleChars);
    start = next;
  }
  return "Untitled";
}

// Turns the request's note into checked arguments for write_note, and serves the import as well.
// The first fault found is returned and nothing is stored.
Checked<NoteArguments> note_arguments(const Json& value) {
  if (!value.is_object()) return std::unexpected(bad_argument("give the \"note\""));
  NoteArguments note;
  // Without an id the note is a new one; with an id, write_note updates that note.
  if (const Json& id = member_or_null(value, "id"); !id.is_null()) {
    note.id = whole_number(id);
    if (!note.id) return std::unexpected(bad_argument("\"id\" must be a number"));
  }
  auto title = text_argument(value, "title", kTitleLimit);
  if (!title) return std::unexpected(title.error());
  // Trimmed after the length check, so surrounding white space counts towards the 200.
  note.title = std::string(trim_white(*title));
  auto body = text_argument(value, "body", kBodyLimit);
  if (!body) return std::unexpected(body.error());
  // Only the end is trimmed, because white space at the start may be the first line's indentation.
  note.body = std::string(trim_white_end(unix_line_endings(*body)));
  if (note.title.empty() && trim_white(note.body).empty()) {
    return std::unexpected(bad_argument("Write a title or some text before saving."));
  }
  // Only the form is checked here; write_note looks up whether the category exists.
  if (const Json& c = member_or_null(value, "category_id"); !c.is_null()) {
    note.category_id = whole_number(c);
    if (!note.category_id) return std::unexpected(bad_argument("\"category_id\" is a category's id"));
  }
  auto tags = parse_tags(member_or_null(value, "tags"), "note");
  if (!tags) return std::unexpected(tags.error());
  note.tags = std::move(*tags);
  return note;
}

// None when no row has the id. A note in the trash is returned too, with its deleted_at set.
DbResult<std::optional<Json>> get_note(const Database& db, std::int64_t id) {
  auto st = prepare_with(db,
                         "SELECT title, body, pinned, archived, created, updated, deleted_at, category_id, (SELECT "
                         "g.name FROM category g WHERE g.id = note.category_id) FROM note WHERE id = ?1",
                         {id});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Json>();
  auto title = st->read_text(0);
  if (!title) return std::unexpected(title.error());
  auto body = st->read_text(1);
  if (!body) return std::unexpected(body.error());
  auto pinned = st->read_boolean(2);
  if (!pinned) return std::unexpected(pinned.error());
  auto archived = st->read_boolean(3);
  if (!archived) return std::unexpected(archived.error());
  auto created = st->read_text(4);
  if (!created) return std::unexpected(created.error());
  auto updated = st->read_text(5);
  if (!updated) return std::unexpected(updated.error());
  auto deleted_at = st->read_optional_text(6);
  if (!deleted_at) return std::unexpected(deleted_at.error());
  auto category_id = st->read_optional_integer(7);
  if (!category_id) return std::unexpected(category_id.error());
  auto category = st->read_optional_text(8);
  if (!category) return std::unexpected(category.error());
  auto tags = note_tags(db, id);
  if (!tags) return std::unexpected(tags.error());
  // Tags are an array here, while the notes list gives them as one text joined by commas.
  Json note = {
      {"id", id},
      {"title", *title},
      {"body", *body},
      {"pinned", *pinned},
      {"archived", *archived},
      {"created", *created},
      {"updated", *updated},
      {"deleted_at", *deleted_at ? Json(**deleted_at) : Json(nullptr)},
      {"category_id", *category_id ? Json(**category_id) : Json(nullptr)},
      {"category", category->value_or("")},
      {"tags", *tags},
      {"shown_title", make_shown_title(*title, *body)},
  };
  return std::optional<Json>(std::move(note));
}

// An existing name is left as it is and 0 rows are reported. No id comes back, so write_note finds
// the tag by its name.
DbResult<std::int64_t> insert_tag(const Database& db, std::string_view name) {
  return execute_with(db, "INSERT INTO tag (name) VALUES (?1) ON CONFLICT (name) DO NOTHING", {name});
}

// Adds a note or updates a live one and answers its id, or none when the id belongs to no note
// outside the trash. Pinned and archived aren't part of the arguments, and an update leaves them
// alone.
DbResult<std::optional<std::int64_t>> write_note(const Database& db, const NoteArguments& note) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  std::int64_t id = 0;
  if (note.id) {
    // The inner SELECT yields NULL for a category that doesn't exist or was merged into another,
    // so the note is saved without a category instead of failing.
    auto changed = execute_with(db,
                                "UPDATE note SET title = ?1, body = ?2, category_id = (SELECT id FROM category WHERE "
                                "id = ?4 AND merged_into IS NULL), updated = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
                                "WHERE id = ?3 AND deleted_at IS NULL",
                                {note.title, note.body, *note.id, note.category_id});
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::optional<std::int64_t>();  // the guard rolls back
    id = *note.id;
  } else {
    auto added = execute_with(db,
                              "INSERT INTO note (title, body, category_id, created, updated) VALUES (?1, ?2, (SELECT "
                              "id FROM category WHERE id = ?3 AND merged_into IS NULL), strftime('%Y-%m-%dT%H:%M:%SZ', "
                              "'now'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
                              {note.title, note.body, note.category_id});
    if (!added) return std::unexpected(added.error());
    // Must be read before the tags are inserted, since a new tag row would replace the last id.
    id = last_insert_id(db);
  }
  // Links are rebuilt from the arguments, so a tag taken off the note loses its link. For a new
  // note this matches nothing.
  if (auto r = execute_with(db, "DELETE FROM note_tag WHERE note_id = ?1", {id}); !r) return std::unexpected(r.error());
  std::string joined;
  for (const std::string& tag : note.tags) {
    if (auto r = insert_tag(db, tag); !r) return std::unexpected(r.error());
    // OR IGNORE lets the same tag appear twice in the arguments without failing on the second
    // link.
    auto link = execute_with(db, "INSERT OR IGNORE INTO note_tag (note_id, tag_id) SELECT ?1, id FROM tag WHERE name = ?2",
                             {id, tag});
    if (!link) return std::unexpected(link.error());
    // The index gets the tags as one text: home and food become "home food".
    if (!joined.empty()) joined += ' ';
    joined += tag;
  }
  // The index row is replaced whole, which covers new and changed notes with the same two
  // statements.
  if (auto r = execute_with(db, "DELETE FROM note_fts WHERE rowid = ?1", {id}); !r) return std::unexpected(r.error());
  if (auto r = execute_with(db, "INSERT INTO note_fts (rowid, title, body, tags) VALUES (?1, ?2, ?3, ?4)",
                            {id, note.title, note.body, joined});
      !r) {
    return std::unexpected(r.error());
  }
  // Comes after the linking, because a tag inserted above has no link until then and would itself
  // look orphaned.
  if (auto r = delete_orphan_tags(db); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return std::optional<std::int64_t>(id);
}

// Each statement matches only a note in the opposite state, so trashing twice answers false and
// keeps the first time. The full-text row stays, which is what lets the trash view be searched.
DbResult<bool> set_note_trashed(const Database& db, std::int64_t id, bool trashed) {
  auto changed = execute_with(db,
                              trashed ? "UPDATE note SET deleted_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = "
                                        "?1 AND deleted_at IS NULL"
                                      : "UPDATE note SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL",
                              {id});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

DbResult<bool> purge_note(const Database& db, std::int64_t id) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  // Only a note already in the trash is removed; for a live one nothing matches and the answer is
  // false.
  auto deleted = execute_with(db, "DELETE FROM note WHERE id = ?1 AND deleted_at IS NOT NULL", {id});
  if (!deleted) return std::unexpected(deleted.error());
  // The index row goes only along with its note. Without the check, a refused purge would take a
  // live note out of the search.
  if (*deleted == 1) {
    if (auto r = execute_with(db, "DELETE FROM note_fts WHERE rowid = ?1", {id}); !r) return std::unexpected(r.error());
  }
  if (auto r = delete_orphan_tags(db); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return *deleted == 1;
}

// Changes the given flags of a live note. Its updated time isn't touched, so flagging doesn't
// count as an edit in the list's order.
DbResult<bool> set_note_flags(const Database& db, std::int64_t id, std::optional<bool> pinned,
                              std::optional<bool> archived) {
  // None becomes NULL, and coalesce then keeps the column. With pinned true and archived not
  // given, 1 and NULL are bound and only pinned changes.
  auto as_int = [](std::optional<bool> b) { return b ? std::optional<std::int64_t>(*b ? 1 : 0) : std::nullopt; };
  auto changed = execute_with(db,
                              "UPDATE note SET pinned = coalesce(?2, pinned), archived = coalesce(?3, archived) WHERE "
                              "id = ?1 AND deleted_at IS NULL",
                              {id, as_int(pinned), as_int(archived)});
  if (!changed) return std::unexpected(changed.error());
  // SQLite counts matched rows even if their values stay the same, so setting a flag that is
  // already set still answers true.
  return *changed == 1;
}

FunctionResult notes_get_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = note_id_argument(data);
  if (!id) return std::unexpected(id.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto note = read_memory(app, [&](const Database& db) { return get_note(db, *id); });
  if (!note) return std::unexpected(note.error());
  // Only an id without a row ends here, as get_note also returns trashed notes.
  if (!*note) return std::unexpected(worker_error("not_found", kGone));
  return std::move(**note);
}

FunctionResult notes_save_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  // An absent "note" arrives as null, which note_arguments refuses because it isn't an object.
  auto note = note_arguments(member_or_null(data, "note"));
  if (!note) return std::unexpected(note.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto id = apply_change(app, [&](const Database& db) { return write_note(db, *note); });
  if (!id) return std::unexpected(id.error());
  // Also the answer for a note in the trash, which has to be restored before it can be saved.
  if (!*id) return std::unexpected(worker_error("not_found", kGone));
  // The time is set by SQL inside write_note, so the stored value is read back for the answer.
  auto updated = read_memory(app, [&](const Database& db) -> DbResult<std::string> {
    auto st = prepare_with(db, "SELECT updated FROM note WHERE id = ?1", {**id});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError::no_row());
    return st->read_text(0);
  });
  if (!updated) return std::unexpected(updated.error());
  // The title is the one to show, so a note saved without a title answers with its first line of
  // text.
  return Json{{"id", **id}, {"title", make_shown_title(note->title, note->body)}, {"updated", *updated}};
}

FunctionResult notes_flag_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = note_id_argument(data);
  if (!id) return std::unexpected(id.error());
  auto pinned = flag_argument(data, "pinned");
  if (!pinned) return std::unexpected(pinned.error());
  // Both flags are read before the change, so a bad "archived" leaves a valid "pinned" unapplied.
  auto archived = flag_argument(data, "archived");
  if (!archived) return std::unexpected(archived.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto done = apply_change(app, [&](const Database& db) { return set_note_flags(db, *id, *pinned, *archived); });
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(worker_error("not_found", kGone));
  return Json{{"id", *id}};
}

// Moves the note to the trash; its row, tags and index row stay for notes_restore_function.
FunctionResult notes_delete_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kGone,
                           [](const Database& db, std::int64_t id) { return set_note_trashed(db, id, true); });
}

// Works only on a note in the trash; set_note_trashed answers false for a live one.
FunctionResult notes_restore_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kGone,
                           [](const Database& db, std::int64_t id) { return set_note_trashed(db, id, false); });
}

// Removes for good, and only from the trash, so a live note has to pass through
// notes_delete_function first.
FunctionResult notes_purge_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kGone,
                           [](const Database& db, std::int64_t id) { return purge_note(db, id); });
}

}  // namespace jix

// The argument readers of projects and tasks, and the project records: the checked project,
// the list and its views, the project object, its save, trash and purge.
#include <utility>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/events/functions/events.hpp"
#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/projects/project_rows.hpp"
#include "jix-worker/src/projects/projects.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"

namespace jix {

using qv::Json;

// The message is taken by value and moved on, so a caller can build its sentence in place. The
// project and task readers share one error code through this function and choose only the wording.
qv::worker::FunctionError bad_project_argument(std::string message) {
  return qv::worker::worker_error_with("bad_argument", std::move(message));
}

// The result has two layers: the outer one fails for a value that is present but isn't a whole
// number, the inner one is empty for null. A caller tests the outer layer first, and the inner one
// too if the key is required, as task_arguments does for project_id.
Checked<std::optional<std::int64_t>> optional_integer_arg(const Json& args, std::string_view key) {
  const Json& v = member_or_null(args, key);
  if (v.is_null()) return std::optional<std::int64_t>();
  auto n = whole_number(v);
  if (!n) return std::unexpected(bad_project_argument(quoted(key) + " must be a number"));
  return n;
}

Checked<std::string> limited_text_arg(const Json& args, std::string_view key, std::size_t limit) {
  return trimmed_text_argument(args, key, limit);
}

Checked<std::string> project_date_arg(const Json& args, std::string_view key, std::string_view word) {
  const Json& v = member_or_null(args, key);
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::string();
  const std::string& text = v.get_ref<const std::string&>();
  // The parsed date serves only as a check and is dropped; the text goes on unchanged.
  if (!parse_date(text)) {
    return std::unexpected(bad_project_argument("Enter the date the project " + std::string(word) + ", or leave it empty."));
  }
  return text;
}

// The first check that fails ends the reading, so the order of the checks decides which message a
// caller with several bad fields gets. The database isn't consulted here: whether an id belongs to
// a live project is found out only in write_project.
Checked<ProjectArguments> project_arguments(const Json& value) {
  if (!value.is_object()) return std::unexpected(bad_project_argument("give the \"project\""));
  ProjectArguments p;
  auto title = limited_text_arg(value, "title", kProjectTitleLimit);
  if (!title) return std::unexpected(title.error());
  if (title->empty()) return std::unexpected(bad_project_argument("Enter a title for this project."));
  p.title = std::move(*title);
  // A missing or non-text status keeps the default "active", but a text must be one of the three
  // words, so an empty text is refused.
  if (const Json& status = member_or_null(value, "status"); status.is_string()) {
    p.status = status.get<std::string>();
    if (p.status != "active" && p.status != "hold" && p.status != "done") {
      return std::unexpected(bad_project_argument("\"status\" is active, hold or done"));
    }
  }
  // The last argument completes the refusal's sentence: "the date the project starts" here, "the
  // date the project is due" below.
  auto starts = project_date_arg(value, "starts", "starts");
  if (!starts) return std::unexpected(starts.error());
  p.starts = std::move(*starts);
  auto due = project_date_arg(value, "due", "is due");
  if (!due) return std::unexpected(due.error());
  p.due = std::move(*due);
  // This compares texts, not day numbers. It gives date order because year, month and day come in
  // that order with leading zeros: "2024-03-09" sorts before "2024-03-10". Equal dates pass, and
  // an empty date on either side skips the check.
  if (!p.starts.empty() && !p.due.empty() && p.due < p.starts) {
    return std::unexpected(bad_project_argument("A project can't be due before it starts."));
  }
  auto id = optional_integer_arg(value, "id");
  if (!id) return std::unexpected(id.error());
  p.id = *id;
  auto notes = limited_text_arg(value, "notes", kProjectNotesLimit);
  if (!notes) return std::unexpected(notes.error());
  // The line endings are changed after limited_text_arg has measured the text, so the limit
  // applies to the notes as sent and not to the stored form.
  p.notes = unix_line_endings(*notes);
  const Json& on_calendar = member_or_null(value, "on_calendar");
  // Only a JSON false takes the project off the calendar; a missing key, null, 0 or the text
  // "false" leaves it on.
  p.on_calendar = !on_calendar.is_boolean() || on_calendar.get<bool>();
  auto tags = parse_tags(member_or_null(value, "tags"), "project");
  if (!tags) return std::unexpected(tags.error());
  p.tags = std::move(*tags);
  return p;
}

namespace {

// The view's condition on `project p`; the view text itself never reaches the SQL.
std::string_view view_condition(std::string_view view) {
  // Each condition tests deleted_at, so a trashed project appears only under "trash", whatever its
  // status. The alias p must match the one kListSelect gives the project table.
  if (view == "all") return "p.deleted_at IS NULL";
  if (view == "trash") return "p.deleted_at IS NOT NULL";
  if (view == "hold") return "p.deleted_at IS NULL AND p.status = 'hold'";
  if (view == "done") return "p.deleted_at IS NULL AND p.status = 'done'";
  return "p.deleted_at IS NULL AND p.status = 'active'";
}

// The text stops after WHERE and is completed by list_projects. Tags and tasks come from
// subqueries because joining both would multiply the rows: 2 tags and 3 tasks would make 6 rows
// and a task count of 6. With nothing to gather, group_concat and min give NULL while count gives
// 0. list_row reads the columns by number, so a change of their order must be made there too.
constexpr std::string_view kListSelect =
    "SELECT p.id, p.title, p.status, p.due, p.builtin, p.notes,\n"
    "  (SELECT group_concat(t.name, ', ') FROM project_tag pt JOIN tag t ON t.id = pt.tag_id WHERE pt.project_id = "
    "p.id),\n"
    "  (SELECT count(*) FROM task k WHERE k.project_id = p.id AND k.deleted_at IS NULL),\n"
    "  (SELECT count(*) FROM task k WHERE k.project_id = p.id AND k.deleted_at IS NULL AND k.done = 1),\n"
    "  (SELECT min(k.due) FROM task k WHERE k.project_id = p.id AND k.deleted_at IS NULL AND k.done = 0 AND k.due <> "
    "''),\n"
    "  (SELECT group_concat(k.title, ' ') FROM task k WHERE k.project_id = p.id AND k.deleted_at IS NULL)\n"
    "FROM project p WHERE ";

// Reads the row the statement stands on and doesn't step, so list_projects must have stepped to a
// row first.
DbResult<Json> list_row(const Statement& st) {
  auto id = st.read_integer(0);
  if (!id) return std::unexpected(id.error());
  std::string texts[4];  // title, status, due, notes
  // Column 4 is skipped because it holds the built-in flag, so notes, column 5, lands in texts[3].
  const int text_columns[4] = {1, 2, 3, 5};
  for (int i = 0; i < 4; ++i) {
    auto t = st.read_text(text_columns[i]);
    if (!t) return std::unexpected(t.error());
    texts[i] = std::move(*t);
  }
  auto builtin = st.read_boolean(4);
  if (!builtin) return std::unexpected(builtin.error());
  auto tags = st.read_optional_text(6);
  if (!tags) return std::unexpected(tags.error());
  auto total = st.read_integer(7);
  if (!total) return std::unexpected(total.error());
  auto done = st.read_integer(8);
  if (!done) return std::unexpected(done.error());
  auto next = st.read_optional_text(9);
  if (!next) return std::unexpected(next.error());
  auto titles = st.read_optional_text(10);
  if (!titles) return std::unexpected(titles.error());
  const std::string tag_text = tags->value_or("");
  std::string next_due;
  // A task's due text may carry a time, and the list shows only the day: "2024-05-01T09:30"
  // becomes "2024-05-01". With no open dated task, or a text shorter than 10 characters, next_due
  // stays empty.
  if (*next && scalar_count(**next) >= 10) next_due = std::string(first_scalars(**next, 10));
  // With 5 live tasks, 2 of them done, progress reads "2 of 5"; a project without live tasks gets
  // an empty text instead of "0 of 0". The search text joins title, tags, notes and live task
  // titles with spaces, so a match in a task also finds its project.
  return Json{
      {"id", *id},
      {"title", texts[0]},
      {"status", texts[1]},
      {"due", texts[2]},
      {"builtin", *builtin},
      {"tags", tag_text},
      {"total", *total},
      {"done", *done},
      {"progress", *total > 0 ? std::to_string(*done) + " of " + std::to_string(*total) : std::string()},
      {"next_due", std::move(next_due)},
      {"search", texts[0] + " " + tag_text + " " + texts[3] + " " + titles->value_or("")},
  };
}

}  // namespace

// An error in one row drops the whole list, so a caller never gets a partial one. The id at the
// end of the ordering settles titles that compare equal; SQLite's NOCASE ignores case for ASCII
// letters only.
DbResult<Json> list_projects(const Database& db, std::string_view view) {
  auto st = Statement::prepare(db, std::string(kListSelect) + std::string(view_condition(view)) +
                                       " ORDER BY p.builtin DESC, p.title COLLATE NOCASE, p.id");
  if (!st) return std::unexpected(st.error());
  Json rows = Json::array();
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto row = list_row(*st);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return Json{{"rows", std::move(rows)}};
}

DbResult<std::optional<Json>> get_project(const Database& db, std::int64_t id) {
  auto st = prepare_with(db,
                         "SELECT title, status, starts, due, notes, on_calendar, builtin, created, updated, deleted_at "
                         "FROM project WHERE id = ?1",
                         {id});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Json>();
  Json project = Json::object();
  project["id"] = id;
  // The index in this array is the column number in the select above. The two null slots are the
  // flags on_calendar and builtin, read in the next loop; column 9 is read apart because it may be
  // NULL.
  const char* names[] = {"title", "status", "starts", "due", "notes", nullptr, nullptr, "created", "updated"};
  for (int i = 0; i < 9; ++i) {
    if (!names[i]) continue;
    auto t = st->read_text(i);
    if (!t) return std::unexpected(t.error());
    project[names[i]] = std::move(*t);
  }
  for (int i : {5, 6}) {
    auto b = st->read_boolean(i);
    if (!b) return std::unexpected(b.error());
    project[i == 5 ? "on_calendar" : "builtin"] = *b;
  }
  auto deleted_at = st->read_optional_text(9);
  if (!deleted_at) return std::unexpected(deleted_at.error());
  // A live project carries the key with null, so the object has the same members in both states.
  project["deleted_at"] = *deleted_at ? Json(**deleted_at) : Json(nullptr);
  auto tags = read_texts(db,
                         "SELECT t.name FROM project_tag pt JOIN tag t ON t.id = pt.tag_id WHERE pt.project_id = ?1 "
                         "ORDER BY t.name COLLATE NOCASE",
                         {id});
  if (!tags) return std::unexpected(tags.error());
  project["tags"] = std::move(*tags);
  auto tasks = read_task_items(db, id, false);
  if (!tasks) return std::unexpected(tasks.error());
  project["tasks"] = std::move(*tasks);
  auto trashed = read_task_items(db, id, true);
  if (!trashed) return std::unexpected(trashed.error());
  project["trashed"] = std::move(*trashed);
  return std::optional<Json>(std::move(project));
}

// The project row, its tag links and the tag cleanup share one transaction. A return before the
// commit leaves the earlier state whole, so a project is never saved with half of its tags.
DbResult<std::optional<std::int64_t>> write_project(const Database& db, const ProjectArguments& project) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  const std::int64_t on_calendar = project.on_calendar ? 1 : 0;
  std::int64_t id = 0;
  if (project.id) {
    // The CASE keeps the built-in project active whatever status was sent, while its other fields
    // do change. SQLite counts matched rows, not altered values, so saving identical data still
    // counts 1 and isn't mistaken for a missing or trashed project.
    auto changed = execute_with(db,
                                "UPDATE project SET title = ?1, status = CASE WHEN builtin = 1 THEN 'active' ELSE ?2 "
                                "END, starts = ?3, due = ?4, notes = ?5, on_calendar = ?6, updated = " JIX_NOW
                                " WHERE id = ?7 AND deleted_at IS NULL",
                                {project.title, project.status, project.starts, project.due, project.notes,
                                 on_calendar, *project.id});
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::optional<std::int64_t>();  // the guard rolls back
    id = *project.id;
  } else {
    auto added = execute_with(db,
                              "INSERT INTO project (title, status, starts, due, notes, on_calendar, created, updated) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, " JIX_NOW ", " JIX_NOW ")",
                              {project.title, project.status, project.starts, project.due, project.notes,
                               on_calendar});
    if (!added) return std::unexpected(added.error());
    // The id must be read before the tag statements, whose own inserts can change the connection's
    // last id.
    id = last_insert_id(db);
  }
  // The links are replaced as a whole: a tag left out of the sent list loses its link, and an
  // empty list clears them all. For a new project this deletes nothing.
  if (auto r = execute_with(db, "DELETE FROM project_tag WHERE project_id = ?1", {id}); !r) {
    return std::unexpected(r.error());
  }
  for (const std::string& tag : project.tags) {
    if (auto r = insert_tag(db, tag); !r) return std::unexpected(r.error());
    // The tag's id is looked up by name, so insert_tag has to come first; without a match this
    // would add no link and report no error. OR IGNORE skips a link that would break a uniqueness
    // constraint instead of failing the save.
    auto link = execute_with(
        db, "INSERT OR IGNORE INTO project_tag (project_id, tag_id) SELECT ?1, id FROM tag WHERE name = ?2",
        {id, tag});
    if (!link) return std::unexpected(link.error());
  }
  // This waits until the new links are in place, since until then a tag used by this project alone
  // has no link.
  if (auto r = delete_orphan_tags(db); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return std::optional<std::int64_t>(id);
}

// The test on deleted_at makes a repeated call change 0 rows, so trashing twice keeps the first
// deletion time. Only the project row is updated: a task trashed on its own keeps its own mark
// when the project is restored.
DbResult<std::int64_t> set_project_deleted(const Database& db, std::int64_t id, bool to_trash) {
  return execute_with(db,
                      to_trash ? "UPDATE project SET deleted_at = " JIX_NOW
                                 " WHERE id = ?1 AND deleted_at IS NULL AND builtin = 0"
                               : "UPDATE project SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL",
                      {id});
}

// A project has to be in the trash before it can be purged; a live one matches nothing and gives
// false. The statement names only the project table, so the removal of tasks and tag links rests
// on the database schema. The tag cleanup follows the delete, when those links no longer hold a
// tag in use.
DbResult<bool> purge_project(const Database& db, std::int64_t id) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto deleted =
      execute_with(db, "DELETE FROM project WHERE id = ?1 AND deleted_at IS NOT NULL AND builtin = 0", {id});
  if (!deleted) return std::unexpected(deleted.error());
  if (auto r = delete_orphan_tags(db); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return *deleted == 1;
}

}  // namespace jix

// The task records: the due text, the checked task, the task items of a project object, and the
// save, done state, order, trash and purge of one task.
#include <utility>

#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/projects/project_rows.hpp"
#include "jix-worker/src/projects/projects.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"

namespace jix {

using qv::Json;

std::optional<DueTime> parse_due(std::string_view text) {
  if (text.size() == 16) {
    if (auto m = parse_date_time(text)) return DueTime{*m, true};
  } else if (text.size() == 10) {
    // A bare date becomes the first minute of its day, the day number times kMinutesPerDay;
    // has_time is what later tells it from a due text that names midnight.
    if (auto d = parse_date(text)) return DueTime{*d * kMinutesPerDay, false};
  }
  return std::nullopt;
}

// Checks only the form of the values. Whether the project and the task exist and are live is left
// to write_task, inside its transaction.
Checked<TaskArguments> task_arguments(const Json& value) {
  if (!value.is_object()) return std::unexpected(bad_project_argument("give the \"task\""));
  TaskArguments task;
  auto title = limited_text_arg(value, "title", kTaskTitleLimit);
  if (!title) return std::unexpected(title.error());
  if (title->empty()) return std::unexpected(bad_project_argument("Type a few words to describe the task."));
  task.title = std::move(*title);
  auto project_id = optional_integer_arg(value, "project_id");
  if (!project_id) return std::unexpected(project_id.error());
  if (!*project_id) return std::unexpected(bad_project_argument("give the task's \"project_id\""));
  task.project_id = **project_id;
  // A due value that isn't a text counts as no due date; a non-empty text must parse. The parsed
  // minutes are dropped and the text is kept as sent.
  if (const Json& due = member_or_null(value, "due"); due.is_string() && !due.get_ref<const std::string&>().empty()) {
    task.due = due.get<std::string>();
    if (!parse_due(task.due)) {
      return std::unexpected(
          bad_project_argument("Enter the date the task is due (a time is optional), or leave it empty."));
    }
  }
  if (const Json& remind = member_or_null(value, "remind"); !remind.is_null()) {
    task.remind = whole_number(remind);
    // The empty case is tested first because the comparisons read the value. Both ends are
    // allowed: 0 means at the due time itself, and 40320 minutes are 28 days of 1440.
    if (!task.remind || *task.remind < 0 || *task.remind > kLongestTaskReminder) {
      return std::unexpected(bad_project_argument("A reminder can be set from 0 minutes to 4 weeks before."));
    }
    // A reminder counts back from the due time, so due has to be read before this point.
    if (task.due.empty()) return std::unexpected(bad_project_argument("To get a reminder, first choose a due date."));
  }
  auto id = optional_integer_arg(value, "id");
  if (!id) return std::unexpected(id.error());
  task.id = *id;
  auto notes = limited_text_arg(value, "notes", kProjectNotesLimit);
  if (!notes) return std::unexpected(notes.error());
  task.notes = unix_line_endings(*notes);
  return task;
}

// Both selects list the same columns in the same order, so one reading loop serves them. In the
// live list the CASE gives open tasks their position and done tasks NULL; the done ones therefore
// tie there and fall through to done_at, latest first.
DbResult<Json> read_task_items(const Database& db, std::int64_t project_id, bool trashed) {
  auto st = prepare_with(db,
                         trashed ? "SELECT id, project_id, title, done, done_at, due, notes, remind, deleted_at FROM "
                                   "task WHERE project_id = ?1 AND deleted_at IS NOT NULL ORDER BY deleted_at DESC, id"
                                 : "SELECT id, project_id, title, done, done_at, due, notes, remind, deleted_at FROM "
                                   "task WHERE project_id = ?1 AND deleted_at IS NULL ORDER BY done, CASE WHEN done = "
                                   "0 THEN position END, done_at DESC, id",
                         {project_id});
  if (!st) return std::unexpected(st.error());
  Json items = Json::array();
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return items;
    auto id = st->read_integer(0);
    if (!id) return std::unexpected(id.error());
    auto project = st->read_integer(1);
    if (!project) return std::unexpected(project.error());
    auto title = st->read_text(2);
    if (!title) return std::unexpected(title.error());
    auto done = st->read_boolean(3);
    if (!done) return std::unexpected(done.error());
    auto done_at = st->read_optional_text(4);
    if (!done_at) return std::unexpected(done_at.error());
    auto due = st->read_text(5);
    if (!due) return std::unexpected(due.error());
    auto notes = st->read_text(6);
    if (!notes) return std::unexpected(notes.error());
    auto remind = st->read_optional_integer(7);
    if (!remind) return std::unexpected(remind.error());
    auto deleted_at = st->read_optional_text(8);
    if (!deleted_at) return std::unexpected(deleted_at.error());
    // The tests ask whether a value is there, not what it is, so a reminder of 0 minutes stays 0
    // and only a missing one becomes null.
    items.push_back(Json{
        {"id", *id},
        {"project_id", *project},
        {"title", std::move(*title)},
        {"done", *done},
        {"done_at", *done_at ? Json(**done_at) : Json(nullptr)},
        {"due", std::move(*due)},
        {"notes", std::move(*notes)},
        {"remind", *remind ? Json(**remind) : Json(nullptr)},
        {"deleted_at", *deleted_at ? Json(**deleted_at) : Json(nullptr)},
    });
  }
}

DbResult<TaskWrite> write_task(const Database& db, const TaskArguments& task) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  // This covers updates as well as new tasks, so a task can't be moved into a trashed or missing
  // project either.
  auto live = single_integer(db, "SELECT count(*) FROM project WHERE id = ?1 AND deleted_at IS NULL", {task.project_id});
  if (!live) return std::unexpected(live.error());
  if (*live == 0) return TaskWrite{};  // the guard rolls back
  // Done and trashed tasks count too, so the new place lies behind every number in use: positions
  // 1, 2 and 5 give 6, and a project without tasks gives 1.
  auto next = single_integer(db, "SELECT coalesce(max(position), 0) + 1 FROM task WHERE project_id = ?1",
                             {task.project_id});
  if (!next) return std::unexpected(next.error());
  std::int64_t id = 0;
  if (task.id) {
    // SQLite evaluates the right-hand sides against the old row, so the CASEs compare stored
    // values with new ones although the same statement sets them. A new title keeps the reminded
    // mark; a changed due or remind clears it to NULL, so the new time can be reminded of. IS is
    // needed because NULL = NULL isn't true in SQL. A task that changes project goes to the end of
    // the new one.
    auto changed = execute_with(db,
                                "UPDATE task SET reminded = CASE WHEN due = ?2 AND remind IS ?4 THEN reminded END,\n"
                                "  position = CASE WHEN project_id = ?5 THEN position ELSE ?6 END,\n"
                                "  title = ?1, due = ?2, notes = ?3, remind = ?4, project_id = ?5, updated = " JIX_NOW
                                "\n  WHERE id = ?7 AND deleted_at IS NULL",
                                {task.title, task.due, task.notes, task.remind, task.project_id, *next, *task.id});
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return TaskWrite{};
    id = *task.id;
  } else {
    auto added = execute_with(db,
                              "INSERT INTO task (project_id, title, due, notes, remind, position, created, updated) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, " JIX_NOW ", " JIX_NOW ")",
                              {task.project_id, task.title, task.due, task.notes, task.remind, *next});
    if (!added) return std::unexpected(added.error());
    id = last_insert_id(db);
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return TaskWrite{true, id};
}

// The CASE has no ELSE, so reopening sets done_at to NULL. Marking a done task done again stamps a
// new time, as the statement doesn't test the old state. Position is left alone, so a reopened
// task is sorted by its old number.
DbResult<bool> set_task_done(const Database& db, std::int64_t id, bool done) {
  auto changed = execute_with(db,
                              "UPDATE task SET done = ?2, done_at = CASE WHEN ?2 THEN " JIX_NOW " END, updated = " JIX_NOW
                              " WHERE id = ?1 AND deleted_at IS NULL",
                              {id, std::int64_t{done ? 1 : 0}});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

// Only the sign of `by` counts: -5 moves one place up, and 0 moves down like any positive number.
DbResult<bool> move_task(const Database& db, std::int64_t id, std::int64_t by) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto project = prepare_with(db, "SELECT project_id FROM task WHERE id = ?1 AND deleted_at IS NULL AND done = 0", {id});
  if (!project) return std::unexpected(project.error());
  auto found = project->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  auto project_id = project->read_integer(0);
  if (!project_id) return std::unexpected(project_id.error());
  // The order has to match the one read_task_items gives open tasks, id as tie-breaker included,
  // or the task would move past a different neighbour than the one listed.
  auto ids = read_integers(
      db, "SELECT id FROM task WHERE project_id = ?1 AND deleted_at IS NULL AND done = 0 ORDER BY position, id",
      {*project_id});
  if (!ids) return std::unexpected(ids.error());
  std::vector<std::int64_t>& order = *ids;
  std::size_t place = 0;
  while (place < order.size() && order[place] != id) ++place;
  const bool up = by < 0;
  // The first test guards the indexing below. Comparing place + 1 with the size avoids subtracting
  // from an unsigned number.
  if (place >= order.size() || (up && place == 0) || (!up && place + 1 >= order.size())) {
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return true;
  }
  // With the order 7, 9, 4, moving task 4 up gives 7, 4, 9.
  std::swap(order[place], order[up ? place - 1 : place + 1]);
  // The whole list is renumbered from 1 instead of exchanging two numbers: if both neighbours held
  // position 3, an exchange would change nothing. Done and trashed tasks keep their old numbers.
  for (std::size_t k = 0; k < order.size(); ++k) {
    auto r = execute_with(db, "UPDATE task SET position = ?2 WHERE id = ?1",
                          {order[k], static_cast<std::int64_t>(k) + 1});
    if (!r) return std::unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return true;
}

// Position stays as it was, so a restored open task is sorted by its old number. Restoring doesn't
// look at the project, which may itself be in the trash.
DbResult<bool> set_task_deleted(const Database& db, std::int64_t id, bool to_trash) {
  auto changed = execute_with(db,
                              to_trash ? "UPDATE task SET deleted_at = " JIX_NOW " WHERE id = ?1 AND deleted_at IS NULL"
                                       : "UPDATE task SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL",
                              {id});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

// A live task matches nothing and gives false, so it has to go through set_task_deleted first. A
// single statement is atomic in SQLite and needs no transaction of its own.
DbResult<bool> purge_task(const Database& db, std::int64_t id) {
  auto deleted = execute_with(db, "DELETE FROM task WHERE id = ?1 AND deleted_at IS NOT NULL", {id});
  if (!deleted) return std::unexpected(deleted.error());
  return *deleted == 1;
}

}  // namespace jix

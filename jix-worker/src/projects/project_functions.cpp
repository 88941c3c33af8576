// The worker functions of projects and tasks: each checks the session, reads its arguments,
// needs the database, then reads the memory copy or runs its change on the change path.
#include <utility>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/projects/project_rows.hpp"
#include "jix-worker/src/projects/projects.hpp"
#include "jix-worker/src/store/readers.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;
using qv::worker::worker_error;

namespace {

// The functions that spell out their steps check the session first and the arguments before the
// database, so a bad argument is reported even when the database can't be used. The others hand
// change_one_record the two messages and a lambda that makes the change and answers whether it
// found its record. Where the steps are spelled out, reads run inside read_memory and writes
// inside apply_change. Database errors pass through as they are, and a record that was not found
// becomes "not_found" with one of these texts.
constexpr const char* kGiveId = "give the \"id\"";
constexpr const char* kProjectGone = "That project no longer exists.";
constexpr const char* kTaskGone = "That task no longer exists.";

// One message covers every way in which the id can fail to be a whole number.
Checked<std::int64_t> id_argument(const Json& data) {
  auto id = whole_number_member(data, "id");
  if (!id) return std::unexpected(bad_project_argument(kGiveId));
  return *id;
}

// The flag of the call's `key`: only JSON true and false count; anything else means true.
bool switch_member(const Json& data, std::string_view key) {
  const Json& v = member_or_null(data, key);
  return !v.is_boolean() || v.get<bool>();
}

}  // namespace

FunctionResult projects_list_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  const Json& v = member_or_null(data, "view");
  // A view that is missing or not a string means "active"; any string is passed on to
  // list_projects as it is.
  const std::string view = v.is_string() ? v.get<std::string>() : std::string("active");
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  return read_memory(app, [&](const Database& db) { return list_projects(db, view); });
}

FunctionResult projects_get_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = id_argument(data);
  if (!id) return std::unexpected(id.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto project = read_memory(app, [&](const Database& db) { return get_project(db, *id); });
  // There are two layers to unwrap: the outer one holds a failed read, the inner one is empty when
  // there is no such project.
  if (!project) return std::unexpected(project.error());
  if (!*project) return std::unexpected(worker_error("not_found", kProjectGone));
  return std::move(**project);
}

FunctionResult projects_save_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  // A missing "project" arrives as null, so project_arguments decides what is wrong with it.
  auto project = project_arguments(member_or_null(data, "project"));
  if (!project) return std::unexpected(project.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto id = apply_change(app, [&](const Database& db) { return write_project(db, *project); });
  if (!id) return std::unexpected(id.error());
  // An empty id can only come from saving an existing project, since an insert always gives one.
  if (!*id) return std::unexpected(worker_error("not_found", kProjectGone));
  return Json{{"id", **id}};
}

FunctionResult projects_delete_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = id_argument(data);
  if (!id) return std::unexpected(id.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  // The built-in project is looked for before the change, so that the caller gets a "conflict"
  // with a reason. The return type is written out because the lambda returns both plain bools and
  // errors.
  auto builtin = read_memory(app, [&](const Database& db) -> DbResult<bool> {
    auto st = prepare_with(db, "SELECT builtin FROM project WHERE id = ?1", {*id});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // An unknown id is not an error yet: it counts as not built in, the change below then touches
    // no row, and the answer is "not_found".
    if (!*row) return false;
    auto b = st->read_integer(0);
    if (!b) return std::unexpected(b.error());
    return *b == 1;
  });
  if (!builtin) return std::unexpected(builtin.error());
  if (*builtin) {
    return std::unexpected(
        worker_error("conflict", "General can't be deleted. It is built in, for tasks that don't belong to a project."));
  }
  auto changed = apply_change(app, [&](const Database& db) { return set_project_deleted(db, *id, true); });
  if (!changed) return std::unexpected(changed.error());
  // set_project_deleted gives the number of changed rows; anything but one means there was no such
  // project to trash.
  if (*changed != 1) return std::unexpected(worker_error("not_found", kProjectGone));
  return Json{{"id", *id}};
}

// Uses the same setter as the delete, with false, and turns its row count into the yes or no that
// the other lambdas give.
FunctionResult projects_restore_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kProjectGone, [](const Database& db, std::int64_t id) -> DbResult<bool> {
    auto changed = set_project_deleted(db, id, false);
    if (!changed) return std::unexpected(changed.error());
    return *changed == 1;
  });
}

FunctionResult projects_purge_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kProjectGone,
                           [](const Database& db, std::int64_t id) { return purge_project(db, id); });
}

FunctionResult tasks_save_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto task = task_arguments(member_or_null(data, "task"));
  if (!task) return std::unexpected(task.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto written = apply_change(app, [&](const Database& db) { return write_task(db, *task); });
  if (!written) return std::unexpected(written.error());
  // write_task reports a missing row through `found` and not as an error, so this must be tested
  // before the id is used.
  if (!written->found) return std::unexpected(worker_error("not_found", kTaskGone));
  return Json{{"id", written->id}};
}

FunctionResult tasks_done_function(App& app, const Json& data, const FunctionCall&) {
  // A call without "done" marks the task as done; opening it again takes an explicit JSON false.
  // Even the string "false" or the number 0 means true here.
  const bool done = switch_member(data, "done");
  return change_one_record(app, data, kGiveId, kTaskGone,
                           [done](const Database& db, std::int64_t id) { return set_task_done(db, id, done); });
}

FunctionResult tasks_move_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = id_argument(data);
  if (!id) return std::unexpected(id.error());
  const auto by = whole_number_member(data, "by");
  // Only single steps are taken: 0, 2 or a missing "by" is refused before the database is needed.
  if (!by || (*by != -1 && *by != 1)) return std::unexpected(bad_project_argument("\"by\" is -1 or 1"));
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto moved = apply_change(app, [&](const Database& db) { return move_task(db, *id, *by); });
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return std::unexpected(worker_error("not_found", kTaskGone));
  return Json{{"id", *id}};
}

// Only sets the deleted mark, which tasks_restore_function takes off again through the same
// setter.
FunctionResult tasks_delete_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kTaskGone,
                           [](const Database& db, std::int64_t id) { return set_task_deleted(db, id, true); });
}

FunctionResult tasks_restore_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kTaskGone,
                           [](const Database& db, std::int64_t id) { return set_task_deleted(db, id, false); });
}

FunctionResult tasks_purge_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kTaskGone,
                           [](const Database& db, std::int64_t id) { return purge_task(db, id); });
}

FunctionResult tasks_due_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  return read_memory(app, [](const Database& db) -> DbResult<Json> {
    // The time is read inside the same read as the tasks, through the same database. Only its day
    // is passed on, so a task due earlier today is not yet overdue; it becomes so tomorrow.
    auto now = local_now(db);
    if (!now) return std::unexpected(now.error());
    return list_due_tasks(db, day_of_minute(*now));
  });
}

}  // namespace jix

// The "projects" member of the export file: the list the export writes, the check that the
// database holds no projects or tasks of its own yet, and bringing one listed project back. The
// writers nest in the import's transaction as savepoints.
#include <utility>

#include "jix-worker/src/projects/projects.hpp"

namespace jix {

using qv::Json;

// Export reads the ids first, then loads each project through get_project, takes off the ids and
// trash members, and keeps five members of each task. import_project goes the other way: it finds
// or writes the project, then puts that project's id into each task before writing it. Unusable
// input gives false or a skipped task, while a database error stops the work and is returned.
DbResult<Json> export_projects(const Database& db) {
  auto ids = read_integers(
      db, "SELECT id FROM project WHERE deleted_at IS NULL ORDER BY builtin DESC, title COLLATE NOCASE, id", {});
  if (!ids) return std::unexpected(ids.error());
  Json list = Json::array();
  for (std::int64_t id : *ids) {
    auto project = get_project(db, id);
    if (!project) return std::unexpected(project.error());
    if (!*project) continue;
    Json& p = **project;
    p.erase("id");
    p.erase("deleted_at");
    p.erase("trashed");
    Json tasks = Json::array();
    for (const Json& t : p["tasks"]) {
      tasks.push_back(Json{{"title", t["title"]}, {"done", t["done"]}, {"due", t["due"]}, {"notes", t["notes"]},
                           {"remind", t["remind"]}});
    }
    p["tasks"] = std::move(tasks);
    list.push_back(std::move(p));
  }
  return list;
}

DbResult<bool> import_project(const Database& db, const Json& element) {
  if (!element.is_object()) return false;
  Json copy = element;
  copy.erase("id");
  std::int64_t target = 0;
  // The built-in project is never written anew: its tasks join the row already here, and the
  // element's other members are ignored.
  if (const auto builtin = copy.find("builtin"); builtin != copy.end() && builtin->is_boolean() && builtin->get<bool>()) {
    auto st = Statement::prepare(db, "SELECT id FROM project WHERE builtin = 1");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    auto id = st->read_integer(0);
    if (!id) return std::unexpected(id.error());
    target = *id;
  } else {
    auto args = project_arguments(copy);
    if (!args) return false;
    auto id = write_project(db, *args);
    if (!id) return std::unexpected(id.error());
    if (!*id) return false;  // an insert always gives an id
    target = **id;
  }
  const auto tasks = copy.find("tasks");
  if (tasks == copy.end() || !tasks->is_array()) return true;
  for (const Json& t : *tasks) {
    if (!t.is_object()) continue;
    Json task = t;
    task["project_id"] = target;
    // Without this, an id carried in the file could be taken for a task of this database.
    task.erase("id");
    auto args = task_arguments(task);
    if (!args) continue;
    auto written = write_task(db, *args);
    if (!written) return std::unexpected(written.error());
    const auto done = task.find("done");
    // The done state is set in a second step after the write, and only for a JSON true.
    if (written->found && done != task.end() && done->is_boolean() && done->get<bool>()) {
      if (auto r = set_task_done(db, written->id, true); !r) return std::unexpected(r.error());
    }
  }
  return true;
}

DbResult<bool> count_projects_and_tasks(const Database& db) {
  // Trashed rows count too. The built-in project does not, but its tasks do: one task there gives
  // 0 + 1, so the answer is false.
  auto sum = single_integer(db, "SELECT (SELECT count(*) FROM project WHERE builtin = 0) + (SELECT count(*) FROM task)", {});
  if (!sum) return std::unexpected(sum.error());
  return *sum == 0;
}

}  // namespace jix

// Projects and their tasks: the argument readers, the records (the built-in project "General"
// included), the open dated tasks that the due list, the calendar and tasks.due start from,
// the projects member of the export file, and the thirteen worker functions. Projects and tasks
// are not sealed and write no audit row; SQLite gives their ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/events/event_row.hpp"
#include "jix-worker/src/notes/notes.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/function_error.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

inline constexpr std::size_t kProjectTitleLimit = 200;
inline constexpr std::size_t kTaskTitleLimit = 300;
inline constexpr std::size_t kProjectNotesLimit = 20000;
inline constexpr std::int64_t kLongestTaskReminder = 40320;

// ---- argument readers ----

// None for null (or a missing key); a whole number; anything else "\"{key}\" must be a number".
Checked<std::optional<std::int64_t>> optional_integer_arg(const qv::Json& args, std::string_view key);
// Empty for null; a text of at most `limit` characters counted as sent, trimmed of White_Space;
// else the too-long or must-be-text refusal naming the key.
Checked<std::string> limited_text_arg(const qv::Json& args, std::string_view key, std::size_t limit);
// A non-empty text that parse_date accepts, exactly as sent; "" for any other value but a
// non-empty text, which is refused naming `word` ("starts", "is due").
Checked<std::string> project_date_arg(const qv::Json& args, std::string_view key, std::string_view word);

// ---- projects ----

struct ProjectArguments {
  std::optional<std::int64_t> id;  // none: a new project
  std::string title;
  std::string status = "active";
  std::string starts;
  std::string due;
  std::string notes;
  bool on_calendar = true;
  std::vector<std::string> tags;
};

Checked<ProjectArguments> project_arguments(const qv::Json& value);

// {"rows": [...]}: the projects of a view ("active", "hold", "done", "all" or "trash"; any other
// text means "active").
DbResult<qv::Json> list_projects(const Database& db, std::string_view view);
// The project object (live or trashed) with its tags, tasks and trashed tasks; none without a row.
DbResult<std::optional<qv::Json>> get_project(const Database& db, std::int64_t id);
// The project's id; none when an update finds no live project (nothing stays then).
DbResult<std::optional<std::int64_t>> write_project(const Database& db, const ProjectArguments& project);
// Rows changed (0 or 1); the built-in project never goes to the trash.
DbResult<std::int64_t> set_project_deleted(const Database& db, std::int64_t id, bool to_trash);
// True when a trashed project (never the built-in one) was deleted with its tasks and tag links.
DbResult<bool> purge_project(const Database& db, std::int64_t id);

// ---- tasks ----

struct TaskArguments {
  std::optional<std::int64_t> id;  // none: a new task
  std::int64_t project_id = 0;
  std::string title;
  std::string due;  // "", "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM", as sent
  std::optional<std::int64_t> remind;
  std::string notes;
};

struct DueTime {
  std::int64_t minutes = 0;
  bool has_time = false;
};

// Exactly 16 bytes through parse_date_time, exactly 10 through parse_date (midnight); else none.
std::optional<DueTime> parse_due(std::string_view text);

Checked<TaskArguments> task_arguments(const qv::Json& value);

struct TaskWrite {
  bool found = false;  // false: the project is missing or trashed, or no live task has the id
  std::int64_t id = 0;
};
DbResult<TaskWrite> write_task(const Database& db, const TaskArguments& task);
// True when a live task changed; done stamps done_at, open clears it.
DbResult<bool> set_task_done(const Database& db, std::int64_t id, bool done);
// One place earlier (by < 0) or later among the project's open live tasks; false when the task
// isn't open and live. At the end of the order it changes nothing and gives true.
DbResult<bool> move_task(const Database& db, std::int64_t id, std::int64_t by);
DbResult<bool> set_task_deleted(const Database& db, std::int64_t id, bool to_trash);
// True when a task in the trash was deleted.
DbResult<bool> purge_task(const Database& db, std::int64_t id);

// ---- dated tasks: tasks.due, the due list and the calendar ----

// One open dated task as its row is read: the texts point into the statement's row and last
// only until the next row, so a caller copies what it keeps.
struct DatedTask {
  std::int64_t id = 0;
  std::int64_t project_id = 0;
  std::string_view project;
  std::string_view title;
  std::string_view due;
  std::int64_t due_minutes = 0;  // 0 when the due text doesn't parse
  bool has_time = false;
  std::optional<std::int64_t> remind;
  std::optional<std::string_view> reminded;
  bool on_calendar = true;
  bool project_done = false;
};

// Calls `visit` for each open live task with a due text whose project is live, in the
// database's order.
DbResult<void> open_dated_tasks(const Database& db, const std::function<void(const DatedTask&)>& visit);
// {"rows": [...]}: the tasks due up to today + 7 (day numbers), by due minute, then id.
DbResult<qv::Json> list_due_tasks(const Database& db, std::int64_t today);
// The tasks' entries of the due list at `now` (a minute number), in query order.
DbResult<std::vector<DueReminder>> task_due_reminders(const Database& db, std::int64_t now);
// The task items, then the project items, of the days first..last (both included).
DbResult<std::vector<CalendarItem>> project_calendar_items(const Database& db, std::int64_t first_day,
                                                           std::int64_t last_day);

// ---- the export file ----

// The live projects with their live tasks, built-in first, then by title ignoring case, then id.
DbResult<qv::Json> export_projects(const Database& db);
// Brings one element of the file's list in; false when it is unreadable (nothing written).
DbResult<bool> import_project(const Database& db, const qv::Json& element);
// True when the database holds no project but the built-in one and no task, trashed ones included.
DbResult<bool> count_projects_and_tasks(const Database& db);

// ---- the worker functions ----

qv::worker::FunctionResult projects_list_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult projects_get_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult projects_save_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult projects_delete_function(App& app, const qv::Json& data,
                                                    const qv::worker::FunctionCall& call);
qv::worker::FunctionResult projects_restore_function(App& app, const qv::Json& data,
                                                     const qv::worker::FunctionCall& call);
qv::worker::FunctionResult projects_purge_function(App& app, const qv::Json& data,
                                                   const qv::worker::FunctionCall& call);
qv::worker::FunctionResult tasks_save_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult tasks_done_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult tasks_move_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult tasks_delete_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult tasks_restore_function(App& app, const qv::Json& data,
                                                  const qv::worker::FunctionCall& call);
qv::worker::FunctionResult tasks_purge_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult tasks_due_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);

}  // namespace jix

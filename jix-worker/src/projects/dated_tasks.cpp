// Where time matters: the open dated tasks, and the three lists made from them: tasks.due, the
// tasks' entries of the due list and the calendar items of tasks and projects. All of them only
// read.
#include <algorithm>
#include <utility>

#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/projects/projects.hpp"

namespace jix {

using qv::Json;

namespace {

constexpr std::int64_t kReminderDaysBack = 43200;  // 30 days, in minutes

}  // namespace

DbResult<std::vector<DatedTask>> open_dated_tasks(const Database& db) {
  auto st = Statement::prepare(
      db,
      "SELECT k.id, k.project_id, p.title, k.title, k.due, k.remind, k.reminded, p.on_calendar, p.status\n"
      "FROM task k JOIN project p ON p.id = k.project_id\n"
      "WHERE k.deleted_at IS NULL AND k.done = 0 AND k.due <> '' AND p.deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  std::vector<DatedTask> tasks;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return tasks;
    DatedTask t;
    auto id = st->read_integer(0);
    if (!id) return std::unexpected(id.error());
    auto project_id = st->read_integer(1);
    if (!project_id) return std::unexpected(project_id.error());
    auto project = st->read_text(2);
    if (!project) return std::unexpected(project.error());
    auto title = st->read_text(3);
    if (!title) return std::unexpected(title.error());
    auto due = st->read_text(4);
    if (!due) return std::unexpected(due.error());
    auto remind = st->read_optional_integer(5);
    if (!remind) return std::unexpected(remind.error());
    auto reminded = st->read_optional_text(6);
    if (!reminded) return std::unexpected(reminded.error());
    auto on_calendar = st->read_boolean(7);
    if (!on_calendar) return std::unexpected(on_calendar.error());
    auto status = st->read_text(8);
    if (!status) return std::unexpected(status.error());
    t.id = *id;
    t.project_id = *project_id;
    t.project = std::move(*project);
    t.title = std::move(*title);
    t.due = std::move(*due);
    if (auto d = parse_due(t.due)) {
      t.due_minutes = d->minutes;
      t.has_time = d->has_time;
    }
    t.remind = *remind;
    t.reminded = std::move(*reminded);
    t.on_calendar = *on_calendar;
    t.project_done = *status == "done";
    tasks.push_back(std::move(t));
  }
}

DbResult<Json> list_due_tasks(const Database& db, std::int64_t today) {
  auto tasks = open_dated_tasks(db);
  if (!tasks) return std::unexpected(tasks.error());
  std::vector<const DatedTask*> kept;
  for (const DatedTask& t : *tasks) {
    if (!t.project_done && day_of_minute(t.due_minutes) <= today + 7) kept.push_back(&t);
  }
  std::sort(kept.begin(), kept.end(), [](const DatedTask* a, const DatedTask* b) {
    return a->due_minutes != b->due_minutes ? a->due_minutes < b->due_minutes : a->id < b->id;
  });
  Json rows = Json::array();
  for (const DatedTask* t : kept) {
    rows.push_back(Json{
        {"due", t->due},
        {"id", t->id},
        {"overdue", day_of_minute(t->due_minutes) < today},
        {"project", t->project},
        {"project_id", t->project_id},
        {"search", t->title + " " + t->project},
        {"title", t->title},
    });
  }
  return Json{{"rows", std::move(rows)}};
}

DbResult<std::vector<DueReminder>> task_due_reminders(const Database& db, std::int64_t now) {
  auto tasks = open_dated_tasks(db);
  if (!tasks) return std::unexpected(tasks.error());
  std::vector<DueReminder> reminders;
  for (const DatedTask& t : *tasks) {
    if (t.project_done || !t.remind) continue;
    const std::int64_t d = t.due_minutes;
    if (d < now - kReminderDaysBack || d - *t.remind > now) continue;
    std::string occurrence = format_date_time(d);
    if (t.reminded && *t.reminded == occurrence) continue;
    reminders.push_back({d, Json{
                                {"all_day", !t.has_time},
                                {"end", occurrence},
                                {"id", t.id},
                                {"kind", "task"},
                                {"location", t.project},
                                {"occurrence", occurrence},
                                {"past", d < now},
                                {"start", occurrence},
                                {"title", t.title},
                            }});
  }
  return reminders;
}

DbResult<std::vector<CalendarItem>> project_calendar_items(const Database& db, std::int64_t first_day,
                                                           std::int64_t last_day) {
  auto tasks = open_dated_tasks(db);
  if (!tasks) return std::unexpected(tasks.error());
  std::vector<CalendarItem> items;
  for (const DatedTask& t : *tasks) {
    const std::int64_t day = day_of_minute(t.due_minutes);
    if (!t.on_calendar || t.project_done || day < first_day || day > last_day) continue;
    const std::string date = format_date(day);
    const std::string at = format_date_time(t.due_minutes);
    items.push_back({t.due_minutes, Json{
                                        {"all_day", !t.has_time},
                                        {"date", date},
                                        {"end", at},
                                        {"end_date", date},
                                        {"id", t.id},
                                        {"kind", "task"},
                                        {"location", ""},
                                        {"project", t.project},
                                        {"project_id", t.project_id},
                                        {"repeat", ""},
                                        {"start", at},
                                        {"tags", ""},
                                        {"title", t.title},
                                    }});
  }
  auto st = Statement::prepare(db,
                               "SELECT id, title, due FROM project WHERE deleted_at IS NULL AND on_calendar = 1 AND "
                               "status <> 'done' AND due <> ''");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return items;
    auto id = st->read_integer(0);
    if (!id) return std::unexpected(id.error());
    auto title = st->read_text(1);
    if (!title) return std::unexpected(title.error());
    auto due = st->read_text(2);
    if (!due) return std::unexpected(due.error());
    const auto day = parse_date(*due);
    if (!day || *day < first_day || *day > last_day) continue;
    const std::string at = *due + "T00:00";
    items.push_back({*day * kMinutesPerDay, Json{
                                                {"all_day", true},
                                                {"date", *due},
                                                {"end", at},
                                                {"end_date", *due},
                                                {"kind", "project"},
                                                {"location", ""},
                                                {"project", *title},
                                                {"project_id", *id},
                                                {"repeat", ""},
                                                {"start", at},
                                                {"tags", ""},
                                                {"title", *title + ": due"},
                                            }});
  }
}

}  // namespace jix

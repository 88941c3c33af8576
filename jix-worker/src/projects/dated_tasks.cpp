// Where time matters: the open dated tasks, and the three lists made from them: tasks.due, the
// tasks' entries of the due list and the calendar items of tasks and projects. All of them only
// read.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/projects/projects.hpp"

namespace jix {

using qv::Json;

namespace {

// One scan feeds all three lists: open_dated_tasks joins the open dated tasks to their live
// projects and hands the rows one at a time to a visitor, which filters them and copies what it
// needs. Times are compared as whole minutes or days worked out from the stored due text, while
// the current day or minute comes from the caller. project_calendar_items adds a second query for
// the projects' own due dates. A database error at any point drops the half-built list and goes
// back to the caller.
constexpr std::int64_t kReminderDaysBack = 43200;  // 30 days, in minutes

// The columns in order, each with its typed read: the first one of another type is the error.
DbResult<void> read_dated_task(const Statement& st, DatedTask& t) {
  // The column numbers follow the SELECT list in open_dated_tasks, so adding or moving a column
  // there means changing these reads too.
  auto id = st.read_integer(0);
  if (!id) return std::unexpected(id.error());
  auto project_id = st.read_integer(1);
  if (!project_id) return std::unexpected(project_id.error());
  auto project = st.read_text_view(2);
  if (!project) return std::unexpected(project.error());
  auto title = st.read_text_view(3);
  if (!title) return std::unexpected(title.error());
  auto due = st.read_text_view(4);
  if (!due) return std::unexpected(due.error());
  auto remind = st.read_optional_integer(5);
  if (!remind) return std::unexpected(remind.error());
  auto reminded = st.read_optional_text_view(6);
  if (!reminded) return std::unexpected(reminded.error());
  auto on_calendar = st.read_boolean(7);
  if (!on_calendar) return std::unexpected(on_calendar.error());
  auto status = st.read_text_view(8);
  if (!status) return std::unexpected(status.error());
  t.id = *id;
  t.project_id = *project_id;
  t.project = *project;
  t.title = *title;
  t.due = *due;
  const auto d = parse_due(t.due);
  // A due text that parse_due can't read becomes minute 0 without a time; it does not stop the
  // scan.
  t.due_minutes = d ? d->minutes : 0;
  t.has_time = d && d->has_time;
  t.remind = *remind;
  t.reminded = *reminded;
  t.on_calendar = *on_calendar;
  // Only the exact status "done" counts. The query lets tasks of finished projects through, so
  // each visitor has to test this flag itself.
  t.project_done = *status == "done";
  return {};
}

// A new empty object in `value`, for members added in key order with add_member.
Json::object_t& new_object(Json& value) {
  value = Json(Json::value_t::object);
  // The reference points into `value` and is good only until `value` is assigned again or
  // destroyed.
  return value.get_ref<Json::object_t&>();
}

// Puts the value in at the end without a search when `key` follows every key already there
// (std::map keeps byte order either way), and moves it instead of copying.
void add_member(Json::object_t& members, const char* key, Json value) {
  // A key that is already there keeps its old value, since emplacing never overwrites.
  members.emplace_hint(members.end(), key, std::move(value));
}

}  // namespace

// Trashed tasks, finished tasks, tasks without a due text and tasks of trashed projects are left
// out by the query. The other conditions are for the visitor to judge. There is no ORDER BY, so a
// caller that needs an order must sort.
DbResult<void> open_dated_tasks(const Database& db, const std::function<void(const DatedTask&)>& visit) {
  auto st = Statement::prepare(
      db,
      "SELECT k.id, k.project_id, p.title, k.title, k.due, k.remind, k.reminded, p.on_calendar, p.status\n"
      "FROM task k JOIN project p ON p.id = k.project_id\n"
      "WHERE k.deleted_at IS NULL AND k.done = 0 AND k.due <> '' AND p.deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  // One row object serves the whole scan and is overwritten by the next row, so a visitor must
  // copy whatever it keeps.
  DatedTask row;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    // Rows before the failing one have already been visited, so callers must throw away what they
    // collected when this returns an error.
    if (auto read = read_dated_task(*st, row); !read) return read;
    visit(row);
  }
}

// Lists overdue tasks however old, today's tasks and those of the next seven days. With today =
// 100, a task on day 107 is kept, one on day 108 is not, and one on day 60 is kept and marked
// overdue.
DbResult<Json> list_due_tasks(const Database& db, std::int64_t today) {
  // The kept rows' texts go into one buffer as they are read; the rows are sorted first and
  // made in their final order, so each answer row's memory lies next to the one before.
  struct Kept {
    std::int64_t due_minutes;
    std::int64_t id;
    std::int64_t project_id;
    // An offset and not a view, because the buffer can move in memory while it grows. With an
    // offset of 30 and sizes 10, 4 and 4, the due text starts at 30, the title at 40, the project
    // at 44 and the next row's texts at 48.
    std::size_t texts_at;  // due, title and project, one after the other
    std::uint32_t due_size;
    std::uint32_t title_size;
    std::uint32_t project_size;
  };
  std::vector<Kept> kept;
  std::string texts;
  auto scanned = open_dated_tasks(db, [&](const DatedTask& t) {
    if (t.project_done || day_of_minute(t.due_minutes) > today + 7) return;
    // The offset must be taken before the append below, while the buffer's size is still the place
    // where this row's texts will start.
    kept.push_back(Kept{t.due_minutes, t.id, t.project_id, texts.size(),
                        static_cast<std::uint32_t>(t.due.size()), static_cast<std::uint32_t>(t.title.size()),
                        static_cast<std::uint32_t>(t.project.size())});
    texts.append(t.due).append(t.title).append(t.project);
  });
  if (!scanned) return std::unexpected(scanned.error());
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    // Tasks due at the same minute are ordered by id, because std::sort alone does not keep equal
    // rows in a fixed order.
    return a.due_minutes != b.due_minutes ? a.due_minutes < b.due_minutes : a.id < b.id;
  });
  Json rows(Json::value_t::array);
  auto& list = rows.get_ref<Json::array_t&>();
  list.reserve(kept.size());
  // Every row has the same members: copying one row made in advance gives each row its members
  // without comparing keys, and the values are then set in the members' (byte) order.
  Json blank;
  Json::object_t& members = new_object(blank);
  for (const char* key : {"due", "id", "overdue", "project", "project_id", "search", "title"}) {
    add_member(members, key, Json());
  }
  // The view is made only now that the scan is over and the buffer no longer grows.
  const std::string_view all = texts;
  for (const Kept& k : kept) {
    const std::string_view due = all.substr(k.texts_at, k.due_size);
    const std::string_view title = all.substr(k.texts_at + k.due_size, k.title_size);
    const std::string_view project = all.substr(k.texts_at + k.due_size + k.title_size, k.project_size);
    std::string search;
    search.reserve(title.size() + 1 + project.size());
    search.append(title).append(1, ' ').append(project);
    // Values meet their members by position alone, in the order of the key list above. A new
    // member needs the same place in both lists; with too few values the loop below would read
    // past the end of the array.
    Json values[] = {Json(due),     Json(k.id),         Json(day_of_minute(k.due_minutes) < today),
                     Json(project), Json(k.project_id), Json(std::move(search)),
                     Json(title)};
    Json* value = values;
    for (auto& member : list.emplace_back(blank).get_ref<Json::object_t&>()) {
      member.second = std::move(*value++);
    }
  }
  Json answer;
  add_member(new_object(answer), "rows", std::move(rows));
  return answer;
}

// Collects the tasks whose reminder time has come and that were not yet reminded of for their
// present due time.
DbResult<std::vector<DueReminder>> task_due_reminders(const Database& db, std::int64_t now) {
  std::vector<DueReminder> reminders;
  auto scanned = open_dated_tasks(db, [&reminders, now](const DatedTask& t) {
    if (t.project_done || !t.remind) return;
    const std::int64_t d = t.due_minutes;
    // Both ends are included. With now = 100000 and a reminder 30 minutes ahead, a task due at
    // 100030 is listed and one due at 100031 is still too early; at the old end 56800 is listed
    // and 56799 is dropped.
    if (d < now - kReminderDaysBack || d - *t.remind > now) return;
    std::string occurrence = format_date_time(d);
    // The mark holds the due time it was set for. When the task gets another due time the texts
    // differ, and the task is listed again.
    if (t.reminded && *t.reminded == occurrence) return;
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
  });
  if (!scanned) return std::unexpected(scanned.error());
  return reminders;
}

// Both days belong to the range: 10 to 12 keeps days 10, 11 and 12. Task items come first and
// project items after them, each with its minute beside it, and nothing is sorted here.
DbResult<std::vector<CalendarItem>> project_calendar_items(const Database& db, std::int64_t first_day,
                                                           std::int64_t last_day) {
  std::vector<CalendarItem> items;
  auto scanned = open_dated_tasks(db, [&items, first_day, last_day](const DatedTask& t) {
    const std::int64_t day = day_of_minute(t.due_minutes);
    if (!t.on_calendar || t.project_done || day < first_day || day > last_day) return;
    const std::string date = format_date(day);
    const std::string at = format_date_time(t.due_minutes);
    // A task has no length, so start and end are the same moment and both dates the same day.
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
  });
  if (!scanned) return std::unexpected(scanned.error());
  // These conditions repeat for projects what the visitor above tests for tasks; a change to one
  // belongs in the other as well.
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
    // Unlike a task, a project whose due text is not a readable date is skipped.
    const auto day = parse_date(*due);
    if (!day || *day < first_day || *day > last_day) continue;
    const std::string at = *due + "T00:00";
    // The day times the minutes of a day gives the day's first minute, on the same scale as the
    // tasks' due minutes. The item has no "id", only "project_id".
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

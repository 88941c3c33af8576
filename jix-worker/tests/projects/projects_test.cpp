// The dated-task scans with now and days given, the writers' transactions nesting in an outer
// one, and the export functions' round trip between two databases.
#include "jix-worker/src/projects/projects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/tests/store/memory_database.hpp"

namespace jix {
namespace {

using qv::Json;

// A bad text records a failure and gives 0, so the test runs on. The fatal ASSERT macros can't be
// used here because they need a function that returns void; the helpers below that return values
// use EXPECT for the same reason.
std::int64_t minute(const char* text) {
  auto m = parse_date_time(text);
  EXPECT_TRUE(m) << text;
  return m.value_or(0);
}

std::int64_t day(const char* text) {
  auto d = parse_date(text);
  EXPECT_TRUE(d) << text;
  return d.value_or(0);
}

// Saves through the same argument check and writer as real input. The writer's result has two
// layers: the outer one fails on an error, the inner one is empty when the id to update doesn't
// exist. Hence the double dereference; 0 stands for either failure.
std::int64_t project(const Database& db, Json value) {
  auto args = project_arguments(value);
  EXPECT_TRUE(args) << (args ? "" : args.error().message);
  if (!args) return 0;
  auto id = write_project(db, *args);
  EXPECT_TRUE(id && *id);
  return id && *id ? **id : 0;
}

// A value with an "id" updates that task, one without adds a new task. The tests below rely on
// both.
std::int64_t task(const Database& db, Json value) {
  auto args = task_arguments(value);
  EXPECT_TRUE(args) << (args ? "" : args.error().message);
  if (!args) return 0;
  auto w = write_task(db, *args);
  EXPECT_TRUE(w && w->found);
  return w && w->found ? w->id : 0;
}

// Finds the built-in project by its flag, since its title can be changed, as the export test does.
std::int64_t general_id(const Database& db) {
  auto st = Statement::prepare(db, "SELECT id FROM project WHERE builtin = 1");
  EXPECT_TRUE(st && st->step().value_or(false));
  return st ? st->column_int(0) : 0;
}

// Gives the first column of the first row. The "(no row)" marker keeps a missing row apart from an
// empty text in the comparisons.
std::string text(const Database& db, const std::string& sql) {
  auto st = Statement::prepare(db, sql);
  EXPECT_TRUE(st) << sql;
  if (!st || !st->step().value_or(false)) return "(no row)";
  return st->column_text(0);
}

// A failed ASSERT returns from this helper only; the calling test still goes on to its next line.
void run(const Database& db, const std::string& sql) { ASSERT_TRUE(db.execute(sql)) << sql; }

std::vector<std::string> titles_of(const std::vector<DueReminder>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.item["title"].get<std::string>());
  return out;
}

TEST(ParseDue, DecidesByLength) {
  // A date alone stands for its midnight, so its minutes are the day number times 1440, the
  // minutes in a day.
  EXPECT_EQ(parse_due("2025-03-01")->minutes, day("2025-03-01") * 1440);
  EXPECT_FALSE(parse_due("2025-03-01")->has_time);
  // 09:30 is 9 * 60 + 30 = 570 minutes after midnight.
  EXPECT_EQ(parse_due("2025-03-01T09:30")->minutes, day("2025-03-01") * 1440 + 570);
  EXPECT_TRUE(parse_due("2025-03-01T09:30")->has_time);
  // Having a valid length isn't enough: "2025-02-30" has the 10 characters of a date, and
  // "2025-03-01T24:00" and "2025-03-01 09:30" have the 16 of a date with time, yet an impossible
  // day, hour or separator refuses them.
  for (const char* bad : {"2025-3-1", "2025-02-30", "2025-03-01T24:00", "2025-03-01 09:30", " 2025-03-01",
                          "2025-03-01T09:30:00", "", "2025-03-01T9:30"}) {
    EXPECT_FALSE(parse_due(bad)) << bad;
  }
}

TEST(TaskDueReminders, WindowDismissalAndDueChange) {
  Database db = test::migrated_memory_database();
  const std::int64_t g = general_id(db);
  const std::int64_t now = minute("2025-03-10T09:00");
  // The reminder began at 08:30, 60 minutes before the due time, so it is already showing at
  // 09:00.
  const std::int64_t hour = task(db, {{"title", "hour"}, {"project_id", g}, {"due", "2025-03-10T09:30"}, {"remind", 60}});
  // Begins at 10:01 - 60 minutes = 09:01, one minute after now, so it must be left out.
  task(db, {{"title", "late"}, {"project_id", g}, {"due", "2025-03-10T10:01"}, {"remind", 60}});
  // 43200 minutes are 30 days. A due exactly that old, 2025-02-08T09:00, is still listed, while
  // "gone", one minute older, is not.
  task(db, {{"title", "edge"}, {"project_id", g}, {"due", format_date_time(now - 43200)}, {"remind", 0}});
  task(db, {{"title", "gone"}, {"project_id", g}, {"due", format_date_time(now - 43201)}, {"remind", 0}});
  // An all-day task counts from midnight, so with remind 0 it has been showing since 00:00 today,
  // and "tomorrow" starts only at the next midnight.
  task(db, {{"title", "day"}, {"project_id", g}, {"due", "2025-03-10"}, {"remind", 0}});
  task(db, {{"title", "tomorrow"}, {"project_id", g}, {"due", "2025-03-11"}, {"remind", 0}});
  // Overdue but saved without "remind", so it gives no reminder. This differs from remind 0, which
  // reminds at the due time.
  task(db, {{"title", "quiet"}, {"project_id", g}, {"due", "2025-03-09"}});
  const std::int64_t finished = project(db, {{"title", "Finished"}, {"status", "done"}});
  task(db, {{"title", "of done"}, {"project_id", finished}, {"due", "2025-03-09"}, {"remind", 0}});
  // Neither the hold status nor being off the calendar silences a project's tasks; of the two
  // projects here only the done one does.
  const std::int64_t off = project(db, {{"title", "Off"}, {"status", "hold"}, {"on_calendar", false}});
  task(db, {{"title", "off calendar"}, {"project_id", off}, {"due", "2025-03-09T08:00"}, {"remind", 5}});

  auto list = task_due_reminders(db, now);
  ASSERT_TRUE(list);
  // The tasks come in the order they were saved, not by due time: "hour" is due a month after
  // "edge" but stands first. The [0] checks below depend on this.
  ASSERT_EQ(titles_of(*list), (std::vector<std::string>{"hour", "edge", "day", "off calendar"}));
  const Json& first = (*list)[0].item;
  // The key is the due minute, not the 08:30 at which the reminder began.
  EXPECT_EQ((*list)[0].key, minute("2025-03-10T09:30"));
  EXPECT_EQ(first, (Json{{"all_day", false}, {"end", "2025-03-10T09:30"}, {"id", hour}, {"kind", "task"},
                         {"location", "General"}, {"occurrence", "2025-03-10T09:30"}, {"past", false},
                         {"start", "2025-03-10T09:30"}, {"title", "hour"}}));
  EXPECT_TRUE((*list)[1].item["past"].get<bool>());
  EXPECT_TRUE((*list)[2].item["all_day"].get<bool>());
  // A date-only due gets a midnight time in its occurrence, so the text here is longer than the
  // stored due.
  EXPECT_EQ((*list)[2].item["occurrence"], "2025-03-10T00:00");
  EXPECT_EQ((*list)[3].item["location"], "Off");

  // "past" flips at the due minute; the reminder starts at due - remind.
  auto at_due = task_due_reminders(db, minute("2025-03-10T09:30"));
  ASSERT_TRUE(at_due);
  // At exactly the due minute the task is not yet past.
  EXPECT_FALSE((*at_due)[0].item["past"].get<bool>());
  // 08:29 is one minute before the reminder for "hour" begins, so "edge" moves to the front.
  auto before = task_due_reminders(db, minute("2025-03-10T08:29"));
  ASSERT_TRUE(before);
  EXPECT_EQ(titles_of(*before)[0], "edge");

  // A dismissal hides exactly that occurrence; an unchanged save keeps it, a changed due brings it back.
  run(db, "UPDATE task SET reminded = '2025-03-10T09:30' WHERE id = " + std::to_string(hour));
  EXPECT_EQ(titles_of(*task_due_reminders(db, now))[0], "edge");
  // Only the title changes here. Due and remind are the same as before, so the stored dismissal
  // must survive the save.
  task(db, {{"id", hour}, {"title", "renamed"}, {"project_id", g}, {"due", "2025-03-10T09:30"}, {"remind", 60}});
  EXPECT_EQ(text(db, "SELECT reminded FROM task WHERE id = " + std::to_string(hour)), "2025-03-10T09:30");
  EXPECT_EQ(titles_of(*task_due_reminders(db, now))[0], "edge");
  // The due is unchanged, but moving the reminder from 60 to 30 minutes is enough to clear the
  // dismissal. The coalesce in the next query turns SQL NULL into a text that can be compared.
  task(db, {{"id", hour}, {"title", "renamed"}, {"project_id", g}, {"due", "2025-03-10T09:30"}, {"remind", 30}});
  EXPECT_EQ(text(db, "SELECT coalesce(reminded, 'null') FROM task WHERE id = " + std::to_string(hour)), "null");
  run(db, "UPDATE task SET reminded = '2025-03-10T09:30' WHERE id = " + std::to_string(hour));
  // The dismissal is set again first, so that this save shows a changed due clearing it with
  // remind left at 30.
  task(db, {{"id", hour}, {"title", "renamed"}, {"project_id", g}, {"due", "2025-03-11T09:00"}, {"remind", 30}});
  EXPECT_EQ(text(db, "SELECT coalesce(reminded, 'null') FROM task WHERE id = " + std::to_string(hour)), "null");
  // 09:00 less 30 minutes is 08:30, the first minute at which the moved reminder shows.
  EXPECT_EQ(titles_of(*task_due_reminders(db, minute("2025-03-11T08:30")))[0], "renamed");
  // A dismissal of another occurrence text keeps the reminder.
  run(db, "UPDATE task SET reminded = '2025-03-11T09:00 ' WHERE id = " + std::to_string(hour));
  EXPECT_EQ(titles_of(*task_due_reminders(db, minute("2025-03-11T08:30")))[0], "renamed");
}

TEST(ProjectCalendarItems, MonthEndsOnCalendarAndOrder) {
  Database db = test::migrated_memory_database();
  const std::int64_t g = general_id(db);
  const std::int64_t p = project(db, {{"title", "Build"}, {"due", "2025-03-31"}});
  // Starts and is due on the same day inside the range, yet only its due gives an item.
  project(db, {{"title", "Early"}, {"starts", "2025-03-01"}, {"due", "2025-03-01"}});
  project(db, {{"title", "April"}, {"due", "2025-04-01"}});
  project(db, {{"title", "Hidden"}, {"due", "2025-03-15"}, {"on_calendar", false}});
  project(db, {{"title", "Done"}, {"due", "2025-03-15"}, {"status", "done"}});
  const std::int64_t broken = project(db, {{"title", "Broken"}, {"due", "2025-03-15"}});
  // The date is spoiled with direct SQL after a valid save. The scan must pass over the unreadable
  // due and still return the other items.
  run(db, "UPDATE project SET due = '2025-3-15' WHERE id = " + std::to_string(broken));
  const std::int64_t hidden = project(db, {{"title", "Hidden tasks"}, {"on_calendar", false}});
  const std::int64_t first = task(db, {{"title", "first"}, {"project_id", p}, {"due", "2025-03-01"}});
  // This is the last minute of the range's last day. "after" and "before" below lie one minute
  // outside the range on either side.
  task(db, {{"title", "last"}, {"project_id", p}, {"due", "2025-03-31T23:59"}});
  task(db, {{"title", "after"}, {"project_id", g}, {"due", "2025-04-01T00:00"}});
  task(db, {{"title", "before"}, {"project_id", g}, {"due", "2025-02-28T23:59"}});
  // The project's on_calendar setting covers its tasks too, so this one stays hidden although its
  // own date is in range.
  task(db, {{"title", "hidden"}, {"project_id", hidden}, {"due", "2025-03-05"}});
  const std::int64_t done = task(db, {{"title", "done"}, {"project_id", g}, {"due", "2025-03-05"}});
  ASSERT_TRUE(set_task_done(db, done, true));

  // Both days are inclusive: items on 1 March and on 31 March are expected.
  auto items = project_calendar_items(db, day("2025-03-01"), day("2025-03-31"));
  ASSERT_TRUE(items);
  std::vector<std::string> titles;
  for (const auto& i : *items) titles.push_back(i.item["title"].get<std::string>());
  // Tasks come before projects, and the list is not sorted by date: "Build" is due 30 days after
  // "Early" but precedes it.
  EXPECT_EQ(titles, (std::vector<std::string>{"first", "last", "Build: due", "Early: due"}));
  EXPECT_EQ((*items)[0].key, day("2025-03-01") * 1440);
  EXPECT_EQ((*items)[0].item,
            (Json{{"all_day", true}, {"date", "2025-03-01"}, {"end", "2025-03-01T00:00"}, {"end_date", "2025-03-01"},
                  {"id", first}, {"kind", "task"}, {"location", ""}, {"project", "Build"}, {"project_id", p},
                  {"repeat", ""}, {"start", "2025-03-01T00:00"}, {"tags", ""}, {"title", "first"}}));
  EXPECT_FALSE((*items)[1].item["all_day"].get<bool>());
  EXPECT_EQ((*items)[2].key, day("2025-03-31") * 1440);
  // A project's item carries no "id", only "project_id", and its title gets the suffix ": due",
  // while "project" keeps the plain title.
  EXPECT_EQ((*items)[2].item,
            (Json{{"all_day", true}, {"date", "2025-03-31"}, {"end", "2025-03-31T00:00"}, {"end_date", "2025-03-31"},
                  {"kind", "project"}, {"location", ""}, {"project", "Build"}, {"project_id", p}, {"repeat", ""},
                  {"start", "2025-03-31T00:00"}, {"tags", ""}, {"title", "Build: due"}}));
}

TEST(ProjectCalendarItems, DaysBefore1970LandOnTheirOwnDay) {
  Database db = test::migrated_memory_database();
  const std::int64_t g = general_id(db);
  // Times before 1970 are negative minutes: this one is -30. Dividing by 1440 with truncation
  // would give day 0, 1970-01-01; rounding down gives day -1, its own day.
  task(db, {{"title", "eve"}, {"project_id", g}, {"due", "1969-12-31T23:30"}});
  task(db, {{"title", "old"}, {"project_id", g}, {"due", "1800-01-01T00:01"}});
  auto eve = project_calendar_items(db, day("1969-12-31"), day("1969-12-31"));
  ASSERT_TRUE(eve);
  ASSERT_EQ(eve->size(), 1u);
  EXPECT_EQ((*eve)[0].item["date"], "1969-12-31");
  EXPECT_EQ((*eve)[0].item["end"], "1969-12-31T23:30");
  // The day after must be empty, which is where a division rounding towards zero would have put
  // "eve".
  auto next = project_calendar_items(db, day("1970-01-01"), day("1970-01-01"));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->empty());
  auto old = project_calendar_items(db, day("1800-01-01"), day("1800-01-01"));
  ASSERT_TRUE(old);
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ((*old)[0].item["title"], "old");
}

TEST(ListDueTasks, WeekEdgeOverdueAndOrder) {
  Database db = test::migrated_memory_database();
  const std::int64_t g = general_id(db);
  const std::int64_t today = day("2025-03-10");
  // With nothing due the result still has "rows" as an empty array, not null.
  EXPECT_EQ(*list_due_tasks(db, today), (Json{{"rows", Json::array()}}));
  // A held, off-calendar project still contributes its tasks here; the done project below does
  // not.
  const std::int64_t hold = project(db, {{"title", "Held"}, {"status", "hold"}, {"on_calendar", false}});
  const std::int64_t fin = project(db, {{"title", "Fin"}, {"status", "done"}});
  // The span reaches seven days past today, to the end of 17 March, so 23:59 that day is in and
  // the 18th is out.
  task(db, {{"title", "edge"}, {"project_id", g}, {"due", "2025-03-17"}});
  task(db, {{"title", "edge late"}, {"project_id", g}, {"due", "2025-03-17T23:59"}});
  task(db, {{"title", "outside"}, {"project_id", g}, {"due", "2025-03-18"}});
  task(db, {{"title", "old"}, {"project_id", g}, {"due", "2025-01-02"}});
  // "b" and "a" share a due time, and "b" is saved first on purpose: the tie must go by id and not
  // by title.
  const std::int64_t b = task(db, {{"title", "b"}, {"project_id", hold}, {"due", "2025-03-10T08:00"}});
  const std::int64_t a = task(db, {{"title", "a"}, {"project_id", g}, {"due", "2025-03-10T08:00"}});
  task(db, {{"title", "finished"}, {"project_id", fin}, {"due", "2025-03-10"}});
  const std::int64_t bad = task(db, {{"title", "bad"}, {"project_id", g}, {"due", "2025-03-10"}});
  // An unreadable due must not make the task vanish: it is listed first and marked overdue, so it
  // gets noticed.
  run(db, "UPDATE task SET due = 'soon' WHERE id = " + std::to_string(bad));

  auto rows = list_due_tasks(db, today);
  ASSERT_TRUE(rows);
  std::vector<std::string> titles;
  for (const Json& r : (*rows)["rows"]) titles.push_back(r["title"].get<std::string>());
  EXPECT_EQ(titles, (std::vector<std::string>{"bad", "old", "b", "a", "edge", "edge late"}));
  const Json& row_b = (*rows)["rows"][2];
  // "search" joins the task's title and its project's title with a space. The task is due at 08:00
  // today and isn't overdue, because the function is given a day and no time.
  EXPECT_EQ(row_b, (Json{{"due", "2025-03-10T08:00"}, {"id", b}, {"overdue", false}, {"project", "Held"},
                         {"project_id", hold}, {"search", "b Held"}, {"title", "b"}}));
  EXPECT_LT(b, a);
  EXPECT_TRUE((*rows)["rows"][0]["overdue"].get<bool>());
  EXPECT_TRUE((*rows)["rows"][1]["overdue"].get<bool>());
  EXPECT_FALSE((*rows)["rows"][4]["overdue"].get<bool>());
}

TEST(Writers, NestAsSavepoints) {
  Database db = test::migrated_memory_database();
  auto outer = Transaction::begin(db);
  ASSERT_TRUE(outer && !outer->nested());
  // The writer opens its own transaction, which becomes a savepoint because one is already open.
  const std::int64_t p = project(db, {{"title", "Inner"}, {"tags", {"t"}}});
  // A refused update inside the outer transaction rolls back its own savepoint only.
  auto gone = write_project(db, *project_arguments(Json{{"id", p + 100}, {"title", "x"}, {"tags", {"u"}}}));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  const std::int64_t t = task(db, {{"title", "t1"}, {"project_id", p}});
  auto moved = move_task(db, t, 1);
  ASSERT_TRUE(moved && *moved);
  // If one of the writers had ended the outer transaction, this would be false and the commit
  // below would have nothing left to commit.
  EXPECT_TRUE(in_transaction(db));
  ASSERT_TRUE(outer->commit());
  // Only "t" is there, so the refused save left no stray tag behind.
  EXPECT_EQ(text(db, "SELECT group_concat(name) FROM tag"), "t");
  EXPECT_EQ(text(db, "SELECT count(*) FROM task"), "1");
}

TEST(ExportFunctions, RoundTrip) {
  Database from = test::migrated_memory_database();
  Database to = test::migrated_memory_database();
  const std::int64_t g = general_id(from);
  auto empty = export_projects(from);
  ASSERT_TRUE(empty);
  // The built-in project is exported even when it has no tasks.
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_TRUE((*empty)[0]["builtin"].get<bool>());
  EXPECT_EQ((*empty)[0]["tasks"], Json::array());

  // No WHERE is needed, as the built-in project is still the only row. The new title and notes
  // show later that an import doesn't carry them over.
  run(from, "UPDATE project SET title = 'Inbox', notes = 'general notes'");
  task(from, {{"title", "g1"}, {"project_id", g}, {"due", "2025-03-01T09:30"}, {"remind", 15}, {"notes", "n"}});
  const std::int64_t g2 = task(from, {{"title", "g2"}, {"project_id", g}});
  ASSERT_TRUE(set_task_done(from, g2, true));
  const std::int64_t trashed_task = task(from, {{"title", "trashed"}, {"project_id", g}});
  // This trashed task and the trashed project "Zeta gone" below must both be missing from the
  // export.
  ASSERT_TRUE(set_task_deleted(from, trashed_task, true));
  const std::int64_t p = project(from, {{"title", "alpha"}, {"status", "hold"}, {"starts", "2025-01-01"},
                                        {"due", "2025-02-01"}, {"tags", {"B", "a"}}, {"on_calendar", false}});
  task(from, {{"title", "a1"}, {"project_id", p}});
  const std::int64_t gone = project(from, {{"title", "Zeta gone"}});
  ASSERT_TRUE(set_project_deleted(from, gone, true));
  project(from, {{"title", "Beta"}});

  auto list = export_projects(from);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1]["title"], "alpha");
  EXPECT_EQ((*list)[2]["title"], "Beta");
  EXPECT_FALSE((*list)[0].contains("id") || (*list)[0].contains("trashed") || (*list)[0].contains("deleted_at"));
  // An absent due is exported as an empty string but an absent reminder as null, since 0 is a
  // valid reminder.
  EXPECT_EQ((*list)[0]["tasks"], (Json::parse(R"([
      {"done": false, "due": "2025-03-01T09:30", "notes": "n", "remind": 15, "title": "g1"},
      {"done": true, "due": "", "notes": "", "remind": null, "title": "g2"}])")));
  // Saved as "B", "a" and exported without regard to case; byte order would put "B" first.
  EXPECT_EQ((*list)[1]["tags"], (Json{"a", "B"}));

  // Ids in the file are never used; one task without a title and unreadable elements are left out.
  ASSERT_TRUE(*count_projects_and_tasks(to));
  Json file = *list;
  file[1]["id"] = 1;  // the built-in project's id in both databases
  file[0]["tasks"][0]["id"] = 999;
  file[1]["tasks"].push_back(Json{{"title", " "}, {"id", 1}});
  // A "done" that is the number 1 rather than true is imported as not done.
  file[1]["tasks"].push_back(Json{{"title", "numbered done"}, {"done", 1}});
  file[1]["tasks"].push_back(7);
  // An empty title and an unknown status would refuse an ordinary project. The built-in element is
  // still accepted, because only its tasks are taken over.
  file[0]["title"] = "";
  file[0]["status"] = "paused";
  for (const Json& element : file) {
    auto in = import_project(to, element);
    ASSERT_TRUE(in && *in);
  }
  // Four refusals: not an object, an empty title even with a good task inside, a status in the
  // wrong case, and a due before the start.
  for (const Json& bad : {Json(5), Json{{"title", ""}, {"tasks", {{{"title", "x"}}}}},
                          Json{{"title", "x"}, {"status", "Active"}}, Json{{"title", "x"}, {"starts", "2025-02-02"},
                                                                          {"due", "2025-02-01"}}}) {
    auto in = import_project(to, bad);
    // A refused element is a successful call that holds false; the outer result is kept for
    // errors.
    ASSERT_TRUE(in);
    EXPECT_FALSE(*in) << bad.dump();
  }
  EXPECT_EQ(text(to, "SELECT count(*) FROM project"), "3");
  EXPECT_EQ(text(to, "SELECT count(*) FROM project WHERE builtin = 1"), "1");
  // The target's built-in project keeps its own title and notes instead of taking "Inbox" or the
  // emptied title.
  EXPECT_EQ(text(to, "SELECT title || '|' || notes FROM project WHERE builtin = 1"), "General|");
  EXPECT_EQ(text(to, "SELECT builtin FROM project WHERE title = 'alpha'"), "0");
  // Each title is followed directly by its done flag: "g10" is "g1" not done, "g21" is "g2" done.
  // The blank-titled task, the bare 7 and the task "x" of a refused project are absent.
  EXPECT_EQ(text(to, "SELECT group_concat(title || done, ',') FROM (SELECT * FROM task ORDER BY id)"),
            "g10,g21,a10,numbered done0");
  // The exported tasks hold no completion time, so the import has to fill in done_at for a done
  // task itself.
  EXPECT_EQ(text(to, "SELECT count(*) FROM task WHERE done = 1 AND done_at IS NOT NULL"), "1");
  EXPECT_FALSE(*count_projects_and_tasks(to));

  auto again = export_projects(to);
  ASSERT_TRUE(again);
  // Starts from the first export and applies just the expected differences: the added task with
  // its defaults, and the target's own title and notes for the built-in project.
  Json want = *list;
  want[1]["tasks"].push_back(Json{{"title", "numbered done"}, {"done", false}, {"due", ""}, {"notes", ""},
                                  {"remind", nullptr}});
  want[0]["title"] = "General";
  want[0]["notes"] = "";
  // The pointers let both lists be changed in place. The created and updated stamps are dropped
  // because the two databases need not agree on them.
  for (Json* pair : {&want, &*again}) {
    for (Json& e : *pair) {
      e.erase("created");
      e.erase("updated");
    }
  }
  EXPECT_EQ(*again, want);

  // A database with a built-in project missing refuses a "General" element.
  Database bare = test::migrated_memory_database();
  // Without the built-in row its tasks have nowhere to go. The import must refuse the element as a
  // whole, leaving no task behind.
  run(bare, "DELETE FROM project");
  auto refused = import_project(bare, (*list)[0]);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(text(bare, "SELECT count(*) FROM task"), "0");
}

TEST(ExportFunctions, CountSeesTrashedTasks) {
  Database db = test::migrated_memory_database();
  EXPECT_TRUE(*count_projects_and_tasks(db));
  const std::int64_t t = task(db, {{"title", "t"}, {"project_id", general_id(db)}});
  // A trashed task is hidden from the export but still counts as content, so the database no
  // longer passes as new.
  ASSERT_TRUE(set_task_deleted(db, t, true));
  EXPECT_FALSE(*count_projects_and_tasks(db));
}

}  // namespace
}  // namespace jix

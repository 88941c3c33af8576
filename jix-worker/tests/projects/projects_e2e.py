#!/usr/bin/env python3
"""End to end: projects, tasks, tasks.due and the calendar items of events.range through the
jix_worker program over pipes, signed in with jix.setup. The drive's file is read and changed
with the sqlite3 program; tasks.due runs under faketime with a pinned local clock."""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "notes"))

import jix_worker_e2e as base  # noqa: E402
from notes_e2e import Session  # noqa: E402

check = base.check
P_GONE = "That project no longer exists."
T_GONE = "That task no longer exists."
GIVE_ID = 'give the "id"'
INTERNAL = "Ondrel couldn't save that. The details are in its log file."
GENERAL_CONFLICT = "General can't be deleted. It is built in, for tasks that don't belong to a project."
BAD_IDS = [None, "1", 1.0, 1e2, 9223372036854775808, [1], True]
DUE_MSG = "Enter the date the task is due (a time is optional), or leave it empty."
REMIND_MSG = "A reminder can be set from 0 minutes to 4 weeks before."


def sqlite(path, sql):
    """The sqlite3 program on the drive's file, waiting out a lock the worker holds for a moment.
    The worker's reads see such a change after its next change call."""
    done = subprocess.run(["sqlite3", "-cmd", ".timeout 10000", path, sql], capture_output=True, text=True,
                          timeout=base.DEADLINE)
    check(done.returncode == 0, "sqlite3 %r: %s" % (sql, done.stderr))
    return done.stdout.rstrip("\n")


def start(tmp, env=None, prefix=()):
    stick = os.path.join(tmp, "stick")
    os.makedirs(stick, exist_ok=True)
    settings = os.path.join(tmp, "machine.json")
    base.write_json(settings, {"database": "\\JIX\\jix.db"})
    full = {"JIX_DRIVES": "E:usb=" + stick}
    full.update(env or {})
    w = Session(["--config", settings], tmp, full, prefix=prefix)
    w.send({"type": "hello", "contract": [1]})
    manifest = w.read() or {}
    return w, os.path.join(stick, "JIX", "jix.db"), manifest


def test_projects(tmp):
    w, db, manifest = start(tmp)
    names = ["projects.list", "projects.get", "projects.save", "projects.delete", "projects.restore", "projects.purge",
             "tasks.save", "tasks.done", "tasks.move", "tasks.delete", "tasks.restore", "tasks.purge", "tasks.due"]
    check(all(n in manifest.get("functions", []) for n in names), "the project functions are announced")
    for n in names:
        w.refused(n, {}, "unauthorized", "You are not logged in to Ondrel.")
    w.token = w.result("jix.setup", {"password": "a long enough password", "drive": "E"}).get("token", "")
    general = int(sqlite(db, "SELECT id FROM project WHERE builtin = 1"))

    # The id readers.
    for f in ("projects.get", "projects.delete", "projects.restore", "projects.purge", "tasks.done", "tasks.move",
              "tasks.delete", "tasks.restore", "tasks.purge"):
        w.no(f, {}, "bad_argument", GIVE_ID)
        for bad in BAD_IDS:
            w.no(f, {"id": bad}, "bad_argument", GIVE_ID)
    for f in ("projects.get", "projects.delete", "projects.restore", "projects.purge"):
        w.no(f, {"id": -1}, "not_found", P_GONE)
    for f in ("tasks.done", "tasks.delete", "tasks.restore", "tasks.purge"):
        w.no(f, {"id": -1}, "not_found", T_GONE)
    for by in (None, 0, 2, -2, "1", 1.0, True):
        w.no("tasks.move", {"id": 1, "by": by}, "bad_argument", '"by" is -1 or 1')
    w.no("tasks.move", {"id": -1, "by": 1}, "not_found", T_GONE)

    # The project refusals, in the order they are checked.
    P = {"title": "Plan"}
    refusals = [
        (None, 'give the "project"'), ([], 'give the "project"'),
        ({"title": 5}, '"title" must be text'),
        ({"title": " " + "x" * 200}, "The title is too long. Please keep it to 200 characters or fewer."),
        ({"title": "x" * 200 + " "}, "The title is too long. Please keep it to 200 characters or fewer."),
        ({"title": "  \u3000"}, "Enter a title for this project."), ({}, "Enter a title for this project."),
        (dict(P, status="paused"), '"status" is active, hold or done'),
        (dict(P, status="Active"), '"status" is active, hold or done'),
        (dict(P, starts="2024-02-30"), "Enter the date the project starts, or leave it empty."),
        (dict(P, starts="2024-2-5"), "Enter the date the project starts, or leave it empty."),
        (dict(P, starts=" 2024-02-05"), "Enter the date the project starts, or leave it empty."),
        (dict(P, starts="1799-12-31"), "Enter the date the project starts, or leave it empty."),
        (dict(P, due="2201-01-01"), "Enter the date the project is due, or leave it empty."),
        (dict(P, starts="2024-03-02", due="2024-03-01"), "A project can't be due before it starts."),
        (dict(P, id="7"), '"id" must be a number'), (dict(P, id=1.5), '"id" must be a number'),
        (dict(P, notes=7), '"notes" must be text'),
        (dict(P, notes="n" * 20001), "The notes is too long. Please keep it to 20000 characters or fewer."),
        (dict(P, tags="a"), None),
    ]
    for project, message in refusals:
        if message is None:
            continue
        w.no("projects.save", {} if project is None else {"project": project}, "bad_argument", message)
    w.no("projects.save", {"project": dict(P, id=-5)}, "not_found", P_GONE)
    for project in (dict(P, starts="2024-02-29"), dict(P, starts="1800-01-01", due="2200-12-31"),
                    dict(P, starts="2024-03-01", due="2024-03-01"), {"title": "x" * 199 + "\u00e9"}, dict(P, id=None)):
        check(isinstance(w.do("projects.save", {"project": project}).get("id"), int), "accepted %r" % project)
    sqlite(db, "DELETE FROM project WHERE builtin = 0")

    # Saving: status, on_calendar, notes, tags and their orphans.
    pid = w.do("projects.save", {"project": {"title": " Zed ", "status": 3, "on_calendar": "no",
                                             "notes": "a\r\nb\rc\nd", "tags": ["Work", "home"]}})["id"]
    check(sqlite(db, "SELECT title || '|' || status || '|' || on_calendar || '|' || replace(replace(notes, char(13), "
                     "'<CR>'), char(10), '<LF>') FROM project WHERE id = %d" % pid) == "Zed|active|1|a<LF>b<CR>c<LF>d",
          "the stored project")
    got = w.do("projects.get", {"id": pid})
    check(sorted(got.keys()) == ["builtin", "created", "deleted_at", "due", "id", "notes", "on_calendar", "starts",
                                 "status", "tags", "tasks", "title", "trashed", "updated"], "the project object keys")
    check(got["tags"] == ["home", "Work"] and got["deleted_at"] is None and got["builtin"] is False, "the object %r" % got)
    w.do("projects.save", {"project": {"id": pid, "title": "Zed", "status": "hold"}})
    check(sqlite(db, "SELECT count(*) FROM tag") == "0" and sqlite(db, "SELECT status FROM project WHERE id = %d" % pid)
          == "hold", "a save without tags drops them and their orphans")

    # "General": its status stays, it can't be trashed, and it heads its views.
    w.do("projects.save", {"project": {"id": general, "title": "Inbox", "status": "done"}})
    check(sqlite(db, "SELECT title || status FROM project WHERE id = %d" % general) == "Inboxactive",
          "General renamed, still active")
    w.no("projects.delete", {"id": general}, "conflict", GENERAL_CONFLICT)
    w.no("projects.purge", {"id": general}, "not_found", P_GONE)
    a = w.do("projects.save", {"project": {"title": "alpha", "due": "2025-04-01", "notes": "N", "tags": ["t2", "t1"]}})["id"]
    b = w.do("projects.save", {"project": {"title": "Beta", "status": "done"}})["id"]
    a2 = w.do("projects.save", {"project": {"title": "Alpha"}})["id"]
    gone = w.do("projects.save", {"project": {"title": "Aardvark"}})["id"]
    check(w.do("projects.delete", {"id": gone}) == {"id": gone}, "delete answers the id")
    w.no("projects.delete", {"id": gone}, "not_found", P_GONE)
    w.no("projects.save", {"project": {"id": gone, "title": "x", "tags": ["new"]}}, "not_found", P_GONE)
    check(sqlite(db, "SELECT count(*) FROM tag WHERE name = 'new'") == "0", "a refused save keeps no tags")
    views = {None: [general, a, a2], "active": [general, a, a2], "Hold": [general, a, a2], "": [general, a, a2],
             5: [general, a, a2], "hold": [pid], "done": [b], "all": [general, a, a2, b, pid], "trash": [gone]}
    for view, want in views.items():
        rows = w.do("projects.list", {} if view is None else {"view": view})["rows"]
        check([r["id"] for r in rows] == want, "view %r: %r" % (view, [r["title"] for r in rows]))
    w.no("projects.restore", {"id": a}, "not_found", P_GONE)

    # List rows: progress, next_due and search.
    for i, (title, due) in enumerate([("one", "2025-03-01 09:30"), ("two", "2025-02-15"), ("three", ""),
                                      ("four", "2025-01-01"), ("five", "2024-12-01")]):
        tid = w.do("tasks.save", {"task": {"title": title, "project_id": a}}).get("id")
        sqlite(db, "UPDATE task SET due = '%s' WHERE id = %d" % (due, tid))
        if title in ("four", "five"):
            w.do("tasks.done", {"id": tid, "done": True if title == "four" else 0})
    trashed = w.do("tasks.save", {"task": {"title": "six", "project_id": a, "due": "2020-01-01"}})["id"]
    w.do("tasks.delete", {"id": trashed})
    rows = {r["id"]: r for r in w.do("projects.list", {"view": "all"})["rows"]}
    ra = rows[a]
    check(ra["total"] == 5 and ra["done"] == 2 and ra["progress"] == "2 of 5" and ra["next_due"] == "2025-02-15" and
          ra["due"] == "2025-04-01" and ra["tags"] in ("t1, t2", "t2, t1") and ra["status"] == "active",
          "the list row %r" % ra)
    check(ra["search"].startswith("alpha " + ra["tags"] + " N ") and sorted(ra["search"].split(" ")[4:]) ==
          sorted(["one", "two", "three", "four", "five"]), "the search text %r" % ra["search"])
    r2 = rows[a2]
    check(r2["total"] == 0 and r2["progress"] == "" and r2["next_due"] == "" and r2["tags"] == "" and
          r2["search"] == "Alpha   ", "an empty project's row %r" % r2)
    sqlite(db, "UPDATE task SET due = '2025' WHERE title = 'two'")
    w.do("projects.save", {"project": {"id": a2, "title": "Alpha"}})  # the memory copy follows the file
    check(w.do("projects.list", {"view": "all"})["rows"][1]["next_due"] == "", "a short smallest due gives no next_due")

    # Purge takes the tasks and tag links.
    w.do("projects.delete", {"id": a})
    check(w.do("projects.get", {"id": a})["deleted_at"] is not None, "get answers a trashed project")
    check(w.do("tasks.restore", {"id": trashed}) == {"id": trashed}, "a task restores while its project is trashed")
    w.do("projects.purge", {"id": a})
    check(sqlite(db, "SELECT count(*) FROM task WHERE project_id = %d" % a) == "0" and
          sqlite(db, "SELECT count(*) FROM project_tag") == "0" and sqlite(db, "SELECT count(*) FROM tag") == "0",
          "the purge took tasks, links and orphan tags")
    w.no("projects.get", {"id": a}, "not_found", P_GONE)
    w.finish()


def test_tasks(tmp):
    w, db, _ = start(tmp)
    w.token = w.result("jix.setup", {"password": "a long enough password", "drive": "E"}).get("token", "")
    g = int(sqlite(db, "SELECT id FROM project WHERE builtin = 1"))
    T = {"title": "t", "project_id": g}
    refusals = [
        (None, 'give the "task"'), ({"title": 1}, '"title" must be text'),
        ({"title": " " + "x" * 300, "project_id": g}, "The title is too long. Please keep it to 300 characters or fewer."),
        ({"title": "   ", "project_id": g}, "Type a few words to describe the task."),
        ({"project_id": g}, "Type a few words to describe the task."),
        ({"title": "t"}, 'give the task\'s "project_id"'), ({"title": "t", "project_id": None}, 'give the task\'s "project_id"'),
        ({"title": "t", "project_id": "1"}, '"project_id" must be a number'),
        (dict(T, due="2025-3-1"), DUE_MSG), (dict(T, due="2025-02-30"), DUE_MSG), (dict(T, due="2025-03-01T24:00"), DUE_MSG),
        (dict(T, due="2025-03-01 09:30"), DUE_MSG), (dict(T, due=" 2025-03-01"), DUE_MSG),
        (dict(T, due="2025-03-01", remind=40321), REMIND_MSG), (dict(T, due="2025-03-01", remind=-1), REMIND_MSG),
        (dict(T, due="2025-03-01", remind=10.5), REMIND_MSG), (dict(T, due="2025-03-01", remind="5"), REMIND_MSG),
        (dict(T, remind=40321), REMIND_MSG),
        (dict(T, remind=30), "To get a reminder, first choose a due date."),
        (dict(T, due=20250301, remind=30), "To get a reminder, first choose a due date."),
        (dict(T, id="3"), '"id" must be a number'),
        (dict(T, notes="n" * 20001), "The notes is too long. Please keep it to 20000 characters or fewer."),
    ]
    for task, message in refusals:
        w.no("tasks.save", {} if task is None else {"task": task}, "bad_argument", message)
    check(w.do("tasks.save", {"task": {"title": " " + "x" * 299, "project_id": g}}).get("id") == 1, "300 with a space")
    check(sqlite(db, "SELECT length(title) FROM task WHERE id = 1") == "299", "stored without the space")
    for due, remind in (("2025-03-01", 0), ("2025-03-01T09:30", 40320), (20250301, None)):
        tid = w.do("tasks.save", {"task": dict(T, due=due, remind=remind)})["id"]
        stored = due if isinstance(due, str) else ""
        check(sqlite(db, "SELECT due || '|' || coalesce(remind, 'null') FROM task WHERE id = %d" % tid) ==
              "%s|%s" % (stored, "null" if remind is None else remind), "due %r stored as sent" % due)
    w.no("tasks.save", {"task": dict(T, project_id=999)}, "not_found", T_GONE)
    w.no("tasks.save", {"task": dict(T, id=999)}, "not_found", T_GONE)

    # Positions: the next one counts done and trashed tasks; another project puts a task at its end.
    p = w.do("projects.save", {"project": {"title": "P"}})["id"]
    ids = [w.do("tasks.save", {"task": {"title": "k%d" % i, "project_id": p}})["id"] for i in range(3)]
    check(sqlite(db, "SELECT group_concat(position) FROM (SELECT position FROM task WHERE project_id = %d ORDER BY id)"
                 % p) == "1,2,3", "the first positions")
    sqlite(db, "UPDATE task SET position = 7, done = 1 WHERE id = %d" % ids[2])
    nxt = w.do("tasks.save", {"task": {"title": "k3", "project_id": p}})["id"]
    check(sqlite(db, "SELECT position FROM task WHERE id = %d" % nxt) == "8", "after 1, 2 and 7 (done) comes 8")
    moved = w.do("tasks.save", {"task": {"title": "moved", "project_id": g}})["id"]
    w.do("tasks.save", {"task": {"id": moved, "title": "moved", "project_id": p}})
    check(sqlite(db, "SELECT position FROM task WHERE id = %d" % moved) == "9", "a task moved in goes to the end")
    sqlite(db, "UPDATE task SET updated = 'then' WHERE id = %d" % moved)
    w.do("tasks.save", {"task": {"id": moved, "title": "moved", "project_id": p}})
    check(sqlite(db, "SELECT position || updated FROM task WHERE id = %d" % moved) != "9then" and
          sqlite(db, "SELECT position FROM task WHERE id = %d" % moved) == "9", "saving again keeps the position")

    # Moves: among equal positions, at the ends, a done task, and updated untouched.
    sqlite(db, "DELETE FROM task WHERE project_id = %d" % p)
    sqlite(db, "INSERT INTO task (id, project_id, title, position, created, updated) VALUES "
               "(10, %d, 'a', 4, 'c', 'u'), (11, %d, 'b', 4, 'c', 'u'), (12, %d, 'c', 9, 'c', 'u'), "
               "(13, %d, 'd', 2, 'c', 'u')" % (p, p, p, p))
    sqlite(db, "UPDATE task SET done = 1 WHERE id = 13")
    check(w.do("tasks.move", {"id": 12, "by": -1}) == {"id": 12}, "move answers the id")
    order = "SELECT group_concat(id || ':' || position, ' ') FROM (SELECT * FROM task WHERE project_id = %d " \
            "ORDER BY id)" % p
    check(sqlite(db, order) == "10:1 11:3 12:2 13:2", "ids 10, 12, 11 numbered 1 to 3; done keeps its own")
    check(sqlite(db, "SELECT group_concat(DISTINCT updated) FROM task WHERE project_id = %d" % p) == "u",
          "a move leaves updated alone")
    w.do("tasks.move", {"id": 10, "by": -1})
    w.do("tasks.move", {"id": 11, "by": 1})
    check(sqlite(db, order) == "10:1 11:3 12:2 13:2", "the ends move nothing")
    w.no("tasks.move", {"id": 13, "by": -1}, "not_found", T_GONE)
    got = w.do("projects.get", {"id": p})
    check([t["id"] for t in got["tasks"]] == [10, 12, 11, 13], "open by position, then done")
    check(sorted(got["tasks"][0].keys()) == ["deleted_at", "done", "done_at", "due", "id", "notes", "project_id",
                                             "remind", "title"], "the task item keys")

    # Done, trash and purge.
    w.do("tasks.done", {"id": 10, "done": "no"})
    sqlite(db, "UPDATE task SET done_at = 'old' WHERE id = 10")
    w.do("tasks.done", {"id": 10})
    check(sqlite(db, "SELECT done || (done_at <> 'old') FROM task WHERE id = 10") == "11", "done again restamps done_at")
    w.do("tasks.done", {"id": 10, "done": False})
    check(sqlite(db, "SELECT done || coalesce(done_at, 'null') FROM task WHERE id = 10") == "0null", "reopened")
    w.no("tasks.purge", {"id": 10}, "not_found", T_GONE)
    w.do("tasks.delete", {"id": 10})
    w.no("tasks.delete", {"id": 10}, "not_found", T_GONE)
    w.no("tasks.done", {"id": 10}, "not_found", T_GONE)
    check([t["id"] for t in w.do("projects.get", {"id": p})["trashed"]] == [10], "the trashed list")
    w.do("tasks.purge", {"id": 10})
    check(sqlite(db, "SELECT count(*) FROM task WHERE id = 10") == "0", "purged")

    # The reminded rule of a save.
    rid = w.do("tasks.save", {"task": dict(T, due="2025-03-01", remind=5)})["id"]
    for due, remind, kept in (("2025-03-01", 5, True), ("2025-03-01T00:00", 5, False), ("2025-03-01", None, False)):
        sqlite(db, "UPDATE task SET due = '2025-03-01', remind = 5, reminded = 'x' WHERE id = %d" % rid)
        w.do("tasks.save", {"task": dict(T, id=rid, due=due, remind=remind)})
        check((sqlite(db, "SELECT coalesce(reminded, 'null') FROM task WHERE id = %d" % rid) == "x") == kept,
              "reminded kept=%r for %r/%r" % (kept, due, remind))

    # Faults: a trigger that aborts a step leaves nothing of the change.
    faults = [
        ("BEFORE INSERT ON project_tag", "projects.save", {"project": {"title": "Faulty", "tags": ["x"]}},
         "SELECT count(*) FROM project WHERE title = 'Faulty'"),
        ("BEFORE INSERT ON task", "tasks.save", {"task": {"title": "faulty", "project_id": p}},
         "SELECT count(*) FROM task WHERE title = 'faulty'"),
        ("BEFORE UPDATE OF position ON task WHEN NEW.id = 11", "tasks.move", {"id": 12, "by": 1},
         "SELECT count(*) FROM task WHERE project_id = %d AND position <> CASE id WHEN 11 THEN 3 WHEN 12 THEN 2 "
         "ELSE position END" % p),
    ]
    for trigger, function, data, leftover in faults:
        sqlite(db, "CREATE TRIGGER refuse %s BEGIN SELECT RAISE(ABORT, 'refused'); END" % trigger)
        w.no(function, data, "internal", INTERNAL)
        sqlite(db, "DROP TRIGGER refuse")
        check(sqlite(db, leftover) == "0", "nothing of a refused %s" % function)
    check(sqlite(db, "SELECT count(*) FROM tag") == "0", "no tag of the refused save")
    w.do("projects.delete", {"id": p})
    sqlite(db, "CREATE TRIGGER refuse BEFORE DELETE ON task BEGIN SELECT RAISE(ABORT, 'refused'); END")
    w.no("projects.purge", {"id": p}, "internal", INTERNAL)
    sqlite(db, "DROP TRIGGER refuse")
    check(sqlite(db, "SELECT count(*) FROM project WHERE id = %d" % p) == "1" and
          sqlite(db, "SELECT count(*) FROM task WHERE project_id = %d" % p) == "3", "a refused purge keeps everything")
    w.finish()


def test_due_and_calendar(tmp):
    """tasks.due under a pinned clock (UTC, then New York in its summer time), and the task and
    project items of events.range."""
    faketime = shutil.which("faketime")
    check(faketime is not None, "faketime is installed")
    if faketime is None:
        return
    env = {"FAKETIME_DONT_FAKE_MONOTONIC": "1", "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"}
    for zone, pinned in (("UTC", "2025-03-10 20:00:00"), ("America/New_York", "2025-03-10 20:00:00")):
        folder = os.path.join(tmp, zone.replace("/", "_"))
        os.mkdir(folder)
        # 20:00 local time on 10 March in both zones (New York keeps summer time from 9 March).
        w, db, _ = start(folder, dict(env, TZ=zone), prefix=[faketime, "-f", "@" + pinned])
        w.token = w.result("jix.setup", {"password": "a long enough password", "drive": "E"}).get("token", "")
        check(w.do("tasks.due") == {"rows": []}, "nothing due yet (%s)" % zone)
        g = int(sqlite(db, "SELECT id FROM project WHERE builtin = 1"))
        hold = w.do("projects.save", {"project": {"title": "Held", "status": "hold", "on_calendar": False}})["id"]
        fin = w.do("projects.save", {"project": {"title": "Fin", "status": "done"}})["id"]
        for title, pid, due in (("edge", g, "2025-03-17"), ("edge late", g, "2025-03-17T23:59"), ("out", g, "2025-03-18"),
                                ("old", g, "2025-01-02"), ("b", hold, "2025-03-10T08:00"), ("a", g, "2025-03-10T08:00"),
                                ("finished", fin, "2025-03-10")):
            w.do("tasks.save", {"task": {"title": title, "project_id": pid, "due": due}})
        rows = w.do("tasks.due")["rows"]
        check([(r["title"], r["overdue"]) for r in rows] ==
              [("old", True), ("b", False), ("a", False), ("edge", False), ("edge late", False)],
              "%s: the week's due tasks %r" % (zone, rows))
        check(rows and rows[1] == {"due": "2025-03-10T08:00", "id": rows[1]["id"], "overdue": False, "project": "Held",
                                   "project_id": hold, "search": "b Held", "title": "b"}, "%s: a row" % zone)
        w.finish()

    # The calendar: both end days, on_calendar 0 and a task before 1970, with events alongside.
    folder = os.path.join(tmp, "calendar")
    os.mkdir(folder)
    w, db, _ = start(folder, {"TZ": "UTC"})
    w.token = w.result("jix.setup", {"password": "a long enough password", "drive": "E"}).get("token", "")
    g = int(sqlite(db, "SELECT id FROM project WHERE builtin = 1"))
    p = w.do("projects.save", {"project": {"title": "Ship", "due": "2025-03-31"}})["id"]
    off = w.do("projects.save", {"project": {"title": "Off", "due": "2025-03-15", "on_calendar": False}})["id"]
    w.do("tasks.save", {"task": {"title": "first", "project_id": g, "due": "2025-03-01"}})
    w.do("tasks.save", {"task": {"title": "last", "project_id": p, "due": "2025-03-31T23:59"}})
    w.do("tasks.save", {"task": {"title": "hidden", "project_id": off, "due": "2025-03-15"}})
    w.do("tasks.save", {"task": {"title": "eve", "project_id": g, "due": "1969-12-31T23:30"}})
    w.do("events.save", {"event": {"title": "meet", "starts": "2025-03-31T09:00", "ends": "2025-03-31T10:00"}})
    items = w.do("events.range", {"from": "2025-03-01", "to": "2025-03-31"})["items"]
    check([(i["kind"], i["title"]) for i in items] ==
          [("task", "first"), ("project", "Ship: due"), ("event", "meet"), ("task", "last")],
          "the month's items %r" % [(i["kind"], i["title"]) for i in items])
    check(items and "id" not in items[1] and items[1]["start"] == "2025-03-31T00:00" and items[1]["project_id"] == p,
          "the project item %r" % (items[1:2],))
    eve = w.do("events.range", {"from": "1969-12-31", "to": "1970-01-01"})["items"]
    check([(i["title"], i["date"]) for i in eve] == [("eve", "1969-12-31")], "a task before 1970 %r" % eve)
    w.finish()


def main():
    return base.run_tests("jix-projects-e2e-", [test_projects, test_tasks, test_due_and_calendar])


if __name__ == "__main__":
    sys.exit(main())

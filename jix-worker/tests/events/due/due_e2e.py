#!/usr/bin/env python3
"""End to end: events.due, events.dismiss, categories.list and jix.status's reminder count
through the jix_worker program over pipes, under a clock that faketime moves: one worker per time
zone walks a table of instants named by their UTC value, read again from a timestamp file on every
call. The drive's file is read and changed with the sqlite3 program."""
import calendar
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "notes"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "projects"))

import jix_worker_e2e as base  # noqa: E402
from projects_e2e import sqlite, start  # noqa: E402

check = base.check
PASSWORD = "a long enough password"
GONE = "That event no longer exists."
INTERNAL = "Ondrel couldn't save that. The details are in its log file."
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class Clock:
    """The timestamp file: an offset from the real clock that lands 30 seconds into the minute
    named, so a call a few seconds later still sees that minute."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "faketime.txt")

    def at(self, utc):
        target = calendar.timegm(time.strptime(utc, "%Y-%m-%dT%H:%M")) + 30
        with open(self.path, "w") as f:
            f.write("%+d\n" % int(target - time.time()))

    def env(self, zone):
        return {"LD_PRELOAD": LIBFAKETIME, "FAKETIME_TIMESTAMP_FILE": self.path, "FAKETIME_NO_CACHE": "1",
                "FAKETIME_DONT_FAKE_MONOTONIC": "1", "DONT_FAKE_MONOTONIC": "1", "TZ": zone,
                "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"}


def shifted(utc, minutes):
    return time.strftime("%Y-%m-%dT%H:%M", time.gmtime(calendar.timegm(time.strptime(utc, "%Y-%m-%dT%H:%M")) +
                                                       minutes * 60))


def worker(tmp, zone, first):
    folder = os.path.join(tmp, zone.replace("/", "_"))
    os.mkdir(folder)
    clock = Clock(folder)
    clock.at(first)
    w, db, manifest = start(folder, clock.env(zone))
    w.token = w.result("jix.setup", {"password": PASSWORD, "drive": "E"}).get("token", "")
    return w, db, clock, manifest


def due(w):
    return w.do("events.due")["due"]


def shown(w):
    """(kind, occurrence, past) of each item."""
    return [(i.get("kind", "event"), i["occurrence"], i["past"]) for i in due(w)]


def event(w, title, starts, ends, remind, repeat=""):
    return w.do("events.save", {"event": {"title": title, "starts": starts, "ends": ends, "remind": remind,
                                          "repeat": repeat}})["id"]


def follow(w):
    """A change call, after which the worker's memory copy holds what sqlite3 wrote to the file."""
    w.no("events.dismiss", {"id": -1, "occurrence": "2000-01-01T00:00"}, "not_found", GONE)


def test_events_cards_and_accounts(tmp):
    faketime_ok = os.path.exists(LIBFAKETIME) and shutil.which("faketime")
    check(faketime_ok, "faketime is installed")
    if not faketime_ok:
        return
    w, db, clock, manifest = worker(tmp, "UTC", "2024-03-04T09:00")
    names = ["events.due", "events.dismiss", "categories.list"]
    check(all(n in manifest.get("functions", []) for n in names), "the functions are announced")
    for n in names:
        w.refused(n, {}, "unauthorized", "You are not logged in to Ondrel.")
    check(due(w) == [], "nothing due yet")

    # An event at 10:00 with a lead of 15 minutes.
    e = event(w, "Dentist", "2024-03-04T10:00", "2024-03-04T11:00", 15)
    for instant, expect in (("2024-03-04T09:44", []), ("2024-03-04T09:45", [("event", "2024-03-04T10:00", False)]),
                            ("2024-03-04T10:00", [("event", "2024-03-04T10:00", False)]),
                            ("2024-03-04T10:01", [("event", "2024-03-04T10:00", True)]),
                            ("2024-04-02T11:00", [("event", "2024-03-04T10:00", True)]), ("2024-04-04T11:00", [])):
        clock.at(instant)
        check(shown(w) == expect, "at %s: %r" % (instant, shown(w)))
    clock.at("2024-03-04T10:00")
    item = due(w)[0]
    check(item == {"all_day": False, "end": "2024-03-04T11:00", "id": e, "location": "", "occurrence":
                   "2024-03-04T10:00", "past": False, "start": "2024-03-04T10:00", "title": "Dentist"}, "%r" % item)
    sqlite(db, "DELETE FROM event")
    follow(w)

    # A daily event with lead 0 around its dismissal.
    d = event(w, "Pills", "2024-03-01T08:00", "2024-03-01T08:05", 0, "daily")
    clock.at("2024-03-05T07:59")
    check(shown(w) == [("event", "2024-03-04T08:00", True)], "yesterday's before today's start")
    clock.at("2024-03-05T08:00")
    check(shown(w) == [("event", "2024-03-05T08:00", False)], "today's from its start")
    check(w.do("events.dismiss", {"id": d, "occurrence": "2024-03-05T08:00"}) == {"id": d}, "dismiss answers the id")
    check(sqlite(db, "SELECT reminded FROM event WHERE id = %d" % d) == "2024-03-05T08:00", "written to the drive")
    for instant in ("2024-03-05T12:00", "2024-03-06T07:59"):
        clock.at(instant)
        check(shown(w) == [], "dismissed until tomorrow (%s)" % instant)
    clock.at("2024-03-06T08:00")
    check(shown(w) == [("event", "2024-03-06T08:00", False)], "tomorrow's comes")
    sqlite(db, "DELETE FROM event")
    follow(w)

    # A task due at 10:00 with 30 minutes' lead, dismissed until its due changes.
    general = int(sqlite(db, "SELECT id FROM project WHERE builtin = 1"))
    task = {"title": "Pay rent", "project_id": general, "due": "2024-03-06T10:00", "remind": 30}
    t = w.do("tasks.save", {"task": task})["id"]
    clock.at("2024-03-06T09:29")
    check(shown(w) == [], "the task before its lead")
    clock.at("2024-03-06T09:30")
    check(shown(w) == [("task", "2024-03-06T10:00", False)], "the task from its lead: %r" % shown(w))
    check(w.do("events.dismiss", {"id": t, "occurrence": "2024-03-06T10:00", "kind": "task"}) == {"id": t},
          "a task's dismissal answers its id")
    check(sqlite(db, "SELECT reminded FROM task WHERE id = %d" % t) == "2024-03-06T10:00", "written to the task")
    check(shown(w) == [], "the dismissed task stays away")
    w.do("tasks.save", {"task": dict(task, id=t, due="2024-03-06T10:15")})
    clock.at("2024-03-06T09:45")
    check(shown(w) == [("task", "2024-03-06T10:15", False)], "a new due brings it back: %r" % shown(w))
    sqlite(db, "DELETE FROM task")
    follow(w)

    # Cards: the expiry window of 2024-02 with 30 days' lead, and payments on days 29 to 31.
    card = {"nickname": "Blue", "number": "4111111111111111", "expires": "2024-02", "expiry_remind": 30}
    c = w.do("cards.save", {"card": card})["id"]
    for instant, expect in (("2024-01-29T12:00", []), ("2024-01-30T00:00", [("card", "2024-02-29T00:00", False)]),
                            ("2024-03-01T00:00", [("card", "2024-02-29T00:00", True)]),
                            ("2024-03-30T23:59", [("card", "2024-02-29T00:00", True)]), ("2024-03-31T00:00", [])):
        clock.at(instant)
        check(shown(w) == expect, "card expiry at %s: %r" % (instant, shown(w)))
    clock.at("2024-02-10T12:00")
    check([i["title"] for i in due(w)] == ["Blue: expires 02/24"], "the label with the key")
    sqlite(db, "UPDATE card SET expiry_remind = NULL WHERE id = %d" % c)
    follow(w)
    for due_day, instant, occurrence in ((29, "2023-02-28T09:00", "2023-02-28"), (30, "2023-02-28T09:00", "2023-02-28"),
                                         (31, "2023-02-28T09:00", "2023-02-28"), (31, "2023-04-30T09:00", "2023-04-30"),
                                         (31, "2023-05-05T09:00", "2023-04-30"), (29, "2024-02-29T09:00", "2024-02-29"),
                                         (30, "2024-03-05T09:00", "2024-02-29"),
                                         (31, "2024-04-27T09:00", None), (31, "2024-03-29T09:00", None)):
        sqlite(db, "UPDATE card SET due_day = %d, due_remind = 0 WHERE id = %d" % (due_day, c))
        follow(w)
        clock.at(instant)
        expect = [("card", occurrence + "T00:00", instant[:10] > occurrence)] if occurrence else []
        check(shown(w) == expect,
              "due day %d at %s: %r" % (due_day, instant, shown(w)))
    sqlite(db, "UPDATE card SET due_day = NULL, due_remind = NULL WHERE id = %d" % c)
    follow(w)

    # Every kind at once, then the secure area closed: general titles, and jix.status counts the list.
    clock.at("2024-05-14T12:00")
    c2 = w.do("cards.save", {"card": {"nickname": "Red", "due_day": 15, "due_remind": 2, "expires": "2024-05",
                                      "expiry_remind": 30}})["id"]
    a = w.do("bank.save", {"account": {"nickname": "House", "kind": "credit_card", "due_day": 15,
                                       "due_remind": 3}})["id"]
    event(w, "Call", "2024-05-14T13:00", "2024-05-14T13:30", 120)
    with_key = [(i.get("kind", "event"), i.get("what"), i["title"]) for i in due(w)]
    check(with_key == [("event", None, "Call"), ("card", "due", "Red: payment due"),
                       ("account", "due", "House: payment due"), ("card", "expiry", "Red: expires 05/24")],
          "sorted by time, with labels: %r" % with_key)
    w.do("jix.secure_lock")
    without = [(i.get("kind", "event"), i["title"]) for i in due(w)]
    check(without == [("event", "Call"), ("card", "A card payment is due"), ("account", "A payment is due"),
                      ("card", "A card expires soon")], "general titles with the secure area closed: %r" % without)
    check(w.do("jix.status").get("reminders") == len(without), "jix.status counts the list")
    rows = w.do("categories.list")
    check(rows["logins_counted"] is False and all(r["logins"] is None for r in rows["rows"]), "no log-in counts")

    # The column each kind writes; "Login" goes to the event table.
    for kind, what, rid, column in (("card", "due", c2, "SELECT due_reminded FROM card WHERE id = %d" % c2),
                                    ("card", "expiry", c2, "SELECT expiry_reminded FROM card WHERE id = %d" % c2),
                                    ("account", "due", a, "SELECT due_reminded FROM bank WHERE id = %d" % a)):
        occurrence = "2024-05-15T00:00" if what == "due" else "2024-05-31T00:00"
        check(w.do("events.dismiss", {"kind": kind, "what": what, "id": rid, "occurrence": occurrence}) == {"id": rid},
              "dismiss %s %s" % (kind, what))
        check(sqlite(db, column) == occurrence, "%s %s writes its column" % (kind, what))
    w.no("events.dismiss", {"kind": "Login", "id": 987654, "occurrence": "2024-05-15T00:00"}, "not_found", GONE)
    check([i.get("kind", "event") for i in due(w)] == ["event"], "the dismissed ones stay hidden")
    w.do("jix.secure_unlock", {"password": PASSWORD})
    check(w.do("categories.list")["logins_counted"] is True, "log-ins counted while open")

    # A TEXT due_day: the list fails whole, and the count is 0.
    sqlite(db, "UPDATE bank SET due_day = 'fifteen' WHERE id = %d" % a)
    follow(w)
    w.no("events.due", {}, "internal", INTERNAL)
    check(w.do("jix.status").get("reminders") == 0, "the count is 0 when the list fails")
    w.finish()


def test_time_zones(tmp):
    if not os.path.exists(LIBFAKETIME):
        return
    # (zone, the change to summer time: a wall-clock minute that never happens and the UTC
    # minutes before and at the jump; the change back: a minute of the repeated hour and the UTC
    # minutes of its two passes)
    zones = (("America/New_York", "2024-03-10T02:30", "2024-03-10T06:59", "2024-03-10T07:00",
              "2024-11-03T01:30", "2024-11-03T05:30", "2024-11-03T06:30"),
             ("Europe/Paris", "2024-03-31T02:15", "2024-03-31T00:59", "2024-03-31T01:00",
              "2024-10-27T02:30", "2024-10-27T00:30", "2024-10-27T01:30"))
    for zone, missing, before, jump, repeated, first_pass, second_pass in zones:
        w, db, clock, _ = worker(tmp, zone, before)
        ev = event(w, "Gap", missing, missing, 0)
        check(shown(w) == [], "%s: not before the jump" % zone)
        clock.at(jump)
        check(shown(w) == [("event", missing, True)], "%s: at the first minute after the jump: %r" % (zone, shown(w)))
        sqlite(db, "DELETE FROM event")
        follow(w)

        # The repeated hour answers as its wall-clock minutes do: a minute shows in the first
        # pass and, dismissed there, stays hidden in the second; a later minute of the hour, shown
        # in the first pass, isn't due again until the wall clock reaches it a second time.
        later = repeated[:-2] + "50"
        clock.at(first_pass)
        r = event(w, "Repeat", repeated, repeated, 0)
        event(w, "Later", later, later, 0)
        check(shown(w) == [("event", repeated, False)], "%s: the first pass: %r" % (zone, shown(w)))
        w.do("events.dismiss", {"id": r, "occurrence": repeated})
        for instant, expect in ((first_pass, []), (shifted(first_pass, 20), [("event", later, False)]),
                                (shifted(second_pass, -20), []), (second_pass, []),
                                (shifted(second_pass, 20), [("event", later, False)]),
                                (shifted(second_pass, 60), [("event", later, True)])):
            clock.at(instant)
            check(shown(w) == expect, "%s at %sZ: %r" % (zone, instant, shown(w)))
        check(sqlite(db, "SELECT reminded FROM event WHERE id = %d" % r) == repeated, "%s: the dismissal" % zone)
        w.finish()


def main():
    return base.run_tests("jix-due-e2e-", [test_events_cards_and_accounts, test_time_zones])


if __name__ == "__main__":
    sys.exit(main())

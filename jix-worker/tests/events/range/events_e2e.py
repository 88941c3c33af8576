#!/usr/bin/env python3
"""End to end: events and the calendar range through the jix_worker program over pipes, signed
in with jix.setup. One table of events.range calls runs under several time zones, across the
2024 daylight-saving changes: the answers must be the same bytes in every zone and give the
table's wall-clock times. The drive's file is read with the sqlite3 program."""
import json
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "app"))

import jix_worker_e2e as base  # noqa: E402
import sign_in_e2e  # noqa: E402

check = base.check
ZONES = ["UTC", "America/New_York", "Europe/Paris", "Australia/Lord_Howe"]
GONE = "That event no longer exists."

EVENTS = [
    # A daily 02:30 event over the spring-forward days (US 10 March, EU 31 March, Lord Howe 6 October).
    {"title": "daily", "starts": "2024-03-01T02:30", "ends": "2024-03-01T03:00", "repeat": "daily",
     "repeat_until": "2024-12-31"},
    # 01:00 to 03:00 on fall-back days (US 3 November, EU 27 October, Lord Howe 7 April).
    {"title": "fall", "starts": "2024-11-03T01:00", "ends": "2024-11-03T03:00"},
    {"title": "fall-eu", "starts": "2024-10-27T01:00", "ends": "2024-10-27T03:00"},
    {"title": "monthly", "starts": "2024-01-31T02:15", "ends": "2024-01-31T02:45", "repeat": "monthly"},
    {"title": "yearly", "starts": "2023-03-10T02:30", "ends": "2023-03-10T03:30", "repeat": "yearly"},
]

# (from, to, the expected (title, start, end) of every item in order)
RANGES = [
    ("2024-03-10", "2024-03-10", [("daily", "2024-03-10T02:30", "2024-03-10T03:00"),
                                  ("yearly", "2024-03-10T02:30", "2024-03-10T03:30")]),
    ("2024-03-31", "2024-03-31", [("monthly", "2024-03-31T02:15", "2024-03-31T02:45"),
                                  ("daily", "2024-03-31T02:30", "2024-03-31T03:00")]),
    ("2024-10-06", "2024-10-06", [("daily", "2024-10-06T02:30", "2024-10-06T03:00")]),
    ("2024-10-27", "2024-10-27", [("fall-eu", "2024-10-27T01:00", "2024-10-27T03:00"),
                                  ("daily", "2024-10-27T02:30", "2024-10-27T03:00")]),
    ("2024-11-03", "2024-11-03", [("fall", "2024-11-03T01:00", "2024-11-03T03:00"),
                                  ("daily", "2024-11-03T02:30", "2024-11-03T03:00")]),
    ("2024-02-28", "2024-03-01", [("monthly", "2024-02-29T02:15", "2024-02-29T02:45"),
                                  ("daily", "2024-03-01T02:30", "2024-03-01T03:00")]),
]


class Session(sign_in_e2e.Pipe):
    token = ""

    def raw(self, function, data):
        self.send({"type": "call", "id": self.next_id, "function": function, "data": dict(data, token=self.token)})
        self.next_id += 1
        if not self._fill(4):
            return b""
        (size,) = struct.unpack("<I", self.buffer[:4])
        if not self._fill(4 + size):
            return b""
        body, self.buffer = self.buffer[4:4 + size], self.buffer[4 + size:]
        return body

    def do(self, function, data=None):
        return self.result(function, dict(data or {}, token=self.token))

    def no(self, function, data, code, message):
        self.refused(function, dict(data, token=self.token), code, message)


def sqlite(path, sql):
    # The worker may be reading the file for a moment (its drive check): wait for it as a writer would.
    done = subprocess.run(["sqlite3", "-cmd", ".timeout 30000", path, sql], capture_output=True, text=True,
                          timeout=base.DEADLINE)
    check(done.returncode == 0, "sqlite3 %r: %s" % (sql, done.stderr))
    return done.stdout.rstrip("\n")


def start(tmp, zone):
    stick = os.path.join(tmp, "stick")
    os.mkdir(stick)
    settings = os.path.join(tmp, "machine.json")
    base.write_json(settings, {"database": "\\JIX\\jix.db"})
    w = Session(["--config", settings], tmp, {"JIX_DRIVES": "E:usb=" + stick, "TZ": zone})
    w.send({"type": "hello", "contract": [1]})
    manifest = w.read() or {}
    names = ["events.range", "events.list", "events.get", "events.save", "events.delete", "events.restore",
             "events.purge"]
    check(all(n in manifest.get("functions", []) for n in names), "the event functions are announced")
    w.token = w.result("jix.setup", {"password": "a long enough password", "drive": "E"}).get("token", "")
    return w, os.path.join(stick, "JIX", "jix.db")


def run_zone(tmp, zone):
    w, db = start(tmp, zone)
    for e in EVENTS:
        w.do("events.save", {"event": e})
    answers = []
    for frm, to, want in RANGES:
        body = w.raw("events.range", {"from": frm, "to": to})
        answers.append(body)
        items = ((json.loads(body or b"{}").get("data") or {}).get("items")) or []
        got = [(i.get("title"), i.get("start"), i.get("end")) for i in items]
        check(got == want, "%s %s..%s: %r" % (zone, frm, to, got))
    w.finish()
    return answers


def test_functions(tmp):
    w, db = start(tmp, "UTC")
    w.no("events.range", {"from": "2024-01-01"}, "bad_argument", 'give "to" as a date')
    for bad in ({}, {"from": 5, "to": "2024-01-01"}, {"from": "2024-2-01", "to": "2024-01-01"}):
        w.no("events.range", bad, "bad_argument", 'give "from" as a date')
    w.no("events.range", {"from": "2024-01-02", "to": "2024-01-01"}, "bad_argument", "ask for up to 400 days at a time")
    w.no("events.range", {"from": "2024-01-01", "to": "2025-02-05"}, "bad_argument", "ask for up to 400 days at a time")
    check(w.do("events.range", {"from": "2024-01-01", "to": "2025-02-04"}) == {"items": []}, "401 days are allowed")
    for f in ("events.get", "events.delete", "events.restore", "events.purge"):
        w.no(f, {"id": 3.0}, "bad_argument", 'give the event\'s "id"')
        w.no(f, {"id": 99}, "not_found", GONE)
    saved = w.do("events.save", {"event": {"title": " All ", "all_day": True, "starts": "2024-03-10T15:30",
                                            "ends": "2024-03-10T09:00", "tags": ["Work", "work"], "remind": 30}})
    eid = saved.get("id")
    check(list(saved.keys()) == ["id"], "the save answers the id")
    check(sqlite(db, "SELECT title || '|' || all_day || '|' || starts || '|' || ends FROM event WHERE id = %d" % eid) ==
          "All|1|2024-03-10T00:00|2024-03-10T00:00", "the stored all-day values")
    sqlite(db, "UPDATE event SET reminded = '2024-03-10T00:00' WHERE id = %d" % eid)
    w.do("events.save", {"event": {"id": eid, "title": "Renamed", "all_day": True, "starts": "2024-03-10T00:00",
                                   "ends": "2024-03-10T00:00", "remind": 30}})
    check(sqlite(db, "SELECT reminded FROM event WHERE id = %d" % eid) == "2024-03-10T00:00",
          "a title change keeps reminded")
    check(sqlite(db, "SELECT count(*) FROM tag") == "0", "the dropped tags go")
    w.no("events.save", {"event": {"title": "x", "starts": "2024-03-10", "ends": "2024-03-10T00:00"}},
         "bad_argument", "Choose the date and time the event starts.")
    w.do("events.delete", {"id": eid})
    w.no("events.delete", {"id": eid}, "not_found", GONE)
    check([r["id"] for r in w.do("events.list", {"deleted": True})["rows"]] == [eid], "the trash lists the event")
    check(w.do("events.list", {"deleted": "true"}) == {"rows": []}, "a text flag lists the live events")
    check(w.do("events.get", {"id": eid}).get("deleted_at") is not None, "get answers a trashed event")
    w.do("events.restore", {"id": eid})
    w.no("events.purge", {"id": eid}, "not_found", GONE)
    w.do("events.delete", {"id": eid})
    w.do("events.purge", {"id": eid})
    check(sqlite(db, "SELECT count(*) FROM event") == "0", "purge deletes the row")
    # More than a frame holds: about 20 MiB of daily occurrences over 401 days.
    for i in range(80):
        w.do("events.save", {"event": {"title": "t%03d" % i + "x" * 190, "location": "y" * 200, "repeat": "daily",
                                       "starts": "2024-01-01T09:00", "ends": "2024-01-01T10:00"}})
    w.no("events.range", {"from": "2024-01-01", "to": "2025-02-04"}, "internal", "The answer was too large to send.")
    check(len(w.do("events.list")["rows"]) == 80, "the worker answers after the refused range")
    w.finish()


def main():
    if not os.access(base.BINARY, os.X_OK):
        print("jix_worker not built at", base.BINARY, file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="jix-events-e2e-") as tmp:
        test_functions(tmp)
    answers = {}
    for zone in ZONES:
        check(os.path.exists(os.path.join("/usr/share/zoneinfo", zone)), "the zone %s is installed" % zone)
        with tempfile.TemporaryDirectory(prefix="jix-events-e2e-") as tmp:
            answers[zone] = run_zone(tmp, zone)
    for zone in ZONES[1:]:
        check(answers[zone] == answers["UTC"], "the answers under %s are the bytes of those under UTC" % zone)
    if base.failures:
        print("%d check(s) failed" % len(base.failures), file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

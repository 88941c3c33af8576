#!/usr/bin/env python3
"""End to end: the drive's file under the jix_worker program.

Replaced under its name during a change (a sync tool writes a copy and renames it over the file),
during a save and during the write-back of changes kept in memory, by a byte copy of the file
taken before the change began, by an older copy of the same database and by another database.
The replacement falls inside the change every time: the test holds a read transaction on the
file, so the worker's write waits (within its busy time-out): a save's commit with the journal
beside the file, the write-back (a copy of the whole memory, which locks the file whole first)
before it writes one; the test renames the replacement over the file and then ends its read. No change is lost: every
note is in the file (counted with sqlite3) or in memory, and written there after jix.resolve
where it can be; a conflict comes exactly where another state came in, none for the byte copy.

Rewritten in place the same way (cp over the file: the same inode, truncated and written again),
during a save, an import, a password change and a write-back; and put back a moment after a change
was answered, as a copy taken before it, renamed within its folder or moved in from another file
system. Each case ends in one of two ways, judged against the file as the test finds it: the file
is the worker's last state (every note and site, the password as changed, whole) and nothing is
asked; or it isn't, and a conflict is asked, the file is left as it was (unless the worker's own
commit went into it), and jix.resolve with "memory" writes the worker's state, whole, over it
(another database, whole, is never written over). Memory answers every list throughout.

And the modes of what the worker makes: files 0600, folders 0700, whatever the umask it was
started with.
"""
# Parts run apart: saves write_back in_place_changes in_place_keys step_back modes
import fcntl
import os
import shutil
import sqlite3
import stat
import struct
import subprocess
import tempfile
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "notes"))

import drive_pull_e2e as pull  # noqa: E402
import jix_worker_e2e as base  # noqa: E402
from notes_e2e import sqlite  # noqa: E402

check = base.check
OTHER_ID = "f" * 32
# What the worker says of the replacement: a save's commit went into the file that was replaced; a
# write-back, which waits for the file before it writes its journal, is refused by SQLite once the
# file it opened has moved.
REPLACED = {"save": "jix: the file on the drive was replaced during a change; keeping it in memory\n",
            "write_back": "jix: memory couldn't be written to the drive: "}
CONFLICTS = pull.CONFLICTS + ("jix: the file on the drive was changed elsewhere after a write from here ",)
# when, what replaces the file, whether a conflict follows
CASES = (("save", "itself", False), ("save", "older", True), ("save", "other", True),
         ("write_back", "itself", False), ("write_back", "older", True), ("write_back", "other", True))


class HeldRead:
    """A read transaction on a database file, held by this process until `end`: a writer's
    commit waits for it. A descriptor of the file that this process opens meanwhile stays open
    until the read is over: closing any descriptor of a file drops the process's locks on it."""

    def __init__(self, path):
        self.con = sqlite3.connect(path, timeout=30, isolation_level=None)
        self.con.execute("BEGIN")
        self.con.execute("SELECT count(*) FROM meta").fetchall()

    def end(self):
        self.con.execute("COMMIT")
        self.con.close()


# SQLite's lock bytes: a writer holds the reserved byte (a write lock) from its first write, or from
# the start of a copy into the file, until its commit is through.
RESERVED_BYTE = 0x40000001
FLOCK = "hhqqi4x"  # struct flock on Linux: type, whence, start, length, pid (padded to 32 bytes)


def wait_until(what):
    end = time.monotonic() + base.DEADLINE
    while time.monotonic() < end:
        if what():
            return True
        time.sleep(0.001)
    return False


def writer_waits(fd):
    """Whether another process holds the file's reserved byte (would a read lock of it conflict)."""
    query = struct.pack(FLOCK, fcntl.F_RDLCK, os.SEEK_SET, RESERVED_BYTE, 1, 0)
    kind = struct.unpack(FLOCK, fcntl.fcntl(fd, fcntl.F_GETLK, query))[0]
    return kind != fcntl.F_UNLCK


def other_database(path):
    sqlite(path, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
                 "INSERT INTO meta VALUES ('db_id', '%s')" % OTHER_ID)


def replace_during(run, db, replacement, start, journal, in_place=False):
    """Holds a read on `db` (the file as it is now), runs `start` (which makes the worker write
    it), and once the worker is writing the file and waits for the read to end (with its journal
    beside the file, when `journal`) renames `replacement` over the file's name, or copies it over
    the file in place, and ends the read. A copy of the whole memory into the file locks it whole
    before it writes its journal: it waits without one."""
    held = HeldRead(db)
    fd = os.open(db, os.O_RDONLY)  # closed only once the read is over: a close drops this process's locks
    inode = os.fstat(fd).st_ino
    start()
    check(wait_until(lambda: writer_waits(fd)), "the worker's write waits for the read")
    if journal:
        path = os.path.join(run.stick.folder, "jix.db-journal")
        check(wait_until(lambda: os.path.exists(path)), "the worker's write waits with its journal beside the file")
    if in_place:
        # cp in another process: a descriptor this one closed would drop the held read's locks.
        subprocess.run(["cp", replacement, run.stick.db], check=True, timeout=base.DEADLINE)
        check(os.stat(run.stick.db).st_ino == inode, "the file was rewritten in place")
    else:
        os.replace(replacement, run.stick.db)
    held.end()
    os.close(fd)


def send_call(run, function, data):
    w = run.w
    w.send({"type": "call", "id": w.next_id, "function": function, "data": dict(data, token=w.token)})
    w.next_id += 1


def send_save(run):
    send_call(run, "notes.save", {"note": {"title": "note %d" % run.notes}})


def run_with_replacement(tmp, what):
    """A signed-in run with three notes, and the file that is to replace its database: another
    database, or an older copy (taken after the first note); a copy of itself is taken later."""
    run = pull.Run(tmp, "moved")
    run.save()
    older = os.path.join(tmp, "older.db")
    shutil.copyfile(run.stick.db, older)
    run.save()
    run.save()
    replacement = os.path.join(tmp, "replacement.db")
    if what == "other":
        other_database(replacement)
    elif what == "older":
        os.replace(older, replacement)
    return run, replacement


def replaced_case(tmp, when, what, conflict):
    name = "%s, %s" % (when, what)
    run, replacement = run_with_replacement(tmp, what)

    since = len(run.log())
    if when == "save":
        if what == "itself":
            shutil.copyfile(run.stick.db, replacement)
        replace_during(run, run.stick.db, replacement, lambda: send_save(run), journal=True)
        answer = run.w.read() or {}
        check(answer.get("type") == "result" and answer.get("data", {}).get("id"), "%s: the save answers" % name)
        run.notes += 1
    else:
        run.stick.pull()
        check(run.wait_log(since, (pull.OFF[0],)), "%s: the worker sees the drive go" % name)
        run.save()
        run.save()
        away = run.stick.db_while_away()
        if what == "itself":
            shutil.copyfile(away, replacement)
        replace_during(run, away, replacement, run.stick.put_back, journal=False)
    log = lambda: run.log()[since:]  # noqa: E731
    # A save's line comes before its answer; a write-back's once the read is over.
    seen = REPLACED[when] in log() if when == "save" else run.wait_log(since, (REPLACED[when],))
    check(seen, "%s: the worker saw the file replaced inside the change; log:\n%s" % (name, log()))

    if conflict:
        check(run.wait_log(since, CONFLICTS), "%s: the conflict is logged; log:\n%s" % (name, log()))
    else:
        check(run.wait_log(since, (pull.WRITTEN,)), "%s: memory is written to the file; log:\n%s" % (name, log()))
    status = run.status()
    check(status.get("conflict") is conflict, "%s: jix.status answers conflict %r (%r)" % (name, conflict, status))
    check(any(line in log() for line in CONFLICTS) == conflict, "%s: a conflict line exactly where due" % name)
    rows = run.w.do("notes.list").get("rows", [])
    check(len(rows) == run.notes, "%s: all %d notes in memory (%d)" % (name, run.notes, len(rows)))
    if what == "other":
        check(status.get("pending", 0) >= 1, "%s: the stray changes are pending (%r)" % (name, status))
        check(sqlite(run.stick.db, "SELECT group_concat(value) FROM meta") == OTHER_ID,
              "%s: the other database is left as found" % name)
    else:
        if conflict:
            check(run.w.do("jix.resolve", {"keep": "memory"}) == {"pending": 0}, "%s: resolved with memory" % name)
        check(run.status().get("pending") == 0, "%s: nothing pending" % name)
        check(sqlite(run.stick.db, "SELECT count(*) FROM note") == str(run.notes),
              "%s: all %d notes in the file" % (name, run.notes))
    check(run.w.finish() == 0, "%s: the worker ends with 0" % name)


def cases_of(tmp, when):
    for case in CASES:
        if case[0] == when:
            folder = os.path.join(tmp, case[1])
            os.mkdir(folder)
            replaced_case(folder, *case)


def test_saves(tmp):
    cases_of(tmp, "save")


def test_write_back(tmp):
    cases_of(tmp, "write_back")


# In place: cp over the file while the worker's commit waits for the held read; and the step back.
NEW_PASSWORD = "another long enough password"


def file_state(db):
    """What the file under the path holds; SQLite's whole check, the one the worker makes, says
    whether it is whole."""
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=30)
    try:
        if con.execute("PRAGMA integrity_check").fetchall() != [("ok",)]:
            return {"whole": False}
        one = lambda sql: (con.execute(sql).fetchone() or (None,))[0]  # noqa: E731
        ids = one("SELECT value FROM meta WHERE key = 'db_id'")
        if ids == OTHER_ID:
            return {"whole": True, "id": ids}
        return {"whole": True, "id": ids, "notes": one("SELECT count(*) FROM note"),
                "sites": one("SELECT count(*) FROM shortcut"), "key": one("SELECT value FROM meta WHERE key = 'key'")}
    except sqlite3.DatabaseError:
        return {"whole": False}
    finally:
        con.close()


class Change:
    """One change of the table on a run, with what the worker's state holds once it is answered."""

    def __init__(self, run, kind):
        self.run = run
        self.kind = kind
        self.key_before = sqlite(run.stick.db, "SELECT value FROM meta WHERE key = 'key'")
        self.password_changed = False

    def send(self):
        run = self.run
        if self.kind == "save":
            send_save(run)
        elif self.kind == "import":
            send_call(run, "shortcuts.import", {"items": [{"url": "in-place-%d.example" % i} for i in range(pull.IMPORT)]})
        elif self.kind == "password":
            send_call(run, "jix.change_password", {"password": NEW_PASSWORD})

    def answered(self, name):
        answer = self.run.w.read() or {}
        data = answer.get("data", {})
        check(answer.get("type") == "result", "%s: the change answers (%r)" % (name, answer))
        if self.kind == "save" and data.get("id"):
            self.run.notes += 1
        elif self.kind == "import":
            self.run.sites += data.get("added", 0)
        elif self.kind == "password" and data.get("changed"):
            self.password_changed = True

    def is_workers(self, state):
        return (state["whole"] and state["id"] != OTHER_ID and state["notes"] == self.run.notes and
                state["sites"] == self.run.sites and (state["key"] != self.key_before) == self.password_changed)


def settle(run):
    """Asks jix.status (each runs the drive step) until nothing is pending or a conflict waits."""
    end = time.monotonic() + base.DEADLINE
    while True:
        status = run.status()
        if status.get("conflict") or status.get("pending") == 0 or time.monotonic() > end:
            return status
        time.sleep(0.05)


def judged(run, change, name, found):
    """The ending every case must have; `found` is what the file held when the test last put it there."""
    status = settle(run)
    state = file_state(run.stick.db)
    workers = change.is_workers(state)
    check(status.get("conflict") is (not workers),
          "%s: a conflict (%r) exactly where the file isn't the worker's last state (%r); log:\n%s"
          % (name, status.get("conflict"), state, run.log()))
    print("%s: %s" % (name, "asked" if status.get("conflict") else "the worker's state, nothing asked"))
    rows = run.w.do("notes.list").get("rows", [])
    check(len(rows) == run.notes, "%s: memory answers with all %d notes (%d)" % (name, run.notes, len(rows)))
    if not status.get("conflict"):
        return
    if found is not None and state.get("whole"):
        check(state == found, "%s: the file is left as it was found (%r, %r)" % (name, state, found))
    resolved = run.w.result("jix.resolve", {"token": run.w.token, "keep": "memory"})
    after = file_state(run.stick.db)
    if state.get("id") == OTHER_ID:
        check(after == state, "%s: another database is never written over (%r)" % (name, after))
        return
    check(resolved == {"pending": 0}, "%s: resolved with memory (%r)" % (name, resolved))
    check(change.is_workers(after), "%s: after jix.resolve the file is the worker's state, whole (%r)" % (name, after))


def in_place_case(tmp, kind, what):
    name = "%s, cp of %s" % (kind, what)
    run, replacement = run_with_replacement(tmp, what)
    change = Change(run, kind)
    if kind == "write_back":
        since = len(run.log())
        run.stick.pull()
        check(run.wait_log(since, (pull.OFF[0],)), "%s: the worker sees the drive go" % name)
        run.save()
        held_on, start = run.stick.db_while_away(), run.stick.put_back
    else:
        held_on, start = run.stick.db, change.send
    if what == "itself":
        shutil.copyfile(held_on, replacement)
    replace_during(run, held_on, replacement, start, journal=kind != "write_back", in_place=True)
    if kind != "write_back":
        change.answered(name)
    judged(run, change, name, None)  # the worker's commit may have gone into the copy
    check(run.w.finish() == 0, "%s: the worker ends with 0" % name)


def step_back_case(tmp, kind, how):
    name = "%s, a copy from before it %s" % (kind, how)
    run = pull.Run(tmp, "moved")
    run.save()
    if how == "renamed within the folder":
        copy = os.path.join(run.stick.folder, "jix.db.before")
    else:
        away = tempfile.mkdtemp(prefix="jix-step-back-", dir="/dev/shm")
        copy = os.path.join(away, "jix.db")
        check(os.stat(away).st_dev != os.stat(run.stick.folder).st_dev, "%s: /dev/shm is another file system" % name)
    shutil.copyfile(run.stick.db, copy)
    found = file_state(copy)
    change = Change(run, kind)
    change.send()
    change.answered(name)
    if how == "renamed within the folder":
        os.replace(copy, run.stick.db)
    else:
        subprocess.run(["mv", copy, run.stick.db], check=True, timeout=base.DEADLINE)
        os.rmdir(away)
    judged(run, change, name, found)
    check(run.w.finish() == 0, "%s: the worker ends with 0" % name)


def each_case(tmp, run_case, cases):
    for case in cases:
        folder = os.path.join(tmp, "-".join(case).replace(" ", "_"))
        os.mkdir(folder)
        run_case(folder, *case)


def test_in_place_changes(tmp):
    each_case(tmp, in_place_case, [(k, w) for k in ("save", "import") for w in ("itself", "older", "other")])


def test_in_place_keys(tmp):
    each_case(tmp, in_place_case, [(k, w) for k in ("password", "write_back") for w in ("itself", "older", "other")])


def test_step_back(tmp):
    each_case(tmp, step_back_case, [(k, h) for k in ("save", "password")
                                    for h in ("renamed within the folder", "moved from another file system")])


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_modes(tmp):
    os.umask(0o022)
    run = pull.Run(tmp, "moved")
    run.save()
    made = run.w.do("backup.now").get("name", "")
    check(made.startswith("jix-"), "a backup copy is made (%r)" % made)
    folder = run.stick.folder
    backups = os.path.join(folder, "backups")
    # The journal lives only while a change commits: caught while a held read makes the commit wait.
    held = HeldRead(run.stick.db)
    send_save(run)
    journal = run.stick.db + "-journal"
    check(wait_until(lambda: os.path.exists(journal)), "the save's journal is there")
    journal_mode = mode(journal)
    held.end()
    check((run.w.read() or {}).get("type") == "result", "the save answers")
    for path, want in ((folder, 0o700), (run.stick.db, 0o600), (run.stick.db + ".key.json", 0o600),
                       (backups, 0o700), (os.path.join(backups, made), 0o600)):
        check(mode(path) == want, "%s is %o (%o)" % (os.path.relpath(path, tmp), want, mode(path)))
    check(journal_mode == 0o600, "the journal is 600 (%o)" % journal_mode)
    check(run.w.finish() == 0, "the worker ends with 0")


def main():
    parts = {"saves": test_saves, "write_back": test_write_back, "in_place_changes": test_in_place_changes,
             "in_place_keys": test_in_place_keys, "step_back": test_step_back, "modes": test_modes}
    chosen = [parts[a] for a in sys.argv[1:]] or list(parts.values())
    return base.run_tests("jix-drive-file-e2e-", chosen)


if __name__ == "__main__":
    sys.exit(main())

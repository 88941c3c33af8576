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

And the modes of what the worker makes: files 0600, folders 0700, whatever the umask it was
started with.
"""
# Parts run apart: saves write_back modes
import fcntl
import os
import shutil
import sqlite3
import stat
import struct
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


def replace_during(run, db, replacement, start, journal):
    """Holds a read on `db` (the file as it is now), runs `start` (which makes the worker write
    it), and once the worker is writing the file and waits for the read to end (with its journal
    beside the file, when `journal`) renames `replacement` over the file's name and ends the read.
    A copy of the whole memory into the file locks it whole before it writes its journal: it waits
    without one."""
    held = HeldRead(db)
    fd = os.open(db, os.O_RDONLY)  # closed only once the read is over: a close drops this process's locks
    start()
    check(wait_until(lambda: writer_waits(fd)), "the worker's write waits for the read")
    if journal:
        path = os.path.join(run.stick.folder, "jix.db-journal")
        check(wait_until(lambda: os.path.exists(path)), "the worker's write waits with its journal beside the file")
    os.replace(replacement, run.stick.db)
    held.end()
    os.close(fd)


def send_save(run):
    w = run.w
    w.send({"type": "call", "id": w.next_id, "function": "notes.save",
            "data": {"note": {"title": "note %d" % run.notes}, "token": w.token}})
    w.next_id += 1


def replaced_case(tmp, when, what, conflict):
    name = "%s, %s" % (when, what)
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
    parts = {"saves": test_saves, "write_back": test_write_back, "modes": test_modes}
    chosen = [parts[a] for a in sys.argv[1:]] or list(parts.values())
    return base.run_tests("jix-drive-file-e2e-", chosen)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""End to end: the drive pulled under the jix_worker program while it writes the file (the drive's
folder moved away, or made unreadable to the worker), during a run of saves and during an import,
then put back untouched. Each way is repeated until a pull has cut a change off ("the drive went
during a change") or come between a commit and the reading of the file's stamp; the drive comes
back without a conflict and every change of the session is in the drive's file, counted with the
sqlite3 program. A row added to the file while the drive was away, and another database put in
its place, stay conflicts.

Root reads every folder whatever its mode bits, so where the test runs as root the worker of the
unreadable case runs as the user nobody (setpriv), to whom a folder of mode 000 is closed.
"""
# Parts run apart: moved unreadable conflicts
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "notes"))

import jix_worker_e2e as base  # noqa: E402
from notes_e2e import Session, sqlite  # noqa: E402

check = base.check
NOBODY = 65534
TRIES = 20
IMPORT = 500  # the most shortcuts.import takes in one call
# The lines that say the worker saw the drive go: at its drive step, inside a change, or inside the
# write-back of changes kept in memory.
OFF = ("jix: the drive is off; working from memory\n", "jix: the drive went during a change (",
       "jix: the file couldn't be opened (", "jix: memory couldn't be written to the drive: ")
# The lines of a pull that came inside a change: cut off, or between its commit and its stamp.
CUT = ("jix: the drive went during a change (", "jix: the change was saved, but the file's size and time couldn't be read")
WRITTEN = "jix: memory written to the drive ("
CONFLICTS = ("jix: the file on the drive was changed elsewhere while ",
             "jix: the file on the drive is a different database; nothing written\n")


class Stick:
    """The drive's folder, and the way it is pulled and put back."""

    def __init__(self, tmp, way):
        self.root = os.path.join(tmp, "stick")
        self.away = self.root + "-away"
        self.folder = os.path.join(self.root, "JIX")
        self.db = os.path.join(self.folder, "jix.db")
        self.way = way
        os.mkdir(self.root)

    def pull(self):
        if self.way == "moved":
            os.rename(self.root, self.away)
        else:
            os.chmod(self.folder, 0)

    def put_back(self):
        if self.way == "moved":
            os.rename(self.away, self.root)
        else:
            os.chmod(self.folder, 0o755)

    def db_while_away(self):
        return os.path.join(self.away, "JIX", "jix.db") if self.way == "moved" else self.db


class Run:
    """A signed-in worker over its drive, with the count of the changes it answered."""

    def __init__(self, tmp, way):
        self.stick = Stick(tmp, way)
        settings = os.path.join(tmp, "machine.json")
        base.write_json(settings, {"database": "\\JIX\\jix.db"})
        prefix = ()
        if way == "unreadable" and os.geteuid() == 0:
            prefix = ("setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--")
            os.chmod(os.path.dirname(tmp), 0o755)
            for path in (tmp, settings, self.stick.root):
                os.chown(path, NOBODY, NOBODY)
            # The worker's user must find a folder of mode 000 closed, or the test shows nothing.
            closed = os.path.join(tmp, "closed")
            os.mkdir(closed, 0)
            seen = subprocess.run(list(prefix) + ["test", "-e", os.path.join(closed, ".")], timeout=base.DEADLINE)
            check(seen.returncode != 0, "the worker's user can't see into a folder of mode 000")
        self.w = Session(["--config", settings], tmp, {"JIX_DRIVES": "E:usb=" + self.stick.root}, prefix=prefix)
        self.w.send({"type": "hello", "contract": [1]})
        self.w.read()
        self.w.token = self.w.result("jix.setup", {"password": "a long enough password", "drive": "E"}).get("token", "")
        self.notes = 0
        self.sites = 0
        self.imports = 0

    def log(self):
        return self.w.stderr_text()

    def save(self):
        if self.w.do("notes.save", {"note": {"title": "note %d" % self.notes}}).get("id"):
            self.notes += 1

    def import_sites(self):
        items = [{"url": "s%d-%d.example" % (self.imports, i)} for i in range(IMPORT)]
        self.imports += 1
        self.sites += self.w.do("shortcuts.import", {"items": items}).get("added", 0)

    def wait_log(self, since, lines):
        end = time.monotonic() + base.DEADLINE
        while time.monotonic() < end:
            if any(line in self.log()[since:] for line in lines):
                return True
            time.sleep(0.02)
        return False

    def status(self):
        return self.w.result("jix.status", {"token": self.w.token})


class Puller(threading.Thread):
    """Pulls the drive as soon as a change has its journal beside the file."""

    def __init__(self, stick):
        super().__init__(name="puller")
        self.stick = stick
        self.stop = threading.Event()
        self.pulled = threading.Event()

    def run(self):
        journal = self.stick.db + "-journal"
        end = time.monotonic() + base.DEADLINE
        while not self.stop.is_set() and time.monotonic() < end:
            if os.path.exists(journal):
                self.stick.pull()
                self.pulled.set()
                return


def pull_during(run, work):
    """Pulls the drive while `work` runs changes, until the worker has seen it go; one change more
    is then kept in memory, so that the drive's return has something to write. Gives where the log
    stood before the pull."""
    since = len(run.log())
    puller = Puller(run.stick)
    puller.start()
    end = time.monotonic() + base.DEADLINE
    while time.monotonic() < end and not (puller.pulled.is_set() and any(l in run.log()[since:] for l in OFF)):
        work()
        if puller.pulled.is_set():
            run.wait_log(since, OFF)  # the tick sees it within two seconds if the change didn't
    puller.stop.set()
    puller.join()
    check(puller.pulled.is_set(), "the drive was pulled during a change")
    if not puller.pulled.is_set():
        return None
    check(run.wait_log(since, OFF), "the worker saw the drive go; its log since the pull:\n%s" % run.log()[since:])
    run.save()
    check(run.status().get("pending", 0) >= 1, "the change is pending in memory")
    return since


def put_back_and_catch_up(run):
    since = len(run.log())
    run.stick.put_back()
    run.wait_log(since, (WRITTEN,) + CONFLICTS)
    check(WRITTEN in run.log()[since:], "the memory copy is written to the drive once it is back")
    status = run.status()
    check(status.get("conflict") is False and status.get("pending") == 0,
          "no conflict, nothing pending (%r)" % {k: status.get(k) for k in ("conflict", "pending")})
    check(not any(line in run.log()[since:] for line in CONFLICTS), "no conflict line")


def pulls_until_cut(run, work, what):
    """Gives whether the pulls went as they must."""
    for _ in range(TRIES):
        since = pull_during(run, work)
        if since is None:
            return False
        put_back_and_catch_up(run)
        if base.failures:
            return False
        if any(line in run.log()[since:] for line in CUT):
            return True
    check(False, "%s: no pull in %d came inside a change" % (what, TRIES))
    return False


def every_change_on_the_drive(run):
    check(sqlite(run.stick.db, "SELECT count(*) FROM note") == str(run.notes),
          "all %d notes in the drive's file" % run.notes)
    check(sqlite(run.stick.db, "SELECT count(*) FROM shortcut") == str(run.sites),
          "all %d imported sites in the drive's file" % run.sites)


def pulled_each_way(tmp, way):
    run = Run(tmp, way)
    if pulls_until_cut(run, run.save, way + ", saves") and pulls_until_cut(run, run.import_sites, way + ", import"):
        check(run.sites >= IMPORT, "an import reached the drive's file")
        every_change_on_the_drive(run)
    check(run.w.finish() == 0, "the worker ends with 0")


def test_moved(tmp):
    pulled_each_way(tmp, "moved")


def test_unreadable(tmp):
    pulled_each_way(tmp, "unreadable")


def add_row(db):
    sqlite(db, "INSERT INTO note (created, updated) VALUES ('elsewhere', 'elsewhere')")


def put_other_database(db):
    for path in (db, db + "-journal"):
        if os.path.exists(path):
            os.remove(path)
    sqlite(db, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
               "INSERT INTO meta VALUES ('db_id', '%s')" % ("f" * 32))


def test_conflicts(tmp):
    for change, left in ((add_row, ("SELECT count(*) FROM note WHERE created = 'elsewhere'", "1")),
                         (put_other_database, ("SELECT value FROM meta WHERE key = 'db_id'", "f" * 32))):
        folder = os.path.join(tmp, change.__name__)
        os.mkdir(folder)
        run = Run(folder, "moved")
        pull_during(run, run.save)
        change(run.stick.db_while_away())
        since = len(run.log())
        run.stick.put_back()
        check(run.wait_log(since, CONFLICTS), "%s: the conflict is logged" % change.__name__)
        check(run.status().get("conflict") is True, "%s: jix.status answers conflict" % change.__name__)
        check(sqlite(run.stick.db, left[0]) == left[1], "%s: the file is as it was left" % change.__name__)
        check(run.w.finish() == 0, "the worker ends with 0")


def main():
    parts = {"moved": test_moved, "unreadable": test_unreadable, "conflicts": test_conflicts}
    chosen = [parts[a] for a in sys.argv[1:]] or list(parts.values())
    return base.run_tests("jix-drive-pull-e2e-", chosen)


if __name__ == "__main__":
    sys.exit(main())

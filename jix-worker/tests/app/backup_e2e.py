#!/usr/bin/env python3
"""End to end: the user's backup copies through the jix_worker program over pipes. Copies are
made and listed, a master-password change shows in the list, going back to a copy made after
the change keeps the session and one made before it ends the session and brings the old
password back; a damaged file is replaced from a copy by a new process before any sign-in, and
set aside for a fresh start. The files are read with the sqlite3 program.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import jix_worker_e2e as base  # noqa: E402
import sign_in_e2e as signin  # noqa: E402

check = base.check
NOT_SIGNED_IN = "You are not logged in to Ondrel."


def rows(db):
    return signin.sqlite(db, "SELECT count(*) FROM audit WHERE action = 'went back to a backup copy'")


def start(settings, tmp, env):
    w = signin.Pipe(["--config", settings], tmp, env)
    w.send({"type": "hello", "contract": [1]})
    return w


def test_backups(tmp):
    stick = os.path.join(tmp, "stick")
    os.mkdir(stick)
    settings = os.path.join(tmp, "machine.json")
    base.write_json(settings, {"database": "\\JIX\\jix.db"})
    db = os.path.join(stick, "JIX", "jix.db")
    backups = os.path.join(stick, "JIX", "backups")
    env = {"JIX_DRIVES": "E:usb=" + stick}

    w = start(settings, tmp, env)
    manifest = w.read() or {}
    for name in ("backup.list", "backup.now", "backup.restore", "backup.afresh", "jix.overview", "jix.settings"):
        check(name in manifest.get("functions", []), "%s is announced" % name)

    first = "first password 1"
    second = "second password 2"
    token = w.result("jix.setup", {"password": first, "drive": "E"}).get("token", "")
    if not w.result("jix.status", {"token": token}).get("secure"):
        w.result("jix.secure_unlock", {"token": token, "password": first})
    w.refused("backup.now", {}, "unauthorized", NOT_SIGNED_IN)

    before = w.result("backup.now", {"token": token}).get("name", "")
    check(os.path.isfile(os.path.join(backups, before)), "the copy is in the backups folder")
    listed = w.result("backup.list", {})  # no token needed
    check(listed.get("keep") == 30 and listed.get("folder") == "E:\\JIX\\backups", "keep and folder (%r)" % listed)
    check([c["name"] for c in listed.get("copies", [])][:1] == [before], "the new copy is listed first")
    check(listed["copies"][0]["bytes"] == os.path.getsize(os.path.join(backups, before)), "its size")
    check(listed["copies"][0]["same_password"] is True, "a copy opens with the password in use")

    check(w.result("jix.change_password", {"token": token, "password": second}) == {"changed": True}, "changed")
    after = w.result("backup.now", {"token": token}).get("name", "")
    check(after != before, "a second name")
    marks = {c["name"]: c["same_password"] for c in w.result("backup.list", {}).get("copies", [])}
    check(marks.get(before) is False and marks.get(after) is True,
          "the copy made before the change needs the old password (%r)" % marks)
    overview = w.result("jix.overview", {"token": token})
    check([a["action"] for a in overview.get("activity", [])[:1]] == ["backup copy made"], "the overview's activity")

    # Back to the copy made after the change: the session stays.
    back = w.result("backup.restore", {"token": token, "name": after})
    check(back.get("restored") == after and back.get("signed_out") is False, "back to the later copy (%r)" % back)
    saved = back.get("saved_first", "")
    check(os.path.isfile(os.path.join(backups, saved)), "things as they were are saved first")
    check(rows(db) == "1", "the drive file holds the audit row of going back")

    # Back to the copy made before the change: signed out, and the old password opens it again.
    back = w.result("backup.restore", {"token": token, "name": before})
    check(back.get("signed_out") is True, "back to the earlier copy signs out (%r)" % back)
    w.refused("backup.now", {"token": token}, "unauthorized", NOT_SIGNED_IN)
    record = json.loads(signin.meta(db, "key"))
    check(signin.open_record(record, first) is not None and signin.open_record(record, second) is None,
          "the drive file's key record is the earlier one")
    w.refused("jix.unlock", {"password": second}, "unauthorized", "That isn't the master password.")
    token = w.result("jix.unlock", {"password": first}).get("token", "")
    check(len(token) == 64, "the earlier password signs in")
    check(w.finish() == 0, "the worker ends with 0")

    # A damaged file, a new process, nobody signed in: replaced from the copy.
    with open(db, "wb") as f:
        f.write(b"not a database at all" * 100)
    w = start(settings, tmp, env)
    w.read()
    w.refused("backup.restore", {"name": "jix-../x.db"}, "bad_argument", "Choose a backup copy.")
    w.refused("backup.restore", {"name": "jix-missing.db"}, "not_found", "That backup copy isn't there.")
    fixed = w.result("backup.restore", {"name": after})
    aside = fixed.get("set_aside", "")
    check(fixed.get("restored") == after and aside.startswith("E:\\JIX\\jix.db.damaged-"), "replaced (%r)" % fixed)
    check(os.path.isfile(os.path.join(stick, "JIX", aside[len("E:\\JIX\\"):])), "the damaged file is set aside")
    check(signin.sqlite(db, "SELECT detail FROM audit WHERE action = 'damaged database replaced from a backup copy'")
          == after, "the replaced file's audit row")
    w.refused("backup.restore", {"name": after}, "conflict",
              "The database isn't damaged. Log in, then go back to a copy from Settings.")
    check(len(w.result("jix.unlock", {"password": second}).get("token", "")) == 64, "the copy's password signs in")
    check(w.finish() == 0, "the worker ends with 0")

    # Damaged again: a fresh start sets it aside and forgets the database id.
    with open(db, "wb") as f:
        f.write(b"x" * 3000)
    w = start(settings, tmp, env)
    w.read()
    w.refused("backup.afresh", {"confirm": "afresh"}, "bad_argument", "Type AFRESH to confirm.")
    fresh = w.result("backup.afresh", {"confirm": "AFRESH"})
    check(fresh.get("set_aside", "").startswith("E:\\JIX\\jix.db.damaged-"), "set aside (%r)" % fresh)
    check(not os.path.exists(db), "nothing under the database's name")
    with open(settings, encoding="utf-8") as f:
        written = json.load(f)
        check(written.get("database_id") is None, "jix.json forgets the database id (%r)" % written)
    check(w.finish() == 0, "the worker ends with 0")


def main():
    return base.run_tests("jix-backup-e2e-", (test_backups,))


if __name__ == "__main__":
    sys.exit(main())

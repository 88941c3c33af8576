#!/usr/bin/env python3
"""End to end: the vault through the jix_worker program over pipes, signed in with jix.setup on a
database in a JIX_DRIVES folder. The drive's file is read and damaged with the sqlite3 program;
python3-cryptography opens a row with the data key unwrapped from meta "key"."""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "notes"))

import jix_worker_e2e as base  # noqa: E402
from notes_e2e import Session, sqlite  # noqa: E402

check = base.check
PASSWORD = "a long enough password"
GONE = "That log-in no longer exists."
GIVE_ID = 'give the entry\'s "id"'
LOCKED = ("Passwords, Cards, Bank and Settings are locked. Unlock them with the master password or your "
          "security key.")
INTERNAL = "Ondrel couldn't save that. The details are in its log file."
NINE = ["vault.list", "vault.get", "vault.save", "vault.delete", "vault.restore", "vault.purge", "vault.reveal",
        "vault.link", "vault.linked"]
BAD_IDS = [None, "12", 12.0, 1e2, 9223372036854775808, [1], True]
# Texts of this run that must never reach standard error or the audit table.
SECRETS = ["Northwind Credit Union", "quiet.owl.user", "correct horse battery staple", "Offline Title",
           "offline-secret-pw"]


def start(tmp):
    stick = os.path.join(tmp, "stick")
    os.mkdir(stick)
    settings = os.path.join(tmp, "machine.json")
    base.write_json(settings, {"database": "\\JIX\\jix.db"})
    env = {"JIX_DRIVES": "E:usb=" + stick, "TZ": "Europe/Berlin"}
    w = Session(["--config", settings], tmp, env)
    w.send({"type": "hello", "contract": [1]})
    manifest = w.read() or {}
    check(all(n in manifest.get("functions", []) for n in NINE + ["vault.generate"]),
          "the ten vault functions are announced")
    w.token = w.result("jix.setup", {"password": PASSWORD, "drive": "E"}).get("token", "")
    return w, stick, os.path.join(stick, "JIX", "jix.db")


def crosscheck(tasks):
    """The answers of the cryptography's independent reference to a list of tasks."""
    done = subprocess.run([sys.executable, os.path.join(HERE, "..", "crypto", "crosscheck.py")], input=json.dumps(tasks),
                          capture_output=True, text=True, timeout=base.DEADLINE)
    check(done.returncode == 0, "crosscheck.py: %s" % done.stderr)
    return json.loads(done.stdout or "[]") or [None] * len(tasks)


def wait_until(what, probe):
    end = time.monotonic() + base.DEADLINE
    while time.monotonic() < end:
        if probe():
            return True
        time.sleep(0.05)
    check(False, "in time: " + what)
    return False


def test_locked_and_arguments(tmp):
    w, _, _ = start(tmp)
    w.do("jix.secure_lock")
    for f in NINE:
        for data in ({}, {"id": "x", "entry": 5, "organization": "x", "site": "y"}):
            w.no(f, data, "forbidden", LOCKED)
    check(len(w.do("vault.generate", {"length": 8})["password"]) == 8, "the generator answers while locked")
    w.no("vault.generate", {"length": 7}, "bad_argument", "Choose a length from 8 to 128 characters.")
    w.do("jix.secure_unlock", {"password": PASSWORD})
    for bad in BAD_IDS:
        w.no("vault.get", {} if bad is None else {"id": bad}, "bad_argument", GIVE_ID)
    w.no("vault.get", {"id": -1}, "not_found", GONE)
    w.no("vault.save", {}, "bad_argument", 'give the "entry"')
    w.no("vault.save", {"entry": {"title": "x", "expiry_remind": 7.0, "expires": "2030-01-01"}}, "bad_argument",
         "A reminder is from 0 to 365 days before.")
    w.no("vault.link", {"id": 1}, "bad_argument", 'give the "organization"')
    w.no("vault.linked", {"organization": "7"}, "bad_argument", 'give the "organization" or the "site"')
    w.finish()


def test_paths_reveal_and_damage(tmp):
    w, _, db = start(tmp)
    bank = w.do("vault.save", {"entry": {"title": SECRETS[0], "username": SECRETS[1], "password": SECRETS[2],
                                         "tags": ["money"], "kind": "pin"}})["id"]
    beta = w.do("vault.save", {"entry": {"title": "beta"}})["id"]
    alpha = w.do("vault.save", {"entry": {"title": "Alpha"}})["id"]
    rows = w.do("vault.list")["rows"]
    check([r["id"] for r in rows] == [alpha, beta, bank], "the list is ordered by lower-cased title")
    check(rows[2]["search"] == "%s  %s money  PIN   " % (SECRETS[0], SECRETS[1]), "the search text: %r" % rows[2]["search"])
    check(all("password" not in r for r in rows), "no row carries a password")
    details = w.do("vault.get", {"id": bank})
    check(details["has_password"] is True and "password" not in details and details["kind_text"] == "PIN",
          "the details hide the password")
    check(w.do("vault.reveal", {"id": bank, "purpose": "copy"}) == {"password": SECRETS[2]}, "a copy reveals it")
    w.do("vault.reveal", {"id": bank, "purpose": "Copy"})
    audit = sqlite(db, "SELECT action || '|' || detail FROM audit WHERE action LIKE 'password%' ORDER BY rowid")
    check(audit == "password copied|entry %d\npassword shown|entry %d" % (bank, bank), "reveal audit rows: %r" % audit)

    # Trash, restore, purge and the id that never comes back.
    w.no("vault.purge", {"id": alpha}, "not_found", GONE)
    w.do("vault.delete", {"id": alpha})
    w.no("vault.delete", {"id": alpha}, "not_found", GONE)
    check([r["id"] for r in w.do("vault.list", {"deleted": True})["rows"]] == [alpha], "the trash lists it")
    w.do("vault.purge", {"id": alpha})
    again = w.do("vault.save", {"entry": {"title": "new"}})["id"]
    check(again > alpha, "a purged id is never handed out again (%d after %d)" % (again, alpha))

    # Python opens a row sealed here with the data key unwrapped from meta "key".
    record = json.loads(sqlite(db, "SELECT value FROM meta WHERE key = 'key'"))
    data_key = crosscheck([{"op": "open_record", "record": record, "secret": PASSWORD,
                            "label": "ondreldata-key1"}])[0] or ""
    row = sqlite(db, "SELECT hex(nonce) || ' ' || hex(payload) FROM vault_entry WHERE id = %d" % bank).split(" ")
    plain, moved = crosscheck([{"op": "open", "key": data_key, "aad": "ondrelvault-entry1:%d" % entry,
                                "nonce": row[0].lower(), "sealed": row[1].lower()} for entry in (bank, beta)])
    check(plain is not None and json.loads(bytes.fromhex(plain))["password"] == SECRETS[2],
          "python3-cryptography opens the row")
    check(moved is None, "the row doesn't open under another id")

    # A row damaged from outside: the drive step reloads the file and the row shows as damaged.
    sqlite(db, "UPDATE vault_entry SET payload = x'00112233445566778899aabbccddeeff00' WHERE id = %d" % beta)
    os.utime(db, (time.time() + 5, time.time() + 5))
    wait_until("the damaged row is listed",
               lambda: any(r.get("damaged") for r in w.do("vault.list").get("rows", [])))
    w.no("vault.get", {"id": beta}, "internal", INTERNAL)
    before = sqlite(db, "SELECT count(*) FROM audit")
    w.no("vault.reveal", {"id": beta}, "internal", INTERNAL)
    check(sqlite(db, "SELECT count(*) FROM audit") == before, "a reveal that can't open writes no audit row")
    w.do("vault.delete", {"id": beta})
    check(w.wait_stderr("jix: vault entry %d can't be read with this key" % beta), "the damaged row is logged by id")
    finish_clean(w, db)


def test_drive_away(tmp):
    w, stick, db = start(tmp)
    away = stick + "-away"
    os.rename(stick, away)
    saved = w.do("vault.save", {"entry": {"title": SECRETS[3], "password": SECRETS[4]}})
    check(isinstance(saved.get("id"), int), "a save with the drive away answers its id")
    check([r["title"] for r in w.do("vault.list")["rows"]] == [SECRETS[3]], "and it is listed at once")
    check(w.do("jix.status").get("pending") == 1, "the change is pending")
    os.rename(away, stick)
    wait_until("the pending change is written back", lambda: w.do("jix.status").get("pending") == 0)
    check(sqlite(db, "SELECT count(*) FROM vault_entry") == "1", "the entry reached the drive's file")
    finish_clean(w, db)


def finish_clean(w, db, secrets=None):
    """Ends the worker and checks that no secret reached standard error or the audit table."""
    stderr = w.stderr_text()
    audit = sqlite(db, "SELECT group_concat(action || ' ' || detail, char(10)) FROM audit")
    w.finish()
    for secret in SECRETS if secrets is None else secrets:
        check(secret not in stderr, "standard error never holds %r" % secret)
        check(secret not in audit, "the audit table never holds %r" % secret)


def main():
    return base.run_tests("jix-vault-e2e-", [test_locked_and_arguments, test_paths_reveal_and_damage,
                                            test_drive_away])


if __name__ == "__main__":
    sys.exit(main())

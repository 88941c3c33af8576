#!/usr/bin/env python3
"""End to end: set-up, sign-in, the lock-out, password change, the recovery key, recovery, reset
and resolve through the jix_worker program over pipes, with the real iteration count.

The key records the worker writes are opened independently with python3-cryptography, the
database file is read with the sqlite3 program, and jix.json and the key record's copy are
compared byte for byte with the forms they must have.
"""
import json
import os
import re
import secrets
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import jix_worker_e2e as base  # noqa: E402
from cryptography.exceptions import InvalidTag  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC  # noqa: E402

check = base.check
LABEL = b"ondreldata-key1"
ITERATIONS = 600_000
ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
REMOTE_PLAIN = {"host": "jix.example", "peer": "192.0.2.7", "secure": False}
REMOTE_TLS = {"host": "jix.example", "peer": "192.0.2.7", "secure": True}
LOCAL = {"host": "localhost", "peer": "::1", "secure": False}
PLAIN_REFUSAL = "Passwords and keys are only sent over HTTPS or on this PC."
NAMES = ["jix.setup", "jix.unlock", "jix.lock", "jix.clear", "jix.change_password", "jix.resolve", "jix.reset",
         "jix.recovery_make", "jix.recovery_remove", "jix.recover", "jix.secure_unlock", "jix.secure_lock"]


def derive(secret, salt, iterations):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations).derive(
        secret.encode("utf-8"))


def open_record(record, secret):
    key = derive(secret, bytes.fromhex(record["salt"]), record["iterations"])
    try:
        return AESGCM(key).decrypt(bytes.fromhex(record["nonce"]), bytes.fromhex(record["wrapped"]), LABEL)
    except InvalidTag:
        return None


def make_record(data_key, secret):
    salt, nonce = os.urandom(16), os.urandom(12)
    wrapped = AESGCM(derive(secret, salt, ITERATIONS)).encrypt(nonce, data_key, LABEL)
    return {"cipher": "aes-256-gcm", "iterations": ITERATIONS, "kdf": "pbkdf2-sha256", "nonce": nonce.hex(),
            "salt": salt.hex(), "wrapped": wrapped.hex()}


def sqlite(path, sql):
    # The worker may be reading the file for a moment (its drive check): wait for it as a writer would.
    done = subprocess.run(["sqlite3", "-cmd", ".timeout 30000", path, sql], capture_output=True, text=True,
                          timeout=base.DEADLINE)
    check(done.returncode == 0, "sqlite3 %r: %s" % (sql, done.stderr))
    return done.stdout.rstrip("\n")


def meta(path, key):
    return sqlite(path, "SELECT value FROM meta WHERE key = '%s'" % key)


class Pipe(base.Worker):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.next_id = 1

    def ask(self, function, data=None, props=None):
        message = {"type": "call", "id": self.next_id, "function": function, "data": data or {}}
        if props is not None:
            message["props"] = props
        self.next_id += 1
        self.send(message)
        answer = self.read()
        if answer is None:
            base.failures.append("no answer to %s" % function)
            return {}
        return answer

    def result(self, function, data=None, props=None):
        answer = self.ask(function, data, props)
        check(answer.get("type") == "result", "%s answers with a result (got %r)" % (function, answer))
        return answer.get("data") or {}

    def refused(self, function, data, code, message, props=None):
        answer = self.ask(function, data, props)
        error = answer.get("error") or {}
        check(answer.get("type") == "error" and error.get("code") == code and error.get("message") == message,
              "%s %r: %s %r (got %r)" % (function, sorted((data or {}).keys()), code, message, answer))


def wait_status(w, token, member, value):
    end = time.monotonic() + base.DEADLINE
    while time.monotonic() < end:
        if w.result("jix.status", {"token": token}).get(member) == value:
            return True
        time.sleep(0.05)
    return False


def test_sign_in_life(tmp):
    stick = os.path.join(tmp, "stick")
    away = os.path.join(tmp, "stick-away")
    os.mkdir(stick)
    settings = os.path.join(tmp, "machine.json")
    base.write_json(settings, {"database": "\\JIX\\jix.db"})
    db = os.path.join(stick, "JIX", "jix.db")
    copy = db + ".key.json"

    w = Pipe(["--config", settings], tmp, {"JIX_DRIVES": "E:usb=" + stick})
    w.send({"type": "hello", "contract": [1]})
    manifest = w.read() or {}
    check(all(n in manifest.get("functions", []) for n in NAMES), "the twelve functions are announced")

    # Set-up: its refusals, then a new database.
    password = "first password é"
    w.refused("jix.setup", {"drive": "E"}, "bad_argument", 'give "password"')
    w.refused("jix.setup", {"password": password, "drive": "1"}, "bad_argument", "Choose a drive.")
    w.refused("jix.setup", {"password": password, "drive": "Q"}, "bad_argument",
              "Drive Q: can't be used for the database.")
    w.refused("jix.setup", {"password": "ééééééééé", "drive": "E"}, "bad_argument",
              "The master password needs at least 10 characters.")
    w.refused("jix.setup", {"password": password, "drive": "E"}, "forbidden", PLAIN_REFUSAL, REMOTE_PLAIN)
    check(not os.path.exists(db), "no file after the refusals")
    t1 = w.result("jix.setup", {"password": password, "drive": "e"}, REMOTE_TLS).get("token", "")
    check(re.fullmatch("[0-9a-f]{64}", t1) is not None, "set-up gives a token (got %r)" % t1)
    check(w.wait_stderr("jix: schema brought to version 16\n"), "the schema lines of a new database")
    w.refused("jix.setup", {}, "conflict", "Ondrel is already set up on this machine.")

    record_text = meta(db, "key")
    record = json.loads(record_text)
    check(record_text == json.dumps(record, separators=(",", ":"), sort_keys=True), "meta key is compact JSON")
    check(record["iterations"] == ITERATIONS, "the real iteration count")
    with open(copy, encoding="utf-8") as f:
        check(f.read() == json.dumps(record, indent=2, sort_keys=True), "the copy beside the file, two-space JSON")
    data_key = open_record(record, password)
    check(data_key is not None and len(data_key) == 32, "the key record opens with the master password")
    db_id = meta(db, "db_id")
    check(re.fullmatch("[0-9a-f]{32}", db_id) is not None, "a 32-digit database id (got %r)" % db_id)
    with open(settings, encoding="utf-8") as f:
        expected = {"database": "\\JIX\\jix.db", "database_id": db_id, "secure_minutes": 15}
        check(f.read() == json.dumps(expected, indent=2, sort_keys=True) + "\n", "jix.json in its exact form")
    check(sqlite(db, "SELECT action || '|' || detail FROM audit") == "setup|created", "the set-up's audit row")

    # A new sign-in ends the old token.
    w.refused("jix.unlock", {"password": password}, "forbidden", PLAIN_REFUSAL, REMOTE_PLAIN)
    t2 = w.result("jix.unlock", {"password": password}, LOCAL).get("token")
    w.refused("jix.secure_lock", {"token": t1}, "unauthorized", "You are not logged in to Ondrel.")

    # The recovery key, only over HTTPS or from this machine.
    w.refused("jix.recovery_make", {"token": t2}, "forbidden", PLAIN_REFUSAL, REMOTE_PLAIN)
    shown = w.result("jix.recovery_make", {"token": t2}, REMOTE_TLS).get("key", "")
    check(re.fullmatch("([0-9A-Z]{4}-){5}[0-9A-Z]{4}", shown) is not None, "a recovery key (got %r)" % shown)
    check(open_record(json.loads(meta(db, "recovery")), shown.replace("-", "")) == data_key,
          "the recovery key opens meta recovery to the same data key")

    # A new master password: the same key under the new record.
    second = "second password"
    w.refused("jix.change_password", {"token": t2, "password": second}, "forbidden", PLAIN_REFUSAL, REMOTE_PLAIN)
    check(w.result("jix.change_password", {"token": t2, "password": second}) == {"changed": True}, "changed")
    record = json.loads(meta(db, "key"))
    check(open_record(record, second) == data_key and open_record(record, password) is None,
          "after the change only the new password opens the record, to the same key")
    with open(copy, encoding="utf-8") as f:
        check(f.read() == json.dumps(record, indent=2, sort_keys=True), "the copy follows the change")
    w.refused("jix.unlock", {"password": password}, "unauthorized", "That isn't the master password.")

    # A record made here under a recovery key of an export opens through jix.recover.
    check(w.result("jix.recovery_remove", {"token": t2}) == {"removed": True}, "the recovery key removed")
    export = "".join(secrets.choice(ALPHABET) for _ in range(24))
    sqlite(db, "INSERT INTO meta (key, value) VALUES ('export_key', '%s')" % json.dumps(make_record(data_key, export)))
    os.utime(db, (time.time() + 5, time.time() + 5))  # changed elsewhere: read again at the next drive step
    typed = "-".join(export[i:i + 4] for i in range(0, 24, 4)).lower()
    w.refused("jix.recover", {"key": shown, "password": "third password"}, "unauthorized",
              "That isn't the recovery key.")
    t3 = w.result("jix.recover", {"key": typed, "password": "third password"}).get("token")
    check(open_record(json.loads(meta(db, "key")), "third password") == data_key, "recovered to the same key")
    check(w.wait_stderr("jix: a new master password was set with the recovery key\n"), "the recovery's log line")

    # Wrong passwords into the lock-out.
    for _ in range(5):
        w.refused("jix.unlock", {"password": "wrong one"}, "unauthorized", "That isn't the master password.")
    w.refused("jix.unlock", {"password": "third password"}, "too_many", "Too many wrong passwords. Wait 30 seconds.")

    # A conflict: a change kept in memory while the stick was away, and the file changed elsewhere.
    os.rename(stick, away)
    w.result("jix.recovery_make", {"token": t3}, LOCAL)
    check(w.result("jix.status", {"token": t3}).get("pending") == 1, "the change is pending in memory")
    sqlite(os.path.join(away, "JIX", "jix.db"), "INSERT INTO note (created, updated) VALUES ('a', 'b')")
    os.rename(away, stick)
    os.utime(db, (time.time() + 10, time.time() + 10))
    check(wait_status(w, t3, "conflict", True), "the conflict is seen")
    w.refused("jix.reset", {"confirm": "RESET", "password": "fourth password"}, "conflict",
              "The drive's copy and this one differ. That has to be settled first, which needs the master password; "
              "clear Ondrel's copy from memory by restarting it, then reset.")
    w.refused("jix.clear", {}, "conflict", "The drive's copy and this one differ. Log in and choose which to keep "
              "first.")
    w.refused("jix.resolve", {"token": t3, "keep": "Memory"}, "bad_argument", '"keep" is "memory" or "drive"')
    check(w.result("jix.resolve", {"token": t3, "keep": "drive"}) == {"pending": 0}, "resolved by the drive")
    w.refused("jix.resolve", {"token": t3}, "conflict", "There is nothing to settle.")
    check(meta(db, "recovery") == "", "the change kept only in memory was dropped")

    # The reset: only from this machine, during the lock-out too.
    w.refused("jix.reset", {"confirm": "RESET", "password": "fourth password"}, "forbidden",
              "Ondrel can only be reset on this PC.", REMOTE_TLS)
    w.refused("jix.reset", {"confirm": "reset", "password": "fourth password"}, "bad_argument",
              "Type RESET to confirm.", LOCAL)
    t4 = w.result("jix.reset", {"confirm": "RESET", "password": "fourth password"}, LOCAL).get("token")
    record = json.loads(meta(db, "key"))
    new_key = open_record(record, "fourth password")
    check(new_key is not None and new_key != data_key, "after the reset the key is new")
    check(sqlite(db, "SELECT count(*) FROM meta WHERE key IN ('recovery', 'recovery_made', 'keys', 'export_key', "
                     "'last_export')") == "0", "no record of the old key is left")
    check(sqlite(db, "SELECT count(*) FROM note") == "1", "the notes stay")
    with open(copy, encoding="utf-8") as f:
        check(f.read() == json.dumps(record, indent=2, sort_keys=True), "the copy follows the reset")
    check(w.result("jix.lock", {}) == {"pending": 0, "state": "locked"}, "locked")
    w.refused("jix.secure_lock", {"token": t4}, "unauthorized", "You are not logged in to Ondrel.")
    check(w.result("jix.clear", {}) == {"held": False}, "cleared")
    check("unlocked" != w.result("jix.status", {}).get("state"), "nothing held")
    w.result("jix.unlock", {"password": "fourth password"})

    code = w.finish()
    check(code == 0, "the worker ends with 0 when standard input closes (got %r)" % code)
    log = w.stderr_text()
    for secret in (password, second, "third password", "fourth password", shown, export, t1, t2, t3, t4):
        check(secret not in log, "no secret in the log")


def test_a_place_that_cant_be_written(tmp):
    """Set-up on a drive whose folder is there but read-only (a read-only bind mount in the
    worker's own mount namespace, as a service's sandbox makes it) says so, with the folder, not
    that the drive is away; jix.status says it too, and nothing is made there."""
    settings = os.path.join(tmp, "machine.json")
    base.write_json(settings, {"database": "\\JIX\\jix.db"})
    folder = os.path.join(tmp, "read-only")
    os.mkdir(folder)
    script = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"'
    w = Pipe(["--config", settings], tmp, {"JIX_DRIVES": "S=" + folder},
             prefix=("unshare", "-m", "--propagation", "private", "sh", "-c", script, folder))
    w.send({"type": "hello", "contract": [1]})
    w.read()
    check(w.result("jix.status").get("storage_problem") is None, "nothing is known before the set-up")
    message = "The folder %s can't be written: it is read-only." % folder
    w.refused("jix.setup", {"password": "a long enough password", "drive": "S"}, "storage_offline", message)
    check(w.result("jix.status").get("storage_problem") == message, "jix.status says why")
    w.finish()
    check("can't be written: it is read-only" in open(w.err_path).read(), "the worker's log says it")
    check(not os.path.exists(os.path.join(folder, "JIX")), "nothing was made in the read-only folder")


def main():
    return base.run_tests("jix-sign-in-e2e-", (test_sign_in_life, test_a_place_that_cant_be_written))


if __name__ == "__main__":
    sys.exit(main())

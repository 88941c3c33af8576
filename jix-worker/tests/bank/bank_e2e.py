#!/usr/bin/env python3
"""End to end: cards and bank accounts through the jix_worker program over pipes, signed in with
jix.setup on a database in a JIX_DRIVES folder. The drive's file is read, damaged and given a
failing trigger with the sqlite3 program; python3-cryptography opens a card row and an account row
with the data key unwrapped from meta "key"."""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "notes"))
sys.path.insert(0, os.path.join(HERE, "..", "vault"))

import jix_worker_e2e as base  # noqa: E402
from notes_e2e import Session, sqlite  # noqa: E402
from vault_e2e import crosscheck, finish_clean, wait_until  # noqa: E402

check = base.check
PASSWORD = "a long enough password"
LOCKED = ("Passwords, Cards, Bank and Settings are locked. Unlock them with the master password or your "
          "security key.")
INTERNAL = "Ondrel couldn't save that. The details are in its log file."
CARD_GONE = "That card no longer exists."
ACCOUNT_GONE = "That account no longer exists."
FUNCTIONS = ["cards.list", "cards.get", "cards.reveal", "cards.save", "cards.delete", "cards.restore", "cards.purge",
             "cards.for_contact", "bank.list", "bank.get", "bank.save", "bank.delete", "bank.restore", "bank.purge",
             "bank.reveal", "bank.holder", "bank.login", "bank.for_contact"]
# Texts of this run that must never reach standard error or the audit table.
NUMBER = "4111111111114242"
PIN = "8642"
CVC = "931"
ACCOUNT_NUMBER = "99887766554433"
SECRETS = [NUMBER, PIN, CVC, ACCOUNT_NUMBER, "Quiet Harbour Savings", "Northwind Travel Card"]


def start(tmp):
    stick = os.path.join(tmp, "stick")
    os.mkdir(stick)
    settings = os.path.join(tmp, "machine.json")
    base.write_json(settings, {"database": "\\JIX\\jix.db"})
    w = Session(["--config", settings], tmp, {"JIX_DRIVES": "E:usb=" + stick, "TZ": "Europe/Berlin"})
    w.send({"type": "hello", "contract": [1]})
    manifest = w.read() or {}
    check(all(n in manifest.get("functions", []) for n in FUNCTIONS), "the eighteen functions are announced")
    w.token = w.result("jix.setup", {"password": PASSWORD, "drive": "E"}).get("token", "")
    return w, stick, os.path.join(stick, "JIX", "jix.db")


def changed_outside(db):
    later = time.time() + 5
    os.utime(db, (later, later))


def test_locked(tmp):
    w, _, _ = start(tmp)
    w.do("jix.secure_lock")
    for f in FUNCTIONS:
        w.no(f, {"id": "x", "card": 5, "account": 5}, "forbidden", LOCKED)
    w.do("jix.secure_unlock", {"password": PASSWORD})
    w.no("cards.get", {"id": 7.0}, "bad_argument", 'give the card\'s "id"')
    w.no("bank.get", {"id": "7"}, "bad_argument", 'give the account\'s "id"')
    w.no("cards.get", {"id": -1}, "not_found", CARD_GONE)
    w.finish()


def test_records_on_the_drive(tmp):
    w, _, db = start(tmp)
    account = w.do("bank.save", {"account": {"nickname": SECRETS[4], "bank": "Harbour", "number": ACCOUNT_NUMBER,
                                             "kind": "savings"}})["id"]
    card = w.do("cards.save", {"card": {"nickname": SECRETS[5], "issuer": "Northwind", "number": NUMBER, "pin": PIN,
                                        "cvc": CVC, "bank_account": account, "expires": "2030-06",
                                        "expiry_remind": 20, "status": "closed"}})["id"]
    check(w.do("cards.reveal", {"id": card, "field": "number", "purpose": "copy"}) == {"value": NUMBER},
          "the number is revealed")
    check(w.do("cards.reveal", {"id": card, "field": "pin"}) == {"value": PIN}, "the PIN is revealed")
    check(w.do("bank.reveal", {"id": account}) == {"value": ACCOUNT_NUMBER}, "the account number is revealed")
    audit = sqlite(db, "SELECT action || '|' || detail FROM audit WHERE action LIKE 'card%' OR action LIKE 'bank%' "
                       "ORDER BY rowid")
    check(audit == "\n".join(["bank account added|bank account %d" % account, "card added|card %d" % card,
                              "card number copied|card %d" % card, "card PIN shown|card %d" % card,
                              "bank account number shown|bank account %d" % account]),
          "audit rows as action and detail: %r" % audit)
    columns = sqlite(db, "SELECT closed || '|' || expires || '|' || expiry_remind || '|' || length(nonce) FROM card")
    check(columns == "1|2030-06|20|12", "the card's plain columns follow its payload: %r" % columns)
    check(sqlite(db, "SELECT length(nonce) FROM bank") == "12", "the account's nonce has 12 bytes")
    raw = open(db, "rb").read()
    for text in (NUMBER, ACCOUNT_NUMBER, SECRETS[4], SECRETS[5]):
        check(text.encode() not in raw, "the file holds no plaintext %r" % text)

    # python3-cryptography opens both rows with the label and id, and neither under another row.
    record = json.loads(sqlite(db, "SELECT value FROM meta WHERE key = 'key'"))
    data_key = crosscheck([{"op": "open_record", "record": record, "secret": PASSWORD,
                            "label": "ondreldata-key1"}])[0] or ""
    card_row = sqlite(db, "SELECT hex(nonce) || ' ' || hex(payload) FROM card").split(" ")
    bank_row = sqlite(db, "SELECT hex(nonce) || ' ' || hex(payload) FROM bank").split(" ")
    tasks = [{"op": "open", "key": data_key, "aad": "ondrelcard1:%d" % card, "nonce": card_row[0].lower(),
              "sealed": card_row[1].lower()},
             {"op": "open", "key": data_key, "aad": "ondrelbank1:%d" % account, "nonce": bank_row[0].lower(),
              "sealed": bank_row[1].lower()},
             {"op": "open", "key": data_key, "aad": "ondrelcard1:%d" % (card + 1), "nonce": card_row[0].lower(),
              "sealed": card_row[1].lower()},
             {"op": "open", "key": data_key, "aad": "ondrelbank1:%d" % card, "nonce": card_row[0].lower(),
              "sealed": card_row[1].lower()}]
    opened_card, opened_bank, moved, other_kind = crosscheck(tasks)
    check(opened_card is not None and json.loads(bytes.fromhex(opened_card))["pin"] == PIN,
          "python3-cryptography opens the card row")
    check(opened_bank is not None and json.loads(bytes.fromhex(opened_bank))["number"] == ACCOUNT_NUMBER,
          "python3-cryptography opens the account row")
    check(moved is None and other_kind is None, "a row opens under no other id or label")

    # Trash and restore carry the card along, with the account's time.
    w.do("bank.delete", {"id": account})
    times = sqlite(db, "SELECT (SELECT deleted_at FROM bank) = (SELECT deleted_at FROM card)")
    check(times == "1", "the card went to the trash with its account's time")
    w.do("bank.restore", {"id": account})
    check(sqlite(db, "SELECT count(*) FROM card WHERE deleted_at IS NULL") == "1", "and came back with it")

    # A trigger that refuses audit rows: nothing half done stays.
    sqlite(db, "CREATE TRIGGER no_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'no audit'); END")
    changed_outside(db)
    wait_until("the trigger is in memory too", lambda: w.ask("cards.save", {"card": {"issuer": "x"}, "token": w.token}).get("type") == "error")
    check(sqlite(db, "SELECT count(*) FROM card WHERE length(payload) = 0") == "0", "no empty card row")
    w.no("bank.save", {"account": {"nickname": "x"}}, "internal", INTERNAL)
    w.no("bank.delete", {"id": account}, "internal", INTERNAL)
    check(sqlite(db, "SELECT count(*) FROM bank WHERE length(payload) = 0") == "0", "no empty account row")
    check(sqlite(db, "SELECT count(*) FROM card WHERE deleted_at IS NOT NULL") == "0", "no half-cascaded card")
    sqlite(db, "DROP TRIGGER no_audit")
    changed_outside(db)
    wait_until("the trigger is gone from memory",
               lambda: w.ask("bank.delete", {"id": account, "token": w.token}).get("type") == "result")

    # A damaged card shows as such and is logged by id.
    sqlite(db, "UPDATE card SET nonce = zeroblob(12)")
    changed_outside(db)
    wait_until("the damaged card is listed",
               lambda: any(r.get("damaged") for r in w.do("cards.list", {"deleted": True}).get("rows", [])))
    w.no("cards.get", {"id": card}, "internal", INTERNAL)
    check(w.wait_stderr("jix: card %d can't be read with this key" % card), "the damaged card is logged")
    check(w.wait_stderr("jix: database error: this card can't be read with the key in use"), "and its read error")
    finish_clean(w, db, SECRETS)


def test_drive_away(tmp):
    w, stick, db = start(tmp)
    away = stick + "-away"
    os.rename(stick, away)
    saved = w.do("bank.save", {"account": {"nickname": SECRETS[4], "number": ACCOUNT_NUMBER}})
    check(isinstance(saved.get("id"), int), "a save with the drive away answers its id")
    check([r["label"] for r in w.do("bank.list")["rows"]] == [SECRETS[4]], "and it is listed at once")
    check(w.do("jix.status").get("pending") == 1, "the change is pending")
    os.rename(away, stick)
    wait_until("the pending change is written back", lambda: w.do("jix.status").get("pending") == 0)
    check(sqlite(db, "SELECT count(*) FROM bank") == "1", "the account reached the drive's file")
    finish_clean(w, db, SECRETS)


def main():
    return base.run_tests("jix-bank-e2e-", [test_locked, test_records_on_the_drive, test_drive_away])


if __name__ == "__main__":
    sys.exit(main())

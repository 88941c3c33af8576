#!/usr/bin/env python3
"""End to end: a card in the older shape (no account, its bank's phone and web address on it) is
sealed with python3-cryptography under the data key unwrapped from meta "key" and written into the
drive's file with the sqlite3 program. Opening the secure area with jix.secure_unlock over the
worker's frames brings it into today's shape on the drive, in one change; the next opening changes
nothing."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "notes"))
sys.path.insert(0, os.path.join(HERE, "..", "vault"))
sys.path.insert(0, os.path.join(HERE, "..", "bank"))

import jix_worker_e2e as base  # noqa: E402
from bank_e2e import PASSWORD, changed_outside, start  # noqa: E402
from notes_e2e import sqlite  # noqa: E402
from vault_e2e import crosscheck, wait_until  # noqa: E402

check = base.check
SHAPE = ("SELECT (SELECT count(*) FROM bank) || '|' || ifnull((SELECT group_concat(kind || ':' || label || ':' || value, ';') "
         "FROM contact_point), '') || '|' || ifnull((SELECT group_concat(detail, ';') FROM audit WHERE "
         "action IN ('cards moved into accounts', 'accounts linked to their organizations', "
         "'account phone numbers and web addresses moved to Contacts')), '')")
CARD = {"nickname": "Travel", "issuer": "Northwind Bank", "kind": "credit", "number": "4111111111111111",
        "due_day": 12, "due_remind": 3, "phone": "1-800-555-0199", "url": "https://northwind.example/"}


def test_unlock_reshapes_once(tmp):
    w, _, db = start(tmp)
    record = json.loads(sqlite(db, "SELECT value FROM meta WHERE key = 'key'"))
    data_key = crosscheck([{"op": "open_record", "record": record, "secret": PASSWORD,
                            "label": "ondreldata-key1"}])[0] or ""
    sealed = crosscheck([{"op": "seal", "key": data_key, "aad": "ondrelcard1:7",
                          "plaintext": json.dumps(CARD).encode().hex()}])[0] or {}
    sqlite(db, "INSERT INTO card (id, payload, nonce, due_day, due_remind, created, updated) VALUES (7, x'%s', x'%s', "
               "12, 3, '2001-01-01T00:00:00Z', '2001-01-01T00:00:00Z')" % (sealed.get("sealed"), sealed.get("nonce")))
    changed_outside(db)
    wait_until("the card is in memory", lambda: len(w.do("cards.list").get("rows", [])) == 1)
    check(sqlite(db, SHAPE) == "0||", "the card has no account yet")

    w.do("jix.secure_lock")
    w.do("jix.secure_unlock", {"password": PASSWORD})
    check(sqlite(db, SHAPE) == "1|phone:Lost or stolen card:(800) 555-0199;url::https://northwind.example/|"
                               "1 cards;1 accounts;1 accounts", "one unlock reshaped the card on the drive")
    check(w.do("jix.status").get("pending") == 0, "nothing is pending")
    card = w.do("cards.get", {"id": 7})
    account = w.do("bank.get", {"id": card.get("bank_account")})
    check(account.get("kind") == "credit_card" and account.get("due_day") == 12 and account.get("due_remind") == 3,
          "the account carries the card's payment reminder")
    check(card.get("due_remind") is None and card.get("due_day") == 12, "the card keeps its due day only")
    check(sqlite(db, "SELECT ifnull(due_remind, '-') FROM card") == "-", "the card's reminder column is cleared")

    others = "SELECT count(*) FROM audit WHERE action NOT LIKE 'secure area %'"
    rows = sqlite(db, others) + "/" + sqlite(db, "SELECT count(*) FROM contact")
    w.do("jix.secure_lock")
    w.do("jix.secure_unlock", {"password": PASSWORD})
    check(sqlite(db, SHAPE).endswith("|1 cards;1 accounts;1 accounts"), "a second unlock reshapes nothing")
    after = sqlite(db, others) + "/" + sqlite(db, "SELECT count(*) FROM contact")
    check(after == rows, "only the lock's and the unlock's own audit rows are new")
    w.finish()


def main():
    return base.run_tests("jix-reshaping-e2e-", [test_unlock_reshapes_once])


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The peer of bank_list_bench: the same bank.list, cards.list or bank.get job on the same file with
sqlite3, python3-cryptography's AESGCM and json. Opens every record the job opens, builds the rows or
the details, sorts them and dumps the answer, `repeat` times; prints the milliseconds per call.

Usage: bank_list_peer.py DATABASE KEY_HEX JOB ACCOUNT_ID REPEAT   (JOB: bank_list, cards_list, bank_get)"""
import json
import sqlite3
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from sealed_peer import opened, text

KINDS = {"checking": "Checking", "savings": "Savings", "money_market": "Money market", "cd": "CD",
         "credit_card": "Credit card", "brokerage": "Brokerage", "retirement": "Retirement", "loan": "Loan",
         "mortgage": "Mortgage", "online": "Online account", "other": "Other"}


def whole(value):
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def last4(number):
    return number[-4:] if len(number) > 4 else number


def card_label(r):
    return text(r, "nickname") or " ".join(t for t in (text(r, "issuer"), text(r, "network")) if t)


def account_label(r):
    return text(r, "nickname") or " ".join(t for t in (text(r, "bank"), KINDS.get(text(r, "kind"), "")) if t)


def expiry(e):
    return e[5:7] + "/" + e[2:4] if len(e) == 7 else ""


def card_summaries(con, aes):
    by_account = {}
    for cid, payload, nonce in con.execute("SELECT id, payload, nonce FROM card WHERE deleted_at IS NULL"):
        r = opened(aes, "ondrelcard1:", cid, payload, nonce)
        if r is None or whole(r.get("bank_account")) is None:
            continue
        by_account.setdefault(r["bank_account"], []).append(
            {"id": cid, "label": card_label(r), "kind": "debit" if r.get("kind") == "debit" else "credit",
             "last4": last4(text(r, "number")), "expires": expiry(text(r, "expires")),
             "closed": r.get("status") == "closed"})
    for cards in by_account.values():
        cards.sort(key=lambda c: c["label"].lower().encode())
    return by_account


def entry_titles(con, aes):
    titles = {}
    for eid, payload, nonce, trashed in con.execute(
            "SELECT id, payload, nonce, deleted_at IS NOT NULL FROM vault_entry"):
        r = opened(aes, "ondrelvault-entry1:", eid, payload, nonce)
        if r is not None:
            titles[eid] = (text(r, "title"), bool(trashed))
    return titles


def login_ids(r):
    if isinstance(r.get("logins"), list):
        return [i for i in r["logins"] if whole(i) is not None]
    return [r["password_entry"]] if whole(r.get("password_entry")) is not None else []


def bank_name(con, r):
    contact = whole(r.get("bank_contact"))
    if contact is not None:
        row = con.execute("SELECT display_name FROM contact WHERE id = ?", (contact,)).fetchone()
        if row and isinstance(row[0], str):
            return row[0]
    return text(r, "bank")


def bank_list(con, aes, _):
    cards = card_summaries(con, aes)
    titles = entry_titles(con, aes)
    rows = []
    for aid, payload, nonce, updated in con.execute(
            "SELECT id, payload, nonce, updated FROM bank WHERE (deleted_at IS NOT NULL) = 0"):
        r = opened(aes, "ondrelbank1:", aid, payload, nonce)
        if r is None:
            rows.append({"id": aid, "label": "(this account can't be read)", "damaged": True, "updated": updated})
            continue
        label, bank, kind = account_label(r), bank_name(con, r), text(r, "kind")
        tags = ", ".join(t for t in r.get("tags", []) if isinstance(t, str))
        own = cards.get(aid, [])
        logins = [{"id": i, "title": titles[i][0]} for i in login_ids(r) if i in titles and not titles[i][1]]
        card_text = " ".join(t for c in own for t in (c["label"], c["last4"]))
        search = " ".join([label, bank, KINDS.get(kind, ""), text(r, "holder"), last4(text(r, "number")), tags,
                           card_text, " ".join(l["title"] for l in logins)])
        rows.append({"id": aid, "label": label, "bank": bank, "kind": kind, "kind_text": KINDS.get(kind, ""),
                     "holder": text(r, "holder"), "routing": text(r, "routing"), "last4": last4(text(r, "number")),
                     "phone": text(r, "phone"), "status": text(r, "status"), "due_day": r.get("due_day"),
                     "tags": tags, "cards": own, "logins": logins, "updated": updated, "search": search})
    rows.sort(key=lambda row: (row["label"].lower().encode(), row["id"]))
    return json.dumps({"rows": rows}, sort_keys=True, separators=(",", ":"))


def cards_list(con, aes, _):
    rows = []
    for cid, payload, nonce, updated in con.execute(
            "SELECT id, payload, nonce, updated FROM card WHERE (deleted_at IS NOT NULL) = 0"):
        r = opened(aes, "ondrelcard1:", cid, payload, nonce)
        if r is None:
            rows.append({"id": cid, "label": "(this card can't be read)", "damaged": True, "updated": updated})
            continue
        label, four = card_label(r), last4(text(r, "number"))
        tags = ", ".join(t for t in r.get("tags", []) if isinstance(t, str))
        parts = [label, text(r, "issuer"), text(r, "network"), text(r, "holder"), four, tags]
        rows.append({"id": cid, "label": label, "kind": "debit" if r.get("kind") == "debit" else "credit",
                     "bank_account": r.get("bank_account"), "issuer": parts[1], "network": parts[2],
                     "holder": parts[3], "last4": four, "expires": expiry(text(r, "expires")),
                     "status": text(r, "status"), "tags": tags, "updated": updated, "search": " ".join(parts)})
    rows.sort(key=lambda row: (row["label"].lower().encode(), row["id"]))
    return json.dumps({"rows": rows}, sort_keys=True, separators=(",", ":"))


def contact_link(con, value):
    if whole(value) is None:
        return None
    row = con.execute("SELECT display_name, deleted_at IS NOT NULL FROM contact WHERE id = ?", (value,)).fetchone()
    return {"id": value, "name": row[0] if row else None, "trashed": bool(row[1]) if row else False}


def bank_get(con, aes, account):
    payload, nonce, created, updated, deleted = con.execute(
        "SELECT payload, nonce, created, updated, deleted_at FROM bank WHERE id = ?", (account,)).fetchone()
    d = opened(aes, "ondrelbank1:", account, payload, nonce)
    d.update({"id": account, "created": created, "updated": updated, "deleted_at": deleted,
              "last4": last4(text(d, "number")), "label": account_label(d), "has_number": bool(text(d, "number"))})
    d.pop("number", None)
    d["bank_link"] = contact_link(con, d.get("bank_contact"))
    logins = []
    for entry in login_ids(d):
        row = con.execute("SELECT payload, nonce, deleted_at IS NOT NULL FROM vault_entry WHERE id = ?",
                          (entry,)).fetchone()
        r = opened(aes, "ondrelvault-entry1:", entry, row[0], row[1]) if row else None
        if r is not None:
            logins.append({"id": entry, "title": text(r, "title"), "kind": text(r, "kind"), "trashed": bool(row[2])})
    d["logins"] = logins
    d["cards"] = card_summaries(con, aes).get(account, [])
    return json.dumps(d, sort_keys=True, separators=(",", ":"))


def main():
    path, key, job, account, repeat = (sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3], int(sys.argv[4]),
                                       int(sys.argv[5]))
    con = sqlite3.connect(path)
    aes = AESGCM(key)
    run = {"bank_list": bank_list, "cards_list": cards_list, "bank_get": bank_get}[job]
    start = time.perf_counter()
    for _ in range(repeat):
        run(con, aes, account)
    print("%.3f" % ((time.perf_counter() - start) * 1000 / repeat))


if __name__ == "__main__":
    main()

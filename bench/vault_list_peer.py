#!/usr/bin/env python3
"""The peer of vault_list_bench: the same vault.list job on the same file with sqlite3,
python3-cryptography's AESGCM and json. Opens every bank account and entry, builds the rows,
sorts them and dumps the answer, `repeat` times; prints the milliseconds per call.

Usage: vault_list_peer.py DATABASE KEY_HEX REPEAT"""
import json
import sqlite3
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from sealed_peer import opened, text

KINDS = {"password": "Password", "pin": "PIN", "api_key": "API key", "recovery": "Recovery codes",
         "key": "Private key"}


def vault_list(con, aes):
    categories = {}
    for cid, name, merged in con.execute("SELECT id, name, merged_into FROM category"):
        categories[cid] = (cid, name, merged)
    accounts = {}
    for aid, payload, nonce in con.execute("SELECT id, payload, nonce FROM bank WHERE deleted_at IS NULL ORDER BY id"):
        record = opened(aes, "ondrelbank1:", aid, payload, nonce)
        if record is None:
            continue
        label = text(record, "nickname") or text(record, "bank")
        for entry in record.get("logins", []):
            accounts.setdefault(entry, []).append((label, text(record, "bank")))
    for refs in accounts.values():
        refs.sort(key=lambda r: r[0].lower())
    sites = {}
    for entry, sid, name in con.execute(
            "SELECT l.entry_id, s.id, s.name FROM site_login l JOIN shortcut s ON s.id = l.site_id "
            "WHERE l.set_aside = 0 AND s.deleted_at IS NULL ORDER BY s.name COLLATE NOCASE, s.id"):
        sites.setdefault(entry, []).append((sid, name))
    rows = []
    for eid, payload, nonce, updated in con.execute(
            "SELECT id, payload, nonce, updated FROM vault_entry WHERE (deleted_at IS NOT NULL) = 0"):
        r = opened(aes, "ondrelvault-entry1:", eid, payload, nonce)
        if r is None:
            rows.append({"id": eid, "title": "(this entry can't be read)", "damaged": True, "updated": updated})
            continue
        kind = r.get("kind") if isinstance(r.get("kind"), str) else "password"
        category = categories.get(r.get("category_id"))
        refs = accounts.get(eid, [])
        linked = sites.get(eid, [])
        tags = ", ".join(t for t in r.get("tags", []) if isinstance(t, str))
        account = "; ".join(a[0] for a in refs)
        organization = "; ".join(dict.fromkeys(a[1] for a in refs if a[1]))
        site = "; ".join(s[1] for s in linked)
        parts = [text(r, "title"), text(r, "url"), text(r, "username"), tags, category[1] if category else "",
                 KINDS.get(kind, "Password"), account, organization, site]
        rows.append({"id": eid, "title": parts[0], "url": parts[1], "username": parts[2],
                     "has_password": bool(text(r, "password")), "kind": kind, "kind_text": parts[5],
                     "expires": text(r, "expires"), "tags": tags, "category_id": category[0] if category else None,
                     "category": parts[4], "organization_id": None, "organization": organization, "site": site,
                     "site_ids": [s[0] for s in linked], "account": account, "updated": updated,
                     "search": " ".join(parts)})
    rows.sort(key=lambda row: (row["title"].lower().encode(), row["id"]))
    return json.dumps({"rows": rows}, sort_keys=True, separators=(",", ":"))


def main():
    path, key, repeat = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
    con = sqlite3.connect(path)
    aes = AESGCM(key)
    start = time.perf_counter()
    for _ in range(repeat):
        vault_list(con, aes)
    print("%.3f" % ((time.perf_counter() - start) * 1000 / repeat))


if __name__ == "__main__":
    main()

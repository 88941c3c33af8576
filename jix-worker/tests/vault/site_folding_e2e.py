#!/usr/bin/env python3
"""End to end: vault.hide and vault.unhide through the jix_worker program over pipes, signed in
with jix.setup on a database in a JIX_DRIVES folder. The drive's file is read as bytes after a
hide, and read and changed with the sqlite3 program."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import vault_e2e as vault  # noqa: E402
from vault_e2e import base, check, sqlite, GONE, GIVE_ID, LOCKED, INTERNAL, BAD_IDS, PASSWORD  # noqa: E402

SITE_GONE = "That site no longer exists."
GIVE_SITE = 'give the "site"'
# The fresh site's texts; none of them may stay readable in the file after the hide.
NAME = "Zephyrquill Lending Cooperative"
URL = "https://zephyrquill-lending.example/members/login"
NOTES = "Ask for Marguerite Okonkwo-Vale at desk nine"
PRIVATE_TAG = "zq-private-tag"


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def test_refusals(tmp):
    w, _, _ = vault.start(tmp)
    site = w.do("shortcuts.save", {"shortcut": {"name": "Binned", "url": "https://binned.example/"}})["id"]
    w.do("shortcuts.delete", {"id": site})
    entry = w.do("vault.save", {"entry": {"title": "Binned log-in"}})["id"]
    w.do("vault.delete", {"id": entry})
    w.do("jix.secure_lock")
    for f in ("vault.hide", "vault.unhide"):
        for data in ({}, {"id": "x", "site": "y"}, {"id": entry, "site": site}):
            w.no(f, data, "forbidden", LOCKED)
    w.do("jix.secure_unlock", {"password": PASSWORD})
    for bad in BAD_IDS:
        w.no("vault.hide", {"id": 1} if bad is None else {"site": bad}, "bad_argument", GIVE_SITE)
        w.no("vault.unhide", {"site": 1} if bad is None else {"id": bad}, "bad_argument", GIVE_ID)
    for gone in (-1, 999, site):
        w.no("vault.hide", {"site": gone}, "not_found", SITE_GONE)
    for gone in (-1, 999, entry):
        w.no("vault.unhide", {"id": gone}, "not_found", GONE)
    w.finish()


def test_hide_leaves_nothing_readable(tmp):
    w, _, db = vault.start(tmp)
    w.do("notes.save", {"note": {"title": "keeps a tag", "tags": ["shared-tag"]}})
    site = w.do("shortcuts.save", {"shortcut": {"name": NAME, "url": URL, "notes": NOTES,
                                                "tags": [PRIVATE_TAG, "shared-tag"]}})["id"]
    before = file_bytes(db)
    texts = [NAME, URL, NOTES, PRIVATE_TAG]
    check(all(t.encode() in before for t in texts), "the site's texts are in the file before the hide")

    ids = w.do("vault.hide", {"site": site}).get("ids")
    check(isinstance(ids, list) and len(ids) == 1 and isinstance(ids[0], int), "a new entry is answered: %r" % ids)
    after = file_bytes(db)
    for t in texts + ["Zephyrquill", "Marguerite"]:
        check(t.encode() not in after and t.lower().encode() not in after.lower(),
              "the drive's file no longer holds %r" % t)
    check(sqlite(db, "PRAGMA integrity_check") == "ok", "the file passes the integrity check")
    check(sqlite(db, "SELECT group_concat(name, ' ') FROM tag") == "shared-tag", "only the site's own tag is gone")
    check(sqlite(db, "SELECT count(*) FROM shortcut") == "0", "the site is gone, not in the trash")
    entry = ids[0] if ids else 0
    details = w.do("vault.get", {"id": entry})
    check((details.get("title"), details.get("url"), details.get("notes"), details.get("tags")) ==
          (NAME, URL, NOTES, ["shared-tag", PRIVATE_TAG]), "the new entry holds the site: %r" % details)
    check(sqlite(db, "SELECT action || '|' || detail FROM audit ORDER BY id DESC LIMIT 1") == "entry added|entry %d"
          % entry, "the new entry's audit row")
    w.no("vault.hide", {"site": site}, "not_found", SITE_GONE)
    w.finish()


def test_failed_hide_changes_nothing(tmp):
    w, _, db = vault.start(tmp)
    first = w.do("vault.save", {"entry": {"title": "First", "notes": "one"}})["id"]
    second = w.do("vault.save", {"entry": {"title": "Second"}})["id"]
    site = w.do("shortcuts.save", {"shortcut": {"name": "Faulty Bank", "url": "https://faulty.example/",
                                                "tags": ["faulty-only"], "logins": [first, second]}})["id"]
    for damage, undo in (
            ("CREATE TRIGGER refuse BEFORE INSERT ON audit WHEN NEW.action = 'entry hidden' AND NEW.detail = "
             "'entry %d' BEGIN SELECT RAISE(ABORT, 'refused'); END" % second, "DROP TRIGGER refuse"),
            ("UPDATE vault_entry SET nonce = x'00' WHERE id = %d" % second, None)):
        sqlite(db, damage)
        dump = sqlite(db, ".dump")
        w.no("vault.hide", {"site": site}, "internal", INTERNAL)
        check(sqlite(db, ".dump") == dump, "a failed hide leaves the file as it was (%s)" % damage[:30])
        if undo:
            sqlite(db, undo)
    check(w.do("shortcuts.get", {"id": site}).get("logins") == [first, second], "the site keeps its log-ins")
    w.finish()


def test_unhide(tmp):
    w, _, db = vault.start(tmp)
    site = w.do("shortcuts.save", {"shortcut": {"name": "Live", "url": "https://live.example/"}})["id"]
    linked = w.do("vault.save", {"entry": {"title": "Linked", "site": site}})["id"]
    audit = sqlite(db, "SELECT count(*) FROM audit")
    check(w.do("vault.unhide", {"id": linked}) == {"site": site}, "an entry with a live site answers it")
    check(sqlite(db, "SELECT count(*) FROM audit") == audit, "and writes no audit row")
    titled = w.do("vault.save", {"entry": {"title": "Quarry Gate", "url": "not a web address"}})["id"]
    shown = w.do("vault.unhide", {"id": titled}).get("site")
    check(isinstance(shown, int) and shown != site, "a new site is answered: %r" % shown)
    check(sqlite(db, "SELECT name || '|' || url FROM shortcut WHERE id = %d" % (shown or 0)) == "Quarry Gate|",
          "the new site is named after the title, without an address")
    check(sqlite(db, "SELECT site_id || '|' || entry_id || '|' || set_aside FROM site_login WHERE entry_id = %d"
                 % titled) == "%d|%d|0" % (shown or 0, titled), "the site_login row links them")
    check(sqlite(db, "SELECT action || '|' || detail FROM audit ORDER BY id DESC LIMIT 1") ==
          "entry shown as a site|entry %d" % titled, "the audit row is there")
    check(w.do("vault.unhide", {"id": titled}) == {"site": shown}, "a second call answers the same site")
    w.finish()


def main():
    return base.run_tests("jix-vault-sites-e2e-", [test_refusals, test_hide_leaves_nothing_readable,
                                                   test_failed_hide_changes_nothing, test_unhide])


if __name__ == "__main__":
    sys.exit(main())

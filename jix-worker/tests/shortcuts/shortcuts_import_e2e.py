#!/usr/bin/env python3
"""End to end: sites brought in at once (shortcuts.import) and gathered from the contacts
(shortcuts.gather) through the jix_worker program over pipes, signed in with jix.setup. The
rows are read from the drive's file with the sqlite3 program."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import shortcuts_e2e as sites  # noqa: E402
from shortcuts_e2e import base, sqlite, INTERNAL  # noqa: E402

check = base.check
GIVE_ITEMS = 'give up to 500 "items"'


def counts(added, already_there, not_addresses, **more):
    return dict(added=added, already_there=already_there, not_addresses=not_addresses, **more)


def rows(db, where="1"):
    return sqlite(db, "SELECT group_concat(name || '|' || url || '|' || folder, char(10)) FROM (SELECT * FROM shortcut "
                      "WHERE %s ORDER BY id)" % where)


def test_import(tmp):
    w, db = sites.start(tmp)
    for data in ({}, {"items": None}, {"items": "a.example"}, {"items": {"url": "a.example"}},
                 {"items": [{"url": "h%d.example" % i} for i in range(501)]}):
        w.no("shortcuts.import", data, "bad_argument", GIVE_ITEMS)
    check(sqlite(db, "SELECT count(*) FROM shortcut") == "0", "a refused list adds nothing")
    check(w.do("shortcuts.import", {"items": []}) == counts(0, 0, 0), "an empty list")

    # Every kind of thing that isn't a web address, each counted and none refused.
    not_addresses = ["a.example", 5, None, [], {}, {"url": ""}, {"url": "   "}, {"url": "intranet"},
                     {"url": "ftp://files.example/"}, {"url": "mailto:me@mail.example"}, {"url": 7},
                     {"url": ["b.example"]}, {"name": "only a name"}, {"url": "https://a b.example/"}]
    check(w.do("shortcuts.import", {"items": not_addresses}) == counts(0, 0, len(not_addresses)),
          "each non-address in not_addresses")
    check(sqlite(db, "SELECT count(*) FROM shortcut") == "0", "none was added")

    # A trashed site is already there.
    trashed = w.do("shortcuts.save", {"shortcut": {"name": "Old", "url": "old.example/x"}})["id"]
    w.do("shortcuts.delete", {"id": trashed})

    a2, a4 = "\u00e9", "\U0001F600"
    items = [
        {"name": " First ", "url": "http://dup.example/path/", "folder": " Bar ", "password_entry": 12},
        {"name": "Second", "url": "https://www.dup.example/path", "password_entry": 13},
        {"name": "Third", "url": "dup.example/path"},
        {"name": "Revived", "url": "https://www.old.example/x/", "password_entry": 14},
        {"name": "   ", "url": " WWW.Blank.Example:8443/A "},
        {"name": a2 * 250, "url": "two.example", "folder": a2 * 150},
        {"name": " " + a4 * 250, "url": "four.example", "folder": a4 * 150 + " "},
        {"name": 5, "url": "typed.example", "folder": ["x"], "password_entry": "12"},
        {"url": "frac.example", "password_entry": 12.0},
        {"url": "big.example", "password_entry": 9223372036854775808},
        {"url": "neg.example", "password_entry": -3},
        "dup.example",
    ]
    got = w.do("shortcuts.import", {"items": items})
    check(got == counts(8, 3, 1), "counts of the mixed list %r" % got)
    want = "\n".join([
        "First|http://dup.example/path/|Bar",
        "blank.example:8443|https://www.blank.example:8443/A|",
        a2 * 200 + "|https://two.example/|" + a2 * 100,
        a4 * 200 + "|https://four.example/|" + a4 * 100,
        "typed.example|https://typed.example/|",
        "frac.example|https://frac.example/|",
        "big.example|https://big.example/|",
        "neg.example|https://neg.example/|",
    ])
    check(rows(db, "deleted_at IS NULL") == want, "the new rows:\n%s" % rows(db, "deleted_at IS NULL"))
    check(sqlite(db, "SELECT count(*) FROM shortcut WHERE length(created) = 20 AND created = updated AND favorite = 0 "
                     "AND opens = 0 AND checked_at IS NULL AND icon IS NULL AND category_id IS NULL AND "
                     "organization_id IS NULL AND deleted_at IS NULL") == "8", "the defaults of a new row")
    check(sqlite(db, "SELECT group_concat(link, ' ') FROM (SELECT s.name || ':' || l.entry_id || ':' || l.set_aside "
                     "AS link FROM site_login l JOIN shortcut s ON s.id = l.site_id ORDER BY s.id)") ==
          "First:12:0 neg.example:-3:0",
          "only an added item is linked, with the entry unchecked: %s" %
          sqlite(db, "SELECT group_concat(site_id || ':' || entry_id) FROM site_login"))
    check(sqlite(db, "SELECT deleted_at IS NOT NULL FROM shortcut WHERE id = %d" % trashed) == "1",
          "the trashed site stays in the trash")

    # Exactly 500 new sites in one call.
    got = w.do("shortcuts.import", {"items": [{"url": "h%03d.example" % i} for i in range(500)]})
    check(got == counts(500, 0, 0), "500 items %r" % got)
    check(sqlite(db, "SELECT count(*) FROM shortcut") == "509", "500 more rows")
    check(w.do("shortcuts.import", {"items": [{"url": "H%03d.EXAMPLE/" % i} for i in range(500)]}) == counts(0, 500, 0),
          "all 500 already there")

    # A failing link insert leaves nothing of the run.
    sqlite(db, "CREATE TRIGGER refuse BEFORE INSERT ON site_login BEGIN SELECT RAISE(ABORT, 'refused'); END")
    w.no("shortcuts.import", {"items": [{"url": "fresh.example"}, {"url": "linked.example", "password_entry": 3}]},
         "internal", INTERNAL)
    sqlite(db, "DROP TRIGGER refuse")
    check(sqlite(db, "SELECT count(*) FROM shortcut WHERE url IN ('https://fresh.example/', 'https://linked.example/')")
          == "0" and sqlite(db, "SELECT count(*) FROM shortcut") == "509", "a failed run left no row")
    check(w.do("shortcuts.import", {"items": [{"url": "fresh.example"}]}) == counts(1, 0, 0),
          "the memory copy holds nothing of the failed run either")
    w.finish()


def test_gather(tmp):
    w, db = sites.start(tmp)
    w.do("contacts.save", {"contact": {"given": "zed", "points": [{"kind": "url", "value": "shared.example"},
                                                                   {"kind": "url", "value": "   "}]}})
    w.do("contacts.save", {"contact": {"given": "Anna", "points": [
        {"kind": "url", "value": "http://www.shared.example/"}, {"kind": "phone", "value": "phone.example"},
        {"kind": "url", "value": "intranet"}, {"kind": "url", "value": "anna.example"}]}})
    gone = w.do("contacts.save", {"contact": {"given": "Gone", "points": [{"kind": "url", "value": "gone.example"}]}})
    w.do("contacts.delete", {"id": gone["id"]})

    # Just after set-up the secure area is open; there is no card or account yet.
    got = w.do("shortcuts.gather")
    check(got == counts(2, 1, 1, secure=True), "the gather with the area open %r" % got)
    check(rows(db) == "Anna|http://www.shared.example/|\nAnna|https://anna.example/|",
          "Anna sorts first and names the shared site: %s" % rows(db))

    w.do("jix.secure_lock")
    w.do("contacts.save", {"contact": {"given": "Bob", "points": [{"kind": "url", "value": "bob.example"}]}})
    got = w.do("shortcuts.gather")
    check(got == counts(1, 3, 1, secure=False), "the gather with the area closed %r" % got)
    check(sqlite(db, "SELECT name FROM shortcut ORDER BY id DESC LIMIT 1") == "Bob", "Bob's site")
    w.refused("shortcuts.gather", {}, "unauthorized", "You are not logged in to Ondrel.")
    w.finish()


def test_gather_sealed(tmp):
    w, db = sites.start(tmp)
    w.do("contacts.save", {"contact": {"given": "Aaron", "points": [{"kind": "url", "value": "visa.example"},
                                                                     {"kind": "url", "value": "contact.example"}]}})
    w.do("cards.save", {"card": {"nickname": "Zed Visa", "number": "4111111111111111", "pin": "1234",
                                 "notes": "secret note", "url": "https://www.visa.example/"}})
    w.do("cards.save", {"card": {"issuer": "Acme", "network": "Mastercard", "url": "   "}})
    w.do("bank.save", {"account": {"bank": "Harbour", "kind": "savings", "number": "12345678",
                                   "url": "harbour.example"}})
    w.do("bank.save", {"account": {"nickname": "Aaron's", "url": "contact.example/"}})
    got = w.do("shortcuts.gather")
    check(got == counts(3, 2, 0, secure=True), "cards, accounts and contacts gathered %r" % got)
    check(rows(db) == "\n".join(["Zed Visa|https://www.visa.example/|",
                                  "Aaron's|https://contact.example/|",
                                  "Harbour Savings|https://harbour.example/|"]),
          "cards by label, then accounts by label, then contacts; a label wins over a contact's name:\n%s" % rows(db))
    check(sqlite(db, "SELECT count(*) FROM shortcut WHERE name || url || folder || notes LIKE '%4111%' OR "
                     "notes <> '' OR name LIKE '%1234%'") == "0", "nothing but the label and address is copied")

    # A card that no longer opens fails the whole gather, and nothing is brought in.
    sqlite(db, "UPDATE card SET nonce = zeroblob(12) WHERE rowid = (SELECT min(rowid) FROM card)")
    w.do("contacts.save", {"contact": {"given": "Late", "points": [{"kind": "url", "value": "late.example"}]}})
    w.no("shortcuts.gather", {}, "internal", INTERNAL)
    check(sqlite(db, "SELECT count(*) FROM shortcut") == "3", "nothing was added")
    w.do("jix.secure_lock")
    check(w.do("shortcuts.gather") == counts(1, 2, 0, secure=False), "with the area closed the cards aren't read")
    w.finish()


def main():
    return base.run_tests("jix-shortcuts-import-e2e-", [test_import, test_gather, test_gather_sealed])


if __name__ == "__main__":
    sys.exit(main())

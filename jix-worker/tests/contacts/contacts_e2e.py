#!/usr/bin/env python3
"""End to end: contacts, memberships, the trash and the tag list through the jix_worker program over
pipes, signed in with jix.setup. Answers are read with their member order kept; the drive's file is
read and changed with the sqlite3 program."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "notes"))

import jix_worker_e2e as base  # noqa: E402
from notes_e2e import Session, sqlite  # noqa: E402

check = base.check
GONE = "That contact no longer exists."
GIVE_ID = 'give the contact\'s "id"'
INTERNAL = "Ondrel couldn't save that. The details are in its log file."
BAD_IDS = [None, "1", 1.0, 1e2, 9223372036854775808, [1]]


def start(tmp):
    """A worker with drive E in `tmp`, after the hello: the session, the drive's file, the manifest."""
    stick = os.path.join(tmp, "stick")
    os.mkdir(stick)
    settings = os.path.join(tmp, "machine.json")
    base.write_json(settings, {"database": "\\JIX\\jix.db"})
    w = Session(["--config", settings], tmp, {"JIX_DRIVES": "E:usb=" + stick})
    w.send({"type": "hello", "contract": [1]})
    return w, os.path.join(stick, "JIX", "jix.db"), w.read() or {}


def test_contacts(tmp):
    w, db, manifest = start(tmp)
    names = ["contacts.list", "contacts.get", "contacts.save", "contacts.link", "contacts.delete",
             "contacts.restore", "contacts.purge", "tags.list"]
    check(all(n in manifest.get("functions", []) for n in names), "the contact functions are announced")
    w.refused("contacts.list", {}, "unauthorized", "You are not logged in to Ondrel.")
    w.token = w.result("jix.setup", {"password": "a long enough password", "drive": "E"}).get("token", "")

    # The id readers of the eight functions.
    for function in ("contacts.get", "contacts.delete", "contacts.restore", "contacts.purge"):
        w.no(function, {}, "bad_argument", GIVE_ID)
        for bad in BAD_IDS:
            w.no(function, {"id": bad}, "bad_argument", GIVE_ID)
        w.no(function, {"id": -1}, "not_found", GONE)
    link_ids = 'give the "person" and the "organization"'
    w.no("contacts.link", {"person": 1}, "bad_argument", link_ids)
    for bad in BAD_IDS:
        w.no("contacts.link", {"person": bad, "organization": 1}, "bad_argument", link_ids)
        w.no("contacts.link", {"person": 1, "organization": bad}, "bad_argument", link_ids)
    w.no("contacts.link", {"person": -1, "organization": -2}, "not_found", GONE)
    for bad in BAD_IDS[1:]:
        w.no("contacts.save", {"contact": {"id": bad, "given": "a"}}, "bad_argument", '"id" must be a number')
        w.no("contacts.save", {"contact": {"given": "a", "category_id": bad}}, "bad_argument",
             '"category_id" is a category\'s id')
        w.no("contacts.save", {"contact": {"given": "a", "parent_id": bad}}, "bad_argument",
             '"parent_id" is an organization\'s id')
        w.no("contacts.save", {"contact": {"given": "a", "organizations": [{"id": bad}]}}, "bad_argument",
             'an organization\'s "id" must be a number')
    w.no("contacts.save", {"contact": {"id": -4, "given": "a"}}, "not_found", GONE)
    w.no("contacts.save", {}, "bad_argument", 'give the "contact"')
    check(w.do("tags.list") == {"tags": []}, "no tags yet")

    # Limits at the boundary: 2-, 3- and 4-byte characters with White_Space around them.
    for ch in ("\u00e9", "\u20ac", "\U0001F600"):
        title = "\u00a0 " + ch * 200 + "\u3000"
        w.do("contacts.save", {"contact": {"given": ch * 100, "company": "Acme", "title": title}})
        w.no("contacts.save", {"contact": {"given": ch * 101}}, "bad_argument",
             "The given is too long. Please keep it to 100 characters or fewer.")
    w.no("contacts.link", {"person": 1, "organization": 2, "title": "t" * 201}, "bad_argument",
         "The title is too long. Please keep it to 200 characters or fewer.")

    acme = w.do("contacts.list")["rows"][0]
    check(acme["display_name"] == "Acme" and acme["people"] == 3 and acme["kind"] == "organization",
          "one Acme for the three persons (%r)" % acme)
    aid = acme["id"]
    ann = w.do("contacts.save", {"contact": {
        "given": "Ann", "family": "Lee", "display_name": "Dr Ann Lee", "tags": ["Work", "home"],
        "birthday": "--02-29", "birthday_shown": True,
        "points": [{"kind": "phone", "value": "(01) 2-3"}, {"kind": "email", "value": "a@x"},
                   {"kind": "phone", "value": " 45 ", "label": "home"}],
        "organizations": [{"name": "Beta", "title": "Chief"}, {"id": aid, "title": "Adviser", "main": True}]}})
    check(list(ann.keys()) == ["id"], "save answers the id")
    got = w.do("contacts.get", {"id": ann["id"]})
    check(got["display_name"] == "Ann Lee" and got["description"] == "Dr Ann Lee" and got["tags"] == ["home", "Work"]
          and [o["name"] for o in got["organizations"]] == ["Acme", "Beta"] and got["organizations"][0]["main"]
          and got["people"] == [] and got["children"] == [] and got["parent_link"] is None,
          "the contact object %r" % got)
    check(sqlite(db, "SELECT group_concat(main || ':' || position, ' ') FROM (SELECT * FROM contact_org WHERE "
                     "person_id = %d ORDER BY position)" % ann["id"]) == "0:0 1:1", "positions and main as stored")
    row = [r for r in w.do("contacts.list")["rows"] if r["id"] == ann["id"]][0]
    parts = row["search"].split(" ")
    check(row["search"].startswith("Ann Lee Dr Ann Lee ") and " (01) 2-3 a@x 45 012345    " in row["search"] and
          row["search"].endswith(" Adviser  ") or row["search"].endswith(" Chief  "), "the search text %r" % parts)
    check(row["organization"] == "Acme" and row["title"] == "Adviser" and row["phone"] == "(01) 2-3",
          "the main organization in the list %r" % row)
    check(w.do("tags.list") == {"tags": ["home", "Work"]}, "the tag list")

    # Memberships over contacts.link.
    bob = w.do("contacts.save", {"contact": {"given": "Bob"}})["id"]
    check(w.do("contacts.link", {"person": bob, "organization": aid, "title": "  Buyer "}) ==
          {"organization": aid, "person": bob}, "link answers the two ids")
    check(sqlite(db, "SELECT title || main || position FROM contact_org WHERE person_id = %d" % bob) == "Buyer10",
          "the first link is main at 0, title trimmed")
    w.no("contacts.link", {"person": aid, "organization": bob}, "not_found", GONE)
    w.do("contacts.link", {"person": bob, "organization": aid, "on": False})
    w.do("contacts.link", {"person": bob, "organization": aid, "on": False})

    # Parents and the loop guard.
    top = w.do("contacts.save", {"contact": {"company": "Top"}})["id"]
    low = w.do("contacts.save", {"contact": {"company": "Low", "parent_id": top, "sort": "group"}})["id"]
    w.no("contacts.save", {"contact": {"id": top, "company": "Top", "parent_id": low}}, "bad_argument",
         "That organization already belongs to this one, so this one can't belong to it.")
    w.no("contacts.save", {"contact": {"id": top, "company": "Top", "parent_id": top}}, "bad_argument",
         "An organization can't belong to itself.")

    # Trash, restore and purge, with the rows of every table after a purge.
    w.no("contacts.purge", {"id": top}, "not_found", GONE)
    w.no("contacts.restore", {"id": top}, "not_found", GONE)
    check(w.do("contacts.delete", {"id": top}) == {"id": top}, "delete answers the id")
    w.no("contacts.delete", {"id": top}, "not_found", GONE)
    check([r["id"] for r in w.do("contacts.list", {"deleted": True})["rows"]] == [top], "the trash")
    check(top not in [r["id"] for r in w.do("contacts.list", {"deleted": "yes"})["rows"]], "only true lists the trash")
    check(w.do("contacts.get", {"id": low})["parent_link"] == {"id": top, "name": "Top", "trashed": True},
          "a trashed parent's link")
    sqlite(db, "INSERT INTO shortcut (name, url, organization_id, created, updated) VALUES ('s', 'u', %d, 'n', 'n')" % top)
    check(w.do("contacts.purge", {"id": top}) == {"id": top}, "purge answers the id")
    check(sqlite(db, "SELECT count(*) FROM contact WHERE id = %d" % top) == "0" and
          sqlite(db, "SELECT count(*) FROM contact WHERE parent_id = %d" % top) == "0" and
          sqlite(db, "SELECT count(*) FROM shortcut WHERE organization_id IS NOT NULL") == "0",
          "the purge cleared the contact, its children's parent and the shortcut")
    newer = w.do("contacts.save", {"contact": {"given": "New"}})["id"]
    check(newer > low + 1 or newer > top, "a new contact takes a fresh id (%d after %d)" % (newer, top))
    check(sqlite(db, "SELECT max(id) FROM contact") == str(newer), "the newest id")

    # Faults: a trigger that refuses a step leaves nothing of the change and answers internal.
    for table in ("contact_point", "contact_tag", "contact_org"):
        sqlite(db, "CREATE TRIGGER refuse BEFORE INSERT ON %s BEGIN SELECT RAISE(ABORT, 'refused'); END" % table)
        w.no("contacts.save", {"contact": {"given": "Faulty", "tags": ["x"], "company": "Faulty Inc",
                                           "points": [{"kind": "url", "value": "u"}]}}, "internal", INTERNAL)
        sqlite(db, "DROP TRIGGER refuse")
        check(sqlite(db, "SELECT count(*) FROM contact WHERE display_name LIKE 'Faulty%'") == "0" and
              sqlite(db, "SELECT count(*) FROM tag WHERE name = 'x'") == "0", "nothing of a refused save (%s)" % table)
    w.do("contacts.delete", {"id": low})
    sqlite(db, "INSERT INTO shortcut (name, url, organization_id, created, updated) VALUES ('s', 'u', %d, 'n', 'n')" % low)
    sqlite(db, "CREATE TRIGGER refuse BEFORE UPDATE ON shortcut BEGIN SELECT RAISE(ABORT, 'refused'); END")
    w.no("contacts.purge", {"id": low}, "internal", INTERNAL)
    sqlite(db, "DROP TRIGGER refuse")
    check(sqlite(db, "SELECT count(*) FROM contact WHERE id = %d" % low) == "1", "a refused purge keeps the contact")
    w.finish()


def test_list_over_the_frame_limit(tmp):
    """About 900 contacts with 20,000-character notes: the list can't go in one frame, so it answers
    the worker library's error, and the next call is answered as usual."""
    w, db, _ = start(tmp)
    w.token = w.result("jix.setup", {"password": "a long enough password", "drive": "E"}).get("token", "")
    sqlite(db, "INSERT INTO contact (display_name, given, notes, created, updated) "
               "SELECT 'Person ' || value, 'Person', printf('%.20000c', 'n'), '2026-01-01', '2026-01-01' "
               "FROM generate_series(1, 900)")
    w.do("contacts.save", {"contact": {"given": "Last"}})  # a change: the worker reads the file again
    w.no("contacts.list", {}, "internal", "The answer was too large to send.")
    check(w.do("tags.list") == {"tags": []}, "the next call is answered")
    check(w.do("contacts.get", {"id": 1})["notes"] == "n" * 20000, "a contact with its notes")
    w.finish()


def main():
    return base.run_tests("jix-contacts-e2e-", [test_contacts, test_list_over_the_frame_limit])


if __name__ == "__main__":
    sys.exit(main())

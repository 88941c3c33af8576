#!/usr/bin/env python3
"""End to end: shortcuts (sites), their trash and their links through the jix_worker program over
pipes, signed in with jix.setup. The drive's file is read and changed with the sqlite3 program;
after a change made that way, a change through the worker brings the memory copy up to date."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "notes"))

import jix_worker_e2e as base  # noqa: E402
from notes_e2e import Session, sqlite  # noqa: E402

check = base.check
GONE = "That site no longer exists."
LINK_GONE = "That site or organization no longer exists."
GIVE_ID = 'give the shortcut\'s "id"'
GIVE_LINK = 'give the "organization" or the "entry"'
ADDRESS = "Enter a web address, such as example.com."
INTERNAL = "Ondrel couldn't save that. The details are in its log file."
BAD_IDS = [None, "1", 1.0, 1e2, 9223372036854775808, [1], True]
FUNCTIONS = ["shortcuts.list", "shortcuts.get", "shortcuts.save", "shortcuts.flag", "shortcuts.opened",
             "shortcuts.delete", "shortcuts.restore", "shortcuts.purge", "shortcuts.link", "shortcuts.linked"]
OBJECT_KEYS = ["category", "category_id", "checked_at", "created", "deleted_at", "detail", "favorite", "folder", "icon",
               "id", "logins", "moved_to", "name", "notes", "opened_at", "opens", "organization_id",
               "organization_link", "result", "site", "tags", "updated", "url"]
ROW_KEYS = ["category", "category_id", "checked_at", "favorite", "folder", "has_icon", "id", "logins", "name",
            "opened_at", "opens", "organization", "organization_id", "result", "search", "site", "tags", "updated",
            "url"]


def start(tmp):
    stick = os.path.join(tmp, "stick")
    os.mkdir(stick)
    settings = os.path.join(tmp, "machine.json")
    base.write_json(settings, {"database": "\\JIX\\jix.db"})
    w = Session(["--config", settings], tmp, {"JIX_DRIVES": "E:usb=" + stick})
    w.send({"type": "hello", "contract": [1]})
    manifest = w.read() or {}
    check(all(n in manifest.get("functions", []) for n in FUNCTIONS), "the ten shortcut functions are announced")
    w.refused("shortcuts.list", {}, "unauthorized", "You are not logged in to Ondrel.")
    w.token = w.result("jix.setup", {"password": "a long enough password", "drive": "E"}).get("token", "")
    return w, os.path.join(stick, "JIX", "jix.db")


def logins_of(db, site):
    return sqlite(db, "SELECT group_concat(entry_id || ':' || set_aside, ' ') FROM (SELECT * FROM site_login "
                      "WHERE site_id = %d ORDER BY entry_id)" % site)


def updated_of(db, site):
    return sqlite(db, "SELECT updated FROM shortcut WHERE id = %d" % site)


def age(db, site):
    """Sets `updated` into the past, so that a change that writes it shows."""
    sqlite(db, "UPDATE shortcut SET updated = '2001-01-01T00:00:00Z' WHERE id = %d" % site)


def test_arguments(tmp):
    w, db = start(tmp)
    for function in ("shortcuts.get", "shortcuts.flag", "shortcuts.opened", "shortcuts.delete", "shortcuts.restore",
                     "shortcuts.purge", "shortcuts.link"):
        w.no(function, {"favorite": True, "entry": 1}, "bad_argument", GIVE_ID)
        for bad in BAD_IDS:
            w.no(function, {"id": bad, "favorite": True, "entry": 1}, "bad_argument", GIVE_ID)
    for function in ("shortcuts.get", "shortcuts.flag", "shortcuts.opened", "shortcuts.delete", "shortcuts.restore",
                     "shortcuts.purge"):
        w.no(function, {"id": -3, "favorite": False}, "not_found", GONE)
    for bad in (1, "true", None):
        w.no("shortcuts.flag", {"id": 1, "favorite": bad}, "bad_argument", '"favorite" is true or false')

    # The checks of a saved shortcut, in order: the first failure is the answer.
    good = {"name": "n", "url": "10.1.2.3"}
    cases = [
        (None, 'give the "shortcut"'),
        ([good], 'give the "shortcut"'),
        (dict(good, id="1"), '"id" must be a number'),
        (dict(good, id=1.5), '"id" must be a number'),
        (dict(good, name=5, url=7), '"name" must be text'),
        (dict(good, name="n" * 201, url="ftp://x"), "The name is longer than 200 characters."),
        (dict(good, name=" " + "n" * 200), "The name is longer than 200 characters."),
        (dict(good, url=["x"]), '"url" must be text'),
        (dict(good, url="u" * 2001), "The url is longer than 2000 characters."),
        ({"name": "", "url": ""}, ADDRESS),
        ({}, ADDRESS),
        ({"name": " \u3000 ", "url": "  "}, ADDRESS),
        (dict(good, url="ftp://10.1.2.3"), ADDRESS),
        (dict(good, url="intranet"), ADDRESS),
        (dict(good, url="https://10.1.2.3/a b"), ADDRESS),
        (dict(good, logins="4", password_entry="x"), '"logins" is a list of password entries\' ids'),
        (dict(good, logins=["4"]), '"logins" are password entries\' ids'),
        (dict(good, logins=[1, 2.0]), '"logins" are password entries\' ids'),
        (dict(good, password_entry="4", category_id="x"), '"password_entry" is a password entry\'s id'),
        (dict(good, category_id="x", organization_id="x"), '"category_id" is a category\'s id'),
        (dict(good, organization_id="x", folder=5), '"organization_id" is an organization\'s id'),
        (dict(good, organization_id=True), '"organization_id" is an organization\'s id'),
        (dict(good, folder="f" * 101, notes=5), "The folder is longer than 100 characters."),
        (dict(good, notes=5), '"notes" must be text'),
        (dict(good, notes="\r\n" * 10001), "The notes is longer than 20000 characters."),
        (dict(good, tags=[5]), "tags are text"),
        (dict(good, tags=["t" * 41]), "A tag can be up to 40 characters and can't contain a comma."),
        (dict(good, tags=["a,b"]), "A tag can be up to 40 characters and can't contain a comma."),
        (dict(good, tags=["t%d" % i for i in range(31)]), "This site can have up to 30 tags."),
    ]
    for shortcut, message in cases:
        w.no("shortcuts.save", {} if shortcut is None else {"shortcut": shortcut}, "bad_argument", message)
    w.no("shortcuts.save", {"shortcut": dict(good, id=-4)}, "not_found", GONE)
    check(sqlite(db, "SELECT count(*) FROM shortcut") == "0", "no refused save wrote a row")

    # Limits at the boundary, counted before the trim; 2- and 4-byte characters.
    for ch in ("\u00e9", "\U0001F600"):
        sid = w.do("shortcuts.save", {"shortcut": {"name": ch * 200, "folder": ch * 100, "notes": ch * 20000,
                                                   "url": "10.1.2.3", "tags": ["t%d" % i for i in range(30)]}})["id"]
        got = w.do("shortcuts.get", {"id": sid})
        check(got["name"] == ch * 200 and len(got["tags"]) == 30, "the limits pass at the boundary")
    w.finish()


def test_saving(tmp):
    w, db = start(tmp)
    router = w.do("shortcuts.save", {"shortcut": {"name": " Router "}})
    check(list(router.keys()) == ["id"], "save answers the id")
    got = w.do("shortcuts.get", {"id": router["id"]})
    check(sorted(got.keys()) == OBJECT_KEYS, "every key of the shortcut object (%r)" % sorted(got.keys()))
    check(got["name"] == "Router" and got["url"] == "" and got["site"] == "" and got["icon"] is None and
          got["logins"] == [] and got["tags"] == [] and got["organization_link"] is None and got["category"] == ""
          and got["category_id"] is None and got["favorite"] is False and got["opens"] == 0 and
          got["deleted_at"] is None, "a shortcut with a name and no address %r" % got)

    named = [("10.1.2.3:8080/admin", "https://10.1.2.3:8080/admin", "10.1.2.3", "10.1.2.3:8080"),
             ("HTTP://WWW.Example.com:80/A?q#f", "http://www.example.com/A?q", "example.com", "example.com"),
             ("https://10.1.2.3:80/", "https://10.1.2.3:80/", "10.1.2.3", "10.1.2.3:80"),
             (" localhost:3000 ", "https://localhost:3000/", "localhost", "localhost:3000")]
    for url, canonical, name, site in named:
        sid = w.do("shortcuts.save", {"shortcut": {"url": url, "favorite": 1}})["id"]
        got = w.do("shortcuts.get", {"id": sid})
        check((got["url"], got["name"], got["site"], got["favorite"]) == (canonical, name, site, False),
              "the address %r saved as %r" % (url, got))
    # A name taken from a host is held to a name's 200 characters, saved or imported, so that the
    # stored record saves again unchanged.
    host = ".".join(c * n for c, n in (("a", 60), ("b", 60), ("c", 60), ("d", 20))) + ".example.com"
    for how in ("save", "import"):
        url = "https://%s.%s/" % (how, host)
        if how == "save":
            sid = w.do("shortcuts.save", {"shortcut": {"url": url}})["id"]
        else:
            w.do("shortcuts.import", {"items": [{"url": url}]})
            sid = int(sqlite(db, "SELECT id FROM shortcut WHERE url = '%s'" % url))
        stored = w.do("shortcuts.get", {"id": sid})
        check(stored["name"] == (how + "." + host)[:200], "%s: the name is the host's first 200 characters" % how)
        check(w.do("shortcuts.save", {"shortcut": stored}) == {"id": sid}, "%s: the stored record saves again" % how)
    sid = w.do("shortcuts.save", {"shortcut": {"url": "10.1.2.3", "notes": " a\r\nb\rc\r\n\r\n ", "favorite": "true",
                                               "folder": "  Work  "}})["id"]
    check(sqlite(db, "SELECT hex(notes) || ' ' || folder || favorite FROM shortcut WHERE id = %d" % sid) ==
          "610A620D63 Work0", "notes trimmed with CR LF as LF, a lone CR kept; favorite only for true")

    # Organizations: absent keeps, null clears, a person stores NULL, a trashed organization is taken.
    acme = w.do("contacts.save", {"contact": {"company": "Acme"}})["id"]
    old = w.do("contacts.save", {"contact": {"company": "Old Co"}})["id"]
    ann = w.do("contacts.save", {"contact": {"given": "Ann"}})["id"]
    w.do("contacts.delete", {"id": old})
    base_shortcut = {"id": sid, "url": "10.1.2.3"}
    org = "SELECT ifnull(organization_id, 'null') FROM shortcut WHERE id = %d" % sid
    for change, want in ((dict(organization_id=acme), str(acme)), ({}, str(acme)), (dict(organization_id=None), "null"),
                         (dict(organization_id=old), str(old)), (dict(organization_id=ann), "null"),
                         (dict(organization_id=-9), "null")):
        w.do("shortcuts.save", {"shortcut": dict(base_shortcut, **change)})
        check(sqlite(db, org) == want, "organization after %r: %s (got %s)" % (change, want, sqlite(db, org)))
    w.do("shortcuts.save", {"shortcut": dict(base_shortcut, organization_id=old)})
    got = w.do("shortcuts.get", {"id": sid})
    check(got["organization_id"] == old and got["organization_link"] == {"id": old, "name": "Old Co", "trashed": True},
          "a trashed organization's link %r" % got["organization_link"])
    row = [r for r in w.do("shortcuts.list")["rows"] if r["id"] == sid][0]
    check(row["organization"] == "" and row["organization_id"] == old, "the list names no trashed organization")

    # Categories: a merged one, or none of that id, stores NULL.
    sqlite(db, "INSERT INTO category (id, name, merged_into) VALUES (50, 'Gone', 1), (51, 'Bills', NULL)")
    for category, want in ((51, "51"), (50, "null"), (999, "null")):
        w.do("shortcuts.save", {"shortcut": dict(base_shortcut, category_id=category)})
        check(sqlite(db, "SELECT ifnull(category_id, 'null') FROM shortcut WHERE id = %d" % sid) == want,
              "category %d stored as %s" % (category, want))
    check(w.do("shortcuts.get", {"id": sid})["category"] == "", "no category shows as \"\"")

    # Log-ins: the three forms; the list replaces every link, set-aside ones included.
    for change, want in ((dict(logins=[3, 3, 5]), "3:0 5:0"), ({}, "3:0 5:0"), (dict(password_entry=4), "4:0"),
                         (dict(logins=None, password_entry=None), "4:0"), (dict(logins=[7], password_entry=4), "7:0")):
        w.do("shortcuts.save", {"shortcut": dict(base_shortcut, **change)})
        check(logins_of(db, sid) == want, "log-ins after %r: %s (got %s)" % (change, want, logins_of(db, sid)))
    sqlite(db, "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (%d, 8, 1)" % sid)
    w.do("shortcuts.save", {"shortcut": dict(base_shortcut, logins=[])})
    check(logins_of(db, sid) == "", "an empty list removes every link, set-aside ones too")

    # Tags: one of two that differ in case, the stored spelling kept; orphans go; no tags removes them.
    w.do("notes.save", {"note": {"title": "n", "tags": ["shared"]}})
    w.do("shortcuts.save", {"shortcut": dict(base_shortcut, tags=["Bank", "bank", "Shared", "only"])})
    check(w.do("shortcuts.get", {"id": sid})["tags"] == ["Bank", "only", "shared"], "tags with the stored spelling")
    w.do("shortcuts.save", {"shortcut": dict(base_shortcut, tags=["bank"])})
    check(sqlite(db, "SELECT group_concat(name, ' ') FROM (SELECT name FROM tag ORDER BY name)") == "Bank shared",
          "the orphan tag went, the note's stayed")
    w.do("shortcuts.save", {"shortcut": base_shortcut})
    check(sqlite(db, "SELECT group_concat(name, ' ') FROM tag") == "shared", "a save without tags removes them")

    # The address change: the check columns and the icon, set with the CLI before each save.
    site = w.do("shortcuts.save", {"shortcut": {"url": "https://10.1.2.3/a"}})["id"]
    state = ("SELECT ifnull(checked_at, 'null') || '|' || result || '|' || detail || '|' || moved_to || '|' || "
             "ifnull(hex(icon), 'null') || '|' || icon_type FROM shortcut WHERE id = %d" % site)
    checked = "2024-01-01T00:00:00Z|ok|fine|https://10.1.2.9/|89504E47|image/png"
    for url, want in (("https://10.1.2.3/a", checked), ("https://10.1.2.3/b", "null||||89504E47|image/png"),
                      ("https://10.1.2.4/", "null|||||"), ("https://10.1.2.4:8443/", "null|||||")):
        sqlite(db, "UPDATE shortcut SET checked_at = '2024-01-01T00:00:00Z', result = 'ok', detail = 'fine', "
                   "moved_to = 'https://10.1.2.9/', icon = X'89504E47', icon_type = 'image/png' WHERE id = %d" % site)
        if url == "https://10.1.2.4:8443/":
            sqlite(db, "UPDATE shortcut SET url = 'https://10.1.2.4/' WHERE id = %d" % site)
        w.do("shortcuts.save", {"shortcut": {"id": site, "url": url}})
        check(sqlite(db, state) == want, "after saving %s: %s (got %s)" % (url, want, sqlite(db, state)))

    # Saving a trashed shortcut, or one that isn't there, changes nothing.
    w.do("shortcuts.delete", {"id": site})
    age(db, site)
    w.no("shortcuts.save", {"shortcut": {"id": site, "url": "10.1.2.5", "tags": ["x"]}}, "not_found", GONE)
    check(sqlite(db, "SELECT url || updated FROM shortcut WHERE id = %d" % site) ==
          "https://10.1.2.4:8443/2001-01-01T00:00:00Z" and sqlite(db, "SELECT count(*) FROM tag WHERE name = 'x'") == "0",
          "a trashed shortcut isn't saved")
    w.finish()


def test_reading_and_list(tmp):
    w, db = start(tmp)
    ids = {}
    for name, favorite in (("cherry", False), ("Banana", False), ("apple", False), ("zed", True), ("Apple", False)):
        ids[name] = w.do("shortcuts.save", {"shortcut": {"name": name, "url": "https://www.10.1.2.3/" + name,
                                                         "favorite": favorite}})["id"]
    rows = w.do("shortcuts.list", {"deleted": "yes"})["rows"]
    check([r["name"] for r in rows] == ["zed", "apple", "Apple", "Banana", "cherry"],
          "favorites first, then names ignoring case, ties by id (%r)" % [r["name"] for r in rows])
    check(sorted(rows[0].keys()) == ROW_KEYS, "every key of a list row (%r)" % sorted(rows[0].keys()))
    check(rows[0]["search"] == "zed https://www.10.1.2.3/zed" + " " * 5 and rows[0]["site"] == "10.1.2.3" and
          rows[0]["tags"] == "" and rows[0]["has_icon"] is False, "an empty row's search text %r" % rows[0]["search"])

    sid = ids["apple"]
    acme = w.do("contacts.save", {"contact": {"company": "Acme"}})["id"]
    w.do("shortcuts.save", {"shortcut": {"id": sid, "url": "https://10.1.2.3/a", "name": "apple", "folder": "F",
                                         "notes": "N", "tags": ["beta", "Alpha", "gamma"], "category_id": 1,
                                         "organization_id": acme, "logins": [2, 1, 3, 4]}})
    sqlite(db, "INSERT INTO vault_entry (id, payload, nonce, deleted_at, created, updated) VALUES "
               "(1, X'00', X'00', NULL, 'c', 'u'), (2, X'00', X'00', '2024-01-01T00:00:00Z', 'c', 'u'), "
               "(4, X'00', X'00', NULL, 'c', 'u'); "
               "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (%d, 5, 1); "
               "UPDATE shortcut SET icon = X'FFD8FF', icon_type = 'image/png' WHERE id = %d" % (sid, sid))
    w.do("shortcuts.opened", {"id": sid})  # a change, so the memory copy follows the file
    got = w.do("shortcuts.get", {"id": sid})
    check(got["tags"] == ["Alpha", "beta", "gamma"] and got["logins"] == [1, 2, 3, 4] and
          got["icon"] == "data:image/png;base64,/9j/" and got["category"] == "Banking" and
          got["organization_link"] == {"id": acme, "name": "Acme", "trashed": False}, "the shortcut object %r" % got)
    row = [r for r in w.do("shortcuts.list")["rows"] if r["id"] == sid][0]
    check(row["logins"] == 2 and row["has_icon"] is True and row["organization"] == "Acme" and row["category"] == "Banking"
          and sorted(row["tags"].split(", ")) == ["Alpha", "beta", "gamma"], "the list row %r" % row)
    check(row["search"] == "apple https://10.1.2.3/a F %s N Banking Acme" % row["tags"], "the search %r" % row["search"])
    sqlite(db, "UPDATE shortcut SET icon = NULL, icon_type = '' WHERE id = %d" % sid)
    w.do("shortcuts.opened", {"id": sid})
    check(w.do("shortcuts.get", {"id": sid})["icon"] is None and
          [r for r in w.do("shortcuts.list")["rows"] if r["id"] == sid][0]["has_icon"] is False, "the icon cleared")

    # The favorite flag and the count of openings leave `updated` alone.
    age(db, sid)
    check(w.do("shortcuts.flag", {"id": sid, "favorite": True}) == {"favorite": True, "id": sid}, "flag answers")
    w.do("shortcuts.opened", {"id": sid})
    got = w.do("shortcuts.get", {"id": sid})
    check(got["favorite"] is True and got["opens"] == 3 and got["opened_at"] is not None and
          got["updated"] == "2001-01-01T00:00:00Z", "flag and opened %r" % got)
    w.do("shortcuts.delete", {"id": sid})
    w.no("shortcuts.flag", {"id": sid, "favorite": False}, "not_found", GONE)
    w.no("shortcuts.opened", {"id": sid}, "not_found", GONE)
    got = w.do("shortcuts.get", {"id": sid})
    check(got["deleted_at"] is not None and got["updated"] == "2001-01-01T00:00:00Z", "a trashed shortcut is read")
    check([r["id"] for r in w.do("shortcuts.list", {"deleted": True})["rows"]] == [sid], "the trash lists it")
    w.finish()


def test_trash_and_faults(tmp):
    w, db = start(tmp)
    sid = w.do("shortcuts.save", {"shortcut": {"url": "10.1.2.3", "tags": ["mine", "kept"], "logins": [4]}})["id"]
    other = w.do("shortcuts.save", {"shortcut": {"url": "10.1.2.4", "tags": ["kept"]}})["id"]
    sqlite(db, "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (%d, 6, 1)" % sid)
    age(db, sid)
    w.no("shortcuts.restore", {"id": sid}, "not_found", GONE)
    w.no("shortcuts.purge", {"id": sid}, "not_found", GONE)
    check(w.do("shortcuts.delete", {"id": sid}) == {"id": sid}, "delete answers the id")
    w.no("shortcuts.delete", {"id": sid}, "not_found", GONE)
    check(updated_of(db, sid) == "2001-01-01T00:00:00Z" and logins_of(db, sid) == "4:0 6:1",
          "trash keeps updated and the links")
    check(w.do("shortcuts.restore", {"id": sid}) == {"id": sid}, "restore answers the id")
    check(w.do("shortcuts.get", {"id": sid})["logins"] == [4] and updated_of(db, sid) == "2001-01-01T00:00:00Z",
          "a restored shortcut lists its log-ins again")

    # Faults: a refused step leaves nothing of the change and answers internal.
    sqlite(db, "CREATE TRIGGER refuse BEFORE INSERT ON shortcut_tag BEGIN SELECT RAISE(ABORT, 'refused'); END")
    w.no("shortcuts.save", {"shortcut": {"url": "10.1.2.7", "name": "Faulty", "tags": ["new"], "logins": [1]}},
         "internal", INTERNAL)
    w.no("shortcuts.save", {"shortcut": {"id": sid, "url": "10.1.2.8", "tags": ["new"]}}, "internal", INTERNAL)
    sqlite(db, "DROP TRIGGER refuse")
    check(sqlite(db, "SELECT count(*) FROM shortcut WHERE name = 'Faulty'") == "0" and
          sqlite(db, "SELECT count(*) FROM tag WHERE name = 'new'") == "0" and
          sqlite(db, "SELECT url FROM shortcut WHERE id = %d" % sid) == "https://10.1.2.3/" and
          sqlite(db, "SELECT count(*) FROM site_login") == "2", "nothing of a refused save")

    w.do("shortcuts.delete", {"id": sid})
    sqlite(db, "CREATE TRIGGER refuse BEFORE DELETE ON site_login BEGIN SELECT RAISE(ABORT, 'refused'); END")
    w.no("shortcuts.purge", {"id": sid}, "internal", INTERNAL)
    sqlite(db, "DROP TRIGGER refuse")
    check(sqlite(db, "SELECT count(*) FROM shortcut WHERE id = %d" % sid) == "1" and logins_of(db, sid) == "4:0 6:1"
          and sqlite(db, "SELECT count(*) FROM tag WHERE name = 'mine'") == "1", "a refused purge keeps everything")

    sqlite(db, "CREATE TRIGGER refuse BEFORE INSERT ON site_login BEGIN SELECT RAISE(ABORT, 'refused'); END")
    acme = w.do("contacts.save", {"contact": {"company": "Acme"}})["id"]
    w.no("shortcuts.link", {"id": other, "organization": acme, "entry": 3}, "internal", INTERNAL)
    sqlite(db, "DROP TRIGGER refuse")
    check(sqlite(db, "SELECT ifnull(organization_id, 'null') FROM shortcut WHERE id = %d" % other) == "null",
          "a refused link leaves the organization as it was")

    check(w.do("shortcuts.purge", {"id": sid}) == {"id": sid}, "purge answers the id")
    check(sqlite(db, "SELECT count(*) FROM shortcut WHERE id = %d" % sid) == "0" and logins_of(db, sid) == "" and
          sqlite(db, "SELECT group_concat(name) FROM tag") == "kept", "purge removes the links and the orphan tag")
    w.no("shortcuts.purge", {"id": sid}, "not_found", GONE)
    w.finish()


def test_links(tmp):
    w, db = start(tmp)
    acme = w.do("contacts.save", {"contact": {"company": "Acme"}})["id"]
    ann = w.do("contacts.save", {"contact": {"given": "Ann"}})["id"]
    sites = {n: w.do("shortcuts.save", {"shortcut": {"name": n, "url": "https://www.10.1.2.3:8443/" + n}})["id"]
             for n in ("b", "A", "c", "a")}
    sid = sites["b"]
    for data, message in (({"organization": "1"}, '"organization" is an id, or null'),
                          ({"organization": 1.5, "entry": "x"}, '"organization" is an id, or null'),
                          ({"entry": "x"}, '"entry" is a log-in\'s id'), ({"entry": 1.0}, '"entry" is a log-in\'s id'),
                          ({"on": False}, GIVE_LINK), ({"entry": None, "on": True}, GIVE_LINK)):
        w.no("shortcuts.link", dict(data, id=sid), "bad_argument", message)
    for data in ({}, {"organization": "1"}, {"entry": "5"}, {"organization": None, "entry": None}):
        w.no("shortcuts.linked", data, "bad_argument", GIVE_LINK)

    age(db, sid)
    check(w.do("shortcuts.link", {"id": sid, "organization": acme}) == {"id": sid}, "link answers the id")
    check(sqlite(db, "SELECT organization_id FROM shortcut WHERE id = %d" % sid) == str(acme) and
          updated_of(db, sid) != "2001-01-01T00:00:00Z", "the organization set, with updated")
    w.no("shortcuts.link", {"id": sid, "organization": ann}, "not_found", LINK_GONE)
    check(sqlite(db, "SELECT organization_id FROM shortcut WHERE id = %d" % sid) == str(acme), "a person isn't set")
    # A person with an entry: the log-in is still written and the answer is not_found.
    age(db, sid)
    w.no("shortcuts.link", {"id": sid, "organization": ann, "entry": 5}, "not_found", LINK_GONE)
    check(logins_of(db, sid) == "5:0" and updated_of(db, sid) == "2001-01-01T00:00:00Z",
          "the log-in of a half-refused link stays, updated untouched")
    check(w.do("shortcuts.link", {"id": sid, "entry": 5, "on": "no"}) == {"id": sid} and logins_of(db, sid) == "5:0",
          "linking twice keeps one row; an \"on\" that isn't a boolean counts as true")
    sqlite(db, "UPDATE site_login SET set_aside = 1")
    w.do("shortcuts.link", {"id": sid, "entry": 5})
    check(logins_of(db, sid) == "5:0", "a set-aside pair comes back")
    w.do("shortcuts.link", {"id": sid, "entry": 9, "on": False})
    check(logins_of(db, sid) == "5:0", "unlinking what was never linked answers the id")
    for other in ("A", "a", "c"):
        w.do("shortcuts.link", {"id": sites[other], "organization": acme, "entry": 5})
    w.do("shortcuts.delete", {"id": sites["c"]})

    rows = w.do("shortcuts.linked", {"organization": acme, "entry": 999})["rows"]
    check([r["id"] for r in rows] == [sites["A"], sites["a"], sites["b"]] and
          rows[0] == {"id": sites["A"], "name": "A", "site": "10.1.2.3:8443", "url": "https://www.10.1.2.3:8443/A"},
          "by organization first, name order ignoring case, ties by id, no trashed site (%r)" % rows)
    rows = w.do("shortcuts.linked", {"organization": "x", "entry": 5})["rows"]
    check([r["id"] for r in rows] == [sites["A"], sites["a"], sites["b"]], "an organization of another type: by entry")
    check(w.do("shortcuts.linked", {"entry": -1}) == {"rows": []}, "an id nothing links lists nothing")

    # Clearing, and a trashed shortcut.
    check(w.do("shortcuts.link", {"id": sid, "organization": None}) == {"id": sid} and
          sqlite(db, "SELECT ifnull(organization_id, 'null') FROM shortcut WHERE id = %d" % sid) == "null",
          "null clears the organization")
    w.no("shortcuts.link", {"id": sites["c"], "organization": None}, "not_found", LINK_GONE)
    w.no("shortcuts.link", {"id": sites["c"], "entry": 7}, "not_found", LINK_GONE)
    check(logins_of(db, sites["c"]) == "5:0", "nothing linked to a trashed shortcut")
    w.do("contacts.delete", {"id": acme})
    w.no("shortcuts.link", {"id": sid, "organization": acme}, "not_found", LINK_GONE)

    # Setting every link aside empties both readers.
    sqlite(db, "UPDATE site_login SET set_aside = 1")
    w.do("shortcuts.opened", {"id": sid})
    check(w.do("shortcuts.linked", {"entry": 5}) == {"rows": []} and w.do("shortcuts.get", {"id": sid})["logins"] == [],
          "set-aside links are invisible")
    w.finish()


def main():
    return base.run_tests("jix-shortcuts-e2e-", [test_arguments, test_saving, test_reading_and_list,
                                                 test_trash_and_faults, test_links])


if __name__ == "__main__":
    sys.exit(main())

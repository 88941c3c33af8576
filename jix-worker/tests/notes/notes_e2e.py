#!/usr/bin/env python3
"""End to end: notes, the notes list and categories through the jix_worker program over pipes,
signed in with jix.setup. Answers are read from the raw frames with their member order kept; the
drive's file is read and changed with the sqlite3 program."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))

import jix_worker_e2e as base  # noqa: E402
import sign_in_e2e  # noqa: E402

check = base.check
NOTE_GONE = "That note no longer exists."
CATEGORY_GONE = "That category no longer exists."


def sqlite(path, sql):
    # The worker may be reading the file for a moment (its drive check): wait for it as a writer would.
    done = subprocess.run(["sqlite3", "-cmd", ".timeout 30000", path, sql], capture_output=True, text=True,
                          timeout=base.DEADLINE)
    check(done.returncode == 0, "sqlite3 %r: %s" % (sql, done.stderr))
    return done.stdout.rstrip("\n")


def keys_in_byte_order(value, where):
    if isinstance(value, dict):
        keys = list(value.keys())
        check(keys == sorted(keys, key=lambda k: k.encode()), "%s: keys in byte order (%r)" % (where, keys))
        for k, v in value.items():
            keys_in_byte_order(v, where + "." + k)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            keys_in_byte_order(v, "%s[%d]" % (where, i))


class Session(sign_in_e2e.Pipe):
    token = ""

    def do(self, function, data=None):
        answer = self.result(function, dict(data or {}, token=self.token))
        keys_in_byte_order(answer, function)
        return answer

    def no(self, function, data, code, message):
        self.refused(function, dict(data, token=self.token), code, message)


def test_notes_and_categories(tmp):
    stick = os.path.join(tmp, "stick")
    os.mkdir(stick)
    settings = os.path.join(tmp, "machine.json")
    base.write_json(settings, {"database": "\\JIX\\jix.db"})
    db = os.path.join(stick, "JIX", "jix.db")
    w = Session(["--config", settings], tmp, {"JIX_DRIVES": "E:usb=" + stick})
    w.send({"type": "hello", "contract": [1]})
    manifest = w.read() or {}
    names = ["notes.list", "notes.get", "notes.save", "notes.flag", "notes.delete", "notes.restore", "notes.purge",
             "categories.save", "categories.order", "categories.merge", "categories.delete"]
    check(all(n in manifest.get("functions", []) for n in names), "the notes and category functions are announced")
    w.refused("notes.list", {}, "unauthorized", "You are not logged in to Ondrel.")
    w.token = w.result("jix.setup", {"password": "a long enough password", "drive": "E"}).get("token", "")

    # Every id reader refuses what isn't a whole number in the signed 64-bit range.
    bad_ids = [{}, {"id": None}, {"id": "1"}, {"id": 1.0}, {"id": 1e2}, {"id": 9223372036854775808}, {"id": [1]}]
    for function in ("notes.get", "notes.flag", "notes.delete", "notes.restore", "notes.purge"):
        for data in bad_ids:
            w.no(function, data, "bad_argument", 'give the note\'s "id"')
        w.no(function, {"id": -1}, "not_found", NOTE_GONE)
    for data in bad_ids:
        w.no("categories.delete", data, "bad_argument", 'give the category\'s "id"')
        w.no("categories.merge", dict(data, into=1), "bad_argument", 'give the category\'s "id"')
    w.no("categories.merge", {"id": 1}, "bad_argument", 'give the category\'s "into"')
    w.no("categories.save", {"id": "2", "name": "x"}, "bad_argument", 'give the category\'s "id"')

    # notes.save's message table, in its order.
    saves = [
        (None, 'give the "note"'),
        ({"id": 5.0, "title": 3}, '"id" must be a number'),
        ({"title": 3}, '"title" must be text'),
        ({"title": "x" * 201}, "The title is too long. Please keep it to 200 characters or fewer."),
        ({"title": "t", "body": "b" * 200001}, "The body is too long. Please keep it to 200000 characters or fewer."),
        ({"title": " ", "body": " \r\n"}, "Write a title or some text before saving."),
        ({"title": "t", "category_id": "1"}, '"category_id" is a category\'s id'),
        ({"title": "t", "tags": ["a,b"]}, "A tag can be up to 40 characters and can't contain a comma."),
    ]
    for note, message in saves:
        w.no("notes.save", {} if note is None else {"note": note}, "bad_argument", message)
    w.no("notes.flag", {"id": 1, "pinned": "yes"}, "bad_argument", '"pinned" is true or false')
    w.no("notes.flag", {"id": 1, "archived": 1}, "bad_argument", '"archived" is true or false')
    w.no("notes.list", {"view": "Notes"}, "bad_argument", '"view" is "notes", "archive" or "trash"')
    w.no("notes.list", {"view": "x", "q": "q" * 201}, "bad_argument", '"view" is "notes", "archive" or "trash"')
    w.no("notes.list", {"q": "\u00e9" * 201}, "bad_argument", "That search is too long. Try fewer words.")
    check(w.do("notes.list", {"q": "\u00e9" * 200}) == {"rows": []}, "200 characters of search pass")

    saved = w.do("notes.save", {"note": {"body": "Shopping\r\nmilk and bread  \r\n", "tags": ["Food", "food", " home "],
                                        "category_id": 5}})
    check(list(saved.keys()) == ["id", "title", "updated"] and saved.get("title") == "Shopping", "save answer %r" % saved)
    nid = saved.get("id")
    note = w.do("notes.get", {"id": nid})
    check(note.get("body") == "Shopping\nmilk and bread" and note.get("tags") == ["Food", "home"] and
          note.get("category") == "Shopping", "the stored note %r" % note)
    check(sqlite(db, "SELECT title || '|' || body || '|' || tags FROM note_fts WHERE rowid = %d" % nid) ==
          "|Shopping\nmilk and bread|Food home", "the index row follows the save")
    w.do("notes.save", {"note": {"title": "Other", "tags": ["home"]}})
    rows = w.do("notes.list", {"q": "bread"})["rows"]
    check([r["id"] for r in rows] == [nid] and rows[0]["preview"] == "Shopping milk and bread",
          "search finds the note with its excerpt (%r)" % rows)
    check(w.do("notes.list", {"q": "(*)"}) == {"rows": []}, "punctuation alone lists nothing")
    check(w.do("notes.flag", {"id": nid}) == {"id": nid}, "a flag call with neither flag answers the id")
    w.do("notes.flag", {"id": nid, "pinned": True})
    check(w.do("notes.list")["rows"][0]["id"] == nid, "a pinned note comes first")
    w.do("notes.delete", {"id": nid})
    w.no("notes.delete", {"id": nid}, "not_found", NOTE_GONE)
    w.no("notes.save", {"note": {"id": nid, "title": "back"}}, "not_found", NOTE_GONE)
    check(w.do("notes.list", {"view": "trash", "q": "milk"})["rows"][0]["id"] == nid, "the trash is searched")
    w.do("notes.purge", {"id": nid})
    check(sqlite(db, "SELECT count(*) FROM note_fts WHERE rowid = %d" % nid) == "0", "purge removes the index row")
    check(sqlite(db, "SELECT group_concat(name) FROM tag") == "home", "orphan tags go with the purge")

    # Categories: names, duplicates, order, merge and delete over rows made with the sqlite3 program.
    check(w.do("categories.save", {"name": "  Home   and\tgarden "}) == {"id": 10}, "a new category")
    check(sqlite(db, "SELECT name || ':' || position FROM category WHERE id = 10") == "Home and garden:10", "cleaned")
    w.no("categories.save", {"name": "work"}, "bad_argument", "You already have a category called Work.")
    w.no("categories.save", {"name": 5}, "bad_argument", "Enter a name for the category.")
    w.no("categories.save", {"id": 77, "name": "Nowhere"}, "not_found", CATEGORY_GONE)
    w.no("categories.order", {"ids": "1,2"}, "bad_argument", 'give the "ids" in order')
    check(w.do("categories.order", {"ids": [3, 3, 99, 1]}) == {}, "order answers the empty object")
    check(sqlite(db, "SELECT group_concat(id) FROM (SELECT id FROM category WHERE merged_into IS NULL ORDER BY "
                     "position)") == "3,1,2,4,5,6,7,8,9,10", "the order given first, then the rest")
    sqlite(db, "INSERT INTO contact (kind, display_name, created, updated, category_id) VALUES ('person', 'p', 'n', "
               "'n', 3); INSERT INTO note (title, created, updated, category_id) VALUES ('n', 'n', 'n', 3); "
               "INSERT INTO shortcut (name, url, created, updated, category_id) VALUES ('s', 'u', 'n', 'n', 3);")
    w.no("categories.merge", {"id": 3, "into": 3}, "not_found", CATEGORY_GONE)
    check(w.do("categories.merge", {"id": 3, "into": 4}) == {"id": 4}, "merge answers into")
    moved = "SELECT group_concat(coalesce(category_id, 'null')) FROM (SELECT category_id FROM contact UNION ALL " \
            "SELECT category_id FROM note WHERE title = 'n' UNION ALL SELECT category_id FROM shortcut)"
    check(sqlite(db, moved) == "4,4,4", "merge rewrites contacts, notes and shortcuts")
    w.no("categories.delete", {"id": 3}, "not_found", CATEGORY_GONE)
    check(w.do("categories.delete", {"id": 4}) == {"id": 4}, "delete answers the id")
    check(sqlite(db, moved) == "null,null,null", "delete clears the records' category")
    check(sqlite(db, "SELECT count(*) FROM category WHERE id IN (3, 4)") == "0", "the merged row goes too")
    w.finish()


def main():
    return base.run_tests("jix-notes-e2e-", [test_notes_and_categories])


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""End to end: vault.export, vault.export_info and vault.import through the jix_worker program over
pipes, signed in with jix.setup on a database in a JIX_DRIVES folder, with TZ fixed. The export file
is read back with python3's json module, the meta rows with the sqlite3 program, and meta
"export_key" is unwrapped with python3-cryptography under the file's recovery key."""
import datetime
import json
import os
import socket
import subprocess
import sys
import zoneinfo

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "notes"))
sys.path.insert(0, os.path.join(HERE, "..", "vault"))

import jix_worker_e2e as base  # noqa: E402
from notes_e2e import Session, sqlite  # noqa: E402
from vault_e2e import crosscheck, wait_until  # noqa: E402

# Parts run apart: export full crash drives sample refusals round_trip failure

check = base.check
PASSWORD = "a long enough password"
LABEL = "ondreldata-key1"
INTERNAL = "Ondrel couldn't save that. The details are in its log file."
CHOOSE = "Choose an export file."
NOT_THERE = "That export file isn't there."
TOO_LARGE = "That file is too large to be a Ondrel export."
UNREADABLE = "That file can't be read as a Ondrel export."
WRONG_VERSION = "That file isn't a Ondrel export this version can read."
SAMPLE = "That isn't available with the sample data. Press \"Start my own\" to keep data of your own."
SKIPPED = "Ondrel already has some"
KINDS = ["passwords", "contacts", "notes", "events", "projects", "cards", "bank_accounts", "shortcuts"]
LIMIT = 52_428_800


def start(tmp, name="a", export_folder=None, drives=None, prefix=()):
    """A worker signed in on a fresh database on drive E; its test export folder when given."""
    home = os.path.join(tmp, name)
    stick = os.path.join(home, "stick")
    os.makedirs(stick)
    settings = os.path.join(home, "machine.json")
    machine = {"database": "\\JIX\\jix.db"}
    if export_folder is not None:
        machine["test_export_folder"] = export_folder
    base.write_json(settings, machine)
    env = {"JIX_DRIVES": ";".join(["E:usb=" + stick] + list(drives or [])), "TZ": "Europe/Berlin"}
    if prefix:
        # The faked clock's library comes before the sanitizer's; the monotonic clock stays real.
        env.update({"DONT_FAKE_MONOTONIC": "1", "ASAN_OPTIONS": "verify_asan_link_order=0"})
    w = Session(["--config", settings], home, env, prefix=prefix)
    w.send({"type": "hello", "contract": [1]})
    manifest = w.read() or {}
    check(all(n in manifest.get("functions", []) for n in ("vault.export", "vault.export_info", "vault.import")),
          "the export functions are announced")
    w.token = w.result("jix.setup", {"password": PASSWORD, "drive": "E"}).get("token", "")
    return w, os.path.join(stick, "JIX", "jix.db")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def python_form(data):
    return (json.dumps(json.loads(data), indent=2, sort_keys=True, ensure_ascii=False) + "\n").encode()


def audit(db, action):
    return sqlite(db, "SELECT group_concat(detail, '|') FROM (SELECT detail FROM audit WHERE action = '%s' "
                      "ORDER BY rowid)" % action)


def meta_key_record(db, key):
    return json.loads(sqlite(db, "SELECT value FROM meta WHERE key = '%s'" % key) or "null")


def fill(w):
    """One record of every kind with every link the import re-makes; the ids."""
    holdings = w.do("contacts.save", {"contact": {"company": "Acme Holdings", "kind": "organization"}})["id"]
    acme = w.do("contacts.save", {"contact": {"company": "Acme", "kind": "organization",
                                              "parent_id": holdings}})["id"]
    person = w.do("contacts.save", {"contact": {"given": "Zoë", "family": "Ünal", "organizations": [
        {"id": acme, "title": "Buyer", "main": True}], "category_id": None}})["id"]
    entry = w.do("vault.save", {"entry": {"title": "Ärger ☃ mail", "username": "zoe", "password": "p\"w\\1\tÿ",
                                          "notes": "line one\nline \u0001 two", "tags": ["Work"],
                                          "organization_id": acme}})["id"]
    other = w.do("vault.save", {"entry": {"title": "bank log-in", "password": "second"}})["id"]
    site = w.do("shortcuts.save", {"shortcut": {"name": "Webmail", "url": "https://mail.example/",
                                                "organization_id": acme}})["id"]
    w.do("shortcuts.link", {"id": site, "entry": entry})
    account = w.do("bank.save", {"account": {"nickname": "Savings", "bank": "Harbour", "number": "99887766",
                                             "kind": "savings"}})["id"]
    w.do("bank.login", {"id": account, "entry": other})
    card = w.do("cards.save", {"card": {"nickname": "Travel card", "issuer": "Northwind", "number": "4111111111114242",
                                        "bank_account": account, "expires": "2031-06"}})["id"]
    note = w.do("notes.save", {"note": {"title": "Groceries", "body": "milk"}})["id"]
    w.do("notes.flag", {"id": note, "pinned": True})
    w.do("events.save", {"event": {"title": "Dentist", "starts": "2027-01-05T09:00", "ends": "2027-01-05T10:00"}})
    project = w.do("projects.save", {"project": {"title": "Garden"}})["id"]
    w.do("tasks.save", {"task": {"title": "Dig", "project_id": project}})
    return {"entry": entry, "other": other, "site": site, "account": account, "card": card, "person": person,
            "acme": acme, "holdings": holdings, "note": note}


def test_export(tmp):
    out = os.path.join(tmp, "exports")
    w, db = start(tmp, export_folder=out)
    ids = fill(w)
    info = w.do("vault.export_info")
    check(info["last_export"] is None and info["changed_since"] == info["entries"] == 2 and info["test_folder"] and
          info["targets"] == [{"letter": "", "label": "Test folder " + out, "free_gb": 0, "files": []}],
          "the dialog before the first export %r" % info)
    answer = w.do("vault.export", {"drive": 5, "wallet": True, "pdf": True})
    name = os.path.basename(answer.get("file", ""))
    check(answer.get("file") == os.path.join(out, name) and name.startswith("JIX-export-") and name.endswith(".json")
          and len(name) == len("JIX-export-20260101-000000.json"), "the file's name %r" % answer.get("file"))
    data = read_bytes(answer["file"])
    check(data == python_form(data), "the file's bytes are python3's re-serialisation")
    check(os.stat(answer["file"]).st_mode & 0o777 == 0o600, "the file is the owner's alone")
    document = json.loads(data)
    check({k: answer[k] for k in KINDS} == {k: len(document[k]) for k in KINDS} and answer["passwords"] == 2 and
          answer["contacts"] == 4 and answer["cards"] == 1 and answer["shortcuts"] == 1, "the counts %r" % answer)
    check("recovery_key" not in json.dumps(answer) and document["recovery_key"] not in w.stderr_text(),
          "the recovery key is only in the file")
    # By lower-cased title in byte order: "ä" comes after every ASCII letter.
    check([p["title"] for p in document["passwords"]] == ["bank log-in", "Ärger ☃ mail"], "the passwords' order")
    linked = document["passwords"][1]
    check(linked["organization"] == "Acme" and linked["on_site"] == "Webmail" and
          linked["url"] == "https://mail.example/" and "organization_id" not in linked, "an entry's links by name")
    # The bank account's own organization, made when it was saved, is a contact too.
    acme = [c for c in document["contacts"] if c["display_name"] == "Acme"][0]
    check(acme["belongs_to"] == "Acme Holdings" and "id" not in acme, "an organization's parent by name")
    # Nothing names a card, so it has no id; the account keeps its own, which the card names.
    card, account = document["cards"][0], document["bank_accounts"][0]
    check("id" not in card and "deleted_at" not in card and {"created", "updated"} <= card.keys(),
          "the card without its id %r" % sorted(card))
    check(account.get("id") == ids["account"] and card.get("bank_account") == ids["account"] and
          "deleted_at" not in account, "the account's id, named by the card")
    # The stamp is Berlin's local time; "exported" is UTC. The two are read from the clock apart, so
    # on a busy machine they may fall in different seconds: the stamp is within a few of "exported".
    stamp = name[len("JIX-export-"):-len(".json")]
    stamped = datetime.datetime.strptime(stamp, "%Y%m%d-%H%M%S").replace(tzinfo=zoneinfo.ZoneInfo("Europe/Berlin"))
    exported = datetime.datetime.fromisoformat(document["exported"].replace("Z", "+00:00"))
    check(abs((stamped - exported).total_seconds()) <= 5,
          "the stamp %r is the local time of %r" % (stamp, document["exported"]))
    # The sheets beside it, with the same stamp.
    for sheet, prefix in (("wallet", "JIX-wallet-"), ("pdf", "JIX-passwords-")):
        path = answer.get(sheet, {}).get("file", "")
        check(os.path.basename(path) == prefix + stamp + ".pdf", "the %s sheet's name %r" % (sheet, path))
        qpdf = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
        check(qpdf.returncode == 0, "qpdf --check %s: %s" % (path, qpdf.stdout + qpdf.stderr))
        check(answer[sheet].get("pages") == 1, "the %s sheet's pages" % sheet)
    check(answer["wallet"]["cards"] == 1 and answer["pdf"]["unprintable"] == 1, "the sheets' counts %r" % answer)
    check(audit(db, "export") == "test folder, with a PDF of the passwords", "the audit row with the PDF")
    # The meta rows against the file, and the recovery key unwrapping the data key.
    check(sqlite(db, "SELECT value FROM meta WHERE key = 'last_export'") == document["exported"], "meta last_export")
    first_record = meta_key_record(db, "export_key")
    secret = document["recovery_key"].replace("-", "")
    unwrapped, master = crosscheck([
        {"op": "open_record", "record": first_record, "secret": secret, "label": LABEL},
        {"op": "open_record", "record": meta_key_record(db, "key"), "secret": PASSWORD, "label": LABEL}])
    check(unwrapped is not None and unwrapped == master, "the recovery key unwraps the data key")
    info = w.do("vault.export_info")
    # An entry saved in the export's own second counts as changed since it (the times are whole seconds).
    same_second = sqlite(db, "SELECT count(*) FROM vault_entry WHERE updated >= '%s' OR deleted_at >= '%s'"
                         % (document["exported"], document["exported"]))
    check(info["last_export"] == document["exported"] and info["changed_since"] == int(same_second) and
          info["targets"][0]["files"] == [name], "the dialog after the export %r" % info)

    # A second export takes a new key; the first file moved away so the name is free.
    os.rename(answer["file"], os.path.join(tmp, "first.json"))
    second = w.do("vault.export", {"wallet": 1, "pdf": "yes"})
    check("wallet" not in second and "pdf" not in second, "only true asks for a sheet")
    check(audit(db, "export") == "test folder, with a PDF of the passwords|test folder", "the plain audit row")
    newer = json.loads(read_bytes(second["file"]))["recovery_key"]
    w.do("vault.delete", {"id": ids["other"]})
    check(w.do("vault.export_info")["entries"] == 1, "a trashed entry isn't counted")
    w.refused("jix.recover", {"key": document["recovery_key"], "password": "a new password here"}, "unauthorized",
              "That isn't the recovery key.")
    typed = " " + newer.lower().replace("-", " ").replace("1", "l").replace("0", "o") + " "
    token = w.result("jix.recover", {"key": typed, "password": "a new password here"}).get("token")
    check(isinstance(token, str) and token, "the newest key, typed loosely, sets a new password")
    w.finish()


def test_existing_file(tmp):
    """With the clock pinned to one second, a second export meets the first file's name."""
    out = os.path.join(tmp, "exports")
    w, db = start(tmp, export_folder=out, prefix=("faketime", "-f", "2027-03-04 05:06:07"))
    w.do("vault.save", {"entry": {"title": "one", "password": "x"}})
    first = w.do("vault.export")
    check(os.path.basename(first.get("file", "")) == "JIX-export-20270304-050607.json", "the pinned stamp %r" % first)
    before = read_bytes(first["file"])
    meta = sqlite(db, "SELECT group_concat(key || '=' || value, '|') FROM meta WHERE key IN "
                      "('last_export', 'export_key')")
    answer = w.ask("vault.export", {"token": w.token})
    message = (answer.get("error") or {}).get("message", "")
    check(answer.get("type") == "error" and answer["error"]["code"] == "internal" and
          message.startswith("The export couldn't be written to test folder: ") and "exists" in message,
          "a file of that name is there: %r" % answer)
    check(read_bytes(first["file"]) == before, "the old file is byte-identical")
    check(sqlite(db, "SELECT group_concat(key || '=' || value, '|') FROM meta WHERE key IN "
                     "('last_export', 'export_key')") == meta, "meta unchanged")
    check("jix: the export couldn't be written: " in w.stderr_text(), "the write failure is logged")

    # The sheets meet files of their names: the export and its key stand, the files there stay.
    stamp = "20270304-050607"
    os.rename(first["file"], os.path.join(tmp, "first.json"))
    wallet = os.path.join(out, "JIX-wallet-%s.pdf" % stamp)
    with open(wallet, "w") as f:
        f.write("mine")
    answer = w.ask("vault.export", {"token": w.token, "wallet": True, "pdf": True})
    message = (answer.get("error") or {}).get("message", "")
    check(answer.get("type") == "error" and
          message.startswith("The export was written to test folder, but the lost-wallet sheet couldn't be: "),
          "the lost-wallet sheet's failure %r" % answer)
    check(read_bytes(wallet) == b"mine" and not os.path.exists(os.path.join(out, "JIX-passwords-%s.pdf" % stamp)),
          "the file there stays and no passwords sheet is tried")
    written = json.loads(read_bytes(first["file"]))
    check(meta_key_record(db, "export_key") != json.loads(meta.split("export_key=")[1].split("|")[0]) and
          written["recovery_key"], "the export and its key stand")
    os.rename(first["file"], os.path.join(tmp, "second.json"))
    os.remove(wallet)
    passwords = os.path.join(out, "JIX-passwords-%s.pdf" % stamp)
    with open(passwords, "w") as f:
        f.write("mine")
    answer = w.ask("vault.export", {"token": w.token, "wallet": True, "pdf": True})
    message = (answer.get("error") or {}).get("message", "")
    check(answer.get("type") == "error" and
          message.startswith("The export was written to test folder, but the PDF couldn't be: "),
          "the passwords sheet's failure %r" % answer)
    check(read_bytes(passwords) == b"mine" and read_bytes(wallet).startswith(b"%PDF-"),
          "the lost-wallet sheet is written, the file there stays")
    check(audit(db, "export") == "test folder|test folder|test folder", "an audit row for each export written")
    err = w.stderr_text()
    check("jix: the lost-wallet sheet couldn't be written: " in err and "jix: the PDF couldn't be written: " in err,
          "the sheets' failures are logged")
    w.finish()


def test_full_folder(tmp):
    """A test folder on a 64 KiB tmpfs of the worker's own mount namespace: the export doesn't fit."""
    out = os.path.join(tmp, "small")
    os.makedirs(out)
    script = 'mount -t tmpfs -o size=64k tmpfs "$0" && exec "$@"'
    w, db = start(tmp, export_folder=out, prefix=("unshare", "-m", "--propagation", "private", "sh", "-c", script, out))
    for n in range(5):
        w.do("vault.save", {"entry": {"title": "long %d" % n, "password": "x", "notes": "n" * 20000}})
    meta = sqlite(db, "SELECT count(*) FROM meta WHERE key IN ('last_export', 'export_key')")
    answer = w.ask("vault.export", {"token": w.token, "wallet": True})
    message = (answer.get("error") or {}).get("message", "")
    check(answer.get("type") == "error" and answer["error"]["code"] == "internal" and
          message.startswith("The export couldn't be written to test folder: ") and "No space left" in message,
          "a full folder: %r" % answer)
    check(w.do("vault.export_info")["targets"][0]["files"] == [], "no partial file is left")
    check(os.listdir("/proc/%d/root%s" % (w.proc.pid, out)) == [], "the folder is empty")
    check(sqlite(db, "SELECT count(*) FROM meta WHERE key IN ('last_export', 'export_key')") == meta,
          "meta unchanged")
    w.finish()


def reopen(tmp, prefix=()):
    """A second worker on the database of start(tmp), signed in with the master password."""
    home = os.path.join(tmp, "a")
    env = {"JIX_DRIVES": "E:usb=" + os.path.join(home, "stick"), "TZ": "Europe/Berlin"}
    w = Session(["--config", os.path.join(home, "machine.json")], home, env, prefix=prefix)
    w.send({"type": "hello", "contract": [1]})
    w.read()
    return w


def test_crash(tmp):
    """The worker killed after the file is written and before meta takes its key: the previous
    export's recovery key still opens the database."""
    out = os.path.join(tmp, "exports")
    w, db = start(tmp, export_folder=out)
    w.do("vault.save", {"entry": {"title": "kept", "password": "x"}})
    first = json.loads(read_bytes(w.do("vault.export")["file"]))
    os.rename(os.path.join(out, os.listdir(out)[0]), os.path.join(tmp, "first.json"))
    w.finish()
    meta = sqlite(db, "SELECT value FROM meta WHERE key = 'export_key'")
    # Every flush of the export folder waits a minute: the file is whole, meta not yet changed.
    slow = ("strace", "-f", "-qq", "-o", "/dev/null", "-P", out, "-e", "trace=fsync", "-e",
            "inject=fsync:delay_exit=60000000")
    w = reopen(tmp, slow)
    w.token = w.result("jix.unlock", {"password": PASSWORD}).get("token", "")
    w.send({"type": "call", "id": 99, "function": "vault.export", "data": {"token": w.token}})

    def written():
        names = os.listdir(out)
        if not names:
            return False
        try:
            return "recovery_key" in json.loads(read_bytes(os.path.join(out, names[0])))
        except ValueError:
            return False

    wait_until("the second export's file is whole", written)
    with open("/proc/%d/task/%d/children" % (w.proc.pid, w.proc.pid)) as f:
        worker = [int(p) for p in f.read().split()]
    check(len(worker) == 1, "the worker under strace %r" % worker)
    for pid in worker + [w.proc.pid]:  # strace too: it would hold on until its delay ends
        os.kill(pid, 9)
    w.finish()
    second = json.loads(read_bytes(os.path.join(out, os.listdir(out)[0])))
    check(sqlite(db, "SELECT value FROM meta WHERE key = 'export_key'") == meta, "meta keeps the previous key")
    w = reopen(tmp)
    w.refused("jix.recover", {"key": second["recovery_key"], "password": "a new password here"}, "unauthorized",
              "That isn't the recovery key.")
    token = w.result("jix.recover", {"key": first["recovery_key"], "password": "a new password here"}).get("token")
    check(isinstance(token, str) and token, "the previous export's key still works")
    w.finish()


def test_drives(tmp):
    f_root = os.path.join(tmp, "stick-f")
    g_root = os.path.join(tmp, "disk-g")
    os.makedirs(f_root)
    os.makedirs(g_root)
    names = ["JIX-export-20200101-000000.json", "JIX-export-20240101-000000.json", "JIX-export-.json",
             "jix-export-20250101-000000.json", "JIX-export-20250101-000000.JSON", "JIX-export-.jso"]
    for n in names:
        open(os.path.join(f_root, n), "w").close()
    os.mkdir(os.path.join(f_root, "JIX-export-folder.json"))
    open(os.path.join(f_root.encode(), b"JIX-export-\xff.json"), "w").close()
    w, db = start(tmp, drives=["F:usb=" + f_root, "G:fixed=" + g_root, "H:usb=" + os.path.join(tmp, "gone")])
    info = w.do("vault.export_info")
    targets = info["targets"]
    check([t["letter"] for t in targets] == ["F"] and not info["test_folder"], "only F is offered %r" % targets)
    check(targets[0]["files"] == ["JIX-export-folder.json", "JIX-export-20240101-000000.json",
                                  "JIX-export-20200101-000000.json", "JIX-export-.json"], "F's files %r" % targets)
    for drive in ("1", "", None, 6):
        w.no("vault.export", {} if drive is None else {"drive": drive}, "bad_argument", "Choose a drive.")
    w.no("vault.export", {"drive": "e"}, "bad_argument",
         "That is the drive the database is on. The export belongs on a different drive, kept offline.")
    for letter in ("G", "H", "Q"):
        w.no("vault.export", {"drive": letter + ":\\"}, "bad_argument",
             "Drive %s: isn't a connected external drive." % letter)
    answer = w.do("vault.export", {"drive": "f"})
    check(answer.get("file", "").startswith("F:\\JIX-export-"), "the answer's file is lettered %r" % answer)
    local = os.path.join(f_root, answer["file"][3:])
    check(os.path.isfile(local), "the file is at F's root")
    os.rename(local, os.path.join(tmp, "moved.json"))
    again = w.do("vault.export", {"drive": "F:\\"})
    check(again.get("file", "").startswith("F:\\JIX-export-"), "F:\\ names the same drive")
    check(audit(db, "export") == "drive F:|drive F:", "the drive's label in the audit")
    # The import reads from the same place, with the lettered path.
    w.no("vault.import", {"drive": "f", "file": "JIX-export-19990101-000000.json"}, "not_found", NOT_THERE)
    w.no("vault.import", {"drive": "g", "file": os.path.basename(local)}, "bad_argument",
         "Drive G: isn't a connected external drive.")
    w.finish()


def test_sample(tmp):
    out = os.path.join(tmp, "exports")
    w, db = start(tmp, export_folder=out)
    w.do("jix.secure_lock")
    sqlite(db, "INSERT INTO meta (key, value) VALUES ('sample', '1')")
    later = os.stat(db).st_mtime + 5
    os.utime(db, (later, later))

    def refused_as_sample():
        answer = w.ask("vault.export", {"token": w.token})
        return (answer.get("error") or {}).get("code") == "conflict"

    if wait_until("a tick reads the file again", refused_as_sample):
        w.no("vault.export", {}, "conflict", SAMPLE)
    check(not os.path.exists(out), "nothing is written")
    w.finish()


def write_export(folder, name, document, pad_to=None):
    data = (json.dumps(document, indent=2, sort_keys=True, ensure_ascii=False) + "\n").encode()
    if pad_to is not None:
        data += b" " * (pad_to - len(data))
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def test_refusals(tmp):
    out = os.path.join(tmp, "exports")
    os.makedirs(out)
    w, db = start(tmp, export_folder=out)
    good = {"format": "jix-export", "version": 2, "notes": [{"title": "n", "body": "b"}]}
    for bad in (None, 5, "JIX-export-.jso", "jix-export-a.json", "JIX-EXPORT-a.json", "JIX-export-a/b.json",
                "JIX-export-a\\b.json", "JIX-export-a:b.json", "JIX-export-a\u0000.json", "JIX-export.json"):
        w.no("vault.import", {} if bad is None else {"file": bad}, "bad_argument", CHOOSE)
    # A name whose metadata can't be read isn't there: missing, too long for the file system, a
    # loop of links, a link to nothing.
    os.symlink("JIX-export-loop.json", os.path.join(out, "JIX-export-loop.json"))
    os.symlink("JIX-export-gone.json", os.path.join(out, "JIX-export-dangling.json"))
    for missing in ("JIX-export-missing.json", "JIX-export-" + "a" * 284 + ".json", "JIX-export-loop.json",
                    "JIX-export-dangling.json"):
        w.no("vault.import", {"file": missing}, "not_found", NOT_THERE)
    write_export(out, "JIX-export-over.json", good, pad_to=LIMIT + 1)
    w.no("vault.import", {"file": "JIX-export-over.json"}, "bad_argument", TOO_LARGE)
    with open(os.path.join(out, "JIX-export-text.json"), "w") as f:
        f.write("not JSON {")
    w.no("vault.import", {"file": "JIX-export-text.json"}, "bad_argument", UNREADABLE)
    with open(os.path.join(out, "JIX-export-deep.json"), "w") as f:
        f.write('{"format": "jix-export", "version": 2, "x": ' + "[" * 1001 + "]" * 1001 + "}")
    w.no("vault.import", {"file": "JIX-export-deep.json"}, "bad_argument", UNREADABLE)
    os.mkfifo(os.path.join(out, "JIX-export-fifo.json"))
    w.no("vault.import", {"file": "JIX-export-fifo.json"}, "bad_argument", UNREADABLE)
    os.mkdir(os.path.join(out, "JIX-export-folder.json"))
    w.no("vault.import", {"file": "JIX-export-folder.json"}, "bad_argument", UNREADABLE)
    # There, but it won't open (a socket refuses even the owner): can't be read.
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(os.path.join(out, "JIX-export-socket.json"))
        w.no("vault.import", {"file": "JIX-export-socket.json"}, "bad_argument", UNREADABLE)
    for n, (fmt, version) in enumerate((("jix-export", 2.0), ("jix-export", "2"), ("jix-export", 3),
                                        ("jix-Export", 2), (None, 2))):
        write_export(out, "JIX-export-v%d.json" % n, {"format": fmt, "version": version})
        w.no("vault.import", {"file": "JIX-export-v%d.json" % n}, "bad_argument", WRONG_VERSION)
    check(audit(db, "import") == "" and sqlite(db, "SELECT count(*) FROM note") == "0", "no refusal wrote anything")
    # Exactly the limit passes, and version 1 reads like 2.
    write_export(out, "JIX-export-limit.json", dict(good, version=1), pad_to=LIMIT)
    answer = w.do("vault.import", {"file": "JIX-export-limit.json"})
    check(answer.get("notes") == {"in_file": 1, "brought_in": 1, "unreadable": 0}, "the limit itself passes %r" % answer)
    check(answer.get("cards") == {"in_file": 0, "brought_in": 0, "unreadable": 0}, "a missing kind counts 0")
    check(audit(db, "import") == "test folder", "the import's audit row")
    w.finish()


def test_round_trip(tmp):
    out = os.path.join(tmp, "exports")
    a, _ = start(tmp, "a", export_folder=out)
    fill(a)
    a.do("categories.save", {"name": "Only in the file"})
    exported = a.do("vault.export")
    name = os.path.basename(exported["file"])
    a.finish()

    b, db = start(tmp, "b", export_folder=out)
    answer = b.do("vault.import", {"file": name})
    expected = {"passwords": 2, "contacts": 4, "notes": 1, "events": 1, "shortcuts": 1, "bank_accounts": 1, "cards": 1,
                "projects": 2}
    check(all(answer.get(k, {}).get("brought_in") == n and answer[k]["unreadable"] == 0 for k, n in expected.items()),
          "every record brought in %r" % answer)
    entries = {r["title"]: r["id"] for r in b.do("vault.list")["rows"]}
    entry = b.do("vault.get", {"id": entries["Ärger ☃ mail"]})
    check(entry["organization_link"]["name"] == "Acme" and entry["tags"] == ["Work"], "the entry's organization")
    check(b.do("vault.reveal", {"id": entries["Ärger ☃ mail"]}) == {"password": "p\"w\\1\tÿ"}, "the password in full")
    sites = b.do("shortcuts.list")["rows"]
    site = b.do("shortcuts.get", {"id": sites[0]["id"]})
    check(site.get("logins") == [entries["Ärger ☃ mail"]] and site["organization_link"]["name"] == "Acme",
          "the shortcut's log-in and organization %r" % site)
    accounts = b.do("bank.list")["rows"]
    account = b.do("bank.get", {"id": accounts[0]["id"]})
    check([e["id"] for e in account.get("logins", [])] == [entries["bank log-in"]], "the account's log-in %r" % account)
    card = b.do("cards.get", {"id": b.do("cards.list")["rows"][0]["id"]})
    check(card.get("bank_account") == accounts[0]["id"], "the card's account %r" % card)
    check(b.do("cards.reveal", {"id": card["id"], "field": "number"}) == {"value": "4111111111114242"},
          "the card's number")
    contacts = {r["display_name"]: r["id"] for r in b.do("contacts.list")["rows"]}
    acme = b.do("contacts.get", {"id": contacts["Acme"]})
    check((acme.get("parent_link") or {}).get("name") == "Acme Holdings", "the parent organization %r" % acme)
    person = b.do("contacts.get", {"id": contacts["Zoë Ünal"]})
    check([(o["name"], o["title"], o["main"]) for o in person["organizations"]] == [("Acme", "Buyer", True)],
          "the membership %r" % person["organizations"])
    note = b.do("notes.get", {"id": b.do("notes.list")["rows"][0]["id"]})
    check(note.get("pinned") is True, "the note's flag %r" % note)
    check(sqlite(db, "SELECT count(*) FROM category WHERE name = 'Only in the file'") == "1", "the categories")
    check(audit(db, "import") == "test folder", "the audit row")
    # A second import skips every kind that has records.
    again = b.do("vault.import", {"file": name})
    check(all(again[k] == {"in_file": n, "brought_in": 0, "skipped": SKIPPED} for k, n in expected.items()
              if k != "projects"), "a second import skips %r" % again)
    b.finish()


def test_cards_with_ids(tmp):
    """Files written while cards still carried their ids import as before: the card's id is ignored,
    its account is found by the account's id."""
    out = os.path.join(tmp, "exports")
    os.makedirs(out)
    w, _ = start(tmp, export_folder=out)
    write_export(out, "JIX-export-ids.json", {
        "format": "jix-export", "version": 2,
        "bank_accounts": [{"id": 7, "nickname": "Old savings", "number": "12345678"}],
        "cards": [{"id": 7, "nickname": "Old card", "bank_account": 7, "number": "4111111111111111"},
                  {"id": 7, "nickname": "Same id", "bank_account": 7}]})
    answer = w.do("vault.import", {"file": "JIX-export-ids.json"})
    check(answer.get("cards") == {"in_file": 2, "brought_in": 2, "unreadable": 0} and
          answer.get("bank_accounts", {}).get("brought_in") == 1, "the cards with ids brought in %r" % answer)
    account = w.do("bank.list")["rows"][0]["id"]
    cards = [w.do("cards.get", {"id": r["id"]}) for r in w.do("cards.list")["rows"]]
    check(sorted(c["nickname"] for c in cards) == ["Old card", "Same id"] and
          all(c.get("bank_account") == account for c in cards), "each card on the new account %r" % cards)
    w.finish()


def test_failure(tmp):
    out = os.path.join(tmp, "exports")
    a, _ = start(tmp, "a", export_folder=out)
    fill(a)
    name = os.path.basename(a.do("vault.export")["file"])
    a.finish()
    b, db = start(tmp, "b", export_folder=out)
    tables = ["vault_entry", "contact", "contact_org", "category", "note", "event", "shortcut", "site_login", "bank",
              "card", "project", "task", "audit"]
    counts = "SELECT " + ", ".join("(SELECT count(*) FROM %s)" % t for t in tables)
    sqlite(db, "CREATE TRIGGER no_cards BEFORE INSERT ON card BEGIN SELECT RAISE(ABORT, 'injected'); END;")
    later = os.stat(db).st_mtime + 5
    os.utime(db, (later, later))
    before = sqlite(db, counts)

    def refused():
        answer = b.ask("vault.import", {"token": b.token, "file": name})
        return (answer.get("error") or {}).get("message") == INTERNAL

    wait_until("the trigger reaches the worker", refused)
    check(sqlite(db, counts) == before, "a failure mid-import leaves every table as it was")
    sqlite(db, "DROP TRIGGER no_cards")
    later += 5
    os.utime(db, (later, later))
    wait_until("the retry imports", lambda: b.ask("vault.import", {"token": b.token, "file": name}).get("type") ==
               "result")
    check(sqlite(db, "SELECT count(*) FROM card") == "1" and sqlite(db, "SELECT count(*) FROM vault_entry") == "2",
          "the retry brings everything in")
    b.finish()


PARTS = {
    "export": [test_export, test_existing_file],
    "full": [test_full_folder],
    "crash": [test_crash],
    "drives": [test_drives],
    "sample": [test_sample],
    "refusals": [test_refusals],
    "round_trip": [test_round_trip, test_cards_with_ids],
    "failure": [test_failure],
}


def main(argv):
    chosen = argv[1:] or list(PARTS)
    tests = [t for part in chosen for t in PARTS[part]]
    return base.run_tests("jix-export-e2e-", tests)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

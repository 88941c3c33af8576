#!/usr/bin/env python3
"""The export and import benchmark's driver (bench/export_import.sh runs it).

On a real disk: an export file of 10,000 records spread over the kinds is imported into a fresh
database (wall time, fsync count under strace -c), then written again by vault.export with both
sheets (wall time, against the server's 30 s worker-call time-out). The peers: the sqlite3 program
loading the same rows into the same fresh database in one transaction (wall time and fsync count),
openssl kdf deriving the export's key-record PBKDF2 at the same count, and python3's json.load of a
50 MiB export file against the worker's peak RSS importing it (GNU time -v)."""
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "jix-worker", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "jix-worker", "tests", "notes"))

import jix_worker_e2e as base  # noqa: E402
from notes_e2e import Session  # noqa: E402

PASSWORD = "a long enough password"
ITERATIONS = 600_000


def document(scale=1, note_body=""):
    """An export document of about 10,000 records (times `scale`)."""
    orgs = [{"kind": "organization", "company": "Org %d" % j} for j in range(50)]
    d = {"format": "jix-export", "version": 2, "categories": ["Work", "Home"],
         "passwords": [{"id": i, "title": "Entry %d" % i, "username": "user%d" % i, "password": "pw-%d-secret" % i,
                        "url": "https://site%d.example/" % i, "notes": "note %d" % i, "tags": ["t%d" % (i % 7)],
                        "category": "Work", "organization": "Org %d" % (i % 50)} for i in range(3000 * scale)],
         "contacts": orgs + [{"kind": "person", "given": "Given%d" % i, "family": "Family%d" % i,
                              "points": [{"kind": "phone", "label": "", "value": "555-%04d" % i}],
                              "organizations": [{"name": "Org %d" % (i % 50), "title": "Staff", "main": True}]}
                             for i in range(1950 * scale)],
         "notes": [{"title": "Note %d" % i, "body": note_body or ("body of note %d" % i)} for i in range(1500 * scale)],
         "events": [{"title": "Event %d" % i, "starts": "2027-01-%02dT09:00" % (1 + i % 28),
                     "ends": "2027-01-%02dT10:00" % (1 + i % 28)} for i in range(1500 * scale)],
         "shortcuts": [{"name": "Site %d" % i, "url": "https://site%d.example/" % i, "logins": [i]}
                       for i in range(800 * scale)],
         "bank_accounts": [{"id": i, "nickname": "Account %d" % i, "bank": "Bank %d" % (i % 20),
                            "number": "1234%06d" % i, "kind": "savings", "logins": [i]} for i in range(300 * scale)],
         "cards": [{"nickname": "Card %d" % i, "issuer": "Issuer", "number": "4111111111111111",
                    "bank_account": i % 300, "expires": "2031-06"} for i in range(600 * scale)],
         "projects": [{"title": "Project %d" % i, "tasks": [{"title": "Task %d" % i, "done": False}]}
                      for i in range(300 * scale)]}
    return d


def write_document(path, d):
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps(d, indent=2, sort_keys=True, ensure_ascii=False) + "\n")


def start(home, out, prefix=()):
    stick = os.path.join(home, "stick")
    os.makedirs(stick)
    settings = os.path.join(home, "machine.json")
    base.write_json(settings, {"database": "\\JIX\\jix.db", "test_export_folder": out})
    w = Session(["--config", settings], home, {"JIX_DRIVES": "E:usb=" + stick}, prefix=prefix)
    w.send({"type": "hello", "contract": [1]})
    w.read()
    w.token = w.result("jix.setup", {"password": PASSWORD, "drive": "E"}).get("token", "")
    return w, os.path.join(stick, "JIX", "jix.db")


def timed(w, function, data):
    t = time.monotonic()
    answer = w.ask(function, dict(data, token=w.token))
    if answer.get("type") != "result":
        sys.exit("%s failed: %r" % (function, answer))
    return time.monotonic() - t, answer["data"]


def strace_fsyncs(summary_path):
    """The fsync and fdatasync calls in a strace -c summary."""
    total = 0
    with open(summary_path) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(fsync|fdatasync)\s*$", line)
            if m:
                total += int(m.group(1))
    return total


def row_tables(db):
    """The tables the import fills: every plain table but meta and audit, without the shadow
    tables of the full-text indexes (their triggers fill them)."""
    import sqlite3
    with sqlite3.connect(db) as c:
        virtual = [r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                           "sql LIKE 'CREATE VIRTUAL%'")]
        names = [r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                         "'sqlite_%' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name")]
    return [n for n in names if n not in ("meta", "audit") and not any(n.startswith(v + "_") for v in virtual)]


def timed_command(args, **kwargs):
    t = time.monotonic()
    subprocess.run(args, check=True, **kwargs)
    return time.monotonic() - t


def max_rss_kib(text):
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    return int(m.group(1)) if m else 0


def main(work):
    out = os.path.join(work, "exports")
    os.makedirs(out)
    name = "JIX-export-bench-10k.json"
    write_document(os.path.join(out, name), document())
    print("records in the file: %d" % sum(len(v) for v in document().values() if isinstance(v, list)))

    # The import into a fresh database under strace -c, and the fresh file kept for the peer.
    home = os.path.join(work, "ours")
    calls = os.path.join(work, "strace-ours.txt")
    w, db = start(home, out, prefix=("strace", "-f", "--seccomp-bpf", "-ttt", "-o", calls, "-e",
                                     "trace=fsync,fdatasync"))
    fresh = os.path.join(work, "fresh.db")
    shutil.copyfile(db, fresh)
    began = time.time()
    seconds, answer = timed(w, "vault.import", {"file": name})
    ended = time.time()
    brought = sum(m.get("brought_in", 0) for m in answer.values())
    t_export, exported = timed(w, "vault.export", {"wallet": True, "pdf": True})
    w.finish()
    print("vault.import: %.2f s, %d records brought in (aim: under 3 s)" % (seconds, brought))
    print("vault.export with both sheets: %.2f s of the 30 s call time-out (aim: under 3 s); wallet %d pages, "
          "passwords %d pages" % (t_export, exported["wallet"]["pages"], exported["pdf"]["pages"]))
    with open(calls) as f:
        stamps = [float(line.split()[1]) for line in f if re.match(r"\d+\s+[\d.]+\s+f(data)?sync\(", line)]
    fsync_ours = sum(1 for t in stamps if began <= t <= ended)

    # The peer: the same rows, as INSERT statements, loaded into the same fresh file in one
    # transaction (the tables' triggers, the note search among them, run as they did for ours).
    tables = row_tables(db)
    dump = os.path.join(work, "rows.sql")
    with open(dump, "w") as f:
        f.write("BEGIN;\n")
        f.flush()
        for t in tables:
            subprocess.run(["sqlite3", "-cmd", ".mode insert " + t, db, "SELECT * FROM \"%s\"" % t], stdout=f,
                           check=True)
        f.write("COMMIT;\n")
    peer_db = os.path.join(work, "peer.db")
    shutil.copyfile(fresh, peer_db)
    subprocess.run(["sqlite3", peer_db, "".join("DELETE FROM \"%s\";" % t for t in tables)], check=True)
    peer_summary = os.path.join(work, "strace-peer.txt")
    with open(dump) as f:
        t_peer = timed_command(["strace", "-f", "--seccomp-bpf", "-c", "-o", peer_summary, "-e", "trace=fsync,fdatasync", "sqlite3",
                                "-cmd", "PRAGMA synchronous = FULL", peer_db], stdin=f, capture_output=True)
    print("sqlite3 loading the same rows in one transaction: %.2f s; ratio ours/peer %.2f" %
          (t_peer, seconds / t_peer if t_peer else 0))
    print("fsync calls: the worker's import %d, the sqlite3 load %d" %
          (fsync_ours, strace_fsyncs(peer_summary)))

    # PBKDF2 at the same count: openssl kdf; ours is in the export above and, alone, in
    # build-bench/bench/jix_key_record_bench.
    t_kdf = timed_command(["openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                           "pass:0123456789ABCDEFGHJKMNPQ", "-kdfopt", "hexsalt:00112233445566778899aabbccddeeff",
                           "-kdfopt", "iter:%d" % ITERATIONS, "PBKDF2"], capture_output=True)
    print("openssl kdf PBKDF2 at %d iterations: %.3f s (jix_key_record_bench gives ours against it alone)" %
          (ITERATIONS, t_kdf))

    # Peak memory of a 50 MiB import against python3's json.load of the same file.
    big = "JIX-export-bench-50mib.json"
    body = "x" * 30_000
    write_document(os.path.join(out, big), document(note_body=body))
    size = os.path.getsize(os.path.join(out, big))
    home = os.path.join(work, "big")
    w, _ = start(home, out, prefix=("/usr/bin/time", "-v"))
    t_big, _ = timed(w, "vault.import", {"file": big})
    w.finish()
    ours_rss = max_rss_kib(w.stderr_text())
    peer = subprocess.run(["/usr/bin/time", "-v", "python3", "-c", "import json,sys; json.load(open(sys.argv[1]))",
                           os.path.join(out, big)], capture_output=True, text=True)
    peer_rss = max_rss_kib(peer.stderr)
    print("import of a %.1f MiB file: %.2f s, peak RSS %d KiB; python3 json.load %d KiB; ratio %.2f "
          "(aim: at most 1)" % (size / 1048576, t_big, ours_rss, peer_rss, ours_rss / peer_rss if peer_rss else 0))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

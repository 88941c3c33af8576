#!/usr/bin/env python3
"""The peer of jix_shortcut_icons_bench: the same shortcuts.icons job on the same file with
sqlite3, base64 and json. Reads the icon of each id, writes it as a data link and dumps the
answer, `repeat` times; prints the milliseconds per call.

Usage: shortcut_icons_peer.py DATABASE REPEAT ID..."""
import base64
import json
import sqlite3
import sys
import time


def icons(con, ids):
    items = []
    for sid in ids[:50]:
        row = con.execute("SELECT icon, icon_type FROM shortcut WHERE id = ? AND icon IS NOT NULL",
                          (sid,)).fetchone()
        if row is None:
            continue
        items.append({"id": sid, "icon": "data:" + row[1] + ";base64," + base64.b64encode(row[0]).decode()})
    return json.dumps({"icons": items}, separators=(",", ":"))


def main():
    path, repeat, ids = sys.argv[1], int(sys.argv[2]), [int(a) for a in sys.argv[3:]]
    con = sqlite3.connect(path)
    start = time.perf_counter()
    for _ in range(repeat):
        icons(con, ids)
    print("%.3f" % ((time.perf_counter() - start) * 1000 / repeat))


if __name__ == "__main__":
    main()

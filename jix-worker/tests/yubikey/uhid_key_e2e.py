#!/usr/bin/env python3
"""End to end over the real hidraw path: a virtual security key of vendor 0x1050 made through
/dev/uhid (jix_uhid_key, the simulated key behind it) while jix_worker runs over pipes. The worker
finds the key among the system's hidraw devices, programs its empty slot 2 for jix.key_add, and
signs in with its answer for jix.key_unlock.

It needs a kernel with uhid and root. Where /dev/uhid can't be opened, the key program says
"this kernel has no uhid" and this test is skipped (exit 77); any other problem fails it.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))

import jix_worker_e2e as base  # noqa: E402

check = base.check
KEY_PROGRAM = os.path.join(os.environ.get("QV_BINARY_DIR", "build"), "jix-worker", "jix_uhid_key")
TLS = {"host": "jix.example", "peer": "192.0.2.7", "secure": True}


def main():
    key = subprocess.Popen([KEY_PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    first = key.stdout.readline().strip()
    if first.startswith("this kernel has no uhid"):
        key.wait()
        print("skipped: " + first)
        sys.exit(77)
    check(first.startswith("ready /dev/hidraw"), "the virtual key is ready: %r" % first)
    with tempfile.TemporaryDirectory() as tmp:
        stick = os.path.join(tmp, "stick")
        os.mkdir(stick)
        settings = os.path.join(tmp, "machine.json")
        base.write_json(settings, {"database": "\\JIX\\jix.db"})
        w = base.Worker(["--config", settings], tmp, {"JIX_DRIVES": "E:usb=" + stick})
        calls = iter(range(1, 100))

        def ask(function, data=None, props=None):
            message = {"type": "call", "id": next(calls), "function": function, "data": data or {}}
            if props is not None:
                message["props"] = props
            w.send(message)
            answer = w.read() or {}
            check(answer.get("type") == "result", "%s answers with a result (got %r)" % (function, answer))
            return answer.get("data") or {}

        w.send({"type": "hello", "contract": [1]})
        check("jix.key_add" in (w.read() or {}).get("functions", []), "the key functions are announced")
        token = ask("jix.setup", {"password": "a master password", "drive": "e"}, TLS).get("token", "")
        check(token != "", "set up")
        added = ask("jix.key_add", {"token": token, "name": "uhid key"}, TLS)
        check(added == {"added": True, "serial": 12345678, "set_up": True}, "the key is added: %r" % added)
        listed = ask("jix.keys", {"token": token}, TLS)
        check([k.get("name") for k in listed.get("keys", [])] == ["uhid key"], "listed: %r" % listed)
        check(ask("jix.lock", {}) == {"pending": 0, "state": "locked"}, "locked")
        check(ask("jix.clear", {}) == {"held": False}, "cleared")
        unlocked = ask("jix.key_unlock", {}, TLS)
        check(len(unlocked.get("token", "")) == 64, "signed in with the key: %r" % unlocked)
        listed = ask("jix.keys", {"token": unlocked.get("token", "")}, TLS)
        check(listed.get("plugged", {}).get("added") is True, "the key's session lists it as added: %r" % listed)
        check(w.finish() == 0, "the worker ends cleanly")
    key.stdin.close()
    summary = key.stdout.read()
    check(key.wait() == 0, "the virtual key ends without a failure")
    check("bad 0 programs 1" in summary, "every frame was sound and slot 2 programmed once: %r" % summary)
    if base.failures:
        for f in base.failures:
            print("FAIL:", f)
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()

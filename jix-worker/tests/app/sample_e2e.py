#!/usr/bin/env python3
"""End to end: the sample data through the jix_worker program over pipes. A sample folder is
made from a real database (set up in a scratch folder, copied with its key record's copy and a
password.txt). Opening it, jix.status while it is open, putting it away by jix.sample and by
jix.lock, and a process ended with the sample open whose work folder the next start removes;
jix.json stays byte for byte the same throughout.
"""
import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import jix_worker_e2e as base  # noqa: E402
import sign_in_e2e as signin  # noqa: E402

check = base.check
SAMPLE_PASSWORD = "sample password 1"


def start(settings, tmp, env):
    w = signin.Pipe(["--config", settings], tmp, env)
    w.send({"type": "hello", "contract": [1]})
    w.read()
    return w


def make_sample(tmp, folder):
    scratch = os.path.join(tmp, "scratch")
    os.mkdir(scratch)
    settings = os.path.join(tmp, "scratch.json")
    base.write_json(settings, {"database": "\\JIX\\jix.db"})
    w = start(settings, tmp, {"JIX_DRIVES": "E:usb=" + scratch})
    check(len(w.result("jix.setup", {"password": SAMPLE_PASSWORD, "drive": "E"}).get("token", "")) == 64, "scratch set up")
    check(w.finish() == 0, "the scratch worker ends with 0")
    os.makedirs(folder)
    for name in ("jix.db", "jix.db.key.json"):
        shutil.copy(os.path.join(scratch, "JIX", name), os.path.join(folder, name))
    with open(os.path.join(folder, "password.txt"), "w", encoding="utf-8") as f:
        f.write("  %s\n" % SAMPLE_PASSWORD)


def test_sample(tmp):
    sample = os.path.join(tmp, "demo", "sample")
    work = os.path.join(tmp, "demo", "sample-work")
    make_sample(tmp, sample)
    stick = os.path.join(tmp, "stick")
    os.mkdir(stick)
    settings = os.path.join(tmp, "machine.json")
    base.write_json(settings, {"database": "\\JIX\\jix.db", "sample": sample})
    env = {"JIX_DRIVES": "E:usb=" + stick}

    w = start(settings, tmp, env)
    check(w.result("jix.status", {}).get("sample_offered") is True, "the sample is offered")
    with open(settings, "rb") as f:
        before = f.read()

    token = w.result("jix.sample", {"on": True}).get("token", "")
    check(len(token) == 64, "opening signs in to the sample")
    status = w.result("jix.status", {"token": token})
    check(status.get("sample") is True and status.get("sample_password") == SAMPLE_PASSWORD,
          "jix.status while open (%r)" % status)
    check(signin.meta(os.path.join(work, "jix.db"), "sample") == "1", "the working copy is marked")
    check(signin.meta(os.path.join(sample, "jix.db"), "sample") == "", "the sample itself isn't")
    w.refused("jix.sample", {"on": True}, "conflict", "The sample data is already open.")
    check(w.result("jix.sample", {}) == {"sample": False}, "putting away")
    check(not os.path.exists(work), "the work folder is gone")

    token = w.result("jix.sample", {"on": True}).get("token", "")
    check(w.result("jix.lock", {"token": token}).get("state") == "locked", "jix.lock puts it away")
    check(not os.path.exists(work), "the work folder is gone again")

    check(len(w.result("jix.sample", {"on": True}).get("token", "")) == 64, "opened once more")
    w.proc.kill()
    w.proc.wait()
    check(os.path.isdir(work), "a killed worker leaves the work folder")
    with open(settings, "rb") as f:
        check(f.read() == before, "jix.json is byte for byte the same")
    w = start(settings, tmp, env)
    check(not os.path.exists(work), "the next start removes the work folder")
    status = w.result("jix.status", {})
    check(status.get("sample") is False and status.get("sample_offered") is True, "own data again (%r)" % status)
    check(w.finish() == 0, "the worker ends with 0")
    with open(settings, "rb") as f:
        check(f.read() == before, "jix.json is still the same")


def main():
    return base.run_tests("jix-sample-e2e-", (test_sample,))


if __name__ == "__main__":
    sys.exit(main())

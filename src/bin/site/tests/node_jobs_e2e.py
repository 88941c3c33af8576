#!/usr/bin/env python3
"""Jobs end to end: the built QvServer, run in a cgroup folder of the test's own, supervises a
worker (qv_test_worker) and a back end (python3's http.server), each started from a shell that
first starts three descendants a process group kill misses: a plain background child, one in a
session of its own and one whose parent has ended. None of them outlives its run: not after a
deadline replacement, a back-off restart or the server's stop, and after a SIGKILL of the server
the next start ends them before the programs start again. A second start on the same data, and
a node beside it, leave a running node's programs alone."""
# Parts run apart: runs crash

import json
import os
import re
import signal
import sys
import time
import uuid

from node_modes_e2e import Node, free_port
from site_support import BINARY_DIR, TempDir, check, check_eq, curl, finish, write

TEST_WORKER = os.path.join(BINARY_DIR, "qv-worker", "qv_test_worker")
NO_JOB = "programs run without a job"


def cgroup2_folder():
    """This process's cgroup v2 folder, from the cgroup2 mount and its "0::" line."""
    path = next(line[3:].strip() for line in open("/proc/self/cgroup") if line.startswith("0::"))
    for line in open("/proc/self/mountinfo"):
        before, after = line.split(" - ", 1)
        fields = before.split()
        if after.split()[0] == "cgroup2":
            root, mount = fields[3], fields[4].replace("\\040", " ")
            if root == "/" or path == root or path.startswith(root + "/"):
                below = path if root == "/" else path[len(root):]
                return os.path.join(mount, below.lstrip("/"))
    raise AssertionError("no cgroup2 mount")


class TestCgroup:
    """A cgroup folder of this test's own; programs started with `join` run in it. Closing it
    kills what still runs below it and removes every folder."""

    def __init__(self):
        self.path = os.path.join(cgroup2_folder(), f"qvtest-e2e-{os.getpid()}-{uuid.uuid4().hex[:12]}")
        os.mkdir(self.path)

    def join(self):
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write("0")

    def folders(self):
        return sorted((os.path.join(top, d) for top, dirs, _ in os.walk(self.path) for d in dirs),
                      key=lambda p: -p.count("/"))

    def close(self):
        with open(os.path.join(self.path, "cgroup.kill"), "w") as f:
            f.write("1")
        for folder in self.folders() + [self.path]:
            for _ in range(2000):
                try:
                    os.rmdir(folder)
                    break
                except OSError:
                    time.sleep(0.001)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def runs(pid_path):
    """A shell that records its run number n (counting the earlier runs' files in `pid_path`'s
    folder), starts the three descendants, writes their process IDs to <pid_path>-<n>, in that
    order, each once it is what it says, and then runs what follows."""
    f = f'"{pid_path}-$n"'
    name = os.path.basename(pid_path)
    return (f"n=$(ls \"{os.path.dirname(pid_path)}\" | grep -c '^{name}-'); "
            f"sleep 4242 & echo $! >> {f}; "
            f"setsid sh -c 'echo $$ >> \"$0\"; exec sleep 4343' {f} & "
            f"while [ \"$(wc -l < {f})\" -lt 2 ]; do sleep 0.01; done; "
            f"sh -c 'sleep 4444 & echo $! >> \"$0\"' {f}; ")


def pids(path, limit=30):
    """The three descendants' process IDs that a run wrote to `path`, once all three are there."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            got = [int(x) for x in open(path).read().split()]
            if len(got) == 3:
                return got
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    raise AssertionError(f"no run wrote {path}")


def running(pid):
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except FileNotFoundError:
        return False
    return stat[stat.rfind(")") + 2] != "Z"


def all_ended(pid_list, limit=10):
    deadline = time.monotonic() + limit
    while any(running(p) for p in pid_list):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def make_node(d, port, backend_port, marks):
    """A node folder: host shop with a worker (call time-out 1 s) and a back end whose first run
    ends at once (exit 1) and whose later runs serve; each run marks its descendants in `marks`."""
    site = os.path.join(d, "sites", "shop")
    write(os.path.join(site, "index.html"), "site shop")
    os.makedirs(os.path.join(site, "backend"), exist_ok=True)
    worker = {"command": "sh", "args": ["-c", runs(os.path.join(marks, "w")) + f"exec '{TEST_WORKER}'"],
              "timeout_seconds": 1}
    backend = ("if [ $n -eq 0 ]; then exit 1; fi; "
               f"exec python3 -m http.server --bind 127.0.0.1 {backend_port}")
    process = {"command": "sh", "args": ["-c", runs(os.path.join(marks, "b")) + backend], "cwd": "backend"}
    write(os.path.join(d, "server.json"), json.dumps(
        {"schema": 1, "hosts": [{"name": "shop", "root": "sites/shop", "allow_process": True, "worker": worker}]}))
    write(os.path.join(site, "private", "config", "host.json"), json.dumps(
        {"schema": 1, "name": "shop", "domains": ["shop.test"], "listen": {"http": [f"127.0.0.1:{port}"]},
         "routes": [{"path": "/app", "qv": {}},
                    {"path": "/api", "proxy": {"upstream": f"http://127.0.0.1:{backend_port}", "process": process}}],
         "resources": {"sleep": {"source": "function", "adapter": "native", "hosting": "out-of-process"}}}))
    return os.path.join(d, "server.json")


def call_sleep(port, ms):
    body = json.dumps({"function": "sleep", "data": {"ms": ms}})
    return curl(["-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: shop.test", "-H", "Origin: http://shop.test",
                 "-H", "Content-Type: application/json", "-d", body,
                 f"http://127.0.0.1:{port}/app?/execute/sleep"])[1]


def node_folders(cgroup):
    return [f for f in os.listdir(cgroup.path) if f.startswith("qvserver.")]


def runs_part():
    with TempDir() as d, TempDir() as marks, TestCgroup() as cgroup:
        port = free_port()
        node = Node(["--config", make_node(d, port, free_port(), marks)], preexec_fn=cgroup.join)
        try:
            first_worker, first_backend = pids(os.path.join(marks, "w-0")), pids(os.path.join(marks, "b-0"))
            # The back end's first run ended by itself: its descendants ended with it, and the
            # next run started after the delay.
            second_backend = pids(os.path.join(marks, "b-1"))
            check(all_ended(first_backend), "a back-off restart ends what the run started")
            check(all(map(running, first_worker)), "the worker's descendants run with it")
            # A call past its deadline replaces the worker, and the old run's descendants end.
            status = ""
            deadline = time.monotonic() + 20
            while status != "504" and time.monotonic() < deadline:  # 503 until the worker greeted
                status = call_sleep(port, 5000)
                if status != "504":
                    time.sleep(0.1)
            check_eq(status, "504", "a call past its deadline")
            second_worker = pids(os.path.join(marks, "w-1"))
            check(all_ended(first_worker), "a deadline replacement ends what the worker started")
            check(all(map(running, second_worker + second_backend)), "the new runs' descendants run")
            folders = node_folders(cgroup)
            check_eq(len(folders), 1, f"one folder for the node: {folders}")
            check(NO_JOB not in node.err(), f"the node has jobs: {node.err()!r}")
        finally:
            check_eq(node.stop(signal.SIGTERM), 0, "stopped")
        check(all_ended(second_worker + second_backend), "the server's stop ends what its programs started")
        check_eq(node_folders(cgroup), [], "the node's folder goes with it")


def crash_part():
    with TempDir() as a, TempDir() as b, TempDir() as a_marks, TempDir() as b_marks, TestCgroup() as cgroup:
        a_port, b_port = free_port(), free_port()
        a_config = make_node(a, a_port, free_port(), a_marks)
        node_a = Node(["--config", a_config], preexec_fn=cgroup.join)
        node_b = Node(["--config", make_node(b, b_port, free_port(), b_marks)], preexec_fn=cgroup.join)
        try:
            a_left = pids(os.path.join(a_marks, "w-0")) + pids(os.path.join(a_marks, "b-1"))
            b_runs = pids(os.path.join(b_marks, "w-0")) + pids(os.path.join(b_marks, "b-1"))
            # A second start on the same data fails on its addresses and ends nothing.
            second = Node(["--config", a_config], preexec_fn=cgroup.join)
            check(second.proc.wait(timeout=30) != 0, f"a second start fails: {second.err()!r}")
            second.stop()
            check(all(map(running, a_left)), "a second start leaves the running node's programs alone")
            check("ended the" not in second.err(), f"and ends nothing: {second.err()!r}")

            killed = node_a.proc.pid
            node_a.proc.kill()
            node_a.stop()
            check(all(map(running, a_left)), "a killed server leaves its programs' descendants behind")
            again = Node(["--config", a_config], preexec_fn=cgroup.join)
            try:
                check(again.wait_for(r"running as process \d+") is not None, f"started again: {again.err()!r}")
                err = again.err()
                ended = re.findall(rf"\[shop\] ended the (worker|process) that server process {killed}, which is gone",
                                   err)
                check_eq(sorted(ended), ["process", "worker"], f"both leftovers ended and logged: {err!r}")
                first_start = min(err.find(" running as process "), len(err))
                check(0 <= err.find("ended the worker") < first_start, "before the programs start again")
                check(all_ended(a_left), "the next start ends what the killed server's programs started")
                check(all(map(running, b_runs)), "the node beside it keeps its programs")
            finally:
                check_eq(again.stop(signal.SIGTERM), 0, "the new start stopped")
        finally:
            check_eq(node_b.stop(signal.SIGTERM), 0, "the neighbour stopped")
            node_a.stop()
        check(all_ended(b_runs), "the neighbour's stop ends its own")


if __name__ == "__main__":
    parts = {"runs": runs_part, "crash": crash_part}
    for name in sys.argv[1:] or parts:
        parts[name]()
    finish()

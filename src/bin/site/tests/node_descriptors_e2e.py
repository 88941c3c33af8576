#!/usr/bin/env python3
"""A node of 100 hosts under a hard descriptor limit too small for them (started with a soft limit
below it): it raises its soft limit to the hard one and warns at the start (and --check warns too);
a host's back end gets the soft limit the node started with. Kept-alive connections fill the
descriptors: the request whose file can't be opened for want of one is answered 503 with
Retry-After, not 404; the clients that come once none is left are taken with the spare descriptor
and answered 503 rather than left waiting; the failed accepts are logged a line a second with their
count, and the node's health is degraded. A single-site server out of descriptors turns its waiting
clients away the same way."""
import glob
import json
import os
import select
import socket
import subprocess
import time

from node_modes_e2e import Node, QVSERVER, connect_from, free_port, make_config, raw_answer
from site_support import TempDir, check, check_eq, clean_env, curl, finish, write

HOSTS = 100
STARTED_SOFT, HARD = 100, 180  # far below the 2 a host the hosts keep, with room for the start
FLOOD_SECONDS = 2.5


SMALL_LIMIT = ["prlimit", f"--nofile={STARTED_SOFT}:{HARD}"]


def open_files_limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return tuple(int(x) for x in line.split()[3:5])
    return None


def status_of(answer):
    head = answer.partition(b"\r\n\r\n")[0]
    return int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0


def header(answer, name):
    for line in answer.partition(b"\r\n\r\n")[0].split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            return value.strip().decode()
    return None


def node_log_events(logs, event):
    events = []
    for path in glob.glob(os.path.join(logs, "node-*.jsonl")):
        with open(path) as f:
            for line in f:
                entry = json.loads(line)
                if entry.get("event") == event:
                    events.append(entry)
    return events


def descriptors_run_out():
    with TempDir() as root:
        port, api_port = free_port(), free_port()
        hosts = [(f"h{i}", [f"h{i}.test"], port, {"limits": {"idle_seconds": 60}}) for i in range(HOSTS)]
        # h0's back end writes the descriptor limit it was started with.
        hosts[0][3]["routes"] = [{"path": "/api", "proxy": {
            "upstream": f"http://127.0.0.1:{free_port()}",
            "process": {"command": "sh", "args": ["-c", f"ulimit -n > {root}/limit.txt; exec sleep 600"]}}}]
        config = make_config(root, hosts, {"api": {"listen": [f"127.0.0.1:{api_port}"], "plain": True},
                                           "defaults": {"per_ip": {"connections": 1000}}})
        with open(config) as f:
            server = json.load(f)
        server["hosts"][0]["allow_process"] = True
        with open(config, "w") as f:
            json.dump(server, f)

        checked = subprocess.run(SMALL_LIMIT + [QVSERVER, "--check", config], env=clean_env(), capture_output=True,
                                 text=True, timeout=120)
        check("warning:" in checked.stdout and "descriptors open" in checked.stdout,
              f"--check warns that the hosts' descriptors can't fit: {checked.stdout[-1500:]!r}")

        node = Node(["--config", config], env=clean_env(), prefix=SMALL_LIMIT)
        try:
            check(node.wait_for(rf"\[h{HOSTS - 1}\] serving", timeout=120) is not None,
                  f"every host started: {node.err()[-2000:]!r}")
            check(f"{HOSTS} host(s) keep {2 * HOSTS} descriptors open" in node.err(),
                  f"the start warns: {node.err()[:2000]!r}")
            check_eq(open_files_limits(node.proc.pid), (HARD, HARD), "the node raised its soft limit")
            limit_file = os.path.join(root, "limit.txt")
            deadline = time.monotonic() + 30
            while not (os.path.exists(limit_file) and open(limit_file).read().strip()) and time.monotonic() < deadline:
                time.sleep(0.05)
            check_eq(open(limit_file).read().strip() if os.path.exists(limit_file) else None, str(STARTED_SOFT),
                     "the back end has the soft limit the node started with")

            # Kept-alive connections, each with a request answered, until a file can't be opened;
            # spread over hosts whose access files are open already, none of their pools full.
            spread = [f"h{i}.test" for i in range(1, 9)]
            for name in spread:
                check_eq(curl(["-s", "-H", f"Host: {name}", f"http://127.0.0.1:{port}/"])[1], f"site {name[:-5]}",
                         f"{name} answers")
            # The undefined-behaviour sanitizer of a checked build tells a readable object by
            # writing it into a pipe, which it can't make once the descriptors have run out: the
            # object-type checks of a text answer are made (and kept) while it still can.
            check_eq(curl(["-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: h1.test",
                           f"http://127.0.0.1:{port}/missing.html"])[1], "404", "a file that isn't there")
            kept, unavailable = [], None
            for i in range(HARD):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                kept.append(s)
                s.sendall(f"GET /index.html HTTP/1.1\r\nHost: {spread[i % len(spread)]}\r\n\r\n".encode())
                answer = raw_answer(s, 10)
                if status_of(answer) != 200:
                    unavailable = answer
                    break
            check(unavailable is not None, f"the descriptors ran out after {len(kept)} connections")
            check_eq((status_of(unavailable or b""), header(unavailable or b"", b"retry-after")), (503, "2"),
                     f"a file that can't be opened is answered 503 with Retry-After: {unavailable!r}")
            check((unavailable or b"").endswith(b"503 Service Unavailable\n"), "by the static files, not 404")

            # Connections that send nothing hold the last descriptors; those after them find none.
            held, answers, refused = flood(port, FLOOD_SECONDS, ["127.0.0.1"])
            for s in held + kept:
                s.close()
            check(refused > 20, f"clients were answered rather than left waiting: {refused}, {len(held)} held")
            check_eq(answers, {b"HTTP/1.1 503 Service Unavailable"}, "each with the busy answer")

            # A line a second at most, with the count of the failures between them.
            time.sleep(1.5)  # the log writer's batch
            lines = node_log_events(os.path.join(root, "logs"), "conn.accept_failed")
            check(1 <= len(lines) <= FLOOD_SECONDS + 2, f"a line a second: {len(lines)} lines")
            check(all("Too many open files" in e["msg"] and e["level"] == "warn" for e in lines),
                  f"saying why: {lines[:2]!r}")
            counted = len(lines) + sum(int(e["msg"].rsplit("(", 1)[1].split()[0]) for e in lines if "more since" in e["msg"])
            check(len(lines) < counted, f"the lines count the failures: {counted} in {len(lines)} lines")
            check_eq(node.err().count("can't take connections on"), len(lines), "the console echoes each line")

            static = node_log_events(os.path.join(root, "logs"), "static.unavailable")
            check(static and "Too many open files" in static[0]["msg"], f"the 503 of the file is logged: {static!r}")

            code, body, _ = curl(["-s", f"http://127.0.0.1:{api_port}/health"])
            health = json.loads(body) if body.startswith("{") else {}
            check_eq(health.get("status"), "degraded", f"the health is degraded: {body!r}")
            # The failures after the last line are counted into the next one.
            check(counted <= health.get("accept_failures", 0) and refused <= health.get("accept_failures", 0),
                  f"with the count of every failure: {body!r}, {counted} in the lines, {refused} answered")
        finally:
            check_eq(node.stop(timeout=60), 0, f"the node stops: {node.err()[-3000:]!r}")


def flood(port, seconds, sources, batch=20):
    """Connections that send nothing, from `sources` in turn, a batch at a time for `seconds`: (the
    ones held open, the first lines of the answers of the others, how many answered)."""
    held, answers, answered = [], set(), 0
    began = time.monotonic()
    i = 0
    while time.monotonic() - began < seconds:
        fresh = []
        for _ in range(batch):
            fresh.append(connect_from(sources[i % len(sources)], port))
            i += 1
        time.sleep(0.3)  # the answers of the batch come within it
        ready, _, _ = select.select(fresh, [], [], 0)
        for s in fresh:
            if s not in ready:
                held.append(s)  # accepted and waiting for its request, or still in the backlog
                continue
            data = s.recv(4096)
            s.close()
            if data:
                answered += 1
                answers.add(data.partition(b"\r\n")[0])
    return held, answers, answered


def single_site_runs_out():
    with TempDir() as root:
        write(os.path.join(root, "index.html"), "one site")
        site = Node([], env=clean_env(SITE_ROOT=root, SITE_NO_MODEL="1", SITE_HTTP="127.0.0.1:0"),
                    prefix=["prlimit", "--nofile=40:40"])
        try:
            m = site.wait_for(r"http listening on http://127\.0\.0\.1:(\d+)")
            check(m is not None, f"the site started: {site.err()!r}")
            port = int(m.group(1))
            held, answers, answered = flood(port, 1.5, [f"127.0.9.{i}" for i in range(1, 9)])
            for s in held:
                s.close()
            check(answered > 5, f"clients were answered rather than left waiting: {answered}, {len(held)} held")
            check_eq(answers, {b"HTTP/1.1 503 Service Unavailable"}, "each with the busy answer")
            lines = site.err().count("can't take connections on")
            check(1 <= lines <= 3, f"a line a second: {lines}")
        finally:
            check_eq(site.stop(timeout=60), 0, "the site stops")


if __name__ == "__main__":
    descriptors_run_out()
    single_site_runs_out()
    finish()

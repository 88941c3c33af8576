#!/usr/bin/env python3
"""A node of 1,000 hosts at the default settings, started under a soft limit of 1,024 descriptors,
raises it and answers a request to each: a host's
pool begins with one thread, so the node needs about a thread a host, not its 32 workers a host.
32 connections kept alive on one host grow its pool to its 32 workers, and once they close and
the threads have been idle (QV_TEST_POOL_IDLE_MS, the idle time tests set) the node is back to
its count of threads."""
import os
import resource
import threading
import time

from node_modes_e2e import Node, connect_from, free_port, make_config, raw_answer, read_to_close
from site_support import TempDir, check, check_eq, clean_env, finish

HOSTS = 1000
WORKERS = 32                 # a host's default workers
OWN_THREADS = 64             # the node's threads besides one a host: listeners, front, logs
IDLE_MS = 2000
BURST_SOURCES = [f"127.0.9.{i}" for i in range(1, 5)]  # 8 connections each, under per_ip's 16
CLIENTS = 8


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def threads_back_to(pid, count, within=60):
    deadline = time.monotonic() + within
    while threads_of(pid) > count and time.monotonic() < deadline:
        time.sleep(0.1)
    return threads_of(pid)


def usual_soft_limit():
    """The usual soft limit of 1,024 descriptors, under which a host a descriptor pair would not fit:
    the node raises it to the hard limit (a host keeps its root, and its access file once it has
    served)."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))


def open_files_limits(pid):
    """(soft, hard) of the process's "Max open files"."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


def get(port, host, source="127.0.0.1", keep=False):
    """(status, body) of GET / for `host`, and the socket when `keep` (the connection kept alive)."""
    s = connect_from(source, port)
    close = "" if keep else "Connection: close\r\n"
    s.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\n{close}\r\n".encode())
    data = raw_answer(s, 30) if keep else read_to_close(s, 30)
    if not keep:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return status, body, (s if keep else None)


def every_host_answers(port):
    failures = []
    lock = threading.Lock()

    def client(first):
        for i in range(first, HOSTS, CLIENTS):
            try:
                status, body, _ = get(port, f"h{i}.test")
                ok = status == 200 and body == f"site h{i}".encode()
                what = (status, body[:40])
            except OSError as e:
                ok, what = False, repr(e)
            if not ok:
                with lock:
                    failures.append((i, what))

    clients = [threading.Thread(target=client, args=(c,)) for c in range(CLIENTS)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    return failures


def thousand_hosts():
    with TempDir() as root:
        port = free_port()
        config = make_config(root, [(f"h{i}", [f"h{i}.test"], port, None) for i in range(HOSTS)])
        began = time.monotonic()
        node = Node(["--config", config], env=clean_env(QV_TEST_POOL_IDLE_MS=str(IDLE_MS)),
                    preexec_fn=usual_soft_limit)
        try:
            check(node.wait_for(rf"\[h{HOSTS - 1}\] serving", timeout=300) is not None,
                  f"every host started: {node.err()[-2000:]!r}")
            started = time.monotonic() - began
            check("not started" not in node.err(), f"no host failed to start: {node.err()[-2000:]!r}")
            pid = node.proc.pid
            soft, hard = open_files_limits(pid)
            check(soft == hard and soft > 2 * HOSTS + 64, f"the node raised its soft limit to the hard one: {soft}, {hard}")
            at_start = threads_back_to(pid, HOSTS + OWN_THREADS, within=10)
            check(at_start <= HOSTS + OWN_THREADS, f"about a thread a host: {at_start} threads")

            failures = every_host_answers(port)
            check_eq(failures[:5], [], f"every host answered ({len(failures)} did not)")
            served = threads_back_to(pid, at_start)
            check(served <= at_start, f"threads back to {at_start} after a request to each host: {served}")

            # 32 kept-alive connections on h7 hold its 32 workers, no pressure on any of them.
            kept = []
            try:
                for i in range(WORKERS):
                    status, body, s = get(port, "h7.test", BURST_SOURCES[i % len(BURST_SOURCES)], keep=True)
                    kept.append(s)
                    check_eq((status, body), (200, b"site h7"), f"kept-alive connection {i} answered")
                held = threads_of(pid)
                check(held >= served + WORKERS - 1, f"h7's pool grew to its workers: {served} -> {held} threads")
                check(held <= served + WORKERS + CLIENTS + 4, f"and no further: {served} -> {held} threads")
            finally:
                for s in kept:
                    s.close()
            idle = threads_back_to(pid, served)
            check(idle <= served, f"threads back to {served} once idle: {idle}")
            print(f"{HOSTS} hosts started in {started:.1f} s; threads at the start {at_start}, after a request "
                  f"to each {served}, with {WORKERS} connections on one host {held}, idle again {idle}", flush=True)
        finally:
            check_eq(node.stop(timeout=120), 0, "the node stops")


if __name__ == "__main__":
    thousand_hosts()
    finish()

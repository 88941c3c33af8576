#!/usr/bin/env python3
"""The built QvServer in node mode runs the reload thread beside its hosts (a thread named
"reload" in the process), and that thread neither disturbs serving nor keeps the process from
ending at SIGTERM. In a console SIGHUP reloads nothing: the terminal closed, so the node stops
in order as at SIGINT and SIGTERM."""

import glob
import json
import os
import signal
import time

from node_modes_e2e import Node, free_port, make_config
from site_support import TempDir, check, check_eq, curl, finish


def thread_names(pid):
    names = []
    for comm in glob.glob(f"/proc/{pid}/task/*/comm"):
        try:
            with open(comm) as f:
                names.append(f.read().strip())
        except OSError:
            pass  # the thread ended meanwhile
    return names


def reload_thread_beside_the_hosts():
    with TempDir() as d:
        port = free_port()
        config = make_config(d, [("a", ["a.test"], port, None), ("b", ["b.test"], port, None)])
        node = Node(["--config", config])
        check(node.wait_for(r"\[b\] serving b\.test") is not None, f"started: {node.err()!r}")
        deadline = time.monotonic() + 10
        while "reload" not in thread_names(node.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        check_eq(thread_names(node.proc.pid).count("reload"), 1, "one reload thread")
        for name in ("a", "b"):
            check_eq(curl(["-s", "-H", f"Host: {name}.test", f"http://127.0.0.1:{port}/"])[1], f"site {name}",
                     f"host {name} serves")
        started = time.monotonic()
        check_eq(node.stop(signal.SIGTERM), 0, "stopped")
        check(time.monotonic() - started < 15, "the reload thread doesn't hold the stop")


def console_stops_at_sighup():
    with TempDir() as d:
        port = free_port()
        config = make_config(d, [("a", ["a.test"], port, None)])
        node = Node(["--config", config])
        check(node.wait_for(r"\[a\] serving a\.test") is not None, f"started: {node.err()!r}")
        check_eq(node.stop(signal.SIGHUP, timeout=60), 0, f"SIGHUP ends the console node with 0: {node.err()!r}")
        check(node.err().endswith("stopping...\nnode stopped\n"), f"an orderly stop: {node.err()!r}")


if __name__ == "__main__":
    reload_thread_beside_the_hosts()
    console_stops_at_sighup()
    finish()

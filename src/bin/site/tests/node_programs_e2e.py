#!/usr/bin/env python3
"""A node host with a proxy route whose back end the node supervises (a python3 HTTP server),
driven with curl through the built QvServer: the proxied path reaches the back end, the rest
the host's static files, and the back end ends with the node."""

import json
import os
import signal
import time

from node_modes_e2e import Node, free_port
from site_support import TempDir, check, check_eq, curl, finish, write


def proxied_back_end():
    with TempDir() as d:
        port, backend_port = free_port(), free_port()
        site = os.path.join(d, "sites", "p")
        write(os.path.join(site, "index.html"), "site p")
        write(os.path.join(site, "backend", "api", "hello.txt"), "from the back end")
        write(os.path.join(d, "server.json"), json.dumps(
            {"schema": 1, "hosts": [{"name": "p", "root": "sites/p", "allow_process": True}]}))
        process = {"command": "python3", "args": ["-m", "http.server", "--bind", "127.0.0.1", str(backend_port)],
                   "cwd": "backend"}
        write(os.path.join(site, "private", "config", "host.json"), json.dumps(
            {"schema": 1, "name": "p", "domains": ["p.test"], "listen": {"http": [f"127.0.0.1:{port}"]},
             "routes": [{"path": "/api", "proxy": {"upstream": f"http://127.0.0.1:{backend_port}",
                                                   "process": process}}]}))
        node = Node(["--config", os.path.join(d, "server.json")])
        check(node.wait_for(r"\[p\] serving p\.test") is not None, f"started: {node.err()!r}")
        # The back end starts once the host is installed; until it listens the proxy answers 502.
        check(node.wait_for(r"python3 running as process \d+") is not None, f"supervised: {node.err()!r}")
        body, deadline = "", time.monotonic() + 20
        while body != "from the back end" and time.monotonic() < deadline:
            code, body, _ = curl(["-s", "-H", "Host: p.test", f"http://127.0.0.1:{port}/api/hello.txt"])
        check_eq(body, "from the back end", "the proxied path reaches the back end")
        check_eq(curl(["-s", "-H", "Host: p.test", f"http://127.0.0.1:{port}/"])[1], "site p",
                 "the rest is the host's static files")
        check_eq(node.stop(signal.SIGTERM), 0, "stopped")
        code, _, _ = curl(["-s", "--max-time", "2", f"http://127.0.0.1:{backend_port}/"])
        check(code != 0, "the back end ended with the node")


if __name__ == "__main__":
    proxied_back_end()
    finish()

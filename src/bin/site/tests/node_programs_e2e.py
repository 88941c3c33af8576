#!/usr/bin/env python3
"""A node host with a proxy route whose back end the node supervises (a python3 HTTP server),
driven with curl through the built QvServer: /qv-admin is the site administration's, the
page-call path the page calls', the proxied path reaches the back end, the rest the host's
static files, and the back end ends with the node. Then a supervised
python3-websockets echo back end behind an HTTP and HTTPS host, driven by its client. Last, a
server started with an ambient CAP_NET_BIND_SERVICE (as systemd's AmbientCapabilities= gives it)
starts its back end without it."""

import asyncio
import json
import os
import signal
import ssl
import subprocess
import sys
import time

import websockets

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
             "routes": [{"path": "/app", "qv": {}},
                        {"path": "/api", "proxy": {"upstream": f"http://127.0.0.1:{backend_port}",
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
        check_eq(curl(["-s", "-H", "Host: p.test", "-d", "", f"http://127.0.0.1:{port}/qv-admin/api/whoami"])[1],
                 '{"admin":null,"site":"p","success":true}', "/qv-admin is the site administration's")
        # The node has no database: the page calls answer a data call with their own 503.
        code, out, _ = curl(["-s", "-i", "-H", "Host: p.test", "-H", "Origin: http://p.test",
                             "-H", "Content-Type: application/json", "-d", '{"function":"qv.whoami"}',
                             f"http://127.0.0.1:{port}/app?/execute/qv.whoami"])
        check(out.startswith("HTTP/1.1 503") and "this node has no database connection" in out,
              f"the page-call path is the page calls': {out!r}")
        check_eq(node.stop(signal.SIGTERM), 0, "stopped")
        code, _, _ = curl(["-s", "--max-time", "2", f"http://127.0.0.1:{backend_port}/"])
        check(code != 0, "the back end ended with the node")


ECHO = """import asyncio, sys, websockets
async def echo(ws, path):
    async for message in ws:
        await ws.send(message)
async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1])):
        await asyncio.Future()
asyncio.run(main())
"""


def websocket_back_end():
    with TempDir() as d:
        http, https, backend_port = free_port(), free_port(), free_port()
        site = os.path.join(d, "sites", "w")
        write(os.path.join(site, "index.html"), "site w")
        write(os.path.join(site, "backend", "echo.py"), ECHO)
        write(os.path.join(d, "server.json"), json.dumps(
            {"schema": 1, "hosts": [{"name": "w", "root": "sites/w", "allow_process": True}]}))
        # The interpreter running this test has python3-websockets.
        process = {"command": sys.executable, "args": ["echo.py", str(backend_port)], "cwd": "backend"}
        write(os.path.join(site, "private", "config", "host.json"), json.dumps(
            {"schema": 1, "name": "w", "domains": ["w.test"], "certificate": {"self_signed": True},
             "redirect_http": False,
             "listen": {"http": [f"127.0.0.1:{http}"], "https": [f"127.0.0.1:{https}"]},
             "routes": [{"path": "/ws", "proxy": {"upstream": f"http://127.0.0.1:{backend_port}",
                                                  "process": process, "timeout_seconds": 30}}]}))
        node = Node(["--config", os.path.join(d, "server.json")])
        try:
            check(node.wait_for(r"\[w\] serving w\.test \(http \+ https") is not None, f"started: {node.err()!r}")
            check(node.wait_for(r"running as process \d+") is not None, f"supervised: {node.err()!r}")
            no_check = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            no_check.check_hostname = False
            no_check.verify_mode = ssl.CERT_NONE

            async def echoes(uri, port, context):
                deadline = time.monotonic() + 20
                while True:  # until the supervised back end listens (502 before)
                    try:
                        tls = {"ssl": context, "server_hostname": "w.test"} if context else {}
                        ws = await websockets.connect(uri, host="127.0.0.1", port=port, **tls,
                                                      open_timeout=10)
                        break
                    except websockets.exceptions.InvalidStatusCode:
                        if time.monotonic() > deadline:
                            raise
                        await asyncio.sleep(0.1)
                try:
                    got = []
                    for message in ("one", "two" * 10000):
                        await ws.send(message)
                        got.append(await asyncio.wait_for(ws.recv(), 10))
                    return got
                finally:
                    await ws.close()

            for uri, port, context in ((f"ws://w.test:{http}/ws", http, None),
                                       (f"wss://w.test:{https}/ws", https, no_check)):
                got = asyncio.run(echoes(uri, port, context))
                check_eq(got, ["one", "two" * 10000], f"echoes through {uri}")
        finally:
            check_eq(node.stop(signal.SIGTERM), 0, "stopped")


RAISE = ["setpriv", "--inh-caps", "+net_bind_service", "--ambient-caps", "+net_bind_service"]
NO_CAPABILITIES = "CapAmb:\t0000000000000000\n"


def ambient_prefix():
    """How this test starts a program with an ambient CAP_NET_BIND_SERVICE: setpriv, where the
    test may raise the capability, else inside a user namespace of its own; (None, why) where
    neither can."""
    why = ""
    for prefix in (RAISE, ["unshare", "-Ur"] + RAISE):
        try:
            done = subprocess.run(prefix + ["grep", "^CapAmb:", "/proc/self/status"], capture_output=True,
                                  text=True, timeout=30)
        except OSError as e:
            why = str(e)
            continue
        if done.returncode == 0 and done.stdout != NO_CAPABILITIES:
            return prefix, ""
        why = done.stderr.strip() or done.stdout.strip()
    return None, why


def back_end_without_ambient_capabilities():
    prefix, why = ambient_prefix()
    if prefix is None:
        print(f"skipped: an ambient CAP_NET_BIND_SERVICE can't be raised here ({why})")
        return
    with TempDir() as d:
        port = free_port()
        backend = os.path.join(d, "sites", "c", "backend")
        os.makedirs(backend)
        write(os.path.join(d, "server.json"), json.dumps(
            {"schema": 1, "hosts": [{"name": "c", "root": "sites/c", "allow_process": True}]}))
        process = {"command": "sh", "args": ["-c", "grep ^CapAmb: /proc/self/status > capamb.txt; exec sleep 600"],
                   "cwd": "backend"}
        write(os.path.join(d, "sites", "c", "private", "config", "host.json"), json.dumps(
            {"schema": 1, "name": "c", "domains": ["c.test"], "listen": {"http": [f"127.0.0.1:{port}"]},
             "routes": [{"path": "/api", "proxy": {"upstream": f"http://127.0.0.1:{free_port()}",
                                                   "process": process}}]}))
        node = Node(["--config", os.path.join(d, "server.json")], prefix=prefix)
        try:
            check(node.wait_for(r"sh running as process \d+") is not None, f"supervised: {node.err()!r}")
            with open(f"/proc/{node.proc.pid}/status") as f:
                server = [line + "\n" for line in f.read().splitlines() if line.startswith("CapAmb:")]
            check(server != [NO_CAPABILITIES], f"the server holds the ambient capability: {server}")
            written, deadline = "", time.monotonic() + 60
            while not written.endswith("\n") and time.monotonic() < deadline:
                time.sleep(0.05)
                if os.path.exists(os.path.join(backend, "capamb.txt")):
                    with open(os.path.join(backend, "capamb.txt")) as f:
                        written = f.read()
            check_eq(written, NO_CAPABILITIES, "the back end holds no ambient capability")
        finally:
            check_eq(node.stop(signal.SIGTERM), 0, "stopped")


if __name__ == "__main__":
    proxied_back_end()
    websocket_back_end()
    back_end_without_ambient_capabilities()
    finish()

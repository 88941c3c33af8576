"""The node modes end to end: QvServer --config and --data with real clients (curl and python
raw sockets): hosts routed by Host on one shared listener, the front's own answers (421, 413,
the busy answer, silent refusals), failed starts, SIGTERM during a download, and the data
folder's first run, import, mend and folder choice."""
import glob
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

from site_support import (QVSERVER, TempDir, check, check_eq, clean_env, curl, finish, free_port, free_ports,  # noqa: F401
                          run, stop_process, write)

BUSY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 2\r\n"
        b"Connection: close\r\n\r\n")
DEFAULT_SETTINGS = '{\n  "schema": 1,\n  "admin": { "plain": true },\n  "hosts": []\n}'


class Node:
    """A QvServer in a node mode; its standard error is collected by a reader thread."""

    def __init__(self, args, env=None, preexec_fn=None, prefix=()):
        """`prefix`: a program that execs QvServer in its place (setpriv and the like)."""
        self.proc = subprocess.Popen(list(prefix) + [QVSERVER] + list(args), env=env or clean_env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self._err = ""
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        for raw in iter(self.proc.stderr.readline, b""):
            with self._lock:
                self._err += raw.decode(errors="replace")

    def err(self):
        with self._lock:
            return self._err

    def wait_for(self, pattern, timeout=120):
        """The first match of `pattern` on standard error, waiting at most `timeout` seconds: a
        deadline only a hung node reaches, as a sanitizer build on a busy machine starts slowly."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(pattern, self.err())
            if m or self.proc.poll() is not None:
                return m or re.search(pattern, self.err())
            time.sleep(0.02)
        return None

    def stop(self, sig=signal.SIGTERM, timeout=60):
        return stop_process(self.proc, [self._thread], sig, timeout)


def make_config(root, hosts, extra=None):
    """server.json with `hosts` (name, domains, port, more host.json keys); each site's index.html
    says "site {name}"."""
    server = {"schema": 1, "hosts": [{"name": n, "root": f"sites/{n}"} for n, _, _, _ in hosts]}
    server.update(extra or {})
    write(os.path.join(root, "server.json"), json.dumps(server))
    for name, domains, port, more in hosts:
        site = os.path.join(root, "sites", name)
        host = {"schema": 1, "name": name, "domains": domains, "listen": {"http": [f"127.0.0.1:{port}"]}}
        host.update(more or {})
        write(os.path.join(site, "private", "config", "host.json"), json.dumps(host))
        write(os.path.join(site, "index.html"), f"site {name}")
    return os.path.join(root, "server.json")


def status_of(args):
    code, out, _ = curl(["-o", "/dev/null", "-w", "%{http_code}"] + args)
    return out if code == 0 else f"curl {code}"


def raw_answer(sock, limit=5.0):
    """One answer (head and Content-Length body) from a kept-alive socket."""
    sock.settimeout(limit)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    m = re.search(rb"Content-Length: (\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def read_to_close(sock, limit=5.0):
    sock.settimeout(limit)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    except ConnectionResetError:
        return data


def connect_from(source, port):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def log_lines(pattern):
    lines = []
    for path in sorted(glob.glob(pattern)):
        with open(path) as f:
            lines += [json.loads(line) for line in f if line.strip()]
    return lines


def config_routing():
    with TempDir() as d:
        port = free_port()
        config = make_config(d, [("a", ["a.test", "www.a.test"], port, {"limits": {"max_body": 8192}}),
                                 ("b", ["b.test"], port, {"limits": {"max_body": 65536}})])
        write(os.path.join(d, "sites", "a", "big.txt"), "x" * (24 << 20))
        node = Node(["--config", config])
        m = node.wait_for(r"http listening on 127\.0\.0\.1:(\d+)")
        check(m is not None, f"listen.started: {node.err()!r}")
        if m is None:
            node.stop()
            return
        at = f"http://127.0.0.1:{m.group(1)}"
        check(node.wait_for(r"\[b\] serving b\.test \(http, 32 workers\)") is not None, "host.started of b")
        check_eq(node.err().count("listening on"), 1, "two hosts share one listener")
        # Routed by Host.
        check_eq(curl(["-H", "Host: a.test", at + "/"])[1], "site a", "Host a.test")
        check_eq(curl(["-H", "Host: WWW.A.TEST:8080", at + "/"])[1], "site a", "Host www.a.test with a port")
        check_eq(curl(["-H", "Host: b.test", at + "/"])[1], "site b", "Host b.test")
        check_eq(status_of(["-H", "Host: c.test", at + "/"]), "421", "no host for the name")
        # 413 for the host with the smaller limit; the other host takes the same body.
        body = ["-H", "Expect:", "-X", "POST", "--data-binary", "x" * 10000]
        check_eq(status_of(body + ["-H", "Host: a.test", at + "/"]), "413", "a body over a's max_body")
        check_eq(status_of(body + ["-H", "Host: b.test", at + "/"]), "405", "the same body reaches b")
        # A kept-alive connection asking for another host gets 421 and is closed.
        with socket.create_connection(("127.0.0.1", int(m.group(1)))) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n")
            check(raw_answer(s).endswith(b"site a"), "first request on the kept connection")
            s.sendall(b"GET / HTTP/1.1\r\nHost: b.test\r\n\r\n")
            check(raw_answer(s).startswith(b"HTTP/1.1 421 Misdirected Request\r\n"), "421 on the kept connection")
            check_eq(read_to_close(s), b"", "closed after the 421")
        # SIGTERM during a download: the answer completes, then the node stops.
        out = os.path.join(d, "download")
        download = subprocess.Popen(["curl", "-sS", "--limit-rate", "8M", "-o", out, "-H", "Host: a.test",
                                     at + "/big.txt"], stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (not os.path.exists(out) or os.path.getsize(out) == 0):
            time.sleep(0.02)
        check(os.path.exists(out) and os.path.getsize(out) > 0, "the download began")
        status = node.stop(signal.SIGTERM)
        check_eq(download.wait(timeout=30), 0, "the download finished")
        check_eq(os.path.getsize(out), 24 << 20, "the whole file arrived")
        check_eq(status, 0, "--config ends with 0")
        check_eq(node.err().count("stopping...\n"), 1, "stopping... once")
        # The access lines: a host's under logs/hosts/<host>/, the 421 without a host.
        a_lines = log_lines(os.path.join(d, "logs", "hosts", "a", "access-*.jsonl"))
        check(any(l["fields"]["status"] == 413 for l in a_lines), "the 413 is logged under host a")
        check(any(l["fields"]["path"] == "/big.txt" for l in a_lines), "the download is logged under host a")
        plain = log_lines(os.path.join(d, "logs", "access-*.jsonl"))
        check(any(l["fields"]["status"] == 421 and "host" not in l for l in plain), "the 421 has no host")


def config_front_refusals():
    with TempDir() as d:
        port = free_port()
        config = make_config(d, [("a", ["a.test"], port, None)], {"defaults": {"workers": 1, "queue": 0}})
        node = Node(["--config", config])
        check(node.wait_for(r"\[a\] serving a\.test") is not None, f"started: {node.err()!r}")
        # The front's one place is held by an idle socket: the next connection gets the busy
        # answer on the accept thread.
        with connect_from("127.0.0.5", port) as idle:
            with connect_from("127.0.0.6", port) as busy:
                check_eq(read_to_close(busy), BUSY, "the busy answer byte for byte")
            check(node.wait_for(r"127\.0\.0\.6 - - 503 0B queue full") is not None, "conn.busy on standard error")
        check_eq(node.stop(), 0, "stopped")
        busy_lines = [l for l in log_lines(os.path.join(d, "logs", "node-*.jsonl")) if l["event"] == "conn.busy"]
        check_eq([(l["level"], l["msg"]) for l in busy_lines], [("warn", "127.0.0.6 - - 503 0B queue full")],
                 "one conn.busy event")
    with TempDir() as d:
        port = free_port()
        config = make_config(d, [("a", ["a.test"], port, None)],
                             {"defaults": {"per_ip": {"connections": 2}}, "access": {"deny": ["127.0.0.3"]}})
        node = Node(["--config", config])
        check(node.wait_for(r"\[a\] serving a\.test") is not None, f"started: {node.err()!r}")
        # The node's per-client limit (2) and its access lists close without a word.
        held = [connect_from("127.0.0.2", port), connect_from("127.0.0.2", port)]
        with connect_from("127.0.0.2", port) as third:
            check_eq(read_to_close(third), b"", "the third connection from 127.0.0.2")
        with connect_from("127.0.0.3", port) as denied:
            check_eq(read_to_close(denied), b"", "a denied address")
        code, body, _ = curl(["--interface", "127.0.0.4", "-H", "Host: a.test", f"http://127.0.0.1:{port}/"])
        check_eq((code, body), (0, "site a"), "another client is served")
        for s in held:
            s.close()
        check_eq(node.stop(), 0, "stopped")


def config_failed_starts():
    with TempDir() as d:
        port = free_port()
        # Certificate files that hold no certificate: the host is loaded, its start fails.
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        write(cert, "not a certificate\n")
        write(key, "not a key\n")
        config = make_config(d, [("p", ["p.test"], port, {
            "listen": {"http": [f"127.0.0.1:{port}"], "https": [f"127.0.0.1:{free_port()}"]},
            "certificate": {"cert": cert, "key": key}})])
        status, _, err = run(["--config", config])
        check_eq(status, 1, "every host failing ends with 1")
        check(re.search(r"\[p\] not started: \S*/host\.json: certificate: ", err), f"host.failed: {err!r}")
        check(err.endswith("node stopped\nError: no host could be started (see the problems reported above)\n"),
              f"every host failing: {err!r}")
    with TempDir() as d:
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            config = make_config(d, [("a", ["a.test"], taken.getsockname()[1], None)])
            status, _, err = run(["--config", config])
        check_eq(status, 1, "every address taken ends with 1")
        check(err.endswith("Error: nothing could be served: no address could be bound\n"), f"no address: {err!r}")
        check("can't listen on 127.0.0.1:" in err, "listen.failed names the address")
    with TempDir() as d:
        # One host left out by the loader: its problem, the line after it, and the other host runs.
        port = free_port()
        config = make_config(d, [("a", ["a.test"], port, None), ("b", ["b.test"], port, None)])
        os.remove(os.path.join(d, "sites", "b", "private", "config", "host.json"))
        node = Node(["--config", config])
        check(node.wait_for(r"\[a\] serving a\.test") is not None, f"one host left out: {node.err()!r}")
        check(re.search(r'host "b": no host\.json at .*; host not loaded\nstarting without the hosts reported above\n', node.err()) is not None,
              f"the left-out host's lines: {node.err()!r}")
        check_eq(curl(["-H", "Host: a.test", f"http://127.0.0.1:{port}/"])[1], "site a", "the other host serves")
        check_eq(node.stop(), 0, "stopped")
        # A model folder that doesn't load stops the mode as it stops single-site mode.
        status, _, err = run(["--config", config, "--model", d])
        check(status == 1 and f"Error: loading the model from {d}\n" in err, f"--model: {err!r}")
        check("listening" not in err, "nothing listens when the model can't be loaded")
    with TempDir() as d:
        config = make_config(d, [])
        node = Node(["--config", config])
        check(node.wait_for(r"starting 0 host\(s\)") is not None, f"a node without hosts: {node.err()!r}")
        check_eq(node.stop(), 0, "a node without hosts stops with 0")
        check("listening" not in node.err(), "nothing listens")


def data_folder_runs():
    with TempDir() as d:
        folder = os.path.join(d, "data")
        node = Node(["--data", folder])
        check(node.wait_for(r"Press Ctrl\+C to stop\.\n") is not None, f"first run: {node.err()!r}")
        check_eq(node.stop(signal.SIGINT), 0, "first run ends with 0")
        first_run = re.escape(f"QvServer 0.2.0\nData folder: {folder} (new)\n") + (
            r"Setup code: [A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}   \(asked for once, when the first administrator "
            r"signs in\)\n(The usual admin port, 9443, is in use on this machine, so another is used\.\n)?"
            r"Server administration: http://localhost:94(4[3-9]|5[0-3])\n"
            r"For programs: http://localhost:94(3[2-9]|4[0-2])   \(with a token, made in Server administration\)\n"
            r"No sites yet: add them in Server administration\.\nPress Ctrl\+C to stop\.\nstopping\.\.\.\n")
        check(re.fullmatch(first_run, node.err()) is not None, f"the first run's lines: {node.err()!r}")
        stored = subprocess.run(["sqlite3", os.path.join(folder, "node.db"),
                                 "SELECT value FROM documents WHERE key = 'settings'"],
                                capture_output=True, text=True).stdout
        check_eq(stored, DEFAULT_SETTINGS + "\n", "the default settings document")
        # The second run is not new.
        node = Node(["--data", folder])
        check(node.wait_for(r"Press Ctrl\+C") is not None, "second run")
        node.stop()
        check(f"Data folder: {folder}\n" in node.err(), f"second run is not new: {node.err()!r}")

    with TempDir() as d:
        port = free_port()
        make_config(d, [("shop", ["shop.test"], port, None)])
        write(os.path.join(d, "server.json.imported"), "an earlier import")
        node = Node(["--data", d])
        check(node.wait_for(r"Press Ctrl\+C") is not None, f"import: {node.err()!r}")
        code, body, _ = curl(["-H", "Host: shop.test", f"http://127.0.0.1:{port}/"])
        check_eq((code, body), (0, "site shop"), "the imported host serves")
        check_eq(node.stop(), 0, "import run ends with 0")
        err = node.err()
        check(f"The settings in {d}/server.json were taken into the node's store.\n" in err, f"import line: {err!r}")
        check(f"Data folder: {d}\n" in err and "Serving 1 site.\n" in err, f"import lines: {err!r}")
        # An earlier server.json.imported is never replaced, so server.json stays.
        with open(os.path.join(d, "server.json.imported")) as f:
            check_eq(f.read(), "an earlier import", "the earlier import is kept")
        check(os.path.exists(os.path.join(d, "server.json")), "server.json stays when the rename can't be made")
        lines = log_lines(os.path.join(d, "logs", "hosts", "shop", "access-*.jsonl"))
        check_eq([l["host"] for l in lines], ["shop"], "the host's access line under logs/hosts/shop")

    with TempDir() as d:
        port = free_port()
        make_config(d, [("shop", ["shop.test"], port, None)])
        node = Node(["--data", d])
        check(node.wait_for(r"Press Ctrl\+C") is not None, "import with rename")
        node.stop()
        check(os.path.exists(os.path.join(d, "server.json.imported")) and
              not os.path.exists(os.path.join(d, "server.json")), "server.json renamed to server.json.imported")

    with TempDir() as d:
        os.makedirs(os.path.join(d, "server.json"))
        status, _, err = run(["--data", d])
        check_eq((status, err), (1, f"Error: reading {d}/server.json\n\nCaused by:\n    Is a directory\n"),
                 "server.json as a folder")
        stored = subprocess.run(["sqlite3", os.path.join(d, "node.db"), "SELECT count(*) FROM documents"],
                                capture_output=True, text=True).stdout
        check_eq(stored, "0\n", "nothing stored when server.json can't be read")

    with TempDir() as d:
        from_env = os.path.join(d, "from-env")
        given = os.path.join(d, "given")
        node = Node([], env=clean_env(QV_DATA=from_env))
        check(node.wait_for(r"Press Ctrl\+C") is not None, "QV_DATA")
        node.stop()
        check(f"Data folder: {from_env} (new)\n" in node.err(), f"QV_DATA names the folder: {node.err()!r}")
        node = Node(["--data", given], env=clean_env(QV_DATA=from_env))
        check(node.wait_for(r"Press Ctrl\+C") is not None, "--data over QV_DATA")
        node.stop()
        check(f"Data folder: {given} (new)\n" in node.err(), f"--data wins: {node.err()!r}")


if __name__ == "__main__":
    config_routing()
    config_front_refusals()
    config_failed_starts()
    data_folder_runs()
    finish()

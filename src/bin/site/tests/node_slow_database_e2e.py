# Parts run apart: host_silent host_full_backlog node_silent
"""A database that doesn't answer holds no start, end to end: QvServer --service under a stand-in
for systemd, three hosts on one plain address (a, the default, db and z). A host's own database
is a server that accepts and never writes, or one that never completes a connection (a listener
whose backlog is already full); the node's own database is the first kind. While that database
stays silent, READY=1 comes, every host's pages answer, db's page calls answer 503 with
Retry-After without waiting on it, and the status line and /health say why; once the database
answers (the stand-in pipes every connection to the test cluster) the page calls answer 200. A
SIGTERM while the check waits in its read ends the node at once: the check's connection is
closed by the node before the database ever answers."""
import json
import os
import select
import signal
import socket
import sys
import threading
import time
import urllib.error
import urllib.request

from site_support import NotifySocket, PgDatabase, TempDir, check, check_eq, clean_env, finish, pg_env, write
from node_modes_e2e import Node, free_ports

STARTING = "STATUS=starting\nEXTEND_TIMEOUT_USEC=120000000"
STOPPING = "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=15000000"
READY = "READY=1\nSTATUS=running"

PG = pg_env()


class SilentDatabase:
    """A stand-in for a database server that doesn't answer. With `full_backlog`, its listener's
    backlog is full, so no connection completes; otherwise it accepts and reads, and never writes.
    `release()` makes it the test cluster: every connection held and every later one is piped
    there, with what it sent meanwhile. Counts the connections it took and those the client
    closed while they were held."""

    def __init__(self, full_backlog):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0 if full_backlog else 16)
        self.port = self.listener.getsockname()[1]
        self.released = threading.Event()
        self.lock = threading.Lock()
        self.accepted = 0
        self.closed_held = 0
        self.fillers = []
        if full_backlog:
            self._fill()
        else:
            threading.Thread(target=self._accept, daemon=True).start()

    def _fill(self):
        """Connections nobody accepts, until one doesn't complete: the backlog is full."""
        for _ in range(16):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(s)
            _, writable, _ = select.select([], [s], [], 0.5)
            if not writable:
                return
        raise RuntimeError("the backlog never filled")

    def release(self):
        self.released.set()
        if self.fillers:
            for s in self.fillers:
                s.close()
            threading.Thread(target=self._accept, daemon=True).start()

    def counts(self):
        with self.lock:
            return self.accepted, self.closed_held

    def _accept(self):
        while True:
            conn, _ = self.listener.accept()
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        held = b""
        conn.settimeout(0.05)
        while not self.released.is_set():
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                data = b""
            if not data:
                with self.lock:
                    self.closed_held += 1
                conn.close()
                return
            held += data
        conn.settimeout(None)
        up = socket.create_connection((PG["PGHOST"], int(PG["PGPORT"])))
        up.sendall(held)
        threading.Thread(target=pipe, args=(up, conn), daemon=True).start()
        pipe(conn, up)


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def make_node(root, port, admin_port, db_url, own):
    """Hosts a (default), db and z on 127.0.0.1:port, each with a page-call route; the database
    is db's own with `own`, else the node's."""
    connection = {"url": db_url, "password": "${env:QV_E2E_DB_PASSWORD}"}
    settings = {"schema": 1, "admin": {"plain": True, "listen": [f"127.0.0.1:{admin_port}"]},
                "api": {"enabled": False}, "hosts": [{"name": n, "root": f"sites/{n}"} for n in ("a", "db", "z")]}
    if not own:
        settings["connection"] = connection
    write(os.path.join(root, "server.json"), json.dumps(settings))
    for n in ("a", "db", "z"):
        host = {"schema": 1, "name": n, "domains": [f"{n}.test"], "default": n == "a",
                "listen": {"http": [f"127.0.0.1:{port}"]}, "routes": [{"path": "/app", "qv": {}}]}
        if own and n == "db":
            host["connection"] = connection
        write(os.path.join(root, "sites", n, "private", "config", "host.json"), json.dumps(host))
        write(os.path.join(root, "sites", n, "index.html"), f"site {n}")
    return os.path.join(root, "server.json")


def fetch(port, host, path="/", body=None):
    """(status, headers, body) of one request; a deadline only a hang reaches."""
    headers = {"Host": f"{host}.test:{port}"}
    if body is not None:
        headers.update({"Content-Type": "application/json", "Origin": f"http://{host}.test:{port}"})
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers,
                                     data=body.encode() if body is not None else None)
    try:
        with urllib.request.urlopen(request, timeout=120) as answer:
            return answer.status, answer.headers, answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def page_call(port, host):
    return fetch(port, host, "/app?/execute/qv.whoami", json.dumps({"function": "qv.whoami"}))


def health(admin_port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{admin_port}/health", timeout=60) as answer:
            return answer.status, json.loads(answer.read())["status"]
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())["status"]


def next_status(notify, start):
    """The first status notification that starts with `start`, skipping other running texts."""
    while True:
        message = notify.next()
        if message is None or message.startswith(start):
            return message


def run_case(full_backlog, own):
    what = ("a backlog that is full" if full_backlog else "a server that never writes") + \
           (" as db's own database" if own else " as the node's database")
    with TempDir() as root, PgDatabase() as database:
        silent = SilentDatabase(full_backlog)
        port, admin_port = free_ports(2)
        config = make_node(root, port, admin_port, f"postgres://{PG['QV_PG_SUPERUSER']}@127.0.0.1:{silent.port}/"
                                                  f"{database.name}", own)
        notify = NotifySocket(root)
        node = Node(["--service", "--config", config],
                    env=clean_env(NOTIFY_SOCKET=notify.path, QV_E2E_DB_PASSWORD=database.password))
        try:
            check_eq(notify.next(), STARTING, f"{what}: starting")
            ready = next_status(notify, "READY=1")
            check(ready is not None and ready.startswith(READY), f"{what}: READY=1 while it is silent: {ready!r}")
            check(not silent.released.is_set(), "the database is still silent")
            # Every host's pages, the default one's included, while the database stays silent.
            for n in ("a", "db", "z"):
                status, _, body = fetch(port, n)
                check_eq((status, body), (200, f"site {n}"), f"{what}: {n}'s page while the database is silent")
            # The page calls that need that database are refused without waiting on it; the others
            # have no database at all.
            status, headers, body = page_call(port, "db")
            check_eq((status, headers.get("Retry-After"), json.loads(body).get("error")),
                     (503, "2", "the database is unavailable"), f"{what}: db's page call")
            if not own:
                check_eq(page_call(port, "z")[0], 503, f"{what}: z uses the node's database too")
            # The check's connection is still held open: the answer didn't come from a read that
            # ran out of time, nor from another connection.
            if not full_backlog:
                check_eq(silent.counts(), (1, 0), f"{what}: one connection, the check's, still held")
            check_eq(health(admin_port), (503, "degraded"), f"{what}: /health is degraded meanwhile")
            # The status line says why (it may have been sent with READY=1 already).
            why = "database 127.0.0.1:" + str(silent.port) + "/" + database.name
            texts = [m for m in notify.messages if m.startswith(READY)]
            if not any(why in m for m in texts):
                texts.append(next_status(notify, READY + "; ") or "")
            check(any(f"db: {why}" in m for m in texts), f"{what}: the status line names db's database: {texts}")
            if own:
                silent.release()
                deadline = time.monotonic() + 120  # only a hang reaches it: the check retries every 2 s
                while page_call(port, "db")[0] != 200 and time.monotonic() < deadline:
                    time.sleep(0.1)
                status, _, body = page_call(port, "db")
                check_eq((status, json.loads(body).get("success")), (200, True), f"{what}: db's page call once it answers")
                check_eq(health(admin_port), (200, "ok"), f"{what}: /health is ok again")
                check_eq(page_call(port, "a")[0], 503, f"{what}: a has no database")
            node.proc.send_signal(signal.SIGTERM)
            check_eq(next_status(notify, "STOPPING=1"), STOPPING, f"{what}: stopping")
            # The node's check waits in a read of 60 s; the stop doesn't wait for it.
            try:
                code = node.proc.wait(timeout=40)
            except Exception:
                code = "still running"
            check_eq(code, 0, f"{what}: the service ends with 0 while the database is silent")
            if not own and not full_backlog:
                check(not silent.released.is_set(), "the database never answered")
                check_eq(silent.counts(), (1, 1), f"{what}: the one check connection was closed by the stop")
        finally:
            if node.proc.poll() is None:
                node.proc.kill()
                node.proc.wait(timeout=10)
            notify.close()
            silent.release()  # lets the cluster drop the database


def main():
    part = sys.argv[1] if len(sys.argv) > 1 else "all"
    if part in ("host_silent", "all"):
        run_case(full_backlog=False, own=True)
    if part in ("host_full_backlog", "all"):
        run_case(full_backlog=True, own=True)
    if part in ("node_silent", "all"):
        run_case(full_backlog=False, own=False)


if __name__ == "__main__":
    main()
    finish()

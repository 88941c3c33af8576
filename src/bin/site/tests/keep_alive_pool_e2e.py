"""A client's pool of 16 kept-alive connections from one address, the per-address limit, as a
proxy in front of the server keeps it: the server closes each connection after its 100th answer,
and the client opens its replacement at once, before it closes the old one. For 10 s, against
single-site mode and a node, plain and HTTPS at once (from two addresses): no request fails, and
each connection has been replaced many times."""
# Parts run apart: node single_site
import re
import socket
import sys
import threading
import time

from connection_flood_e2e import TLS_CONTEXT
from node_modes_e2e import Node, free_port, make_config, raw_answer
from site_support import Running, TempDir, check, check_eq, clean_env, finish, write

CONNECTIONS = 16
SECONDS = 10
MAX_REQUESTS = 100  # what the server allows a connection


class Pool:
    """CONNECTIONS threads, one a kept-alive connection from `source` to `port`, each asking
    for / again and again until `stop_at`; a connection the server closes after an answer that
    says so is replaced by a new one, opened before the old one is closed."""

    def __init__(self, source, port, tls, host, want_status):
        self.source, self.port, self.tls, self.host, self.want = source, port, tls, host, want_status
        self.request = f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
        self.lock = threading.Lock()
        self.answered = self.replaced = 0
        self.failures = []

    def connect(self):
        raw = socket.socket()
        raw.settimeout(60)  # only a hang reaches it
        raw.bind((self.source, 0))
        raw.connect(("127.0.0.1", self.port))
        return TLS_CONTEXT.wrap_socket(raw, server_hostname=self.host) if self.tls else raw

    @staticmethod
    def answer(s):
        """(status, whether it says the connection closes), or None when it closed first."""
        data = raw_answer(s, limit=60)  # only a hang reaches the limit
        head, sep, _ = data.partition(b"\r\n\r\n")
        if not sep:
            return None
        return int(head[9:12]), re.search(rb"\r\nConnection: close(\r\n|$)", head) is not None

    def fail(self, what):
        with self.lock:
            self.failures.append(what)

    def run(self, stop_at):
        try:
            s = self.connect()
        except OSError as e:
            return self.fail(f"connect: {e}")
        served = 0
        try:
            while time.monotonic() < stop_at:
                try:
                    s.sendall(self.request)
                    got = self.answer(s)
                except OSError as e:
                    got, error = None, e
                else:
                    error = None
                if got is None:
                    return self.fail(f"request {served + 1} of a connection: "
                                     f"{error or 'closed without an answer'}")
                status, closes = got
                served += 1
                with self.lock:
                    self.answered += 1
                if status != self.want:
                    return self.fail(f"status {status}")
                if closes:
                    if served != MAX_REQUESTS:
                        return self.fail(f"closed after {served} answers")
                    try:
                        replacement = self.connect()
                    except OSError as e:
                        return self.fail(f"the replacement's connect: {e}")
                    s.close()
                    s, served = replacement, 0
                    with self.lock:
                        self.replaced += 1
        finally:
            s.close()


def run_pools(name, pools):
    stop_at = time.monotonic() + SECONDS
    threads = [threading.Thread(target=p.run, args=(stop_at,), daemon=True)
               for p in pools for _ in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=SECONDS + 120)
    for p in pools:
        scheme = "https" if p.tls else "http"
        print(f"{name} {scheme}: {p.answered} answered, {p.replaced} connections replaced, "
              f"{len(p.failures)} failed", flush=True)
        check_eq(p.failures[:5], [], f"{name} {scheme}: no request fails")
        # The case shows something only if the connections came to their last answer.
        check(p.replaced >= CONNECTIONS, f"{name} {scheme}: each connection replaced: {p.replaced}")


def single_site():
    with TempDir() as root:
        site = f"{root}/site"
        write(f"{site}/index.html", "site one")
        env = clean_env(SITE_ROOT=site, SITE_NO_MODEL="1", SITE_HTTP="127.0.0.1:0", SITE_HTTPS="127.0.0.1:0",
                        SITE_SELF_SIGNED="1")
        server = Running(env, root, expect_listeners=2, timeout=120)
        try:
            check_eq((len(server.ports["http"]), len(server.ports["https"])), (1, 1), "both listeners")
            # The plain listener sends every request on to HTTPS: its answer is the redirect, kept alive.
            run_pools("single-site", [Pool("127.0.0.3", server.ports["http"][0], False, "one.test", 308),
                                      Pool("127.0.0.4", server.ports["https"][0], True, "one.test", 200)])
        finally:
            server.stop()


def node():
    with TempDir() as root:
        http, https = free_port(), free_port()
        listen = {"http": [f"127.0.0.1:{http}"], "https": [f"127.0.0.1:{https}"]}
        config = make_config(root, [("a", ["a.test"], http, {"listen": listen, "redirect_http": False,
                                                             "certificate": {"self_signed": True}})])
        n = Node(["--config", config])
        try:
            check(n.wait_for(r"\[a\] serving a\.test \(http \+ https"), f"the host started: {n.err()}")
            check(n.wait_for(rf"https listening on 127\.0\.0\.1:{https}"), f"the https listener: {n.err()}")
            run_pools("node", [Pool("127.0.0.3", http, False, "a.test", 200),
                               Pool("127.0.0.4", https, True, "a.test", 200)])
        finally:
            n.stop()


def main():
    parts = sys.argv[1:] or ["node", "single_site"]
    if "node" in parts:
        node()
    if "single_site" in parts:
        single_site()
    finish()


if __name__ == "__main__":
    main()

"""A node stopped (SIGTERM) and started again while clients keep asking: twenty clients on new
and kept-alive connections, plain and TLS, for six hosts that share one plain and one TLS
address. Every answer is the named host's own, never a 421 and never another host's; a
connection closed without an answer, a refused one or the short busy answer of a stopping host
is what a stop may give."""
import json
import os
import signal
import socket
import ssl
import threading
import time

from node_modes_e2e import BUSY, Node, free_ports, raw_answer
from site_support import TempDir, check, check_eq, finish, write

NAMES = [f"h{i}" for i in range(6)]
CLIENTS = 20
ROUNDS = 3


def make_config(root, plain, tls):
    write(os.path.join(root, "server.json"),
          json.dumps({"schema": 1, "hosts": [{"name": n, "root": f"sites/{n}"} for n in NAMES]}))
    for n in NAMES:
        host = {"schema": 1, "name": n, "domains": [f"{n}.test"], "default": n == NAMES[0],
                "listen": {"http": [f"127.0.0.1:{plain}"], "https": [f"127.0.0.1:{tls}"]},
                "certificate": {"self_signed": True}, "redirect_http": False}
        site = os.path.join(root, "sites", n)
        write(os.path.join(site, "private", "config", "host.json"), json.dumps(host))
        write(os.path.join(site, "index.html"), f"site {n}")
    return os.path.join(root, "server.json")


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.answered = 0
        self.busy = 0
        self.wrong = []

    def judge(self, answer, name):
        """True when the named host answered and the connection may go on."""
        with self.lock:
            if not answer:
                return False
            if answer == BUSY:
                self.busy += 1
                return False
            if answer.startswith(b"HTTP/1.1 200 OK\r\n") and answer.endswith(f"\r\n\r\nsite {name}".encode()):
                self.answered += 1
                return True
            self.wrong.append((name, answer.split(b"\r\n")[0], answer[-16:]))
            return False

    def count(self):
        with self.lock:
            return self.answered


def client(t, plain, tls, tally, done):
    # Plain connections closed after one request, plain ones kept for five, TLS ones kept for five.
    kind = t % 3
    tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls_context.check_hostname = False
    tls_context.verify_mode = ssl.CERT_NONE
    i = 0
    while not done.is_set():
        name = NAMES[(i + t) % len(NAMES)]
        i += 1
        try:
            s = socket.create_connection(("127.0.0.1", tls if kind == 2 else plain), timeout=30)
        except OSError:
            time.sleep(0.005)  # refused between a stop and the next start's bind
            continue
        try:
            if kind == 2:
                s = tls_context.wrap_socket(s, server_hostname=f"{name}.test")
            keep = "" if kind else "Connection: close\r\n"
            for _ in range(1 if kind == 0 else 5):
                s.sendall(f"GET / HTTP/1.1\r\nHost: {name}.test\r\n{keep}\r\n".encode())
                if not tally.judge(raw_answer(s, 30), name):
                    break
        except OSError:  # a stop closed it (ssl.SSLError is one too)
            pass
        finally:
            s.close()


def main():
    with TempDir() as d:
        plain, tls = free_ports(2)
        config = make_config(d, plain, tls)
        started = r"\[h5\] serving"

        def start():
            node = Node(["--config", config])
            check(node.wait_for(started) is not None, f"the node started: {node.err()[-2000:]!r}")
            return node

        node = start()
        tally = Tally()
        done = threading.Event()
        threads = [threading.Thread(target=client, args=(t, plain, tls, tally, done), daemon=True)
                   for t in range(CLIENTS)]
        for th in threads:
            th.start()

        def served_again(what):
            # A deadline only a hang reaches.
            goal = tally.count() + 3 * CLIENTS
            deadline = time.monotonic() + 120
            while tally.count() < goal and time.monotonic() < deadline:
                time.sleep(0.01)
            check(tally.count() >= goal, f"clients served {what}")

        try:
            for r in range(ROUNDS):
                served_again(f"before stop {r}")
                check_eq(node.stop(signal.SIGTERM), 0, f"stop {r} ends with 0")
                node = start()
            served_again("after the last start")
        finally:
            done.set()
            for th in threads:
                th.join(timeout=60)
            node.stop(signal.SIGTERM)
        check(not tally.wrong, f"{len(tally.wrong)} answer(s) not the named host's own, such as {tally.wrong[:5]}")
        print(f"{tally.answered} answered, {tally.busy} busy")


if __name__ == "__main__":
    main()
    finish()

"""Slow readers end to end, at the default pool sizes: clients that ask for a large answer (an
8 MiB file, the same through a back end, or 2 MiB of the worker's) with a receive buffer of 4 KiB
and then read it a byte every 5 s, at 4, 9 or 12 KiB/s, or (with the system's buffer) at 64 KiB/s,
every one opened again as soon as the server cuts it. Meanwhile a good client on 127.0.0.2 opens
new plain and HTTPS connections to the attacked host and to another: every one is answered within
10 s (a refused one may try once more after Retry-After); two honest clients read 1.25 MiB of the
large answer at 100 KiB/s each without being cut. After each attack the server's threads and
descriptors come back to their count. One table of cases: a node whose hosts share a plain and a
TLS listener, and single-site mode (a pool of 64). The answers wait on their readers without a
pool's place; the proxying host has 16 places to wait in, so that past them the readers under
8 KiB/s are cut, and only there."""
# Runs alone
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

from connection_flood_e2e import TLS_CONTEXT, back_to, one_request, percentile, settled_counts, stop_attack
from node_modes_e2e import Node, free_port, make_config
from site_support import BINARY_DIR, Running, TempDir, check, check_eq, clean_env, finish, write

GOOD = "127.0.0.2"
BIG = 8 << 20
ATTACK_SECONDS = 20
ANSWER_WITHIN = 10.0
HONEST_BYTES = 1280 << 10
HONEST_PACE = 100 << 10  # bytes a second
# (bytes a read, seconds between reads, receive buffer or None for the system's)
PACES = {"byte": (1, 5.0, 4096), "4k": (410, 0.1, 4096), "9k": (922, 0.1, 4096), "12k": (1229, 0.1, 4096),
         "64k": (6554, 0.1, None)}
SLOW = ("byte", "4k")  # the paces under 8 KiB/s
WORKER = "worker"  # the path that stands for the worker's answer: a call of `big`
WORKER_BYTES = 2 << 20
TEST_WORKER = os.path.join(os.environ.get("QV_TEST_WORKER_DIR", os.path.join(BINARY_DIR, "qv-worker")),
                           "qv_test_worker")
WAIT_PLACES = {"p.test": 16}  # the hosts that set `waiting_clients`; the others have 1,024

# name, server, attacked host, TLS, connections, addresses, pace, the large answer's path, the
# good client's (host, path, expected status) on that host and another
CASES = [
    ("node TLS static", "node", "a.test", True, 32, 2, "byte", "/big.txt"),
    ("node plain proxied", "node", "p.test", False, 105, 7, "4k", "/api/big.txt"),
    ("node TLS proxied", "node", "p.test", True, 32, 2, "byte", "/api/big.txt"),
    ("single-site plain static", "site_plain", "one.test", False, 105, 7, "byte", "/big.txt"),
    ("single-site TLS static", "site", "one.test", True, 105, 7, "4k", "/big.txt"),
    ("node TLS static 9k", "node", "a.test", True, 32, 2, "9k", "/big.txt"),
    ("node TLS proxied 9k", "node", "p.test", True, 32, 2, "9k", "/api/big.txt"),
    ("node TLS worker 9k", "node", "w.test", True, 32, 2, "9k", WORKER),
    ("node TLS static 64k", "node", "a.test", True, 32, 2, "64k", "/big.txt"),
    ("node TLS proxied 64k", "node", "p.test", True, 32, 2, "64k", "/api/big.txt"),
    ("node TLS worker 64k", "node", "w.test", True, 32, 2, "64k", WORKER),
    ("single-site TLS static 12k", "site", "one.test", True, 105, 7, "12k", "/big.txt"),
]


def request_bytes(host, path, tls, close=False):
    """The request for the large answer: a GET of `path`, or the worker's call."""
    end = "Connection: close\r\n" if close else ""
    origin = f"{'https' if tls else 'http'}://{host}"
    if path != WORKER:
        return f"GET {path} HTTP/1.1\r\nHost: {host}\r\n{end}\r\n".encode()
    body = json.dumps({"function": "big", "data": {"bytes": WORKER_BYTES}})
    return (f"POST /app?/execute/big HTTP/1.1\r\nHost: {host}\r\nOrigin: {origin}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n{end}\r\n{body}").encode()


# The attacker, a process of its own (`attack <host> <port> <tls> <count> <addresses> <pace>
# <path>`) running until it is terminated. Each connection sends its request (over TLS through
# memory buffers, so that what it reads afterwards is the raw records) and then reads the socket
# at its pace; a connection the server closes (its reset, or its end) is opened again.
def attack_main(host, port, tls, count, addresses, pace, path):
    port, tls, count, addresses = int(port), tls == "tls", int(count), int(addresses)
    per_read, every, buffer = PACES[pace]
    request = request_bytes(host, path, tls)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    poller = select.poll()
    by_fd = {}
    opened = 0

    def open_one(slot):
        nonlocal opened
        s = socket.socket()
        if buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
        s.setblocking(False)
        s.bind((slot["source"], 0))
        s.connect_ex(("127.0.0.1", port))
        opened += 1
        slot.update(sock=s, state="connecting", out=b"", next_read=0.0, reopen_at=None)
        if tls:
            slot["incoming"], slot["outgoing"] = ssl.MemoryBIO(), ssl.MemoryBIO()
            slot["tls"] = context.wrap_bio(slot["incoming"], slot["outgoing"], server_hostname=host)
        by_fd[s.fileno()] = slot
        poller.register(s, select.POLLOUT)

    def close(slot):
        s = slot["sock"]
        by_fd.pop(s.fileno(), None)
        try:
            poller.unregister(s)
        except KeyError:
            pass
        s.close()
        slot["state"], slot["reopen_at"] = "closed", time.monotonic() + 0.1

    def flush(slot):
        if tls:
            slot["out"] += slot["outgoing"].read()
        while slot["out"]:
            n = slot["sock"].send(slot["out"])
            slot["out"] = slot["out"][n:]

    def step(slot, events):
        s = slot["sock"]
        if slot["state"] == "reading":
            close(slot)  # only its end or an error is watched while it reads at its pace
            return
        if events & (select.POLLERR | select.POLLHUP):
            close(slot)
            return
        if slot["state"] == "connecting":
            slot["state"] = "handshake" if tls else "request"
            if not tls:
                slot["out"] = request
        if slot["state"] == "handshake":
            if events & select.POLLIN:
                data = s.recv(65536)
                if not data:
                    close(slot)
                    return
                slot["incoming"].write(data)
            try:
                slot["tls"].do_handshake()
                slot["tls"].write(request)
                slot["state"] = "request"
            except ssl.SSLWantReadError:
                pass
        flush(slot)
        if slot["state"] == "request" and not slot["out"]:
            slot["state"], slot["next_read"] = "reading", time.monotonic() + every
            poller.modify(s, select.POLLRDHUP)
        elif slot["state"] == "handshake":
            poller.modify(s, select.POLLIN | (select.POLLOUT if slot["out"] else 0))

    def ended(*_):
        sys.stdout.write(f"{opened}\n")
        sys.stdout.flush()
        os._exit(0)
    signal.signal(signal.SIGTERM, ended)
    slots = [{"source": f"127.0.7.{i % addresses + 1}"} for i in range(count)]
    for slot in slots:
        open_one(slot)
    parent = os.getppid()
    while os.getppid() == parent:  # a test that ended without stopping it ends it too
        for fd, events in poller.poll(50):
            slot = by_fd.get(fd)
            if slot is None:
                continue
            try:
                step(slot, events)
            except (OSError, ssl.SSLError):
                close(slot)
        now = time.monotonic()
        for slot in slots:
            if slot["state"] == "closed" and slot["reopen_at"] <= now:
                open_one(slot)
            elif slot["state"] == "reading" and slot["next_read"] <= now:
                slot["next_read"] = now + every
                try:
                    if not slot["sock"].recv(per_read):
                        close(slot)
                except BlockingIOError:
                    pass
                except OSError:
                    close(slot)


def start_attack(host, port, tls, count, addresses, pace, path):
    args = [sys.executable, os.path.abspath(__file__), "attack", host, str(port), "tls" if tls else "plain",
            str(count), str(addresses), pace, path]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def honest_read(port, tls, host, path, want=HONEST_BYTES):
    """How many bytes of the answer's body one client read at 100 KiB/s, up to `want`, and how it
    ended."""
    raw = socket.socket()
    raw.settimeout(60)
    raw.bind((GOOD, 0))
    got = 0
    try:
        raw.connect(("127.0.0.1", port))
        s = TLS_CONTEXT.wrap_socket(raw, server_hostname=host) if tls else raw
        s.sendall(request_bytes(host, path, tls, close=True))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                return got, f"closed before the head: {head[:60]!r}"
            head += chunk
        head, _, rest = head.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            return got, f"answered {head[:40]!r}"
        got = len(rest)
        began = time.monotonic()
        while got < want:
            ahead = got / HONEST_PACE - (time.monotonic() - began)
            if ahead > 0:
                time.sleep(ahead)
            chunk = s.recv(16384)
            if not chunk:
                return got, "cut"
            got += len(chunk)
        return got, "read"
    except (OSError, ssl.SSLError) as e:
        return got, f"cut: {e}"
    finally:
        raw.close()


class Good:
    """The good client: a thread a (port, tls, host, status, body) making new connections one
    after another until `until`, and the honest readers."""

    def __init__(self, kinds, honest, until):
        self.failures, self.times, self.retries, self.honest = [], [], 0, []
        self._lock = threading.Lock()
        self._until = until
        self._threads = [threading.Thread(target=self._requests, args=k, daemon=True) for k in kinds]
        self._threads += [threading.Thread(target=self._honest, args=honest, daemon=True) for _ in range(2)]
        for t in self._threads:
            t.start()

    def join(self):
        for t in self._threads:
            t.join(timeout=600)

    def _requests(self, port, tls, host, want_status, want_body):
        what = f"{'https' if tls else 'http'} {host}"
        while time.monotonic() < self._until:
            for attempt in (1, 2):  # a refused request tries once more, after its Retry-After
                started = time.monotonic()
                try:
                    status, after, body = one_request(port, tls, host)
                except OSError as e:
                    status, after, body = f"no answer: {e}", 0, b""
                took = time.monotonic() - started
                if status is not None or attempt == 2:
                    break
                with self._lock:
                    self.retries += 1
                time.sleep(after)
            with self._lock:
                self.times.append(took)
                if status != want_status or (want_body is not None and body != want_body):
                    self.failures.append(f"{what}: {status} {body[:60]!r}")
                elif took > ANSWER_WITHIN:
                    self.failures.append(f"{what}: answered after {took:.1f} s")
            time.sleep(0.2)

    def _honest(self, port, tls, host, path):
        result = honest_read(port, tls, host, path)
        with self._lock:
            self.honest.append(result)


def run_case(case, server, lines_since):
    name, _, host, tls, count, addresses, pace, path = case
    port = server["https" if tls else "http"]
    counts = settled_counts(server["pid"])
    mark = lines_since(None)
    attack = start_attack(host, port, tls, count, addresses, pace, path)
    try:
        time.sleep(2.0)  # the attack's connections are in place and reading
        good = Good(server["kinds"](host), (port, tls, host, path), time.monotonic() + ATTACK_SECONDS - 2.0)
        good.join()
    finally:
        opened = stop_attack(attack)
    now = back_to(server["pid"], counts)
    times = good.times
    print(f"{name}: {opened} attack connections; {len(times)} good requests, {good.retries} retried, "
          f"p50 {percentile(times, 0.5) * 1000:.0f} ms, max {max(times, default=0) * 1000:.0f} ms; "
          f"honest {good.honest}; threads/fds {counts} -> {now}", flush=True)
    check_eq(good.failures, [], f"{name}: every good request answered within {ANSWER_WITHIN:.0f} s")
    check(len(times) >= 4, f"{name}: the good client made its requests: {len(times)}")
    check_eq([how for _, how in good.honest], ["read", "read"], f"{name}: the honest readers read 1.25 MiB each")
    check(now[0] <= counts[0] and now[1] <= counts[1], f"{name}: threads and descriptors back to {counts}: {now}")
    cuts = [l for l in lines_since(mark) if "conn.slow_reader" in l or "answer cut" in l]
    # Readers under 8 KiB/s are cut only once the places to wait in are taken and connections
    # wait for the host's 32 threads.
    if pace in SLOW and count > WAIT_PLACES.get(host, 1024) + 32:
        check(0 < len(cuts) <= ATTACK_SECONDS + 10, f"{name}: the cuts are logged a line a second at most: {len(cuts)}")
    else:
        check_eq(cuts, [], f"{name}: none cut while places to wait in are left, or at over 8 KiB/s")


def big_file(folder):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "big.txt"), "wb") as f:
        f.write(os.urandom(1 << 20) * (BIG >> 20))


def node_cases(cases):
    with TempDir() as root:
        http, https, back = free_port(), free_port(), free_port()
        listen = {"http": [f"127.0.0.1:{http}"], "https": [f"127.0.0.1:{https}"]}
        common = {"listen": listen, "redirect_http": False, "certificate": {"self_signed": True}}
        proxy = {"routes": [{"path": "/api", "proxy": {"upstream": f"http://127.0.0.1:{back}"}}]}
        calls = {"routes": [{"path": "/app", "qv": {}}],
                 "resources": {"big": {"source": "function", "adapter": "native", "hosting": "out-of-process"}}}
        more = {"p": dict(proxy, waiting_clients=WAIT_PLACES["p.test"]), "w": calls}
        hosts = [(n, [f"{n}.test"], http, dict(common, default=n == "a", **more.get(n, {})))
                 for n in ("a", "b", "p", "w")]
        config = make_config(root, hosts)
        with open(config) as f:
            server_json = json.load(f)
        for entry in server_json["hosts"]:
            if entry["name"] == "w":
                entry.update(allow_process=True, worker={"command": TEST_WORKER})
        write(config, json.dumps(server_json))
        big_file(os.path.join(root, "sites", "a"))
        backend_dir = os.path.join(root, "backend", "api")
        big_file(backend_dir)
        backend = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(back)],
                                   cwd=os.path.join(root, "backend"), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        n = Node(["--config", config])
        try:
            check(n.wait_for(r"\[p\] serving p\.test \(http \+ https"), f"hosts started: {n.err()}")
            check(n.wait_for(r"\[w\] serving w\.test \(http \+ https"), f"hosts started: {n.err()}")
            check(n.wait_for(rf"https listening on 127\.0\.0\.1:{https}"), f"the https listener: {n.err()}")

            def kinds(attacked):
                other = "a.test" if attacked != "a.test" else "b.test"
                return [(port, tls, h, 200, f"site {h[0]}".encode())
                        for h in (attacked, other) for port, tls in ((http, False), (https, True))]
            for k in kinds("p.test") + kinds("a.test") + kinds("w.test"):  # every log file is open before the counts
                check_eq(one_request(k[0], k[1], k[2])[0], 200, f"a first request to {k[:3]}")
            deadline = time.monotonic() + 30
            while honest_read(http, False, "p.test", "/api/big.txt", 1)[1] != "read" and time.monotonic() < deadline:
                time.sleep(0.2)  # the back end listens
            while honest_read(http, False, "w.test", WORKER, 1)[1] != "read" and time.monotonic() < deadline:
                time.sleep(0.2)  # the worker has greeted
            logs = os.path.join(root, "logs")

            def lines_since(before):
                files = [os.path.join(d, f) for d, _, fs in os.walk(logs) for f in fs if f.endswith(".jsonl")]
                if before is None:
                    return {f: os.path.getsize(f) for f in files}
                time.sleep(1.0)  # the log writer's queue
                lines = []
                for f in files:
                    with open(f, "rb") as fh:
                        fh.seek(before.get(f, 0))
                        lines += [l.decode(errors="replace") for l in fh.read().splitlines()]
                return lines
            server = {"pid": n.proc.pid, "http": http, "https": https, "kinds": kinds}
            for case in cases:
                run_case(case, server, lines_since)
        finally:
            n.stop()
            backend.terminate()
            backend.wait(timeout=60)


def site_cases(cases, tls):
    with TempDir() as root:
        site = os.path.join(root, "site")
        write(os.path.join(site, "index.html"), "site one")
        big_file(site)
        env = clean_env(SITE_ROOT=site, SITE_NO_MODEL="1", SITE_HTTP="127.0.0.1:0",
                        **({"SITE_HTTPS": "127.0.0.1:0", "SITE_SELF_SIGNED": "1"} if tls else {}))
        server = Running(env, root, expect_listeners=2 if tls else 1, timeout=120)
        try:
            http = server.ports["http"][0]
            https = server.ports["https"][0] if tls else None
            # With HTTPS on, the plain listener sends every request on to HTTPS: its answer is the redirect.
            kinds = [(http, False, "one.test", 308 if tls else 200, None if tls else b"site one")]
            if tls:
                kinds.append((https, True, "one.test", 200, b"site one"))
            for k in kinds:
                check_eq(one_request(k[0], k[1], k[2])[0], k[3], f"a first request to {k[:3]}")

            def lines_since(before):
                if before is None:
                    return len(server.stderr_text().splitlines())
                time.sleep(1.0)
                return server.stderr_text().splitlines()[before:]
            served = {"pid": server.proc.pid, "http": http, "https": https, "kinds": lambda _: kinds}
            for case in cases:
                run_case(case, served, lines_since)
        finally:
            server.stop()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "attack":
        attack_main(*sys.argv[2:])
        return
    only = sys.argv[1:]
    cases = [c for c in CASES if not only or c[0] in only]
    if any(c[1] == "node" for c in cases):
        node_cases([c for c in cases if c[1] == "node"])
    if any(c[1] == "site_plain" for c in cases):
        site_cases([c for c in cases if c[1] == "site_plain"], tls=False)
    if any(c[1] == "site" for c in cases):
        site_cases([c for c in cases if c[1] == "site"], tls=True)
    finish()


if __name__ == "__main__":
    main()

"""Connection floods end to end, at the default pool sizes: a node whose two hosts share a plain
and a TLS listener, and single-site mode, each under three attacks from 127.0.1.1-127.0.1.7 (105
connections that send nothing, 105 that send their head or ClientHello a byte a second, 105
kept-alive connections on one host that go idle after one request), every attack connection
opened again as soon as it is closed. Meanwhile a good client on 127.0.0.2 opens new plain and
HTTPS connections to each host: every one is answered (a refused one may try once more after
Retry-After). After each attack the server's threads and descriptors come back to their count,
and its log holds no line a connection besides the request lines."""
# Parts run apart: node single_site
import os
import re
import selectors
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

from node_https_e2e import client_hello
from node_modes_e2e import Node, free_port, make_config
from site_support import Running, TempDir, check, check_eq, clean_env, finish, write

ATTACKERS = [f"127.0.1.{i}" for i in range(1, 8)]
PER_ATTACKER = 15
GOOD = "127.0.0.2"
ATTACK_SECONDS = 15
GOOD_PER_KIND = 50  # new connections per scheme and host
BACK_WITHIN = 30    # seconds for threads and descriptors to come back
LOG_LINES_ALLOWED = 40


# The attacker, run as a process of its own (`attack <kind> <host> <sources> <each>
# <port>:<tls>...`: `each` connections from each of `sources` addresses 127.0.1.1, 127.0.1.2, ...)
# so that its busy loop doesn't hold the good client's interpreter. It runs until it is
# terminated. The kinds: "idle" sends nothing; "slow" sends its head or ClientHello a byte a
# second; "keepalive" makes one request and goes idle; "body" sends a POST head whose body then
# comes a byte a second (as slowhttptest -B does). The last two make their TLS handshake first.
def attack_main(kind, host, sources, each, targets):
    targets = [(int(p), t == "tls") for p, t in (x.split(":") for x in targets)]
    slow_plain = f"GET / HTTP/1.1\r\nHost: {host}\r\nX-Pad: ".encode() + b"a" * 4000
    slow_tls = client_hello(host)
    request = f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    body = b"a" * 8000
    if kind == "body":
        request = (f"POST / HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n").encode()
    handshakes = kind in ("keepalive", "body")
    sel = selectors.DefaultSelector()
    opened = 0

    def open_one(slot):
        nonlocal opened
        source, (port, tls) = slot["source"], slot["target"]
        s = socket.socket()
        s.setblocking(False)
        s.bind((source, 0))
        s.connect_ex(("127.0.0.1", port))
        opened += 1
        slot.update(sock=s, sent=0, next_send=time.monotonic(),
                    payload=(slow_tls if tls else slow_plain) if kind == "slow" else None,
                    request_due=handshakes)
        sel.register(s, selectors.EVENT_READ | (selectors.EVENT_WRITE if handshakes else 0), slot)

    def send_request(slot):
        """The kept-alive connection's next step once its socket is ready: over TLS the handshake
        (ssl.SSLWantReadError until the server's part has come), then its one request (or the
        head whose body then trickles)."""
        s = slot["sock"]
        if slot["target"][1] and not isinstance(s, ssl.SSLSocket):
            sel.unregister(s)
            s = slot["sock"] = TLS_CONTEXT.wrap_socket(s, server_hostname=host, do_handshake_on_connect=False)
            sel.register(s, selectors.EVENT_READ, slot)
        if isinstance(s, ssl.SSLSocket):
            s.do_handshake()
        s.send(request)
        slot["request_due"] = False
        if kind == "body":
            slot.update(payload=body, sent=0, next_send=time.monotonic() + 1.0)
        sel.modify(s, selectors.EVENT_READ, slot)

    def reopen(slot):
        try:
            sel.unregister(slot["sock"])
        except (KeyError, ValueError):
            pass
        slot["sock"].close()
        open_one(slot)

    def ended(*_):
        sys.stdout.write(f"{opened}\n")
        sys.stdout.flush()
        os._exit(0)
    signal.signal(signal.SIGTERM, ended)
    slots = []
    addresses = [f"127.0.1.{i}" for i in range(1, sources + 1)]
    for i in range(sources * each):
        slots.append({"source": addresses[i % sources], "target": targets[i % len(targets)]})
    for slot in slots:
        open_one(slot)
    parent = os.getppid()
    while os.getppid() == parent:  # a test that ended without stopping it ends it too
        for key, events in sel.select(timeout=0.05):
            slot = key.data
            s = slot["sock"]
            if slot["request_due"]:
                try:
                    send_request(slot)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                except OSError:
                    reopen(slot)
                continue
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except (BlockingIOError, ssl.SSLWantReadError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    reopen(slot)
        if kind in ("slow", "body"):
            now = time.monotonic()
            for slot in slots:
                payload = slot["payload"]
                if payload is not None and slot["next_send"] <= now and slot["sent"] < len(payload):
                    try:
                        slot["sock"].send(payload[slot["sent"]:slot["sent"] + 1])
                        slot["sent"] += 1
                        slot["next_send"] = now + 1.0
                    except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                        pass
                    except OSError:
                        reopen(slot)


def start_attack(kind, host, targets, sources=len(ATTACKERS), each=PER_ATTACKER):
    args = [sys.executable, os.path.abspath(__file__), "attack", kind, host, str(sources), str(each)]
    args += [f"{p}:{'tls' if t else 'plain'}" for p, t in targets]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def stop_attack(proc):
    proc.terminate()
    out, _ = proc.communicate(timeout=60)
    lines = out.decode().split()
    return int(lines[-1]) if lines else 0


# The good client.
TLS_CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
TLS_CONTEXT.check_hostname = False
TLS_CONTEXT.verify_mode = ssl.CERT_NONE


def one_request(port, tls, host):
    """(status or None when refused, Retry-After seconds, body) of one new connection."""
    raw = socket.socket()
    raw.settimeout(60)  # only a hang reaches it
    raw.bind((GOOD, 0))
    try:
        raw.connect(("127.0.0.1", port))
        s = TLS_CONTEXT.wrap_socket(raw, server_hostname=host) if tls else raw
        s.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
        return None, 2, b""  # a TLS connection refused busy is closed without a byte
    finally:
        raw.close()
    if not data:
        return None, 2, b""
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.1 (\d{3})", head)
    status = int(m.group(1)) if m else 0
    if status == 503:
        after = re.search(rb"\r\nRetry-After: (\d+)", head)
        return None, int(after.group(1)) if after else 2, body
    return status, 0, body


class GoodClient:
    """Threads, one a (port, tls, host, expected status, expected body), each making its new
    connections one after another through the attack."""

    def __init__(self, kinds, per_kind=GOOD_PER_KIND):
        self.per_kind = per_kind
        self.failures, self.retries, self.times = [], 0, []
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._run, args=k, daemon=True) for k in kinds]

    def start(self):
        for t in self._threads:
            t.start()

    def join(self):
        for t in self._threads:
            t.join(timeout=600)

    def _run(self, port, tls, host, want_status, want_body):
        for _ in range(self.per_kind):
            started = time.monotonic()
            status, after, body = one_request(port, tls, host)
            if status is None:
                with self._lock:
                    self.retries += 1
                time.sleep(after)
                status, after, body = one_request(port, tls, host)
            took = time.monotonic() - started
            with self._lock:
                self.times.append(took)
                if status != want_status or (want_body is not None and body != want_body):
                    self.failures.append(f"{'https' if tls else 'http'} {host}: {status} {body[:60]!r}")
            time.sleep(0.1)


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def fds_of(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def fd_targets(pid):
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return sorted(targets)


def settled_counts(pid):
    """Threads and descriptors once they hold still for a second."""
    last, since = None, time.monotonic()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        now = (threads_of(pid), fds_of(pid))
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 1.0:
            break
        time.sleep(0.1)
    return last


def back_to(pid, counts):
    deadline = time.monotonic() + BACK_WITHIN
    while time.monotonic() < deadline:
        now = (threads_of(pid), fds_of(pid))
        if now[0] <= counts[0] and now[1] <= counts[1]:
            return now
        time.sleep(0.2)
    return (threads_of(pid), fds_of(pid))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))] if ordered else 0.0


def run_attacks(name, pid, attacks, good_kinds, log_mark, log_lines_since, per_kind=GOOD_PER_KIND, within=None,
                attack_seconds=ATTACK_SECONDS):
    """Each attack in turn with the good client through it (`per_kind` new connections of each
    kind, each answered within `within` seconds when given), for at least `attack_seconds`; an
    attack is (kind, host, targets), or (kind, host, targets, sources, each) for another size than
    PER_ATTACKER from each of the ATTACKERS. `log_lines_since(mark)` gives the log lines written
    since `log_mark()` that are not request lines."""
    counts = settled_counts(pid)
    files = fd_targets(pid)
    for kind, host, targets, *size in attacks:
        sources, each = size or (len(ATTACKERS), PER_ATTACKER)
        mark = log_mark()
        attack = start_attack(kind, host, targets, sources, each)
        if size:
            kind = f"{kind} ({sources * each} from {sources})"
        try:
            began = time.monotonic()
            time.sleep(1.0)  # the attack's connections are in place
            good = GoodClient(good_kinds, per_kind)
            good.start()
            good.join()
            time.sleep(max(0.0, attack_seconds - (time.monotonic() - began)))
        finally:
            opened = stop_attack(attack)
        now = back_to(pid, counts)
        times = good.times
        print(f"{name} {kind}: {opened} attack connections; {len(times)} good requests, {good.retries} retried, "
              f"p50 {percentile(times, 0.5) * 1000:.0f} ms, p99 {percentile(times, 0.99) * 1000:.0f} ms; "
              f"threads/fds {counts} -> {now}", flush=True)
        check_eq(good.failures, [], f"{name} {kind}: every good request answered")
        check_eq(len(times), len(good_kinds) * per_kind, f"{name} {kind}: every good request made")
        if within is not None:
            check(max(times, default=0) <= within, f"{name} {kind}: every good request answered within {within} s")
        check(now[0] <= counts[0] and now[1] <= counts[1],
              f"{name} {kind}: threads and descriptors back to {counts} within {BACK_WITHIN} s: {now}; "
              f"descriptors before {files}, now {fd_targets(pid)}")
        lines = log_lines_since(mark)
        check(len(lines) <= LOG_LINES_ALLOWED,
              f"{name} {kind}: {len(lines)} log lines besides the request lines: {lines[:5]} ... {lines[-5:]}")


def node_log_lines(root):
    """(mark, lines_since) over the node's log files for run_attacks: the lines besides the
    request lines."""
    logs = os.path.join(root, "logs")

    def log_files():
        return [os.path.join(d, f) for d, _, fs in os.walk(logs) for f in fs if f.endswith(".jsonl")]

    def mark():
        return {f: os.path.getsize(f) for f in log_files()}

    def lines_since(before):
        time.sleep(1.0)  # the log writer's queue
        lines = []
        for f in log_files():
            with open(f, "rb") as fh:
                fh.seek(before.get(f, 0))
                lines += [l.decode(errors="replace") for l in fh.read().splitlines()]
        return [l for l in lines if '"event":"request.completed"' not in l]
    return mark, lines_since


def node():
    with TempDir() as root:
        http, https = free_port(), free_port()
        listen = {"http": [f"127.0.0.1:{http}"], "https": [f"127.0.0.1:{https}"]}
        hosts = [(n, [f"{n}.test"], http, {"listen": listen, "default": n == "a", "redirect_http": False,
                                          "certificate": {"self_signed": True}}) for n in ("a", "b")]
        config = make_config(root, hosts)
        n = Node(["--config", config])
        try:
            check(n.wait_for(r"\[b\] serving b\.test \(http \+ https"), f"hosts started: {n.err()}")
            check(n.wait_for(rf"https listening on 127\.0\.0\.1:{https}"), f"the https listener: {n.err()}")
            kinds = [(port, tls, host, 200, f"site {host[0]}".encode())
                     for host in ("a.test", "b.test") for port, tls in ((http, False), (https, True))]
            for k in kinds:  # every log file is open before the counts are taken
                check_eq(one_request(k[0], k[1], k[2])[0], 200, f"a first request to {k[:3]}")
            with socket.create_connection(("127.0.0.1", http), timeout=60) as s:  # the front's own log
                s.sendall(b"NOT HTTP\r\n\r\n")
                s.recv(100)
            mark, lines_since = node_log_lines(root)
            front = [(http, False), (https, True)]
            attacks = [("idle", "a.test", front), ("slow", "a.test", front), ("keepalive", "a.test", [(http, False)])]
            run_attacks("node", n.proc.pid, attacks, kinds, mark, lines_since)
        finally:
            n.stop()


REQUEST_LINE = re.compile(r"^\S+ \S+ \S+ \d{3} \d+B \d+ms$")


def single_site():
    with TempDir() as root:
        site = os.path.join(root, "site")
        write(os.path.join(site, "index.html"), "site one")
        env = clean_env(SITE_ROOT=site, SITE_NO_MODEL="1", SITE_HTTP="127.0.0.1:0", SITE_HTTPS="127.0.0.1:0",
                        SITE_SELF_SIGNED="1")
        server = Running(env, root, expect_listeners=2, timeout=120)
        try:
            check_eq((len(server.ports["http"]), len(server.ports["https"])), (1, 1), "both listeners")
            http, https = server.ports["http"][0], server.ports["https"][0]
            # The plain listener sends every request on to HTTPS: its answer is the redirect.
            kinds = [(http, False, "one.test", 308, None), (https, True, "one.test", 200, b"site one")]
            for k in kinds:
                check_eq(one_request(k[0], k[1], k[2])[0], k[3], f"a first request to {k[:3]}")

            def mark():
                return len(server.stderr_text().splitlines())

            def lines_since(before):
                time.sleep(1.0)
                return [l for l in server.stderr_text().splitlines()[before:] if not REQUEST_LINE.match(l)]

            front = [(http, False), (https, True)]
            attacks = [("idle", "one.test", front), ("slow", "one.test", front),
                       ("keepalive", "one.test", [(http, False)])]
            run_attacks("single-site", server.proc.pid, attacks, kinds, mark, lines_since)
        finally:
            server.stop()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "attack":
        attack_main(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6:])
        return
    parts = sys.argv[1:] or ["node", "single_site"]
    if "node" in parts:
        node()
    if "single_site" in parts:
        single_site()
    finish()


if __name__ == "__main__":
    main()

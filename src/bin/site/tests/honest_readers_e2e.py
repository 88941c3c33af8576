"""Honest downloads of a 256 MiB file are never cut. A node with two hosts on a shared plain and TLS
listener, each serving the file itself and through a back end: `calm` at the defaults with nothing
else to do, and `pressed`, whose workers are all taken by its readers, with no place to wait in
(`waiting_clients` 0) and connections queued for a worker the whole time. On each host, for the
static and the proxied file, plain and over HTTPS, five readers at once: `curl --limit-rate` 20k,
64k and 500k, a steady 20 KiB/s reader with the system's receive buffer, and one that takes 1 MiB
every 10 s. Each reads for 30 s and must not be cut (curl ends at its --max-time). The write
time-out is lowered to 5 s, so that an answer that counted a client whose kernel keeps answering
as gone would be ended within the case."""
# Runs alone
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

from connection_flood_e2e import TLS_CONTEXT
from node_modes_e2e import Node, free_port, make_config
from site_support import TempDir, check, check_eq, clean_env, finish

CASE_SECONDS = 30
FILE_BYTES = 256 << 20
READERS = ["curl 20k", "curl 64k", "curl 500k", "steady 20k", "1 MiB every 10 s"]
PATHS = {"static": "/big.mp4", "proxied": "/api/big.mp4"}
PRESSERS = 4  # connections kept queued for the pressed host's workers


def sparse_file(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(FILE_BYTES)


def curl_reader(rate, port, tls, host, path, source):
    scheme = "https" if tls else "http"
    args = ["curl", "-s", "-k", "-o", "/dev/null", "--limit-rate", rate, "--max-time", str(CASE_SECONDS),
            "--interface", source, "--resolve", f"{host}:{port}:127.0.0.1", "-w", "%{size_download}",
            f"{scheme}://{host}:{port}{path}"]
    p = subprocess.run(args, capture_output=True, text=True, timeout=CASE_SECONDS + 60)
    got = int(p.stdout or 0)
    # 28: its --max-time passed, the download still going; anything else ended it early.
    return got, "read" if p.returncode == 28 else f"curl {p.returncode} after {got} bytes"


def socket_reader(pattern, port, tls, host, path, source):
    """A reader of our own with the system's receive buffer: `steady` takes 2 KiB every 100 ms,
    `bursts` 1 MiB at once every 10 s."""
    raw = socket.socket()
    raw.settimeout(CASE_SECONDS + 30)
    raw.bind((source, 0))
    got = 0
    ends = time.monotonic() + CASE_SECONDS
    try:
        raw.connect(("127.0.0.1", port))
        s = TLS_CONTEXT.wrap_socket(raw, server_hostname=host) if tls else raw
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                return got, "closed before the head"
            head += chunk
        if not head.startswith(b"HTTP/1.1 200"):
            return got, f"answered {head[:40]!r}"
        got = len(head.partition(b"\r\n\r\n")[2])
        step, every = (2048, 0.1) if pattern == "steady" else (1 << 20, 10.0)
        while time.monotonic() < ends:
            want = got + step
            while got < want:
                chunk = s.recv(min(65536, want - got))
                if not chunk:
                    return got, f"cut after {got} bytes"
                got += len(chunk)
            time.sleep(max(0.0, min(every, ends - time.monotonic())))
        return got, "read"
    except (OSError, ssl.SSLError) as e:
        return got, f"cut after {got} bytes: {e}"
    finally:
        raw.close()


def read_one(reader, port, tls, host, path, source):
    if reader.startswith("curl "):
        return curl_reader(reader[5:], port, tls, host, path, source)
    return socket_reader("steady" if reader.startswith("steady") else "bursts", port, tls, host, path, source)


def press(port, host, until, answered):
    """Keeps connections queued for the host's workers: each sends its request and waits for its
    answer (it comes only when a worker frees), then goes again."""
    def one(i):
        while time.monotonic() < until:
            s = socket.socket()
            s.settimeout(CASE_SECONDS + 60)
            try:
                s.bind((f"127.0.4.{i + 1}", 0))
                s.connect(("127.0.0.1", port))
                s.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
                if s.recv(1) and time.monotonic() < until:
                    answered.append(i)
            except OSError:
                time.sleep(0.1)
            finally:
                s.close()
    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(PRESSERS)]
    for t in threads:
        t.start()
    return threads


def main():
    with TempDir() as root:
        http, https, back = free_port(), free_port(), free_port()
        listen = {"http": [f"127.0.0.1:{http}"], "https": [f"127.0.0.1:{https}"]}
        proxy = [{"path": "/api", "proxy": {"upstream": f"http://127.0.0.1:{back}"}}]
        common = {"listen": listen, "redirect_http": False, "certificate": {"self_signed": True}, "routes": proxy,
                  "per_ip": {"connections": 64}}
        each = len(READERS) * len(PATHS) * 2
        hosts = [("calm", ["calm.test"], http, dict(common, default=True)),
                 ("pressed", ["pressed.test"], http, dict(common, workers=each, waiting_clients=0))]
        config = make_config(root, hosts, {"defaults": {"per_ip": {"connections": 64}}})
        for name in ("calm", "pressed"):
            sparse_file(os.path.join(root, "sites", name, "big.mp4"))
        sparse_file(os.path.join(root, "backend", "api", "big.mp4"))
        backend = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(back)],
                                   cwd=os.path.join(root, "backend"), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        n = Node(["--config", config], env=clean_env(QV_TEST_WRITE_TIMEOUT_MS="5000"))
        try:
            check(n.wait_for(r"\[pressed\] serving pressed\.test \(http \+ https"), f"hosts started: {n.err()}")
            check(n.wait_for(rf"https listening on 127\.0\.0\.1:{https}"), f"the https listener: {n.err()}")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:  # the back end listens
                probe = subprocess.run(["curl", "-s", "-I", "-o", "/dev/null", "-w", "%{http_code}",
                                        "-H", "Host: calm.test", f"http://127.0.0.1:{http}/api/big.mp4"],
                                       capture_output=True, text=True)
                if probe.stdout == "200":
                    break
                time.sleep(0.2)
            runs = [(host, kind, tls, reader) for host in ("calm", "pressed") for kind in PATHS
                    for tls in (False, True) for reader in READERS]
            results = {}
            answered = []

            def run(i, case):
                host, kind, tls, reader = case
                results[case] = read_one(reader, https if tls else http, tls, f"{host}.test", PATHS[kind],
                                         f"127.0.3.{i + 1}")
            threads = [threading.Thread(target=run, args=(i, c), daemon=True) for i, c in enumerate(runs)]
            for t in threads:
                t.start()
            time.sleep(2.0)  # the pressed host's readers hold its workers
            pressers = press(http, "pressed.test", time.monotonic() + CASE_SECONDS - 4.0, answered)
            for t in threads + pressers:
                t.join(timeout=CASE_SECONDS + 120)
            for case in runs:
                got, how = results.get(case, (0, "no result"))
                host, kind, tls, reader = case
                what = f"{host} {kind} {'https' if tls else 'plain'} {reader}"
                print(f"{what}: {how}, {got} bytes", flush=True)
                check_eq(how, "read", f"{what}: read to the end of the case uncut")
            # The pressed host's workers stayed taken: its queued connections got no answer.
            check_eq(len(answered), 0, "the pressed host's queued connections waited for a worker the whole case")
        finally:
            n.stop()
            backend.terminate()
            backend.wait(timeout=60)
    finish()


if __name__ == "__main__":
    main()

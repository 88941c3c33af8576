#!/usr/bin/env python3
"""The reverse proxy end to end: qv_proxy_test_server (proxy routes in front of static files,
plain and TLS) against real back ends started here on port 0: python3's http.server, raw
sockets for what a library won't send, and python3-websockets as echo back end and client."""
import asyncio
import atexit
import http.server
import logging
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import websockets
import websockets.exceptions

logging.getLogger("websockets").setLevel(logging.CRITICAL)  # the idle and stop ends have no close frame

SRC = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../.."))
BIN = os.environ.get("QV_BINARY_DIR", os.path.join(SRC, "build"))
SERVER = os.path.join(BIN, "qvserver", "qv_proxy_test_server")
TOP = tempfile.mkdtemp(prefix="qv-proxy-e2e-")
atexit.register(shutil.rmtree, TOP, True)


def wait_for(cond, what, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


# --- back ends ---------------------------------------------------------------------------


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/files/empty204":
            self.send_response(204)
            self.end_headers()
        elif self.path == "/files/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
            self.close_connection = True
        else:
            super().do_GET()


class HttpBackend:
    """http.server (threading) over a folder; /files/... maps to the folder."""

    def __init__(self):
        self.folder = os.path.join(TOP, "backend")
        os.makedirs(os.path.join(self.folder, "files"), exist_ok=True)
        self.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a, **k: Handler(*a, directory=self.folder, **k))
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        got = conn.recv(65536)
        if not got:
            return data
        data += got
    head, _, rest = data.partition(b"\r\n\r\n")
    m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    want = int(m.group(1)) if m else 0
    while len(rest) < want:
        got = conn.recv(65536)
        if not got:
            break
        rest += got
    return head + b"\r\n\r\n" + rest


class RawBackend:
    """Accepts connections, records each request as received, and answers with the script
    chosen by the request path's last part."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.scripts = {}
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.one, args=(conn,), daemon=True).start()

    def one(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                request = read_head(conn)
            except OSError:
                return
            self.received.append(request)
            target = request.split(b" ", 2)[1].decode() if request.count(b" ") >= 2 else ""
            name = target.split("?")[0].rsplit("/", 1)[-1]
            script = self.scripts.get(name, [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"])
            try:
                for step in script:
                    if step == "hang":
                        conn.recv(1)  # until the proxy gives up
                        return
                    if isinstance(step, float):
                        time.sleep(step)
                        continue
                    conn.sendall(step)
            except OSError:
                pass


def ws_loop():
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    return loop


LOOP = ws_loop()


class WsBackend:
    """A python3-websockets echo server; "/greet" sends "hello" first."""

    def __init__(self):
        async def echo(ws, path):
            if path.endswith("/greet"):
                await ws.send("hello")
            async for message in ws:
                await ws.send(message)

        async def start():
            return await websockets.serve(echo, "127.0.0.1", 0)

        self.server = asyncio.run_coroutine_threadsafe(start(), LOOP).result(10)
        self.port = self.server.sockets[0].getsockname()[1]


def run_async(coro, limit=30):
    return asyncio.run_coroutine_threadsafe(coro, LOOP).result(limit)


# --- the server under test ---------------------------------------------------------------


class Proxy:
    def __init__(self, *routes):
        self.root = tempfile.mkdtemp(dir=TOP)
        with open(os.path.join(self.root, "index.html"), "w") as f:
            f.write("static home")
        self.pem = os.path.join(self.root, "cert.pem")
        self.err_path = os.path.join(self.root, "stderr.txt")
        args = [SERVER, self.root, self.pem]
        for r in routes:
            args += ["--route", r]
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORTS "):
            raise RuntimeError("server did not start: " + line + open(self.err_path).read())
        _, http_port, https_port = line.split()
        self.http, self.https = int(http_port), int(https_port)

    def log(self):
        with open(self.err_path) as f:
            return f.read()

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                raise
        self.proc.stdout.close()
        self.err.close()
        return self.proc.returncode

    def tls_context(self):
        return ssl.create_default_context(cafile=self.pem)


def raw_exchange(port, data, tls_pem=None, limit=10):
    """Sends `data` and reads until the server closes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    if tls_pem:
        s = ssl.create_default_context(cafile=tls_pem).wrap_socket(s, server_hostname="localhost")
    with s:
        s.sendall(data)
        out = b""
        while True:
            try:
                got = s.recv(65536)
            except (ssl.SSLError, ConnectionResetError):
                break
            if not got:
                break
            out += got
        return out


def curl(*args):
    return subprocess.run(["curl", "-sS", "-m", "120", *args], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, check=False).stdout


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else None


def body_of(answer):
    return answer.partition(b"\r\n\r\n")[2]


# --- the tests ---------------------------------------------------------------------------


class HttpServerBackend(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = HttpBackend()
        with open(os.path.join(cls.backend.folder, "files", "small.txt"), "w") as f:
            f.write("small file")
        cls.big = os.path.join(cls.backend.folder, "files", "big.bin")
        with open(cls.big, "wb") as f:
            f.truncate(256 << 20)  # 256 MiB of zeros, sparse
        cls.proxy = Proxy(f"/files=127.0.0.1:{cls.backend.port},5000")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.backend.server.shutdown()

    def test_ordinary_answer_head_and_the_static_files_beside(self):
        base = f"http://127.0.0.1:{self.proxy.http}"
        self.assertEqual(curl(base + "/files/small.txt"), b"small file")
        self.assertEqual(curl("--http1.0", base + "/files/small.txt"), b"small file")
        head = curl("-I", base + "/files/small.txt").decode()
        self.assertRegex(head, r"(?i)\r\ncontent-length: 10\r\n")
        self.assertRegex(head, r"(?i)\r\nserver: QvServer\r\n")
        self.assertEqual(curl(base + "/"), b"static home")

    def test_204_and_304_carry_no_body(self):
        base = f"http://127.0.0.1:{self.proxy.http}"
        answer = raw_exchange(self.proxy.http, b"GET /files/empty204 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        self.assertEqual(status_of(answer), 204, answer)
        self.assertEqual(body_of(answer), b"")
        self.assertNotIn(b"content-length", answer.lower())
        last_modified = re.search(r"(?i)last-modified: ([^\r]+)", curl("-I", base + "/files/small.txt").decode()).group(1)
        answer = raw_exchange(self.proxy.http, b"GET /files/small.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                              b"If-Modified-Since: " + last_modified.encode() + b"\r\n\r\n")
        self.assertEqual(status_of(answer), 304, answer)
        self.assertEqual(body_of(answer), b"")

    def test_chunked_answer_passes_unchanged(self):
        answer = raw_exchange(self.proxy.http, b"GET /files/chunked HTTP/1.1\r\nHost: h\r\n\r\n")
        self.assertEqual(status_of(answer), 200, answer)
        self.assertRegex(answer.decode(), r"(?i)\r\ntransfer-encoding: chunked\r\n")
        self.assertNotIn(b"content-length", answer.lower())
        self.assertEqual(body_of(answer), b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
        self.assertEqual(curl(f"http://127.0.0.1:{self.proxy.http}/files/chunked"), b"hello world")

    def test_a_large_file_streams_with_flat_memory(self):
        for scheme, port, extra in (("http", self.proxy.http, []), ("https", self.proxy.https, ["--cacert", self.proxy.pem])):
            before = self.proxy.peak_rss_kib()
            out = curl(*extra, "-o", "/dev/null", "-w", "%{size_download} %{http_code}",
                       f"{scheme}://localhost:{port}/files/big.bin")
            self.assertEqual(out, f"{256 << 20} 200".encode(), scheme)
            grown = self.proxy.peak_rss_kib() - before
            # 256 MiB went through; the server holds one buffer of it at a time.
            print(f"{scheme}: peak RSS grew by {grown} KiB", flush=True)
            self.assertLess(grown, 32 << 10, f"{scheme}: peak RSS grew by {grown} KiB")


class RawBackendCases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = RawBackend()
        cls.proxy = Proxy(f"/raw=127.0.0.1:{cls.backend.port},1000")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()

    def send(self, request, tls=False):
        before = len(self.backend.received)
        port = self.proxy.https if tls else self.proxy.http
        answer = raw_exchange(port, request, self.proxy.pem if tls else None)
        got = self.backend.received[before] if len(self.backend.received) > before else None
        return answer, got

    def test_the_request_head_the_back_end_receives(self):
        cases = [
            # forwarding headers, connection tokens, cookies, a query with an empty value
            (b"GET /raw/a%20b?x=1&y= HTTP/1.1\r\nHost: site.test\r\nConnection: keep-alive, X-Secret\r\n"
             b"X-Secret: s\r\nX-Forwarded-For: 6.6.6.6\r\nX-Forwarded-For: 7.7.7.7\r\nKeep-Alive: 5\r\nTE: trailers\r\n"
             b"Forwarded: for=1.2.3.4\r\nX-Real-IP: 1.2.3.4\r\nCookie: a=1; qv_site_admin=secret; b=2\r\n"
             b"Cookie: qv_site_admin=only\r\nX-Other: o\r\n\r\n",
             b"GET /raw/a%20b?x=1&y= HTTP/1.1\r\nhost: site.test\r\ncookie: a=1; b=2\r\nx-other: o\r\n"
             b"X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: site.test\r\n"
             b"Connection: close\r\n\r\n", False),
            # names holding "_" are dropped; Host stays though Connection names it
            (b"GET /raw/u HTTP/1.1\r\nHost: site.test\r\nConnection: Host, X-A\r\nX_Forwarded_For: 6.6.6.6\r\n"
             b"X-A: 1\r\nx_y: 2\r\nX-B: 3\r\n\r\n",
             b"GET /raw/u HTTP/1.1\r\nhost: site.test\r\nx-b: 3\r\nX-Forwarded-For: 127.0.0.1\r\n"
             b"X-Forwarded-Proto: http\r\nX-Forwarded-Host: site.test\r\nConnection: close\r\n\r\n", False),
            # an empty POST carries a length, an empty query its "?"
            (b"POST /raw/post? HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
             b"POST /raw/post? HTTP/1.1\r\nhost: h\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\n"
             b"X-Forwarded-Host: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", False),
            # a POST body in one piece behind its head
            (b"POST /raw/post HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nbody",
             b"POST /raw/post HTTP/1.1\r\nhost: h\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\n"
             b"X-Forwarded-Host: h\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody", False),
            # an HTTP/1.0 client without a host: no X-Forwarded-Host
            (b"GET /raw HTTP/1.0\r\n\r\n",
             b"GET /raw HTTP/1.0\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nConnection: close\r\n\r\n",
             False),
            # over TLS
            (b"GET /raw/tls HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
             b"GET /raw/tls HTTP/1.1\r\nhost: localhost\r\nX-Forwarded-For: 127.0.0.1\r\n"
             b"X-Forwarded-Proto: https\r\nX-Forwarded-Host: localhost\r\nConnection: close\r\n\r\n", True),
        ]
        for request, expected, tls in cases:
            with self.subTest(request=request[:30]):
                answer, got = self.send(request, tls)
                self.assertEqual(status_of(answer), 200, answer)
                self.assertEqual(got, expected)

    def test_answers_a_library_would_not_send(self):
        big = b"HTTP/1.1 200 OK\r\nX-Big: " + b"b" * 70000 + b"\r\nContent-Length: 2\r\n\r\nok"
        s = self.backend.scripts
        s["twolengths"] = [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"]
        s["badlength"] = [b"HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok"]
        s["interim"] = [b"HTTP/1.1 100 Continue\r\n\r\n", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"]
        s["upgrade"] = [b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"]
        s["silent"] = ["hang"]
        s["closes"] = []
        s["toolarge"] = [big]
        s["cut"] = [b"HTTP/1.1 200 OK\r\nX-A: 1\r", 0.05, b"\nContent-Le", 0.05, b"ngth: 3\r\n\r", 0.05, b"\nabc"]
        cases = [
            ("twolengths", 502, "answer: conflicting Content-Length"),
            ("badlength", 502, "answer: bad Content-Length"),
            ("interim", 200, None),
            ("upgrade", 502, "answer: an upgrade nobody asked for"),
            ("silent", 504, "wait: "),
            ("closes", 502, "answer: closed before answering"),
            ("toolarge", 502, "answer: response head too large"),
            ("cut", 200, None),
        ]
        for name, status, logged in cases:
            with self.subTest(name=name):
                answer, _ = self.send(f"GET /raw/{name} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n".encode())
                self.assertEqual(status_of(answer), status, answer[:200])
                if status == 200:
                    self.assertIn(body_of(answer), (b"final", b"abc"))
                else:
                    reason = {502: b"Bad Gateway", 504: b"Gateway Timeout"}[status]
                    self.assertEqual(body_of(answer), f"{status} ".encode() + reason + b"\n")
                    line = f"{status} from back end 127.0.0.1:{self.backend.port}: {logged}"
                    wait_for(lambda: line in self.proxy.log(), line)


class WebSockets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = WsBackend()
        cls.raw = RawBackend()
        cls.raw.scripts["early"] = [b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                    b"Connection: Upgrade\r\n\r\nbehind the head", "hang"]
        cls.proxy = Proxy(f"/ws=127.0.0.1:{cls.backend.port},1000", f"/raw=127.0.0.1:{cls.raw.port},1000")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()

    def urls(self):
        return ((f"ws://127.0.0.1:{self.proxy.http}/ws/greet", None),
                (f"wss://localhost:{self.proxy.https}/ws/greet", self.proxy.tls_context()))

    def test_echo_both_ways_plain_and_tls(self):
        async def talk(url, context):
            async with websockets.connect(url, ssl=context, open_timeout=10) as ws:
                first = await asyncio.wait_for(ws.recv(), 10)
                echoes = []
                for message in ("one", "x" * 100000, b"\x00\x01binary"):
                    await ws.send(message)
                    echoes.append(await asyncio.wait_for(ws.recv(), 10))
                return first, echoes

        for url, context in self.urls():
            with self.subTest(url=url):
                first, echoes = run_async(talk(url, context))
                self.assertEqual(first, "hello")
                self.assertEqual(echoes, ["one", "x" * 100000, b"\x00\x01binary"])

    def test_bytes_behind_the_101_head(self):
        request = (b"GET /raw/early HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        for tls in (False, True):
            with self.subTest(tls=tls):
                s = socket.create_connection(("127.0.0.1", self.proxy.https if tls else self.proxy.http), timeout=10)
                if tls:
                    s = self.proxy.tls_context().wrap_socket(s, server_hostname="localhost")
                with s:
                    s.sendall(request)
                    got = b""
                    while not got.endswith(b"behind the head"):
                        chunk = s.recv(4096)
                        self.assertTrue(chunk, got)
                        got += chunk
                self.assertTrue(got.startswith(b"HTTP/1.1 101 "), got)
                self.assertNotIn(b"content-length", got.lower())

    def test_the_idle_time_closes_a_silent_socket(self):
        async def silent(url, context):
            async with websockets.connect(url, ssl=context, open_timeout=10, ping_interval=None) as ws:
                self.assertEqual(await ws.recv(), "hello")
                started = time.monotonic()
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 20)
                return time.monotonic() - started

        for url, context in self.urls():
            with self.subTest(url=url):
                waited = run_async(silent(url, context))
                self.assertGreater(waited, 0.5)  # the route's idle time is 1 s

    def test_the_server_stop_ends_an_open_socket(self):
        proxy = Proxy(f"/ws=127.0.0.1:{self.backend.port},60000")
        try:
            async def held(url, context):
                ws = await websockets.connect(url, ssl=context, open_timeout=10, ping_interval=None)
                self.assertEqual(await ws.recv(), "hello")
                return ws

            sockets = [run_async(held(f"ws://127.0.0.1:{proxy.http}/ws/greet", None)),
                       run_async(held(f"wss://localhost:{proxy.https}/ws/greet", proxy.tls_context()))]
            proxy.proc.stdin.close()

            async def ended(ws):
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 20)

            for ws in sockets:
                run_async(ended(ws))
            proxy.proc.wait(timeout=30)
        finally:
            proxy.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)

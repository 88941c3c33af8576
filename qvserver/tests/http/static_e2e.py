#!/usr/bin/env python3
"""Static files and the standard middlewares through a real Server, driven by curl.

Builds a site folder at run time (links, stored variants, a private and a landing folder),
starts qv_static_test_server on a port the system picks, and checks the answers."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

BIN = os.path.join(os.environ.get("QV_BINARY_DIR", "build"), "qvserver", "qv_static_test_server")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def write(top, rel, data):
    path = os.path.join(top, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def make_site(top):
    write(top, "root/index.html", "<h1>home</h1>")
    write(top, "root/ten.txt", "0123456789")
    write(top, "root/com0.html", "com0")
    write(top, "root/a/b.html", "a-b")
    write(top, "root/docs/page.html", "page")
    write(top, "root/evil.com/index.html", "x")
    write(top, "root/file.bin", "bin")
    write(top, "root/app.js", "console.log('plain');")
    write(top, "root/app.js.br", "BR")
    write(top, "root/app.js.gz", "GZIP")
    write(top, "root/Private/config/host.json", "{}")
    write(top, "root/landing/index.html", "landing home")
    write(top, "root/members/list.txt", "members")
    write(top, "root/assets/site.css", "body{}")
    write(top, "root/big.txt", "x" * 100_000)
    write(top, "outside/secret.html", "secret")
    os.symlink("Private", os.path.join(top, "root/linkpriv"))
    os.symlink("../outside/secret.html", os.path.join(top, "root/escape.html"))
    os.symlink("../outside/secret.html", os.path.join(top, "root/app.js.gz.link"))
    return os.path.join(top, "root")


class Server:
    def __init__(self, root, *args):
        self.proc = subprocess.Popen([BIN, root, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"PORT (\d+)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("server did not start: %r" % line)
        self.base = "http://127.0.0.1:%s" % m.group(1)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def curl(base, path, *args):
    """One request; answers (status, {lower-case name: [values]}, body bytes)."""
    # The body goes to standard output, the head to standard error.
    proc = subprocess.Popen(["curl", "-s", "--path-as-is", "--max-time", "120", "-D", "/dev/stderr",
                             "-o", "-", *args, base + path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    body, head = proc.communicate(timeout=150)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers, body


def raw_exchange(base, data):
    """Sends raw bytes and reads the answer until the server closes."""
    port = int(base.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(data)
        out = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return out
            out += chunk


def h(headers, name):
    values = headers.get(name.lower())
    return values[0] if values else None


def static_checks(root):
    s = Server(root, "--landing", "land.example=landing")
    try:
        b = s.base
        st, hd, body = curl(b, "/ten.txt")
        check(st == 200 and body == b"0123456789", "GET /ten.txt")
        check(h(hd, "content-type") == "text/plain; charset=utf-8", "content type of ten.txt")
        check(h(hd, "accept-ranges") == "bytes" and h(hd, "cache-control") == "no-cache", "file headers")
        check(h(hd, "content-length") == "10" and h(hd, "server") == "QvServer", "writer headers")
        check(re.fullmatch(r'"a-[0-9a-f]+"', h(hd, "etag") or "") is not None, "etag form")
        check(re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", h(hd, "last-modified") or ""), "Last-Modified")
        etag = h(hd, "etag")

        raw = raw_exchange(b, b"HEAD /ten.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        check(raw.startswith(b"HTTP/1.1 200 OK\r\n") and b"\r\nContent-Length: 10\r\n" in raw
              and raw.endswith(b"\r\n\r\n"), "HEAD keeps the length and sends no body")

        st, _, body = curl(b, "/big.txt")
        check(st == 200 and len(body) == 100_000, "100 KB file whole")

        # Path rules.
        for path, want in [("/", 200), ("/a%2Fb.html", 200), ("//a///b.html", 200), ("/com0.html", 200),
                           ("/a%2", 400), ("/%ZZ", 400), ("/%C3%28", 400),
                           ("/a%00b", 404), ("/a%5Cb.html", 404), ("/C:x", 404), ("/.well-known/x", 404),
                           ("/a/..", 404), ("/a/%2e%2e/ten.txt", 404), ("/ten.txt.", 404), ("/ten.txt%20", 404),
                           ("/aux.html", 404), ("/LPT3", 404), ("/a%7C", 404), ("/file.bin", 404),
                           ("/Private/config/host.json", 404), ("/linkpriv/config/host.json", 404),
                           ("/escape.html", 404), ("/landing/index.html", 404), ("/docs/", 404)]:
            st, _, _ = curl(b, path)
            check(st == want, "%s gives %d (got %d)" % (path, want, st))

        st, hd, body = curl(b, "/docs?x=1")
        check(st == 301 and h(hd, "location") == "/docs/" and body == b"", "folder redirect")
        st, hd, _ = curl(b, "//evil.com")
        check(st == 301 and h(hd, "location") == "/evil.com/", "no protocol-relative Location")

        st, hd, body = curl(b, "/", "-H", "Host: land.example:80")
        check(st == 200 and body == b"landing home", "landing folder for its host")

        st, hd, body = curl(b, "/index.html", "-X", "PUT")
        check(st == 405 and h(hd, "allow") == "GET, HEAD" and body == b"405 Method Not Allowed\n", "405 Allow")

        # Ranges.
        for rng, want, crange, wbody in [("bytes=0-0", 206, "bytes 0-0/10", b"0"),
                                         ("bytes=5-", 206, "bytes 5-9/10", b"56789"),
                                         ("bytes=-3", 206, "bytes 7-9/10", b"789"),
                                         ("bytes=10-", 416, "bytes */10", b"416 Range Not Satisfiable\n"),
                                         ("bytes=0-1,3-4", 200, None, b"0123456789")]:
            st, hd, body = curl(b, "/ten.txt", "-H", "Range: " + rng)
            check(st == want and h(hd, "content-range") == crange and body == wbody, "range " + rng)
        st, _, body = curl(b, "/ten.txt", "-H", "Range: bytes=2-3", "-H", "If-Range: " + etag)
        check(st == 206 and body == b"23", "If-Range with the tag")
        st, _, _ = curl(b, "/ten.txt", "-H", "Range: bytes=2-3", "-H", "If-Range: \"other\"")
        check(st == 200, "If-Range with another tag")

        # Validators.
        st, hd, body = curl(b, "/ten.txt", "-H", "If-None-Match: " + etag)
        check(st == 304 and body == b"" and h(hd, "etag") == etag and h(hd, "content-type") is None, "304")
        st, _, _ = curl(b, "/ten.txt", "-H", "If-None-Match: W/" + etag)
        check(st == 200, "weak tag never matches")

        # Stored variants.
        st, hd, body = curl(b, "/app.js", "-H", "Accept-Encoding: gzip, br")
        check(st == 200 and body == b"BR" and h(hd, "content-encoding") == "br", "br variant")
        check(h(hd, "vary") == "Accept-Encoding" and h(hd, "accept-ranges") is None, "variant headers")
        check((h(hd, "etag") or "").endswith('-br"'), "variant tag")
        check(h(hd, "content-type") == "text/javascript; charset=utf-8", "variant keeps its file's type")
        st, hd, body = curl(b, "/app.js", "-H", "Accept-Encoding: br;q=0, gzip")
        check(body == b"GZIP" and h(hd, "content-encoding") == "gzip", "gzip by weight")
        st, hd, body = curl(b, "/app.js")
        check(body == b"console.log('plain');" and h(hd, "vary") == "Accept-Encoding", "plain with Vary")
        st, hd, body = curl(b, "/app.js", "-H", "Accept-Encoding: br", "-H", "Range: bytes=0-6")
        check(st == 206 and body == b"console" and h(hd, "vary") == "Accept-Encoding", "range beats variant")

        # Keep-alive: two files on one connection.
        proc = subprocess.run(["curl", "-sv", "-o", "/dev/null", "-o", "/dev/null", b + "/ten.txt", b + "/big.txt"],
                              capture_output=True, timeout=30)
        check(b"Re-using existing connection" in proc.stderr or b"Reusing existing connection" in proc.stderr,
              "keep-alive across file answers")
    finally:
        s.close()


def middleware_checks(root):
    s = Server(root, "--challenge", "tok-1=tok-1.thumbprint", "--deny", "/members", "--allow", "/assets=192.0.2.1",
               "--security", "X-Frame-Options=DENY", "--cache", "/ten=3600,immutable")
    try:
        b = s.base
        st, hd, body = curl(b, "/.well-known/acme-challenge/tok-1")
        check(st == 200 and body == b"tok-1.thumbprint" and h(hd, "content-type") == "application/octet-stream",
              "challenge answer")
        st, _, body = curl(b, "/.well-known/acme-challenge/unknown")
        check(st == 404 and body == b"404 Not Found\n", "unknown challenge token")
        for path in ["/members/list.txt", "/%6Dembers/list.txt", "//members/list.txt", "/x/../members/list.txt",
                     "/assets/site.css"]:
            st, _, body = curl(b, path)
            check(st == 403 and body == b"403 Forbidden\n", "access rule refuses " + path)
        st, _, _ = curl(b, "/members%2")
        check(st == 400, "undecodable path refused before the rules")
        st, hd, _ = curl(b, "/ten.txt")
        check(st == 200, "no rule for /ten.txt")
        check(hd.get("x-frame-options") == ["DENY"], "configured header replaces the standard one")
        check(h(hd, "x-content-type-options") == "nosniff", "standard security header")
        check(h(hd, "referrer-policy") == "strict-origin-when-cross-origin", "referrer policy")
        check(h(hd, "strict-transport-security") is None, "no HSTS on plain HTTP")
        check(hd.get("cache-control") == ["public, max-age=3600, immutable"], "cache rule")
        st, hd, _ = curl(b, "/missing.txt")
        check(st == 404 and h(hd, "cache-control") is None, "no cache rule on 404")
        check(h(hd, "x-content-type-options") == "nosniff", "security headers on a 404")
    finally:
        s.close()

    s = Server(root, "--rate", "3")
    try:
        statuses = []
        for _ in range(4):
            st, hd, body = curl(s.base, "/ten.txt")
            statuses.append(st)
        check(statuses == [200, 200, 200, 429], "rate limit statuses %s" % statuses)
        retry = int(h(hd, "retry-after") or 0)
        check(1 <= retry <= 60 and body == b"429 Too Many Requests\n", "Retry-After %d" % retry)
    finally:
        s.close()

    s = Server(root, "--redirect-port", "8443")
    try:
        st, hd, body = curl(s.base, "/a?b=1")
        check(st == 308 and h(hd, "location") == "https://127.0.0.1:8443/a?b=1" and body == b"", "HTTPS redirect")
    finally:
        s.close()


def main():
    if not os.path.exists(BIN):
        print("missing", BIN)
        return 1
    top = tempfile.mkdtemp(prefix="qv-static-e2e-")
    try:
        root = make_site(top)
        static_checks(root)
        middleware_checks(root)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

# Parts run apart: first_start_and_setup accounts_import busy_sign_ins
"""The administration console end to end: QvServer --config with a console on a loopback port
over HTTPS, driven with curl and openssl: the first start's setup code, the certificate files,
the security headers, setup, sign-in and sign-out with the session cookie, the throttle, the
audit records of refused calls, and the accounts.json import."""
import glob
import json
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import threading

from site_support import TempDir, free_port, check, check_eq, finish, write
from node_modes_e2e import Node

HEADERS = {
    "cache-control": "no-store",
    "content-security-policy": "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                               "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    "x-frame-options": "DENY",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
}
CODE_RE = r"Setup code: ([A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4})   \(asked for once, when the first administrator signs in\)\n"


class Console:
    def __init__(self, root, port):
        self.root, self.port = root, port
        self.admin = os.path.join(root, "admin")
        self.jar = os.path.join(root, "jar.txt")

    def start(self):
        self.node = Node(["--config", write_config(self)])
        check(self.node.wait_for(r"administration console on https://127\.0\.0\.1:") is not None,
              f"the console starts: {self.node.err()!r}")
        return self.node

    def curl(self, method, path, body=None, headers=(), jar=True, extra=()):
        """(status, headers as a dict of lower-case names to lists, body)."""
        args = ["curl", "-s", "-S", "-m", "120", "--cacert", os.path.join(self.admin, "console-cert.pem"), "-D-",
                "-H", "Expect:", "-X", method] + list(extra)
        if method == "HEAD":  # -I prints the head itself
            args = [a for a in args if a not in ("-X", "HEAD", "-D-")] + ["-I"]
        if method == "POST" and body is None:
            body = ""
        if jar:
            args += ["-b", self.jar, "-c", self.jar]
        for h in headers:
            args += ["-H", h]
        if body is not None:
            args += ["--data-binary", body, "-H", "Content-Type: application/json"]
        out = subprocess.run(args + [f"https://localhost:{self.port}{path}"], capture_output=True).stdout.decode()
        head, _, rest = out.partition("\r\n\r\n")
        lines = head.split("\r\n")
        status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
        hdrs = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            hdrs.setdefault(name.strip().lower(), []).append(value.strip())
        return status, hdrs, rest


def audit_lines(root):
    out = []
    for f in sorted(glob.glob(os.path.join(root, "logs", "audit-*.jsonl"))):
        out += [json.loads(line) for line in open(f) if line.strip()]
    return out


def node_lines(root):
    out = []
    for f in sorted(glob.glob(os.path.join(root, "logs", "node-*.jsonl"))):
        out += [json.loads(line) for line in open(f) if line.strip()]
    return out


def first_start_and_setup():
    with TempDir() as d:
        c = Console(d, free_port())
        node = c.start()
        m = re.search(CODE_RE, node.err())
        check(m is not None, f"the setup code line: {node.err()!r}")
        code = m.group(1) if m else ""
        check_eq(open(os.path.join(c.admin, "setup-code.txt")).read(), code + "\n", "setup-code.txt holds the code")
        check_eq(stat.S_IMODE(os.stat(os.path.join(c.admin, "setup-code.txt")).st_mode), 0o600, "setup-code.txt 0600")
        check_eq(stat.S_IMODE(os.stat(os.path.join(c.admin, "console-key.pem")).st_mode), 0o600, "the key is 0600")
        text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", os.path.join(c.admin, "console-cert.pem")],
                              capture_output=True, text=True).stdout
        for want in ["prime256v1", "ecdsa-with-SHA256", "DNS:localhost", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1",
                     "Not Before: Jan  1 00:00:00 1975 GMT", "Not After : Jan  1 00:00:00 4096 GMT"]:
            check(want in text, f"the certificate shows {want}: {text!r}")
        # Every answer carries the five headers, HEAD included.
        for method, path, body in [("GET", "/", None), ("POST", "/", None), ("HEAD", "/health", None),
                                   ("GET", "/health", None), ("GET", "/qv", None), ("GET", "/qv?/resource/x", None),
                                   ("GET", "/qv?/execute/whoami", None), ("GET", "/api/status", None),
                                   ("GET", "/api/setup", None), ("POST", "/start.js", None)]:
            status, hdrs, _ = c.curl(method, path, body, jar=False)
            for name, value in HEADERS.items():
                check_eq(hdrs.get(name), [value], f"{method} {path}: {name}")
        status, hdrs, body = c.curl("POST", "/", jar=False)
        check_eq((status, body), (404, "404 Not Found"), "the plain 404")
        check_eq(c.curl("GET", "/api/setup", jar=False)[2], '{"needed":true}', "setup is needed")
        # Two setups at once with the code in lower case without its hyphen: one 200 and one 409.
        results = []
        setup = json.dumps({"name": "Root", "password": "a long enough password", "code": code.replace("-", "").lower()})
        threads = [threading.Thread(target=lambda: results.append(c.curl("POST", "/api/setup", setup, jar=False)))
                   for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check_eq(sorted(r[0] for r in results), [200, 409], f"two setups at once: {[r[2] for r in results]}")
        made = [r for r in results if r[0] == 200]
        if made:
            cookie = made[0][1].get("set-cookie", [""])[0]
            check(re.fullmatch(r"qvs_session=[0-9a-f]{64}; Path=/; Secure; HttpOnly; SameSite=Strict", cookie),
                  f"the setup's cookie: {cookie!r}")
        check(not os.path.exists(os.path.join(c.admin, "setup-code.txt")), "setup deletes the code file")
        # Sign in, the session, the refusals of the /api/ road, sign out.
        status, hdrs, body = c.curl("POST", "/api/login", json.dumps({"name": " ROOT ", "password": "a long enough password"}))
        check_eq(status, 200, f"sign-in: {body}")
        csrf = json.loads(body).get("csrf", "") if status == 200 else ""
        check_eq(json.loads(body).get("name") if status == 200 else None, "root", "the name signed in")
        check_eq(c.curl("GET", "/api/session")[2], json.dumps({"csrf": csrf, "name": "root"}, separators=(",", ":")),
                 "the session call")
        check_eq(c.curl("POST", "/api/logout")[0], 403, "sign-out without the forgery token")
        check_eq(c.curl("POST", "/api/logout", headers=[f"x-csrf-token: {csrf}", "Origin: http://localhost:" + str(c.port)])[2],
                 '{"error":"refused: cross-origin request"}', "sign-out from another scheme")
        status, hdrs, body = c.curl("POST", "/api/logout",
                                    headers=[f"x-csrf-token: {csrf}", f"Origin: https://localhost:{c.port}"])
        check_eq((status, body), (200, '{"ok":true}'), "sign-out")
        check_eq(hdrs.get("set-cookie"), ["qvs_session=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0"],
                 "sign-out clears the cookie")
        check_eq(c.curl("GET", "/api/session")[2], '{"error":"log in first"}', "signed out")
        # Five wrong passwords, then the right one is refused with Retry-After.
        for _ in range(5):
            check_eq(c.curl("POST", "/api/login", json.dumps({"name": "root", "password": "wrong"}), jar=False)[0], 401,
                     "a wrong password")
        status, hdrs, body = c.curl("POST", "/api/login", json.dumps({"name": "root", "password": "a long enough password"}),
                                    jar=False)
        check_eq(status, 429, f"the sixth try: {body}")
        check(re.fullmatch(r"\d+", (hdrs.get("retry-after") or [""])[0]) is not None, f"Retry-After: {hdrs}")
        node.stop()
        audit = audit_lines(d)
        refused = [a for a in audit if a.get("event") == "admin.refused"]
        check_eq([r.get("fields", {}).get("result") for r in refused], ["missing or wrong CSRF token", "cross-origin request"],
                 f"the refusals in the audit files: {audit!r}")
        check(all(r.get("host") == "admin" for r in refused), "audit records carry the host admin")
        events = [a.get("event") for a in audit]
        for name in ["admin.setup", "admin.login", "admin.logout", "admin.login_failed"]:
            check(name in events, f"{name} audited")
        check(any(e.get("event") == "console.no_accounts" for e in node_lines(d)), "console.no_accounts logged")
        # A start after setup prints no code; deleting only the key remakes both files.
        cert_before = open(os.path.join(c.admin, "console-cert.pem")).read()
        os.remove(os.path.join(c.admin, "console-key.pem"))
        node = c.start()
        node.stop()
        check("Setup code" not in node.err(), f"no code after setup: {node.err()!r}")
        check(open(os.path.join(c.admin, "console-cert.pem")).read() != cert_before, "a new certificate with the new key")
        check_eq(stat.S_IMODE(os.stat(os.path.join(c.admin, "console-key.pem")).st_mode), 0o600, "the new key is 0600")


def accounts_import():
    with TempDir() as d:
        c = Console(d, free_port())
        write(os.path.join(c.admin, "accounts.json"), "{broken")
        node = Node(["--config", write_config(c)])
        node.wait_for(r"starting 0 host", 20)
        node.stop()
        failed = [e for e in node_lines(d) if e.get("event") == "console.failed"]
        check(failed and os.path.join(c.admin, "accounts.json") in failed[0].get("msg", ""),
              f"a broken file is named: {failed!r}")
        check(os.path.exists(os.path.join(c.admin, "accounts.json")), "the broken file stays")
        hash_text = "pbkdf2-sha256$1$AAAA$AAAA"
        write(os.path.join(c.admin, "accounts.json"),
              json.dumps({"accounts": [{"name": "old", "hash": hash_text, "created": "2020-01-01T00:00:00.000Z"}]}))
        write(os.path.join(c.admin, "accounts.json.imported", "inside"), "x")
        node = Node(["--config", write_config(c)])
        node.wait_for(r"starting 0 host", 20)
        node.stop()
        failed = [e for e in node_lines(d) if e.get("event") == "console.failed"]
        check(len(failed) == 2 and os.path.join(c.admin, "accounts.json") + ": " in failed[1].get("msg", ""),
              f"the rename's failure names the path and the reason: {failed!r}")
        rows = subprocess.run(["sqlite3", os.path.join(d, "node.db"), "SELECT name FROM node_admins"],
                              capture_output=True, text=True).stdout
        check_eq(rows, "old\n", "the rows stay")
        shutil.rmtree(os.path.join(c.admin, "accounts.json.imported"))
        node = c.start()
        node.stop()
        check(not os.path.exists(os.path.join(c.admin, "accounts.json")) and
              os.path.isfile(os.path.join(c.admin, "accounts.json.imported")), "a later start finishes the move")
        check("Setup code" not in node.err(), "an imported administrator needs no setup")


BUSY_ANSWER = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 2\r\n"
               b"Connection: close\r\n\r\n")


def read_to_end(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def sign_in_or_busy(sock, cafile, body):
    """One sign-in that speaks as soon as it is connected, as a browser does: ("busy", answer)
    when the server answers busy in plain text instead of the handshake, else ("answer", status,
    answer bytes)."""
    tls = ssl.create_default_context(cafile=cafile)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    conn = tls.wrap_bio(incoming, outgoing, server_hostname="localhost")
    first = True
    while True:
        try:
            conn.do_handshake()
            break
        except ssl.SSLWantReadError:
            pass
        sock.sendall(outgoing.read())
        data = sock.recv(65536)
        if first and data.startswith(b"HTTP/"):
            return ("busy", data + read_to_end(sock))
        first = False
        if not data:
            raise ConnectionError("closed during the handshake")
        incoming.write(data)
    conn.write((f"POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body)
    sock.sendall(outgoing.read())
    answer = b""
    while True:
        try:
            chunk = conn.read(65536)
            if not chunk:
                break
            answer += chunk
            continue
        except ssl.SSLWantReadError:
            pass
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            break
        pending = outgoing.read()
        if pending:
            sock.sendall(pending)
        data = sock.recv(65536)
        if data:
            incoming.write(data)
        else:
            incoming.write_eof()
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else 0
    return ("answer", status, answer)


def busy_sign_ins():
    """24 good sign-ins at once from four loopback addresses (six each, under the per-client
    limit), each speaking as soon as it is connected: the console's 4 threads and 16 queue places
    take 20 of them; each of the other four waits up to a second for a place and gets the busy
    answer when none frees. Every client gets an answer: a sign-in or the busy answer."""
    with TempDir() as d:
        c = Console(d, free_port())
        node = c.start()
        m = re.search(CODE_RE, node.err())
        check(m is not None, f"the setup code line: {node.err()!r}")
        password = "a long enough password"
        setup = json.dumps({"name": "root", "password": password, "code": m.group(1) if m else ""})
        check_eq(c.curl("POST", "/api/setup", setup, jar=False)[0], 200, "setup")
        cafile = os.path.join(c.admin, "console-cert.pem")
        body = json.dumps({"name": "root", "password": password}).encode()

        def burst():
            results = [None] * 24

            def one(i):
                s = socket.socket()
                try:
                    s.settimeout(60)
                    s.bind((f"127.0.0.{2 + i % 4}", 0))
                    s.connect(("127.0.0.1", c.port))
                    results[i] = sign_in_or_busy(s, cafile, body)
                except Exception as e:  # a time-out or a broken connection is a result to report
                    results[i] = ("error", repr(e))
                finally:
                    s.close()

            threads = [threading.Thread(target=one, args=(i,)) for i in range(24)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            check(not any(t.is_alive() for t in threads), "no sign-in hangs")
            return results

        # A thread that has just served the setup may not be back in the pool when the burst
        # comes, and then one more connection finds no place; such a burst is made again.
        for _ in range(3):
            results = burst()
            busy = [r for r in results if r and r[0] == "busy"]
            signed_in = [r for r in results if r and r[0] == "answer" and r[1] == 200]
            if len(signed_in) >= 20:
                break
        check_eq(len(signed_in) + len(busy), 24, f"every client is answered: {[r[:2] for r in results if r]!r}")
        check(len(signed_in) >= 20, f"the threads and the queue's places take twenty: {[r[:2] for r in results if r]!r}")
        check(all(r[1] == BUSY_ANSWER and len(r[1]) == 90 for r in busy), f"the 90-byte busy answer: {busy!r}")
        if busy:
            check(node.wait_for(r"503 0B queue full", 60) is not None, f"a busy line: {node.err()!r}")
        check(all(b"\r\nset-cookie: qvs_session=" in r[2].lower() for r in signed_in), "each sign-in sets its cookie")
        # The console still answers afterwards.
        check_eq(c.curl("GET", "/api/setup", jar=False)[2], '{"needed":false}', "the console answers after the burst")
        node.stop()


def write_config(c):
    config = os.path.join(c.root, "server.json")
    write(config, json.dumps({"schema": 1, "hosts": [], "admin": {"listen": [f"127.0.0.1:{c.port}"]}}))
    return config


if __name__ == "__main__":
    only = sys.argv[1:]
    for part in (first_start_and_setup, accounts_import, busy_sign_ins):
        if not only or part.__name__ in only:
            part()
    finish()

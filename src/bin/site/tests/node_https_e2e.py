"""HTTPS in node mode end to end: QvServer --config with two hosts on one TLS address, one with
certificate files and one self-signed, driven with openssl s_client, curl and raw sockets; a
listener without a default host, ClientHellos that arrive split, trickled or never, the busy
front, whole requests that waited in the front's queue, the clash of schemes on one address,
and certificate files that fail or give no dates."""
import os
import re
import socket
import ssl
import subprocess
import threading
import time

from node_modes_e2e import Node, free_port, make_config, read_to_close
from site_support import TempDir, check, check_eq, curl, finish


def served_subject(port, name):
    """The subject of the certificate presented for `name` (none: no server name), or None."""
    args = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-alpn", "http/1.1"]
    args += ["-servername", name] if name else ["-noservername"]
    p = subprocess.run(args, input=b"", capture_output=True, timeout=20)
    out = p.stdout.decode(errors="replace")
    for line in out.splitlines():
        if line.startswith("subject="):
            return line
    return None


def make_cert(folder, name, days=2, ago=None):
    """A certificate for `name` and its key; `ago` ("-3 days") makes it under faketime."""
    key, cert = os.path.join(folder, f"{name}.key"), os.path.join(folder, f"{name}.pem")
    args = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-days", str(days), "-subj", f"/CN={name}",
            "-addext", f"subjectAltName=DNS:{name}"]
    made = subprocess.run((["faketime", ago] if ago else []) + args, capture_output=True, timeout=30)
    check_eq(made.returncode, 0, f"making the certificate: {made.stderr}")
    return cert, key


def client_hello(name=None, alpn=None):
    """The bytes of a real ClientHello from python's ssl over a memory BIO (no name: no SNI)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    conn = ctx.wrap_bio(incoming, outgoing, server_hostname=name)
    try:
        conn.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def answer_to(port, pieces, pause=0.0, limit=10.0):
    """Sends `pieces` (with `pause` seconds between them) and reads until the first bytes come
    back or the server closes: (the bytes, the seconds from the first send)."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        started = time.monotonic()
        try:
            for i, piece in enumerate(pieces):
                if i and pause:
                    time.sleep(pause)
                s.sendall(piece)
            return s.recv(65536), time.monotonic() - started
        except (ConnectionResetError, BrokenPipeError):
            return b"", time.monotonic() - started


def s_client_text(port, *args):
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *args], input=b"",
                       capture_output=True, timeout=20)
    return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


def no_default_host_and_client_hellos():
    """A TLS listener without a default host; split, trickled and silent ClientHellos; ALPN."""
    with TempDir() as root:
        https, http = free_port(), free_port()
        cert, key = make_cert(root, "b.test")
        listen = {"http": [f"127.0.0.1:{http}"], "https": [f"127.0.0.1:{https}"]}
        config = make_config(root, [
            ("b", ["b.test"], http, {"listen": listen, "certificate": {"cert": cert, "key": key},
                                     "limits": {"idle_seconds": 2}}),
        ])
        node = Node(["--config", config])
        try:
            check(node.wait_for(r"\[b\] serving b\.test \(http \+ https"), f"host started: {node.err()}")
            check(node.wait_for(rf"127\.0\.0\.1:{https}"), "the https listener")
            got, _ = answer_to(https, [client_hello("b.test")])
            check(got[:1] == b"\x16", f"a known name gets the server's handshake: {got[:20]!r}")
            for name in (None, "other.test"):
                got, _ = answer_to(https, [client_hello(name)])
                check_eq(got, b"", f"ClientHello for {name}: no default host, closed without a byte")
            # A ClientHello split over several segments is read whole.
            hello = client_hello("b.test")
            third = len(hello) // 3
            got, _ = answer_to(https, [hello[:5], hello[5:third], hello[third:]], pause=0.1)
            check(got[:1] == b"\x16", f"a split ClientHello: {got[:20]!r}")
            # A trickled ClientHello never completes; it is closed at the deadline (2 s) without a byte.
            got, waited = answer_to(https, [bytes([b]) for b in hello[:40]], pause=0.1)
            check_eq(got, b"", "a trickled ClientHello: closed without a byte")
            check(1.5 <= waited < 4.0, f"a trickled ClientHello closed at the deadline: {waited:.2f} s")
            with socket.create_connection(("127.0.0.1", https), timeout=10) as s:
                started = time.monotonic()
                check_eq(s.recv(10), b"", "a silent client: closed without a byte")
                waited = time.monotonic() - started
                check(1.5 <= waited < 4.0, f"a silent client closed at the deadline: {waited:.2f} s")
            # "http/1.1" among the offered protocols is taken; a client offering only others is refused.
            code, out = s_client_text(https, "-servername", "b.test", "-alpn", "http/1.1")
            check("ALPN protocol: http/1.1" in out, f"-alpn http/1.1 accepted: {out[-400:]}")
            code, out = s_client_text(https, "-servername", "b.test", "-alpn", "h2")
            check(code != 0 and "no application protocol" in out, f"-alpn h2 refused: {out[-400:]}")
        finally:
            node.stop()


def busy_front_writes_nothing():
    with TempDir() as root:
        https, http = free_port(), free_port()
        listen = {"http": [f"127.0.0.1:{http}"], "https": [f"127.0.0.1:{https}"]}
        config = make_config(root, [("a", ["a.test"], http, {"listen": listen, "default": True,
                                                              "certificate": {"self_signed": True}})],
                             {"defaults": {"workers": 1, "queue": 0}})
        node = Node(["--config", config])
        try:
            check(node.wait_for(rf"127\.0\.0\.1:{https}"), f"the https listener: {node.err()}")
            # The front's one place is held by a silent client; the next one is closed unanswered.
            with socket.create_connection(("127.0.0.1", https), timeout=10):
                got, _ = answer_to(https, [client_hello("a.test")])
                check_eq(got, b"", "the TLS busy case: nothing written")
                check(node.wait_for(r"127\.0\.0\.1 - - 503 0B queue full"), f"conn.busy: {node.err()}")
            check("HTTP/1.1 503" not in node.err(), "no 503 answer")
        finally:
            node.stop()


def accepted_all(port, timeout=60):
    """Waits until the listening socket on `port` has no connection waiting to be accepted."""
    def backlog():
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                    return int(fields[4].split(":")[1], 16)
        return 0
    deadline = time.monotonic() + timeout
    while backlog() and time.monotonic() < deadline:
        time.sleep(0.02)


def whole_requests_that_waited_are_served():
    """A ClientHello, and a plain head larger than one 4 KiB read, each sent at once, whose
    connections waited in the front's queue for seconds with others still waiting behind them,
    are served: the wait was the node's, not the clients'."""
    with TempDir() as root:
        https, http = free_port(), free_port()
        listen = {"http": [f"127.0.0.1:{http}"], "https": [f"127.0.0.1:{https}"]}
        common = {"listen": listen, "redirect_http": False, "certificate": {"self_signed": True}}
        # Host a's one thread is held by a kept-alive client, so each request for it holds the
        # front's one thread for the second it waits for a place, and is then refused.
        config = make_config(root, [
            ("a", ["a.test"], http, dict(common, default=True, workers=1, queue=0, limits={"idle_seconds": 120})),
            ("b", ["b.test"], http, common),
        ], {"defaults": {"workers": 1, "queue": 10}})
        node = Node(["--config", config])
        for_a = b"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"
        large_for_b = b"GET / HTTP/1.1\r\nHost: b.test\r\nConnection: close\r\nX-Pad: " + b"p" * 4200 + b"\r\n\r\n"
        answers = {}

        def tls_client(sock):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
            try:
                with ctx.wrap_socket(sock, server_hostname="b.test") as s:  # the hello goes at once
                    s.sendall(b"GET / HTTP/1.1\r\nHost: b.test\r\nConnection: close\r\n\r\n")
                    answers["tls"] = read_to_close(s, 60)
            except (ssl.SSLError, OSError) as e:
                answers["tls"] = repr(e).encode()

        def plain(request):
            s = socket.create_connection(("127.0.0.1", http), timeout=60)
            s.sendall(request)
            return s

        try:
            check(node.wait_for(r"\[b\] serving b\.test \(http \+ https"), f"hosts started: {node.err()}")
            check(node.wait_for(rf"127\.0\.0\.1:{https}"), f"the https listener: {node.err()}")
            with plain(for_a) as kept:
                check(kept.recv(4096).startswith(b"HTTP/1.1 200"), "host a answers the kept-alive client")
                holders = [plain(for_a) for _ in range(3)]
                accepted_all(http)  # in the front's queue, or on its thread
                tls = threading.Thread(target=tls_client,
                                       args=(socket.create_connection(("127.0.0.1", https), timeout=60),))
                tls.start()
                accepted_all(https)
                holders += [plain(for_a) for _ in range(3)]
                large = plain(large_for_b)
                holders.append(plain(for_a))  # waits behind both
                tls.join(timeout=120)
                answers["plain"] = read_to_close(large, 60)
                large.close()
                refused = [read_to_close(h, 60) for h in holders]
                for h in holders:
                    h.close()
            for kind in ("tls", "plain"):
                got = answers.get(kind, b"")
                check(got.startswith(b"HTTP/1.1 200 OK\r\n") and got.endswith(b"site b"), f"the {kind} client: {got[:200]}")
            check_eq([r.split(b"\r\n")[0] for r in refused], [b"HTTP/1.1 503 Service Unavailable"] * 7,
                     "the requests for the full host are refused, each after its wait")
        finally:
            node.stop()

def scheme_clash_and_certificate_files():
    with TempDir() as root:
        port, other, held_port = free_port(), free_port(), free_port()
        key_first = os.path.join(root, "key-first.pem")
        cert, key = make_cert(root, "k.test")
        _, other_key = make_cert(root, "m.test")
        with open(key_first, "w") as f:
            f.write(open(key).read() + open(cert).read())
        def https_host(name, https_port, certificate):
            return (name, [f"{name}.test"], other, {"listen": {"http": [f"127.0.0.1:{other}"],
                                                              "https": [f"127.0.0.1:{https_port}"]},
                                                   "certificate": certificate})
        config = make_config(root, [
            ("a", ["a.test"], port, None),
            https_host("b", port, {"self_signed": True}),
            https_host("h", held_port, {"self_signed": True}),
            https_host("m", free_port(), {"cert": cert, "key": other_key}),
            https_host("k", free_port(), {"cert": key_first, "key": key}),
        ])
        with socket.socket() as held:
            held.bind(("127.0.0.1", held_port))
            held.listen()
            node = Node(["--config", config])
            try:
                check(node.wait_for(rf'host "b" not loaded: 127\.0\.0\.1:{port} is http for one host and https'),
                      f"one address as http and https is refused: {node.err()}")
                check(node.wait_for(rf"can't listen on 127\.0\.0\.1:{held_port} \(https\): "),
                      f"listen.failed names the scheme: {node.err()}")
                check(node.wait_for(r"\[m\] not started: \S*/host\.json: certificate: "),
                      f"a key of another certificate, named with its host.json: {node.err()}")
                check(node.wait_for(r"\[k\] serving k\.test \(http \+ https"),
                      f"a certificate file with the key first still starts: {node.err()}")
                check_eq(curl(["-s", "-H", "Host: a.test", f"http://127.0.0.1:{port}/"])[1], "site a",
                         "the plain host keeps its address")
            finally:
                node.stop()


def main():
    no_default_host_and_client_hellos()
    busy_front_writes_nothing()
    whole_requests_that_waited_are_served()
    scheme_clash_and_certificate_files()
    with TempDir() as root:
        https, http = free_port(), free_port()
        key, cert = os.path.join(root, "b.key"), os.path.join(root, "b.pem")
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=b.test",
                            "-addext", "subjectAltName=DNS:b.test"], capture_output=True, timeout=30)
        check_eq(made.returncode, 0, f"making the certificate: {made.stderr}")
        listen = {"http": [f"127.0.0.1:{http}"], "https": [f"127.0.0.1:{https}"]}
        config = make_config(root, [
            ("a", ["a.test"], http, {"listen": listen, "default": True, "certificate": {"self_signed": True}}),
            ("b", ["b.test"], http, {"listen": listen, "certificate": {"cert": cert, "key": key}}),
        ])
        node = Node(["--config", config])
        try:
            check(node.wait_for(r"\[b\] serving b\.test \(http \+ https"), f"hosts started: {node.err()}")
            check(node.wait_for(rf"127\.0\.0\.1:{https}"), "the https listener")
            # Each name gets its own host's certificate; the name is matched without case or trailing dots.
            check_eq(served_subject(https, "B.Test.."), "subject=CN = b.test", "b's certificate")
            check_eq(served_subject(https, "a.test"), "subject=CN = a.test", "a's certificate")
            check_eq(served_subject(https, None), "subject=CN = a.test", "no name: the default host")
            # curl trusts the self-signed host with its own certificate as the CA file.
            shown = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{https}", "-servername", "a.test"],
                                   input=b"", capture_output=True, timeout=20).stdout.decode(errors="replace")
            pem = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", shown, re.S)
            check(pem is not None, "a's certificate shown")
            if pem:
                with open(os.path.join(root, "a-self-signed.pem"), "w") as f:
                    f.write(pem.group(0))
                code, out, err = curl(["-sS", "--cacert", os.path.join(root, "a-self-signed.pem"), "--resolve",
                                       f"a.test:{https}:127.0.0.1", f"https://a.test:{https}/"])
                check_eq((code, out), (0, "site a"), f"curl --cacert with the self-signed host: {err}")
            for name, body in (("a.test", "site a"), ("b.test", "site b")):
                code, out, err = curl(["-sk", "--resolve", f"{name}:{https}:127.0.0.1", f"https://{name}:{https}/"])
                check_eq((code, out), (0, body), f"curl {name}: {err}")
            # A name for one host and a Host header for the other: 421.
            code, out, _ = curl(["-sk", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: a.test",
                                 "--resolve", f"b.test:{https}:127.0.0.1", f"https://b.test:{https}/"])
            check_eq(out, "421", "a mismatched Host")
            # Plain requests are redirected to the first https address's port.
            code, out, _ = curl(["-s", "-o", "/dev/null", "-w", "%{redirect_url}", "-H", "Host: b.test",
                                 f"http://127.0.0.1:{http}/x"])
            check_eq(out, f"https://b.test:{https}/x", "the redirect's Location")
            # TLS 1.1 is refused.
            p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{https}", "-tls1_1", "-cipher",
                                "DEFAULT:@SECLEVEL=0", "-servername", "a.test"], input=b"", capture_output=True,
                               timeout=20)
            check(p.returncode != 0, "TLS 1.1 refused")
            # A silent client is closed at the deadline (the listener's idle time-out) with no byte.
            with socket.create_connection(("127.0.0.1", https), timeout=30) as s:
                started = time.monotonic()
                check_eq(s.recv(10), b"", "a silent ClientHello: closed without a byte")
                check(time.monotonic() - started < 29, "closed at the deadline")
        finally:
            node.stop()
    finish()


if __name__ == "__main__":
    main()

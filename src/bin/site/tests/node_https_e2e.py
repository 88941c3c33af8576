"""HTTPS in node mode end to end: QvServer --config with two hosts on one TLS address, one with
certificate files and one self-signed, driven with openssl s_client, curl and raw sockets."""
import os
import socket
import subprocess
import time

from node_modes_e2e import Node, free_port, make_config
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


def main():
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

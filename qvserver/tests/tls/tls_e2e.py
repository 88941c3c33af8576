#!/usr/bin/env python3
"""The TLS layer driven end to end: qv_tls_test_server against openssl s_client, curl and
python's ssl module."""
import atexit
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../.."))
BIN = os.environ.get("QV_BINARY_DIR", os.path.join(SRC, "build"))
SERVER = os.path.join(BIN, "qvserver", "qv_tls_test_server")
CERTS = tempfile.mkdtemp(prefix="qv-tls-e2e-")
atexit.register(shutil.rmtree, CERTS, True)
subprocess.run(["bash", os.path.join(SRC, "qvserver/tests/tls/support/make_test_certs.sh"), CERTS], check=True)


def cert(name):
    return os.path.join(CERTS, name)


class Running:
    def __init__(self, *args):
        self.proc = subprocess.Popen([SERVER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("server did not start: " + line + self.proc.stderr.read().decode())
        self.port = int(line.split()[1])

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        self.stderr = self.proc.stderr.read().decode()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


def s_client(port, *args, data=b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"):
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-ign_eof", *args],
                       input=data, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
    return p.stdout.decode(errors="replace")


class SelfSigned(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pem = cert("self-signed.pem")
        cls.srv = Running("--self-signed", cls.pem, "--idle-ms", "1000")

    @classmethod
    def tearDownClass(cls):
        assert cls.srv.close() == 0

    def test_curl_verifies_the_certificate_for_both_names(self):
        for host in ("127.0.0.1", "localhost"):
            out = subprocess.run(["curl", "-sS", "--cacert", self.pem, f"https://{host}:{self.srv.port}/"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
            self.assertEqual(out.returncode, 0, out.stderr)
            want = "localhost" if host == "localhost" else "-"
            self.assertEqual(out.stdout.decode(), f"hello {want} TLSv1.3\n")
        # Without the certificate curl refuses the server.
        out = subprocess.run(["curl", "-sS", f"https://127.0.0.1:{self.srv.port}/"], capture_output=True, timeout=20)
        self.assertNotEqual(out.returncode, 0)

    def test_versions(self):
        out = s_client(self.srv.port, "-tls1_2", "-alpn", "http/1.1")
        self.assertIn("Protocol  : TLSv1.2", out)
        self.assertIn("hello - TLSv1.2", out)
        out = s_client(self.srv.port, "-tls1_3")
        self.assertIn("Protocol  : TLSv1.3", out)
        out = s_client(self.srv.port, "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0")
        self.assertIn("alert protocol version", out)
        self.assertNotIn("hello", out)

    def test_alpn(self):
        self.assertIn("ALPN protocol: http/1.1", s_client(self.srv.port, "-alpn", "h2,http/1.1"))
        out = s_client(self.srv.port, "-alpn", "h2")
        self.assertIn("no application protocol", out)
        self.assertNotIn("hello", out)
        out = s_client(self.srv.port)
        self.assertIn("No ALPN negotiated", out)
        self.assertIn("hello - TLSv1.3", out)

    def test_plain_http_to_the_tls_port_gets_an_alert(self):
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            data = s.recv(100)
        self.assertTrue(data.startswith(b"\x15\x03"), data)
        self.assertNotIn(b"HTTP/1.1", data)

    def test_silent_client_after_the_handshake_is_closed_at_the_idle_time(self):
        ctx = ssl.create_default_context(cafile=self.pem)
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                start = time.monotonic()
                data = s.recv(100)
                waited = time.monotonic() - start
        self.assertEqual(data, b"")
        self.assertGreaterEqual(waited, 0.9)
        self.assertLess(waited, 8)

    def test_peer_that_keeps_sending_after_close_is_cut_off(self):
        ctx = ssl.create_default_context(cafile=self.pem)
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                start = time.monotonic()
                sent = 0
                chunk = b"z" * 16384
                try:
                    while time.monotonic() - start < 20:
                        s.sendall(chunk)
                        sent += len(chunk)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout, OSError):
                    pass
                elapsed = time.monotonic() - start
        # The server reads at most 256 KiB (plus what the socket buffers hold) or 2 s.
        self.assertLess(elapsed, 10)
        self.assertGreater(sent, 0)

    def test_large_body(self):
        out = subprocess.run(["curl", "-sS", "--cacert", self.pem, "-o", "/dev/null", "-w", "%{size_download}",
                              f"https://localhost:{self.srv.port}/big"], capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.decode(), str(10 << 20))


class ServerNames(unittest.TestCase):
    def cn(self, out):
        for line in out.splitlines():
            if line.startswith("subject="):
                return line.split("CN = ")[-1].strip()
        return None

    def test_sni_picks_the_certificate_and_no_sni_the_fallback(self):
        srv = Running("--name", f"shop.test={cert('shop-cert.pem')},{cert('shop-key.pem')}",
                      "--fallback", f"{cert('other-cert.pem')},{cert('other-key.pem')}")
        try:
            out = s_client(srv.port, "-servername", "SHOP.TEST..")
            self.assertEqual(self.cn(out), "shop.test", out)
            self.assertIn("hello SHOP.TEST.. TLSv1.3", out)
            self.assertEqual(self.cn(s_client(srv.port, "-servername", "shop.test")), "shop.test")
            self.assertEqual(self.cn(s_client(srv.port, "-noservername")), "other.test")
            self.assertEqual(self.cn(s_client(srv.port, "-servername", "nope.test")), "other.test")
            out = subprocess.run(["curl", "-sS", "--cacert", cert("shop-cert.pem"), "--resolve",
                                  f"shop.test:{srv.port}:127.0.0.1", f"https://shop.test:{srv.port}/"],
                                 capture_output=True, timeout=20)
            self.assertEqual(out.stdout.decode(), "hello shop.test TLSv1.3\n", out.stderr)
        finally:
            self.assertEqual(srv.close(), 0)

    def test_no_fallback_and_an_unknown_name_fails_the_handshake(self):
        srv = Running("--name", f"shop.test={cert('shop-cert.pem')},{cert('shop-key.pem')}")
        try:
            out = s_client(srv.port, "-servername", "nope.test")
            self.assertIn("alert", out)
            self.assertNotIn("hello", out)
        finally:
            self.assertEqual(srv.close(), 0)

    def test_certificate_files(self):
        srv = Running("--cert", cert("shop-cert.pem"), "--key", cert("shop-key.pem"))
        try:
            self.assertEqual(self.cn(s_client(srv.port, "-noservername")), "shop.test")
        finally:
            self.assertEqual(srv.close(), 0)
        bad = subprocess.run([SERVER, "--cert", cert("shop-cert.pem"), "--key", cert("other-key.pem")],
                             input=b"", capture_output=True, timeout=20)
        self.assertEqual(bad.returncode, 1)
        self.assertIn("Error: loading the certificate: the private key does not belong", bad.stderr.decode())


if __name__ == "__main__":
    unittest.main(verbosity=2)

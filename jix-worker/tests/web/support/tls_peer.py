#!/usr/bin/env python3
"""TLS peers on loopback for the site checker's tests.

Makes a test CA and leaves in the folder given (ca.pem; good, wrong, expired and self as
<kind>.pem and <kind>.key), listens for each leaf on 127.0.0.1 port 0 and prints one JSON line
with the ports. Then, for every connection, it records the server name and ALPN offered and the
request head, answers "HTTP/1.1 200 OK" with the body "secure" and closes without a
close_notify, and prints the record as one JSON line. It ends when its standard input closes.
"""
import datetime
import json
import os
import socket
import ssl
import sys
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress

FOLDER = sys.argv[1]
NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)
lock = threading.Lock()


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make(subject, key, issuer, issuer_key, sans=None, ca=False, start=NOW - DAY, end=NOW + DAY):
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if sans is not None:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def write(kind, cert, key):
    with open(os.path.join(FOLDER, kind + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if key is not None:
        with open(os.path.join(FOLDER, kind + ".key"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))


def emit(record):
    with lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


ca_key = ec.generate_private_key(ec.SECP256R1())
ca = make("site check test CA", ca_key, "site check test CA", ca_key, ca=True)
write("ca", ca, None)
local = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
leaves = {}
for kind in ("good", "wrong", "expired", "self"):
    key = ec.generate_private_key(ec.SECP256R1())
    if kind == "good":
        cert = make("localhost", key, "site check test CA", ca_key, local)
    elif kind == "wrong":
        cert = make("other.example", key, "site check test CA", ca_key, [x509.DNSName("other.example")])
    elif kind == "expired":
        cert = make("localhost", key, "site check test CA", ca_key, local, start=NOW - 10 * DAY, end=NOW - DAY)
    else:
        cert = make("localhost", key, "localhost", key, local)
    write(kind, cert, key)
    leaves[kind] = cert


def serve(kind, listener):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(FOLDER, kind + ".pem"), os.path.join(FOLDER, kind + ".key"))
    ctx.set_alpn_protocols(["http/1.1"])
    offered = {}

    def on_sni(sslobj, server_name, _ctx):
        offered["sni"] = server_name

    ctx.sni_callback = on_sni
    while True:
        conn, _ = listener.accept()
        conn.settimeout(60)  # only a hung client waits this out; a sanitizer build on a busy machine is slow
        offered.clear()
        record = {"kind": kind}
        try:
            s = ctx.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as e:
            record["error"] = str(e)
            emit(record)
            conn.close()
            continue
        record["sni"] = offered.get("sni")
        record["alpn"] = s.selected_alpn_protocol()
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
            s.sendall(b"HTTP/1.1 200 OK\r\n\r\nsecure")
        except (ssl.SSLError, OSError) as e:
            record["error"] = str(e)
        record["request"] = head.decode("utf-8", "replace")
        # Closing the socket without unwrap(): no close_notify is sent.
        s.close()
        emit(record)


ports = {}
for kind in leaves:
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    ports[kind] = listener.getsockname()[1]
    threading.Thread(target=serve, args=(kind, listener), daemon=True).start()
emit({"ports": ports})
sys.stdin.read()
os._exit(0)

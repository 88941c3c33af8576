#!/usr/bin/env python3
"""A scripted HTTPS peer for the ACME transport tests.

usage: scripted_tls_peer.py CERT KEY SCRIPT RECORD_DIR
SCRIPT is a JSON list, one entry per connection, in order:
  {"answer": base64 bytes sent after the request was read,
   "close": "notify" (close_notify, then close) | "abrupt" (close without close_notify)
            | "hang" (send nothing, wait until the client goes)}
Each request's bytes (head and Content-Length body) go to RECORD_DIR/<n>. Listens on
127.0.0.1 only, prints the port, serves the script's connections and exits; every wait has a
deadline.
"""
import base64
import json
import os
import socket
import ssl
import sys


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def main():
    cert, key, script_path, record_dir = sys.argv[1:5]
    with open(script_path, encoding="utf-8") as f:
        script = json.load(f)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(60)
    print(listener.getsockname()[1], flush=True)
    for n, step in enumerate(script):
        raw, _ = listener.accept()
        raw.settimeout(30)
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            continue
        try:
            request = read_request(conn)
            with open(os.path.join(record_dir, str(n)), "wb") as f:
                f.write(request)
            if step.get("close") == "hang":
                while conn.recv(65536):
                    pass
                conn.close()
                continue
            conn.sendall(base64.b64decode(step.get("answer", "")))
            if step.get("close") == "notify":
                conn.unwrap().close()
            else:
                conn.close()
        except (ssl.SSLError, OSError):
            conn.close()
    listener.close()


if __name__ == "__main__":
    main()

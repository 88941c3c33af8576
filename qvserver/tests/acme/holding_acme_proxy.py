#!/usr/bin/env python3
"""An HTTPS proxy in front of pebble that holds every finalize request until told to go on.

usage: holding_acme_proxy.py CERT KEY CA_FILE UPSTREAM_PORT
Listens on 127.0.0.1 with CERT and KEY, prints its port, then one line per event on stdout:
  "request METHOD PATH"   a request arrived (before it is held or forwarded)
  "held PATH"             a finalize request waits: each line on stdin lets one held (or
                          later) finalize go on
  "answered METHOD PATH"  its answer went back to the client
Each request (the ACME client always asks "Connection: close") goes unchanged to
127.0.0.1:UPSTREAM_PORT (verified against CA_FILE as "localhost"), so pebble sees the proxy's
address in Host and names it in every URL it hands out; the answer is read until pebble closes
and sent back as it came. Ends when stdin ends.
"""
import os
import socket
import ssl
import sys
import threading

from scripted_tls_peer import read_request

out_lock = threading.Lock()
release = threading.Semaphore(0)


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def forward(raw, upstream_ctx, upstream_port):
    with socket.create_connection(("127.0.0.1", upstream_port), timeout=30) as s:
        with upstream_ctx.wrap_socket(s, server_hostname="localhost") as tls:
            tls.sendall(raw)
            answer = b""
            while True:
                try:
                    chunk = tls.recv(65536)
                except ssl.SSLError:
                    break
                if not chunk:
                    break
                answer += chunk
            return answer


def serve(raw_conn, ctx, upstream_ctx, upstream_port):
    raw_conn.settimeout(30)
    try:
        with ctx.wrap_socket(raw_conn, server_side=True) as conn:
            request = read_request(conn)
            if b"\r\n\r\n" not in request:
                return
            method, path = request.split(b"\r\n", 1)[0].decode().split(" ")[:2]
            say(f"request {method} {path}")
            if path.startswith("/finalize-order/"):
                say(f"held {path}")
                release.acquire(timeout=60)
            conn.sendall(forward(request, upstream_ctx, upstream_port))
            say(f"answered {method} {path}")
    except (OSError, ssl.SSLError, ValueError) as e:
        say(f"failed {e}")


def main():
    cert, key, ca_file, upstream_port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    upstream_ctx = ssl.create_default_context(cafile=ca_file)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say(str(listener.getsockname()[1]))

    def watch_stdin():
        for _ in sys.stdin:
            release.release()
        listener.close()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn, ctx, upstream_ctx, upstream_port), daemon=True).start()


if __name__ == "__main__":
    main()

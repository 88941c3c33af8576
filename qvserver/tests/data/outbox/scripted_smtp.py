"""A scripted SMTP peer for the client's fault tests, on 127.0.0.1.

usage: scripted_smtp.py RECORD_DIR CERT KEY SCRIPT
SCRIPT is the text of a JSON list of steps for each connection in turn (connections past the list get
the last one):
  {"send": text}   sends the text (UTF-8) in one write
  {"raw": base64}  sends those bytes in one write
  {"read": n}      reads n lines, appending each to RECORD_DIR/<connection>
  {"tls": true}    the server side of a TLS handshake with CERT and KEY
  {"stall": true}  sends nothing until the client goes
Prints the port, then serves until it is killed; the end of a connection's steps closes it.
"""
import base64
import json
import os
import socket
import ssl
import sys


def main():
    record, cert, key, script = sys.argv[1:5]
    sys.stderr = open(os.path.join(record, "stderr"), "a", buffering=1)
    script = json.loads(script)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    n = 0
    while True:
        conn, _ = listener.accept()
        conn.settimeout(30)
        steps = script[min(n, len(script) - 1)]
        path = os.path.join(record, str(n))
        n += 1
        pending = b""
        try:
            for step in steps:
                if "send" in step:
                    conn.sendall(step["send"].encode())
                elif "raw" in step:
                    conn.sendall(base64.b64decode(step["raw"]))
                elif "read" in step:
                    for _ in range(step["read"]):
                        while b"\n" not in pending:
                            chunk = conn.recv(65536)
                            if not chunk:
                                raise EOFError
                            pending += chunk
                        line, _, pending = pending.partition(b"\n")
                        with open(path, "ab") as f:
                            f.write(line.rstrip(b"\r") + b"\n")
                elif "tls" in step:
                    conn = ctx.wrap_socket(conn, server_side=True)
                elif "stall" in step:
                    while conn.recv(65536):
                        pass
        except (EOFError, OSError, ssl.SSLError) as e:
            print(f"connection {n - 1}: {e!r}", file=sys.stderr)
        conn.close()


if __name__ == "__main__":
    main()

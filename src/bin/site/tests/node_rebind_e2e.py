# Parts run apart: sighup console_reload port_reload console_restart port_restart
"""An address held by another program while the node starts, then freed, end to end: QvServer
--service with a console and a port for programs, hosts www (the default) and jix on one plain
and one TLS address, the TLS one held at the start. Each way of bringing it up (a reload by
SIGHUP, by the console or by the port for programs; a restart of www alone by the console or by
the port) binds it for both hosts: each host's visitors get its own certificate and its own
pages there, never the other's, and the hosts' address errors are gone."""
import json
import os
import re
import signal
import socket
import ssl
import sys
import time
import urllib.request

from site_support import NotifySocket, TempDir, check, check_eq, clean_env, finish, run
from node_modes_e2e import Node, free_ports, make_config, raw_answer
from console_e2e import CODE_RE, Console

NAMES = ("www", "jix")
READY = "READY=1\nSTATUS=running"


def tls_visit(port, name):
    """(the certificate in DER, the answer's body) of GET / for `name` over TLS."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=60) as raw:
        with context.wrap_socket(raw, server_hostname=f"{name}.example.org") as s:
            der = s.getpeercert(binary_form=True)
            s.sendall(f"GET / HTTP/1.1\r\nHost: {name}.example.org\r\nConnection: close\r\n\r\n".encode())
            answer = raw_answer(s, 60)
    return der, answer.partition(b"\r\n\r\n")[2].decode(errors="replace")


def port_call(port, token, path):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=b"", method="POST",
                                     headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(request, timeout=120) as answer:
        return answer.status, json.loads(answer.read())


def node_lines(root):
    out = []
    logs = os.path.join(root, "logs")
    for f in sorted(os.listdir(logs)):
        if f.startswith("node-") and f.endswith(".jsonl"):
            out += [json.loads(line) for line in open(os.path.join(logs, f)) if line.strip()]
    return out


def run_way(way):
    with TempDir() as d:
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen()
        tls = held.getsockname()[1]
        plain, admin, api = free_ports(3)
        c = Console(d, admin)
        more = {"listen": {"http": [f"127.0.0.1:{plain}"], "https": [f"127.0.0.1:{tls}"]},
                "certificate": {"self_signed": True}, "redirect_http": False}
        config = make_config(d, [(n, [f"{n}.example.org"], plain, dict(more, default=n == "www")) for n in NAMES],
                             {"admin": {"listen": [f"127.0.0.1:{admin}"]},
                              "api": {"plain": True, "listen": [f"127.0.0.1:{api}"]}})
        status, token, err = run(["--config", config, "--add-api-token", "robot"])
        check_eq(status, 0, f"a token: {err}")
        token = token.strip()
        notify = NotifySocket(d)
        node = Node(["--service", "--config", config], env=clean_env(NOTIFY_SOCKET=notify.path))
        try:
            ready = notify.next(timeout=180)
            while ready is not None and not ready.startswith("READY=1"):
                ready = notify.next(timeout=180)
            check(ready is not None and "2 hosts with problems" in ready, f"{way}: both hosts lack {tls}: {ready!r}")
            held.close()
            endpoint = f"https://127.0.0.1:{tls}"
            bound = [f"{n}: now listening on {endpoint}" for n in NAMES]
            if way == "sighup":
                node.proc.send_signal(signal.SIGHUP)
                check((notify.next() or "").startswith("RELOADING=1\n"), f"{way}: reloading")
                done = notify.next()
                while done is not None and not done.startswith(READY):
                    done = notify.next()
                summary = "settings read again for the service manager: " + "; ".join(bound)
                deadline = time.monotonic() + 60  # the log's writer thread writes the line soon after
                while not any(l["msg"] == summary for l in node_lines(d)) and time.monotonic() < deadline:
                    time.sleep(0.05)
                check(any(l["msg"] == summary for l in node_lines(d)),
                      f"{way}: the reload says it bound the address: {[l['msg'] for l in node_lines(d)][-3:]}")
            elif way == "port_reload":
                status, body = port_call(api, token, "/api/reload")
                check_eq((status, body["actions"]), (200, bound), f"{way}: the reload's answer")
            elif way == "port_restart":
                status, body = port_call(api, token, "/api/hosts/www/restart")
                check_eq(status, 200, f"{way}: the restart's answer: {body}")
            else:
                m = re.search(CODE_RE, node.err())
                status, _, body = c.curl("POST", "/api/setup", json.dumps(
                    {"name": "root", "password": "a long enough password", "code": m.group(1) if m else ""}))
                check_eq(status, 200, f"{way}: setup: {body}")
                post = [f"x-csrf-token: {json.loads(body).get('csrf', '') if status == 200 else ''}"]
                path = "/api/reload" if way == "console_reload" else "/api/hosts/www/restart"
                status, _, body = c.curl("POST", path, headers=post)
                check_eq(status, 200, f"{way}: the console's answer: {body}")
                if way == "console_reload":
                    check_eq(json.loads(body)["actions"], bound, f"{way}: the reload's actions")
            # Each host's visitors get its own certificate and pages on the new listener.
            for name in NAMES:
                other = next(n for n in NAMES if n != name)
                der, page = tls_visit(tls, name)
                check(f"{name}.example.org".encode() in der and f"{other}.example.org".encode() not in der,
                      f"{way}: {name}'s own certificate")
                check_eq(page, f"site {name}", f"{way}: {name}'s own page over TLS")
            with urllib.request.urlopen(f"http://127.0.0.1:{api}/health", timeout=60) as answer:
                check_eq(json.loads(answer.read())["status"], "ok", f"{way}: no host keeps an address error")
            check_eq(node.stop(signal.SIGTERM), 0, f"{way}: stopped")
            started = [l["msg"] for l in node_lines(d) if l["event"] == "listen.started" and str(tls) in l["msg"]]
            check_eq(started, [f"https listening on 127.0.0.1:{tls}"], f"{way}: one listener for both")
        finally:
            if node.proc.poll() is None:
                node.proc.kill()
                node.proc.wait(timeout=10)
            notify.close()


if __name__ == "__main__":
    ways = sys.argv[1:] or ["sighup", "console_reload", "port_reload", "console_restart", "port_restart"]
    for w in ways:
        run_way(w)
    finish()

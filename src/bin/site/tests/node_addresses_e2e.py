# Parts run apart: moves start degraded wildcard
"""Hosts whose addresses another socket holds, end to end: QvServer --config with a console,
driven with curl. A host moved onto a held address by a reload or by the console's restart
keeps serving where it was and every answer says the restart failed; once the address is free
the console's restart moves it. A node started with one host on a held address shows that
host failed with the address in its error and serves the other; a site added onto a held
address is refused with the text that says so. A running host that couldn't bind one of its
addresses, or whose back end keeps failing, carries that as its error and the health is
degraded. In a network namespace of its own, a reload moves a host between 0.0.0.0 and
127.0.0.1 on one port."""
import json
import os
import re
import socket
import subprocess
import sys
import time

from site_support import TempDir, check, check_eq, curl, finish
from node_modes_e2e import Node, make_config
from console_e2e import CODE_RE, Console, free_port, node_lines


def held_socket():
    """A listening socket on a port of 127.0.0.1 the system chose."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s


def signed_in_console(d, hosts, allow_process=()):
    """The node over `hosts` with a console, set up and signed in: (node, console, CSRF headers);
    the hosts named in `allow_process` may run programs."""
    c = Console(d, free_port())
    config = make_config(d, hosts, {"admin": {"listen": [f"127.0.0.1:{c.port}"]}})
    if allow_process:
        with open(config) as f:
            server = json.load(f)
        for h in server["hosts"]:
            h["allow_process"] = h["name"] in allow_process
        with open(config, "w") as f:
            json.dump(server, f)
    node = Node(["--config", config])
    # The console's start hashes a decoy password, which takes a while on a busy machine.
    check(node.wait_for(r"administration console on https://127\.0\.0\.1:", timeout=180) is not None,
          f"the console starts: {node.err()!r}")
    m = re.search(CODE_RE, node.err())
    status, _, body = c.curl("POST", "/api/setup", json.dumps({"name": "root", "password": "a long enough password",
                                                              "code": m.group(1) if m else ""}))
    check_eq(status, 200, f"setup: {body}")
    csrf = json.loads(body).get("csrf", "") if status == 200 else ""
    return node, c, [f"x-csrf-token: {csrf}"]


def answer_text(value):
    """A JSON answer as the console writes it."""
    return json.dumps(value, separators=(",", ":"))


def site_text(port, name):
    code, out, _ = curl(["-s", "-H", f"Host: {name}.test", f"http://127.0.0.1:{port}/"])
    return out if code == 0 else f"curl {code}"


def host_status(c, name):
    status, _, body = c.curl("GET", "/api/status")
    check_eq(status, 200, f"status: {body}")
    node = json.loads(body) if status == 200 else {"hosts": [], "endpoints": []}
    return next((h for h in node["hosts"] if h["name"] == name), None), node["endpoints"]


def moves():
    with TempDir() as d:
        old = free_port()
        node, c, post = signed_in_console(d, [("c", ["c.test"], old, None)])
        held = held_socket()
        new = held.getsockname()[1]
        refusal = f"can't listen on 127.0.0.1:{new} (http): Address already in use"
        make_config(d, [("c", ["c.test"], new, None)], {"admin": {"listen": [f"127.0.0.1:{c.port}"]}})

        status, _, body = c.curl("POST", "/api/reload", headers=post)
        check_eq((status, json.loads(body) if status == 200 else body),
                 (200, {"actions": [f"c: couldn't be restarted: {refusal}; the running version stays"],
                        "applied": True, "problems": []}), "the reload says the restart failed")
        check_eq(site_text(old, "c"), "site c", "the old address still serves")
        c_status, endpoints = host_status(c, "c")
        check_eq((c_status or {}).get("state"), "running", "still running")
        check_eq((c_status or {}).get("error", "missing"), None, "no error for a host that still serves")
        check_eq(endpoints, [f"http://127.0.0.1:{old}"], "the old endpoint")
        status, _, body = c.curl("POST", "/api/reload", headers=post)
        check_eq((status, json.loads(body)["actions"] if status == 200 else body), (200, ["no changes"]),
                 "the settings copy holds the new settings")

        status, _, body = c.curl("POST", "/api/hosts/c/restart", headers=post)
        check_eq((status, body), (409, answer_text({"error": f"restarting c: {refusal}"})),
                 "the console's restart fails")
        check_eq(site_text(old, "c"), "site c", "the old address still serves after the console's restart")

        held.close()
        status, _, body = c.curl("POST", "/api/hosts/c/restart", headers=post)
        check_eq((status, body), (200, '{"message":"c: restart done","ok":true}'), "the restart once it's free")
        check_eq(site_text(new, "c"), "site c", "the new address serves")
        check(site_text(old, "c").startswith("curl "), "the old address is closed")
        check_eq(host_status(c, "c")[1], [f"http://127.0.0.1:{new}"], "the new endpoint")
        node.stop()
        check_eq([l["msg"] for l in node_lines(d) if l["event"] == "listen.failed"], [refusal, refusal],
                 "each failed restart logged its address")


def start():
    with TempDir() as d:
        held = held_socket()
        taken, free = held.getsockname()[1], free_port()
        node, c, post = signed_in_console(d, [("a", ["a.test"], taken, None), ("b", ["b.test"], free, None)])
        refusal = f"can't listen on 127.0.0.1:{taken} (http): Address already in use"
        check(node.wait_for(r"\[a\] not started: " + re.escape(refusal)) is not None,
              f"the held host's failure: {node.err()!r}")
        check(re.search(r"\[a\] serving", node.err()) is None, "the held host never served")
        a_status, endpoints = host_status(c, "a")
        check_eq(((a_status or {}).get("state"), (a_status or {}).get("error")), ("failed", refusal),
                 "the held host failed with its address")
        check_eq(endpoints, [f"http://127.0.0.1:{free}"], "only the free address listens")
        check_eq(site_text(free, "b"), "site b", "the other host serves")

        # A site added onto a held address is refused with the text that says so.
        other = held_socket()
        address = f"127.0.0.1:{other.getsockname()[1]}"
        status, _, body = c.curl("POST", "/api/sites", json.dumps({"name": "held", "domain": "held.test",
                                                                  "listen": address}), headers=post)
        check_eq((status, body), (409, answer_text({"error": f"held wasn't added: it couldn't listen on {address}. "
                                                            "Another program may be using that address, or it "
                                                            "isn't one of this machine's"})),
                 "a site onto a held address")
        check(not os.path.exists(os.path.join(d, "sites", "held")), "nothing of the site stays")
        other.close()
        held.close()
        node.stop()


def health(c):
    """The console's /health: (status, answer)."""
    status, _, body = c.curl("GET", "/health")
    return status, json.loads(body) if body.startswith("{") else body


def wait_host(c, name, done, what):
    """Host `name`'s status once `done` holds for it, looking for at most 60 s."""
    deadline = time.monotonic() + 60
    while True:
        h, _ = host_status(c, name)
        if (h and done(h)) or time.monotonic() > deadline:
            check(h is not None and done(h), f"{what}: {h}")
            return h
        time.sleep(0.1)


def degraded():
    with TempDir() as d:
        held = held_socket()
        taken, plain, own = held.getsockname()[1], free_port(), free_port()
        refusal = f"can't listen on 127.0.0.1:{taken} (https): Address already in use"
        failing = {"command": "sh", "args": ["-c", "exit 3"]}
        node, c, post = signed_in_console(d, [
            ("h", ["h.test"], plain, {"listen": {"http": [f"127.0.0.1:{plain}"], "https": [f"127.0.0.1:{taken}"]},
                                     "certificate": {"self_signed": True}, "redirect_http": False}),
            ("p", ["p.test"], own, {"routes": [{"path": "/api", "proxy": {"upstream": "http://127.0.0.1:9",
                                                                           "process": failing}}]}),
        ], allow_process=("p",))
        h = wait_host(c, "h", lambda h: h["state"] == "running", "h runs")
        check_eq({k: h.get(k) for k in ("error", "http", "https")},
                 {"error": refusal, "http": [f"127.0.0.1:{plain}"], "https": []},
                 "a host served on its plain address alone lists that and says why not the other")
        check_eq(site_text(plain, "h"), "site h", "it serves where it could bind")
        p = wait_host(c, "p", lambda h: h["error"] == "ended with exit code: 3",
                      "a back end that keeps failing is its host's error")
        check_eq((p["state"], p["process"]["last_exit"]), ("running", "ended with exit code: 3"), "p runs")

        # Each running host with an error degrades the health; the answer keeps its members.
        for stop in (None, "h", "p"):
            if stop:
                status, _, body = c.curl("POST", f"/api/hosts/{stop}/stop", headers=post)
                check_eq(status, 200, f"stopping {stop}: {body}")
            status, answer = health(c)
            ok = stop == "p"
            check_eq((status, sorted(answer), answer["status"], answer["hosts"]),
                     (200 if ok else 503, ["hosts", "node", "node_id", "status", "uptime_seconds"],
                      "ok" if ok else "degraded",
                      {"failed": 0, "rejected": 0, "running": {None: 2, "h": 1, "p": 0}[stop],
                       "stopped": {None: 0, "h": 1, "p": 2}[stop]}),
                     f"the health with {stop or 'nothing'} stopped")
        node.stop()
        held.close()


def in_own_network():
    """Runs this part again in a network namespace of its own, with its loopback up; exit 77 (a
    skip) where none can be made."""
    for prefix in (["unshare", "-n"], ["unshare", "-rn"]):
        try:
            made = subprocess.run(prefix + ["ip", "link", "set", "lo", "up"], capture_output=True, timeout=60)
        except OSError as e:
            made = subprocess.CompletedProcess(prefix, 1, b"", str(e).encode())
        if made.returncode == 0:
            break
    else:
        print(f"skipped: no network namespace can be made here ({made.stderr.decode().strip()})")
        sys.exit(77)
    inner = subprocess.run(prefix + ["sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable,
                                     os.path.abspath(__file__), "wildcard"],
                           env=dict(os.environ, QV_OWN_NETWORK="1"), timeout=540)
    sys.exit(inner.returncode)


def wildcard():
    """A reload moves a host from 0.0.0.0 to 127.0.0.1 on one port and back: the restart takes
    the host's own listener over. 0.0.0.0 is every address of the namespace, whose only network
    is its loopback."""
    if os.environ.get("QV_OWN_NETWORK") != "1":
        in_own_network()
    with TempDir() as d:
        port = free_port()
        node, c, post = signed_in_console(d, [("c", ["c.test"], port, {"listen": {"http": [f"0.0.0.0:{port}"]}})])
        for now, then in (("0.0.0.0", "127.0.0.1"), ("127.0.0.1", "0.0.0.0")):
            make_config(d, [("c", ["c.test"], port, {"listen": {"http": [f"{then}:{port}"]}})],
                        {"admin": {"listen": [f"127.0.0.1:{c.port}"]}})
            status, _, body = c.curl("POST", "/api/reload", headers=post)
            check_eq((status, json.loads(body) if status == 200 else body),
                     (200, {"actions": ["c: restarted with its new configuration"], "applied": True, "problems": []}),
                     f"the reload moves c from {now} to {then}")
            check_eq(site_text(port, "c"), "site c", f"c answers on {then}:{port}")
            c_status, endpoints = host_status(c, "c")
            check_eq(((c_status or {}).get("http"), (c_status or {}).get("error", "missing"), endpoints),
                     ([f"{then}:{port}"], None, [f"http://{then}:{port}"]), f"c's status on {then}")
        node.stop()
        check_eq([l["msg"] for l in node_lines(d) if l["event"] == "listen.failed"], [], "no address failed")
        stopped = [l["msg"] for l in node_lines(d) if l["event"] == "listen.stopped"]
        check_eq(stopped[:2], [f"stopped listening on http://0.0.0.0:{port}",
                               f"stopped listening on http://127.0.0.1:{port}"],
                 "each move stopped the old listener (the node's stop then stops the console's)")


if __name__ == "__main__":
    only = sys.argv[1:]
    for part in (moves, start, degraded, wildcard):
        if not only or part.__name__ in only:
            part()
    finish()

# Parts run apart: moves start
"""Hosts whose addresses another socket holds, end to end: QvServer --config with a console,
driven with curl. A host moved onto a held address by a reload or by the console's restart
keeps serving where it was and every answer says the restart failed; once the address is free
the console's restart moves it. A node started with one host on a held address shows that
host failed with the address in its error and serves the other; a site added onto a held
address is refused with the text that says so."""
import json
import os
import re
import socket
import sys

from site_support import TempDir, check, check_eq, curl, finish
from node_modes_e2e import Node, make_config
from console_e2e import CODE_RE, Console, free_port, node_lines


def held_socket():
    """A listening socket on a port of 127.0.0.1 the system chose."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s


def signed_in_console(d, hosts):
    """The node over `hosts` with a console, set up and signed in: (node, console, CSRF headers)."""
    c = Console(d, free_port())
    config = make_config(d, hosts, {"admin": {"listen": [f"127.0.0.1:{c.port}"]}})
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


if __name__ == "__main__":
    only = sys.argv[1:]
    for part in (moves, start):
        if not only or part.__name__ in only:
            part()
    finish()

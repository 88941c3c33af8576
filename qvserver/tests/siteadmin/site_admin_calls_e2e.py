#!/usr/bin/env python3
"""The site administration's calls on accounts, the worker program and the back end, end to
end: QvServer in node mode with blog.localhost on loopback, driven with curl. The accounts live
in qv_users of a database of the test cluster, read back with psql; the worker is the test
worker under the node's supervisor, and the back end a supervised python3 HTTP server."""
# Parts run apart: accounts programs
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("QV_SOURCE_DIR", "."), "src", "bin", "site", "tests"))
sys.path.insert(0, os.path.join(os.environ.get("QV_SOURCE_DIR", "."), "qvserver", "tests", "calls"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_modes_e2e import Node, free_port, make_config  # noqa: E402
from page_call_client import log_lines  # noqa: E402
from site_admin_e2e import Browser, add_site_admin, refusal, start  # noqa: E402
from site_support import PgDatabase, TempDir, check, check_eq, finish, psql, write  # noqa: E402

BINARY_DIR = os.environ.get("QV_BINARY_DIR", "")
TEST_WORKER = os.path.join(BINARY_DIR, "qv-worker", "qv_test_worker")
PASSWORD = "ann's long password"


def missing(text):
    return json.dumps({"error": text}, separators=(",", ":"))


def eventually(probe, timeout=20):
    """Calls `probe` until it gives something true, or the time is up; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def accounts():
    with TempDir() as d, PgDatabase() as db:
        port = free_port()
        os.environ["QV_E2E_SITE_DB"] = db.password
        write(os.path.join(d, "sites", "blog", "private", "defs", "notes.json"),
              json.dumps({"model": "Note", "table": "notes", "fields": ["text"], "roles": ["staff"]}))
        node, _ = start(d, [("blog", ["blog.localhost"], port, {
            "routes": [{"path": "/app", "qv": {}}],
            "resources": {"notes": {"source": "model", "path": "private/defs/notes.json"}}})],
            {"connection": {"url": db.url, "password": "${env:QV_E2E_SITE_DB}"}})
        try:
            add_site_admin(d, "blog", "ann", "Ann", PASSWORD)
            b = Browser(d, "blog", port)
            check_eq(b.call("accounts.list")[:3:2], (403, refusal("sign in as a site administrator")),
                     "signed out, even the accounts are refused")
            check_eq(b.call("login", {"login": "ann", "password": PASSWORD})[0], 200, "ann signs in")
            check_eq(b.call("accounts.list")[:3:2],
                     (200, '{"accounts":[],"min_password":12,"roles":["staff"],"success":true}'), "no accounts yet")

            status, _, body = b.call("accounts.add", {"login": " Sam@X.test", "name": " Sam ", "password": "twelve chars",
                                                      "roles": ["staff", 3]})
            check_eq(status, 200, f"sam is added: {body}")
            listed = json.loads(body)["accounts"] if status == 200 else []
            check_eq([(a["login"], a["name"], a["roles"], a["active"]) for a in listed],
                     [("sam@x.test", "Sam", ["staff"], True)], "the list after the change")
            check_eq(db.psql("SELECT host, login, name, array_to_string(roles, ',') FROM qv_users"),
                     "blog|sam@x.test|Sam|staff\n", "the row in qv_users")
            sam = listed[0]["id"] if listed else 0
            for data, status, text in (
                    ({"login": "SAM@x.TEST", "name": "Other", "password": "twelve chars"}, 409,
                     "an account with that login already exists"),
                    ({"login": "tom", "name": "Tom", "password": "twelve chars", "roles": ["Staff"]}, 400,
                     "this site has no role Staff"),
                    ({"login": "tom", "name": "Tom", "password": "eleven char"}, 400,
                     "a password needs at least 12 characters")):
                check_eq(b.call("accounts.add", data)[:3:2], (status, refusal(text)), f"add {data}")
            check_eq(db.psql("SELECT count(*) FROM qv_users"), "1\n", "nothing more was made")
            check_eq(b.call("accounts.save", {"id": str(sam), "name": "S"})[:3:2],
                     (400, refusal('give the account\'s "id"')), "an id as text is no id")
            status, _, body = b.call("accounts.active", {"id": sam, "active": False})
            check_eq((status, json.loads(body)["accounts"][0]["active"] if status == 200 else body), (200, False),
                     "switched off")
            events = log_lines(d, "site_admin.account", 2)
            check_eq([(e["msg"], e["fields"]["action"], e["fields"]["user_id"], e["host"]) for e in events],
                     [("site administrator: account add", "add", sam, "blog"),
                      ("site administrator: account active", "active", sam, "blog")], "one event a change")

            # The database refuses connections: the pool's idle connections fail once and are
            # dropped, then no connection can be had, and that comes before the short name.
            psql("postgres", f"ALTER DATABASE {db.name} ALLOW_CONNECTIONS false")
            psql("postgres", f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{db.name}'")
            unavailable = (503, refusal("the site's database is unavailable"))
            check_eq(eventually(lambda: b.call("accounts.list")[:3:2] == unavailable), True, "the list answers 503")
            check_eq(b.call("accounts.nothing")[:3:2], unavailable, "an unknown short name answers 503 too")
            psql("postgres", f"ALTER DATABASE {db.name} ALLOW_CONNECTIONS true")
            check_eq(b.call("accounts.nothing")[:3:2], (404, missing("no admin function 'accounts.nothing'")),
                     "and 404 while the database is up")
            check_eq(node.stop(), 0, "stopped")
        finally:
            psql("postgres", f"ALTER DATABASE {db.name} ALLOW_CONNECTIONS true")
            node.stop()


def programs():
    with TempDir() as d:
        port, backend_port, dead_port = free_port(), free_port(), free_port()
        worker = {"command": TEST_WORKER, "args": [], "cwd": "sites/blog", "timeout_seconds": 25}
        native = {"source": "function", "adapter": "native", "hosting": "out-of-process"}
        process = {"command": "python3", "args": ["-u", "-m", "http.server", "--bind", "127.0.0.1", str(backend_port)],
                   "cwd": "backend"}
        os.makedirs(os.path.join(d, "sites", "blog", "backend"))
        upstream = f"127.0.0.1:{backend_port}"
        config = make_config(d, [("blog", ["blog.localhost"], port, {
            "routes": [{"path": "/app", "qv": {}},
                       {"path": "/api", "proxy": {"upstream": f"http://{upstream}", "process": process}},
                       {"path": "/files", "proxy": {"upstream": f"http://{upstream}", "timeout_seconds": 30}},
                       {"path": "/old", "proxy": {"upstream": f"http://127.0.0.1:{dead_port}"}}],
            "resources": {"echo": native, "sleep": native, "absent": native}})])
        server = json.load(open(config))
        server["hosts"][0].update({"worker": worker, "allow_process": True})
        write(config, json.dumps(server))
        node = Node(["--config", config])
        check(node.wait_for(r"\[blog\] serving ") is not None, f"blog starts: {node.err()!r}")
        add_site_admin(d, "blog", "ann", "Ann", PASSWORD)
        b = Browser(d, "blog", port)
        check_eq(b.call("login", {"login": "ann", "password": PASSWORD})[0], 200, "ann signs in")

        def status(fn):
            code, _, body = b.call(fn)
            return json.loads(body) if code == 200 else {"status": code, "body": body}

        w = eventually(lambda: (lambda s: s if s.get("ready") else None)(status("worker.status")))
        check(w is not None, "the worker announces its functions")
        if w:
            check_eq(w["functions"], [{"name": "absent", "provided": False}, {"name": "echo", "provided": True},
                                      {"name": "sleep", "provided": True}], "the catalog against the manifest")
            check_eq(w["program"], {"args": [], "command": "qv_test_worker", "deadline_seconds": 25,
                                    "folder": os.path.realpath(os.path.join(d, "sites", "blog"))}, "the program")
            check_eq((w["state"]["state"], w["state"]["restarts"]), ("running", 0), "running")
        check_eq(b.call("worker.replace")[:3:2], (200, '{"message":"The program is being replaced.","success":true}'),
                 "replaced")
        check(eventually(lambda: status("worker.status").get("state", {}).get("restarts", 0) >= 1) is True,
              "the supervisor started the worker again")
        check_eq(len(log_lines(d, "site_admin.worker")), 1, "the replacement's event")

        s = eventually(lambda: (lambda s: s if s.get("output") and s["routes"][0]["answering"] else None)(
            status("backend.status")))
        check(s is not None, "the back end answers and has written its first line")
        if s:
            check_eq([(r["path"], r["answering"], r["timeout_seconds"]) for r in s["routes"]],
                     [("/api", True, 600), ("/files", True, 30), ("/old", False, 600)], "the routes")
            check_eq(s["output"][-1], f"Serving HTTP on 127.0.0.1 port {backend_port} "
                                      f"(http://127.0.0.1:{backend_port}/) ...", "the program's output")
            check_eq(s["program"]["command"], "python3", "the back end's program")
            check_eq(s["state"]["state"], "running", "the back end runs")
        check_eq(b.call("backend.restart")[:3:2],
                 (200, '{"message":"The program is being restarted.","success":true}'), "restarted")
        check_eq(len(log_lines(d, "site_admin.backend")), 1, "the restart's event")
        check(eventually(lambda: (lambda s: s.get("state") or {})(status("backend.status")).get("restarts") == 1
                         ) is True, "the supervisor started the back end again")
        check_eq(b.call("backend.stop")[:3:2], (404, missing("no admin function 'backend.stop'")), "another name")
        check_eq(node.stop(), 0, "stopped")


if __name__ == "__main__":
    parts = {"accounts": accounts, "programs": programs}
    for name in (sys.argv[1:] or parts):
        parts[name]()
    finish()

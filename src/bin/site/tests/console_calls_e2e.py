# Parts run apart: calls tails_sites_and_locks renewal
"""The console's calls end to end: QvServer --config with two loopback hosts, a console and a
plain port for programs, driven with curl: the node, log and site calls on both roads, the host
actions with their audit records, administrators signing one another out, tokens shown once and
taken away, and the port's refusals, throttle and person-only calls. Also a forced renewal of an
ACME host's certificates from the console against the pebble test peer, behind a proxy that
holds its finalize requests."""
import hashlib
import json
import os
import re
import subprocess
import sys
import threading
import time

from site_support import HeldStore, TempDir, check, check_eq, finish, run, write
from node_acme_e2e import node_folder
from node_modes_e2e import Node, make_config
from site_acme_e2e import PEBBLE_DIR, SOURCE_DIR, loopback, set_dns
from console_e2e import Console, CODE_RE, audit_lines, free_port

PERSON = '{"error":"that is for a person signed in to Server administration, not for a program"}'


def port_call(port, method, path, token=None, body=None, headers=()):
    args = ["curl", "-s", "-S", "-m", "120", "-D-", "-H", "Expect:", "-X", method]
    if token is not None:
        args += ["-H", f"Authorization: Bearer {token}"]
    for h in headers:
        args += ["-H", h]
    if body is None and method == "POST":
        body = ""
    if body is not None:
        args += ["--data-binary", body]
    out = subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], capture_output=True).stdout.decode()
    head, _, rest = out.partition("\r\n\r\n")
    lines = head.split("\r\n")
    hdrs = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        hdrs.setdefault(name.strip().lower(), []).append(value.strip())
    return (int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else 0), hdrs, rest


def sql(db, statement):
    return subprocess.run(["sqlite3", db, statement], capture_output=True, text=True).stdout


def utc_minute():
    return time.strftime("%Y-%m-%dT%H:%M", time.gmtime())


def every_call_on_every_road(c, page, post, api_port, token):
    """Each call of the console's table through the page-call road, the /api/ road and, where a
    program may make it, the port: the same status and text on every road, and the person-only
    calls refused on the port."""
    check_eq(c.curl("POST", "/api/accounts", json.dumps({"name": "carl", "password": "carl's long password"}),
                    headers=post)[0], 200, "carl made")
    listed = lambda key, name: lambda body: name in [e["name"] for e in json.loads(body)[key]]
    entries = lambda n: lambda body: len(json.loads(body)["entries"]) == n
    carl = {"name": "carl", "password": "carl's other password"}
    # page function, its data, the /api/ method and path, its body, the status, the text (or a
    # check of it), and whether a program may make the call.
    table = [
        ("status", {}, "GET", "/api/status", None, 200, listed("hosts", "shop"), True),
        ("reload", {}, "POST", "/api/reload", None, 200, lambda body: json.loads(body)["applied"] is True, True),
        ("log", {"lines": 3}, "GET", "/api/logs?lines=3", None, 200, entries(3), True),
        ("audit", {"lines": 1}, "GET", "/api/audit?lines=1", None, 200, entries(1), True),
        ("sites.list", {}, "GET", "/api/sites", None, 200, '{"added":[],"shared_address":null,"shared_https":[]}', True),
        ("sites.add", {"name": "", "domain": ""}, "POST", "/api/sites", {"name": "", "domain": ""}, 409,
         '{"error":"a site\'s name is 1 to 63 lower-case letters, digits and hyphens"}', True),
        ("sites.remove", {"name": "blog"}, "POST", "/api/sites/blog/remove", None, 409,
         '{"error":"blog isn\'t a site that was added here; a site listed in server.json is removed there"}', True),
        ("site.start", {"name": "nosuch"}, "POST", "/api/hosts/nosuch/start", None, 409,
         '{"error":"no active host named nosuch in the configuration"}', True),
        ("site.stop", {"name": "nosuch"}, "POST", "/api/hosts/nosuch/stop", None, 409,
         '{"error":"nosuch isn\'t running"}', True),
        ("site.restart", {"name": "nosuch"}, "POST", "/api/hosts/nosuch/restart", None, 409,
         '{"error":"no active host named nosuch in the configuration"}', True),
        ("site.renew", {"name": "blog"}, "POST", "/api/hosts/blog/renew", None, 409,
         '{"error":"blog\'s certificate isn\'t from ACME; renew its files instead"}', True),
        ("site.enter", {"name": "nosuch"}, "POST", "/api/hosts/nosuch/enter", None, 409,
         '{"error":"nosuch isn\'t running"}', False),
        ("accounts.list", {}, "GET", "/api/accounts", None, 200, listed("accounts", "carl"), True),
        ("accounts.set", carl, "POST", "/api/accounts", carl, 200, '{"message":"carl: password changed","ok":true}',
         True),
        ("accounts.delete", {"name": "nosuch"}, "POST", "/api/accounts/nosuch/delete", None, 409,
         '{"error":"no account named nosuch"}', True),
        ("tokens.list", {}, "GET", "/api/tokens", None, 200, listed("tokens", "robot"), False),
        ("tokens.add", {"name": "\t"}, "POST", "/api/tokens", {"name": "\t"}, 400,
         '{"error":"give the token a name of up to 60 characters: what it is for"}', False),
        ("tokens.revoke", {"id": 999999}, "POST", "/api/tokens/999999/revoke", None, 404,
         '{"error":"no such token"}', False),
    ]
    for fn, data, method, path, body, status, want, program in table:
        text = None if body is None else json.dumps(body)
        roads = [("page", page(fn, data)), ("api", c.curl(method, path, text, headers=post))]
        roads.append(("port", port_call(api_port, method, path, token, text)))
        for road, (got_status, _, got) in roads:
            if road == "port" and not program:
                check_eq((got_status, got), (404, PERSON), f"{fn} is refused on the port")
            elif callable(want):
                check(got_status == status and want(got), f"{fn} on the {road} road: {got_status} {got}")
            else:
                check_eq((got_status, got), (status, want), f"{fn} on the {road} road")
    check_eq(c.curl("POST", "/api/accounts/carl/delete", headers=post)[0], 200, "carl deleted")


def calls():
    with TempDir() as d:
        c = Console(d, free_port())
        api_port = free_port()
        config = make_config(d, [("blog", ["blog.localhost"], free_port(), None),
                                 ("shop", ["shop.localhost"], free_port(), None)],
                             {"admin": {"listen": [f"127.0.0.1:{c.port}"]},
                              "api": {"listen": [f"127.0.0.1:{api_port}"], "plain": True}})
        node = Node(["--config", config])
        check(node.wait_for(r"port for programs on http://127\.0\.0\.1:") is not None, f"the port starts: {node.err()!r}")
        m = re.search(CODE_RE, node.err())
        code = m.group(1) if m else ""
        status, _, body = c.curl("POST", "/api/setup", json.dumps({"name": "root", "password": "a long enough password",
                                                                  "code": code}))
        check_eq(status, 200, f"setup: {body}")
        csrf = json.loads(body).get("csrf", "") if status == 200 else ""
        post = [f"x-csrf-token: {csrf}"]

        def page(fn, data=None):
            d2 = dict(data or {})
            d2["csrf"] = csrf
            return c.curl("POST", f"/qv?/execute/{fn}", json.dumps({"function": fn, "data": d2}))

        # The node: status and /health on both roads.
        status, _, body = c.curl("GET", "/api/status")
        check_eq(status, 200, f"status: {body}")
        check_eq(sorted(h["name"] for h in json.loads(body)["hosts"]) if status == 200 else None, ["blog", "shop"],
                 "both hosts in the status")
        check_eq(page("status")[0], 200, "the page call status")
        check_eq(c.curl("GET", "/health", jar=False)[0], 200, "health with both hosts running")
        # Host actions: stop, start, restart, the entry link, an unknown action.
        check_eq(c.curl("POST", "/api/hosts/blog/stop", headers=post)[2], '{"message":"blog: stop done","ok":true}',
                 "stopping blog")
        check_eq(page("site.stop", {"name": "shop"})[2], '{"message":"shop: stop done","ok":true}', "stopping shop")
        status, _, body = c.curl("GET", "/health", jar=False)
        check_eq((status, json.loads(body).get("status")), (200, "ok"), "health with every host stopped")
        check_eq(c.curl("POST", "/api/hosts/blog/stop", headers=post)[0], 409, "stopping a stopped host")
        check_eq(page("site.start", {"name": "blog"})[2], '{"message":"blog: start done","ok":true}', "starting blog")
        check_eq(page("site.restart", {"name": "blog"})[2], '{"message":"blog: restart done","ok":true}', "restart")
        check_eq(page("site.start", {"name": "a/b"})[2], '{"error":"give its name"}', "a name with a slash")
        check_eq(c.curl("POST", "/api/hosts/blog/pause", headers=post)[2], '{"error":"unknown action"}', "pause")
        status, _, body = page("site.enter", {"name": "blog"})
        url = json.loads(body).get("url", "") if status == 200 else ""
        # The link's form, or the node's own text passed on where entry codes aren't built in.
        check(re.fullmatch(r"http://blog\.localhost:\d+/qv-admin/#enter=\S+", url) or
              (status == 409 and "entry codes" in body), f"the entry link: {body}")
        # Reload, sites.
        status, _, body = page("reload")
        check_eq((status, json.loads(body).get("applied")), (200, True), f"reload: {body}")
        check_eq(page("sites.list")[2],
                 json.dumps({"added": [], "shared_address": None, "shared_https": []}, separators=(",", ":")),
                 "no sites added")
        check_eq(page("sites.remove", {"name": "blog"})[0], 409, "a site of server.json isn't removed here")
        # The log tail: lines at 0, left out and 999999.
        for lines, most in [(0, 1), (None, 500), (999999, 2000)]:
            status, _, body = page("log", {} if lines is None else {"lines": lines})
            entries = json.loads(body).get("entries", []) if status == 200 else None
            check(entries is not None and 1 <= len(entries) <= most, f"log with lines {lines}: {len(entries or [])}")
        # Administrators: another's password signs it out; deleting oneself signs one out.
        check_eq(c.curl("POST", "/api/accounts", json.dumps({"name": "ann", "password": "ann's long password"}),
                        headers=post)[2], '{"message":"ann: account created","ok":true}', "ann made")
        ann = Console(d, c.port)
        ann.jar = os.path.join(d, "ann.txt")
        check_eq(ann.curl("POST", "/api/login", json.dumps({"name": "ann", "password": "ann's long password"}))[0], 200,
                 "ann signs in")
        check_eq(page("accounts.set", {"name": "ann", "password": "ann's other password"})[2],
                 '{"message":"ann: password changed","ok":true}', "ann's new password")
        check_eq(ann.curl("GET", "/api/session")[0], 401, "ann is signed out")
        check_eq(c.curl("GET", "/api/session")[0], 200, "root stays")
        # A password set on the command line beside the running node ends ann's sign-in too.
        check_eq(ann.curl("POST", "/api/login", json.dumps({"name": "ann", "password": "ann's other password"}))[0],
                 200, "ann signs in again")
        check_eq(ann.curl("GET", "/api/session")[0], 200, "ann's sign-in holds")
        reset = run(["--config", config, "--add-node-admin", "ann"], stdin=b"ann's third long password\n")
        check_eq(reset[0], 0, f"--add-node-admin beside the node: {reset}")
        check_eq(ann.curl("GET", "/api/session")[0], 401, "ann's sign-in ended by the command line")
        check_eq(ann.curl("POST", "/api/login", json.dumps({"name": "ann", "password": "ann's third long password"}))[0],
                 200, "ann signs in with the new password")
        # Tokens: 46 characters, only the hash stored, shown once, refused at once when revoked.
        status, _, body = page("tokens.add", {"name": " robot "})
        made = json.loads(body) if status == 200 else {}
        token = made.get("token", "")
        check_eq(len(token), 46, f"the token: {body}")
        stored = subprocess.run(["sqlite3", os.path.join(d, "node.db"), "SELECT token_hash, name FROM api_tokens"],
                                capture_output=True, text=True).stdout
        check_eq(stored, hashlib.sha256(token.encode()).hexdigest() + "|robot\n", "only the hash is stored")
        check(token not in page("tokens.list")[2], "the list never shows the token")
        # The port.
        check_eq(port_call(api_port, "GET", "/api/status", token, headers=["Origin: http://x"])[0], 403, "a page's call")
        for form in ["", "bearer " + token, "Bearer   "]:
            status, hdrs, _ = port_call(api_port, "GET", "/api/status", headers=[f"Authorization: {form}"] if form else [])
            check_eq((status, hdrs.get("www-authenticate")), (401, ["Bearer"]), f"the form {form!r}")
        # last_used is written only when its minute changes: a trigger counts the store's writes.
        db = os.path.join(d, "node.db")
        sql(db, "CREATE TABLE used_writes (n INTEGER); INSERT INTO used_writes VALUES (0); "
                "CREATE TRIGGER count_used AFTER UPDATE OF last_used ON api_tokens "
                "BEGIN UPDATE used_writes SET n = n + 1; END; UPDATE api_tokens SET last_used = '2000-01-01T00:00'; "
                "UPDATE used_writes SET n = 0")
        before = utc_minute()
        for _ in range(3):
            status, hdrs, body = port_call(api_port, "GET", "/api/status", token)
            check_eq(status, 200, f"a program's status: {body}")
        after = utc_minute()
        check("content-security-policy" not in hdrs and hdrs.get("cache-control") == ["no-store"] and
              hdrs.get("x-content-type-options") == ["nosniff"], f"headers: {hdrs}")
        used, writes = sql(db, "SELECT last_used FROM api_tokens"), sql(db, "SELECT n FROM used_writes")
        check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d\n", used) and used.strip() in (before, after),
              f"last_used to the minute: {used!r}")
        check_eq(writes, "1\n" if before == after else writes, "three calls in one minute write last_used once")
        check(writes in ("1\n", "2\n"), f"at most one write a minute: {writes!r}")
        every_call_on_every_road(c, page, post, api_port, token)
        # A server.json that fails its checks: the reload answers 422 and changes nothing.
        good = open(config).read()
        write(config, json.dumps({"schema": 1, "hosts": [{"name": "blog", "root": "sites/blog"},
                                                         {"name": "blog", "root": "sites/shop"}]}))
        status, _, body = c.curl("POST", "/api/reload", headers=post)
        answer = json.loads(body) if status == 422 else {}
        check(status == 422 and answer.get("applied") is False and
              any('host "blog" is listed twice' in p for p in answer.get("problems", [])), f"a bad reload: {status} {body}")
        write(config, good)
        check_eq(port_call(api_port, "GET", "/api/status", token)[0], 200, "the node still runs")
        for method, path in [("GET", "/api/tokens"), ("GET", "/api/api/tokens"), ("GET", "/api/api/session"),
                             ("POST", "/api/api/hosts/blog/enter"), ("POST", "/api/logout"), ("GET", "/api/session")]:
            check_eq(port_call(api_port, method, path, token)[2], PERSON, path)
        check_eq(port_call(api_port, "GET", "/nothing", token)[2], "404 Not Found", "the port's plain 404")
        # A program deleting an administrator signs it out of the console.
        check_eq(ann.curl("POST", "/api/login", json.dumps({"name": "ann", "password": "ann's third long password"}))[0],
                 200, "ann again")
        check_eq(port_call(api_port, "POST", "/api/accounts/ann/delete", token)[2],
                 '{"message":"ann: account deleted","ok":true}', "a program deletes ann")
        check_eq(ann.curl("GET", "/api/session")[0], 401, "ann's console sign-in ended")
        check_eq(port_call(api_port, "POST", "/api/accounts/root/delete", token)[0], 409, "the last stays")
        # Five unknown tokens, then even the good one waits.
        for _ in range(5):
            check_eq(port_call(api_port, "GET", "/api/status", "qv_nothing")[0], 401, "an unknown token")
        status, hdrs, _ = port_call(api_port, "GET", "/api/status", token)
        check_eq(status, 429, "the sixth")
        check(hdrs.get("retry-after"), f"Retry-After: {hdrs}")
        # Taken away from the console.
        check_eq(page("tokens.revoke", {"id": made.get("id")})[2], '{"message":"The token no longer works.","ok":true}',
                 "revoke")
        check_eq(page("tokens.revoke", {"id": str(made.get("id"))})[2], '{"error":"which token?"}', "an id as a text")
        node.stop()
        audit = audit_lines(d)
        events = [a.get("event") for a in audit]
        reloads = [a for a in audit if a.get("event") == "admin.reload"]
        check(any(a.get("level") == "warn" for a in reloads) and any(a.get("level") == "info" for a in reloads),
              f"admin.reload of the good and the bad reload: {reloads}")
        renews = sorted(a["fields"]["user"] for a in audit if a.get("event") == "admin.host.renew")
        check_eq(renews, ["root", "root", "token:robot"], "each road's refused renewal is audited")
        for name in ["admin.host.stop", "admin.host.start", "admin.host.restart", "admin.host.enter", "admin.reload",
                     "admin.account", "admin.token.add", "admin.token.revoke"]:
            check(name in events, f"{name} in the audit files")
        check(any(a.get("fields", {}).get("user") == "token:robot" for a in audit), "a program's events name its token")
        for folder, _, files in os.walk(os.path.join(d, "logs")):
            for f in files:
                check(token not in open(os.path.join(folder, f), errors="replace").read(), f"the token isn't in {f}")


def tails_sites_and_locks():
    with TempDir() as d:
        c = Console(d, free_port())
        site_port = free_port()
        config = make_config(d, [("blog", ["blog.localhost"], free_port(), None),
                                 ("bad", ["bad.localhost"], free_port(), None)],
                             {"admin": {"listen": [f"127.0.0.1:{c.port}"]}})
        with open(os.path.join(d, "sites", "bad", "private", "config", "host.json"), "w") as f:
            f.write("{broken")
        node = Node(["--config", config])
        check(node.wait_for(r"administration console on https://") is not None, f"the console: {node.err()!r}")
        m = re.search(CODE_RE, node.err())
        status, _, body = c.curl("POST", "/api/setup", json.dumps({"name": "root", "password": "a long enough password",
                                                                  "code": m.group(1) if m else ""}))
        csrf = json.loads(body).get("csrf", "") if status == 200 else ""
        post = [f"x-csrf-token: {csrf}"]
        status, _, body = c.curl("GET", "/health", jar=False)
        check_eq((status, json.loads(body).get("status")), (503, "degraded"), f"a rejected host: {body}")
        # A site added in the console, then removed, with both events.
        status, _, body = c.curl("POST", "/api/sites", json.dumps({"name": "notes", "domain": "notes.localhost",
                                                                  "listen": f"127.0.0.1:{site_port}"}), headers=post)
        check_eq(status, 200, f"adding notes: {body}")
        check(json.loads(body).get("message", "").startswith("notes is running at notes.localhost"), body)
        check_eq(json.loads(c.curl("GET", "/api/sites")[2]).get("added"), ["notes"], "notes listed")
        check_eq(c.curl("POST", "/api/sites", json.dumps({"name": ""}), headers=post)[0], 409, "an empty name")
        check_eq(c.curl("POST", "/api/sites/notes/remove", headers=post)[0], 200, "removing notes")
        # Log tails: a node file over 1 MiB, then a new day's file that wins.
        logs = os.path.join(d, "logs")
        big = os.path.join(logs, "node-2000-01-01.jsonl")
        with open(big, "w") as f:
            f.write('{"n":"cut' + "x" * 2_000_000 + '"}\n')
            for i in range(3000):
                f.write(json.dumps({"n": i}) + "\n")
        os.utime(big, (4102444800, 4102444800))
        entries = json.loads(c.curl("GET", "/api/logs?lines=999999")[2])["entries"]
        check_eq((len(entries), entries[-1].get("n")), (2000, 2999), "the big file's last 2,000 lines")
        check_eq(len(json.loads(c.curl("GET", "/api/logs")[2])["entries"]), 200, "200 without a query")
        newer = os.path.join(logs, "node-2000-01-02.jsonl")
        with open(newer, "w") as f:
            f.write('{"n":"new day"}\n')
        os.utime(newer, (4102444801, 4102444801))
        check_eq(c.curl("GET", "/api/logs?lines=50")[2], '{"entries":[{"n":"new day"}]}', "the new day's file alone")
        audit = json.loads(c.curl("GET", "/api/audit?lines=0")[2])["entries"]
        check_eq(len(audit), 1, "lines=0 gives one")
        # Two deletes of the last two administrators at once: exactly one succeeds.
        for name in ["ann", "bob"]:
            c.curl("POST", "/api/accounts", json.dumps({"name": name, "password": "a long enough password"}), headers=post)
        check_eq(c.curl("POST", "/api/accounts/root/delete", headers=post)[0], 200, "root deletes itself")
        jars = []
        for name in ["ann", "bob"]:
            j = Console(d, c.port)
            j.jar = os.path.join(d, name + ".txt")
            status, _, body = j.curl("POST", "/api/login", json.dumps({"name": name, "password": "a long enough password"}))
            jars.append((j, json.loads(body).get("csrf", "") if status == 200 else ""))
        by_caller = {}
        threads = [threading.Thread(target=lambda i=i, j=j, t=t, other=other: by_caller.__setitem__(i,
            j.curl("POST", f"/api/accounts/{other}/delete", headers=[f"x-csrf-token: {t}"])[0]))
            for i, ((j, t), other) in enumerate(zip(jars, ["bob", "ann"]))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # The loser is refused by the store's last-administrator rule (409), or finds its own
        # sign-in already ended by the winner's deletion (401); either way one administrator stays.
        results = [by_caller.get(0), by_caller.get(1)]
        check(sorted(results) in ([200, 401], [200, 409]), f"exactly one deletion succeeds: {results}")
        winner = jars[results.index(200)][0] if 200 in results else jars[0][0]
        check_eq(len(json.loads(winner.curl("GET", "/api/accounts")[2]).get("accounts", [])), 1, "one stays")
        # The store held by another writer until both answers are in: making a token answers 500
        # with the store's text once the store's wait for it runs out (the administrator still
        # signed in makes it; the deleted one is answered 401).
        with HeldStore(os.path.join(d, "node.db")):
            answers = [j.curl("POST", "/api/tokens", json.dumps({"name": "x"}), headers=[f"x-csrf-token: {t}"])
                       for j, t in jars]
        locked = [a for a in answers if a[0] == 500]
        check(locked and "database is locked" in locked[0][2], f"a locked store: {[a[:1] + a[2:] for a in answers]}")
        node.stop()
        events = [a.get("event") for a in audit_lines(d)]
        for name in ["admin.site.add", "admin.site.remove"]:
            check(name in events, f"{name} audited")


def renewal():
    """An administrator forces a renewal of an ACME host: the call answers at once, a second one
    while the first is held at its finalize is refused, the served serial changes once it is
    released, and the group that can't be validated shows its error in the status."""
    ip, nowhere = loopback("console_calls_renewal"), loopback("console_calls_renewal_nowhere")
    label = f"r{os.getpid()}"
    a, c_name = f"a.{label}.test", f"c.{label}.test"
    set_dns(a, ip)
    set_dns(c_name, nowhere)
    proxy = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "qvserver", "tests", "acme",
                                                           "holding_acme_proxy.py"),
                              os.path.join(PEBBLE_DIR, "localhost.pem"), os.path.join(PEBBLE_DIR, "localhost-key.pem"),
                              os.path.join(PEBBLE_DIR, "test-root.pem"), "14000"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    held = []
    held_lock = threading.Condition()

    def pump():
        for line in proxy.stdout:
            with held_lock:
                held.append(line.strip())
                held_lock.notify_all()

    def wait_held(count):
        with held_lock:
            held_lock.wait_for(lambda: sum(x.startswith("held ") for x in held) >= count, timeout=60)
            return sum(x.startswith("held ") for x in held) >= count

    def release():
        proxy.stdin.write("go\n")
        proxy.stdin.flush()

    try:
        proxy_port = int(proxy.stdout.readline())
        threading.Thread(target=pump, daemon=True).start()
        with TempDir() as d:
            https = free_port()
            acme = {"directory": f"https://localhost:{proxy_port}/dir", "ca": os.path.join(PEBBLE_DIR, "test-root.pem"),
                    "state": "acme"}
            config = node_folder(d, [a, c_name], ip, https, acme)
            c = Console(d, free_port())
            server = json.loads(open(config).read())
            server["admin"] = {"listen": [f"127.0.0.1:{c.port}"]}
            write(config, json.dumps(server))
            node = Node(["--config", config])
            # The first order starts before the console does, and the node's client gives up on a
            # finalize that isn't answered within 30 s: it is let go as soon as it is held, however
            # long the console then takes to come up.
            check(wait_held(1), f"the first order reaches its finalize: {held}")
            release()
            check(node.wait_for(r"administration console on https://") is not None, f"started: {node.err()}")
            check(node.wait_for(rf"\[shop\] acme: {a}: the new certificate is in use", 60) is not None,
                  f"a ordered: {node.err()}")
            check(node.wait_for(rf"\[shop\] acme: {c_name}: the request failed", 60) is not None,
                  f"c fails: {node.err()}")
            first = served_serial(ip, https, a)
            check(first is not None, "a is served")
            m = re.search(CODE_RE, node.err())
            status, _, body = c.curl("POST", "/api/setup", json.dumps({"name": "root", "password": "a long enough password",
                                                                      "code": m.group(1) if m else ""}))
            csrf = json.loads(body).get("csrf", "") if status == 200 else ""
            check_eq(c.curl("POST", "/api/hosts/shop/renew", headers=[f"x-csrf-token: {csrf}"])[2:],
                     ('{"message":"shop: renew renewal started","ok":true}',), "the forced renewal starts")
            check(wait_held(2), f"the renewal reaches its finalize: {held}")
            check_eq(shop_certificate(c).get("renewing"), True, "renewing while it runs")
            refused = c.curl("POST", "/qv?/execute/site.renew",
                             json.dumps({"function": "site.renew", "data": {"name": "shop", "csrf": csrf}}))
            check_eq(refused[0::2], (409, '{"error":"a renewal of shop\'s certificate is already in progress"}'),
                     "a second renewal while one runs")
            release()
            check(node.wait_for(rf"\[shop\] acme: {a}: the new certificate is in use(.|\n)*"
                                rf"\[shop\] acme: {a}: the new certificate is in use", 60) is not None,
                  f"renewed: {node.err()}")
            deadline = time.monotonic() + 60
            while shop_certificate(c).get("renewing") is not False and time.monotonic() < deadline:
                time.sleep(0.1)
            cert = shop_certificate(c)
            check_eq(cert.get("renewing"), False, "the renewal is over")
            groups = {tuple(g["names"]): g for g in cert.get("names", [])}
            check(groups.get((c_name,), {}).get("error"), f"the failing group's error in the status: {cert}")
            check_eq(groups.get((a,), {}).get("error"), None, f"the renewed group has none: {cert}")
            second = served_serial(ip, https, a)
            check(second is not None and second != first, f"the served serial changed: {first} -> {second}")
            node.stop()
            renews = [x for x in audit_lines(d) if x.get("event") == "admin.host.renew"]
            check_eq([x["fields"]["result"] for x in renews],
                     ["renewal started", "failed: a renewal of shop's certificate is already in progress"],
                     "both renewals audited")
    finally:
        proxy.stdin.close()
        proxy.wait(timeout=20)
        for name in (a, c_name):
            set_dns(name, "")


def shop_certificate(c):
    status, _, body = c.curl("GET", "/api/status")
    hosts = json.loads(body).get("hosts", []) if status == 200 else []
    return next((h.get("certificate") or {} for h in hosts if h.get("name") == "shop"), {})


def served_serial(ip, port, name):
    p = subprocess.run(["openssl", "s_client", "-connect", f"{ip}:{port}", "-servername", name],
                       input=b"", capture_output=True, timeout=20)
    x = subprocess.run(["openssl", "x509", "-noout", "-serial"], input=p.stdout, capture_output=True, timeout=20)
    return x.stdout.decode().strip() if x.returncode == 0 else None


PARTS = {"calls": calls, "tails_sites_and_locks": tails_sites_and_locks, "renewal": renewal}
for part in sys.argv[1:] or PARTS:
    PARTS[part]()
finish()

"""The console's calls end to end: QvServer --config with two loopback hosts, a console and a
plain port for programs, driven with curl: the node, log and site calls on both roads, the host
actions with their audit records, administrators signing one another out, tokens shown once and
taken away, and the port's refusals, throttle and person-only calls."""
import hashlib
import json
import os
import re
import subprocess
import threading

from site_support import TempDir, check, check_eq, finish
from node_modes_e2e import Node, make_config
from console_e2e import Console, CODE_RE, audit_lines, free_port

PERSON = '{"error":"that is for a person signed in to Server administration, not for a program"}'


def port_call(port, method, path, token=None, body=None, headers=()):
    args = ["curl", "-s", "-S", "-m", "20", "-D-", "-H", "Expect:", "-X", method]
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
        check_eq(page("sites.list")[2], json.dumps({"added": [], "shared_address": None}, separators=(",", ":")),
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
        status, hdrs, body = port_call(api_port, "GET", "/api/status", token)
        check_eq(status, 200, f"a program's status: {body}")
        check("content-security-policy" not in hdrs and hdrs.get("cache-control") == ["no-store"], f"headers: {hdrs}")
        used = subprocess.run(["sqlite3", os.path.join(d, "node.db"), "SELECT last_used FROM api_tokens"],
                              capture_output=True, text=True).stdout
        check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d\n", used), f"last_used to the minute: {used!r}")
        for path in ["/api/tokens", "/api/api/tokens", "/api/api/session", "/api/api/hosts/blog/enter"]:
            check_eq(port_call(api_port, "POST" if "enter" in path else "GET", path, token)[2], PERSON, path)
        check_eq(port_call(api_port, "GET", "/nothing", token)[2], "404 Not Found", "the port's plain 404")
        # A program deleting an administrator signs it out of the console.
        check_eq(ann.curl("POST", "/api/login", json.dumps({"name": "ann", "password": "ann's other password"}))[0], 200,
                 "ann again")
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
        results = []
        threads = [threading.Thread(target=lambda j=j, t=t, other=other: results.append(
            j.curl("POST", f"/api/accounts/{other}/delete", headers=[f"x-csrf-token: {t}"])[0]))
            for (j, t), other in zip(jars, ["bob", "ann"])]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check_eq(sorted(results), [200, 409], f"exactly one deletion succeeds: {results}")
        # The store held by another writer for 6 s: making a token answers 500 with the store's text
        # (the administrator still signed in makes it; the deleted one is answered 401).
        holder = subprocess.Popen(["/usr/bin/python3", "-c",
                                   "import sqlite3,sys,time\n"
                                   "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                                   "c.execute('BEGIN EXCLUSIVE')\nprint('held',flush=True)\ntime.sleep(6)\n"
                                   "c.execute('COMMIT')", os.path.join(d, "node.db")], stdout=subprocess.PIPE)
        holder.stdout.readline()
        answers = [j.curl("POST", "/api/tokens", json.dumps({"name": "x"}), headers=[f"x-csrf-token: {t}"])
                   for j, t in jars]
        holder.wait()
        locked = [a for a in answers if a[0] == 500]
        check(locked and "database is locked" in locked[0][2], f"a locked store: {[a[:1] + a[2:] for a in answers]}")
        node.stop()
        events = [a.get("event") for a in audit_lines(d)]
        for name in ["admin.site.add", "admin.site.remove"]:
            check(name in events, f"{name} audited")


calls()
tails_sites_and_locks()
finish()

#!/usr/bin/env python3
"""Every host's /qv-admin end to end: QvServer in node mode with two hosts on loopback
(blog.localhost and shop.localhost), a console, and the test cluster, driven with curl: the
routes and refusals with their headers, both kinds of administrator signing in with the exact
cookie over HTTP and HTTPS, the throttle, entry codes from the console's site.enter, a sign-in
and an entry code that outlive a store held by sqlite3, sign-ins that outlive the restart after
feature.set, database.enable on real PostgreSQL, the page
functions qv.site_admin.*, and the administrator cookie kept from a back end."""
# Parts run apart: routes sign_in entry busy_store busy_sign_ins features database page_calls proxy
import base64
import hashlib
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("QV_SOURCE_DIR", "."), "src", "bin", "site", "tests"))
sys.path.insert(0, os.path.join(os.environ.get("QV_SOURCE_DIR", "."), "qvserver", "tests", "calls"))
from node_modes_e2e import Node, free_port, make_config  # noqa: E402
from site_support import (QVSERVER, HeldStore, PgDatabase, TempDir, check, check_eq, clean_env, finish, pg_env,  # noqa: E402
                          psql, sqlite)
from console_e2e import Console  # noqa: E402
from page_call_client import log_lines  # noqa: E402

SIX = [("cache-control", "no-store"), ("x-content-type-options", "nosniff"), ("x-frame-options", "DENY"),
       ("x-robots-tag", "noindex, nofollow"), ("referrer-policy", "no-referrer"),
       ("content-security-policy", "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
        "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")]
COOKIE_RE = r"qv_site_admin=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Lax"


def password_hash(password, iterations=1000):
    """The stored form; a small count keeps the test quick."""
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32)
    return f"pbkdf2-sha256${iterations}${base64.b64encode(salt).decode()}${base64.b64encode(key).decode()}"


def refusal(text):
    return json.dumps({"error": text, "message": text, "success": False}, separators=(",", ":"))


class Browser:
    """curl with a cookie jar of its own, speaking to one site by its name."""

    def __init__(self, root, name, port, scheme="http"):
        self.name, self.port, self.scheme = name, port, scheme
        self.domain = f"{name}.localhost"
        self.jar = os.path.join(root, f"jar-{name}-{scheme}-{time.monotonic_ns()}.txt")

    def request(self, method, path, body=None, headers=(), origin=True, jar=True):
        """(status, [(name, value)] in order with lower-case names, body)."""
        args = ["curl", "-s", "-S", "-m", "120", "-k", "-D-", "-H", "Expect:", "-X", method,
                "--resolve", f"{self.domain}:{self.port}:127.0.0.1"]
        if jar:
            args += ["-b", self.jar, "-c", self.jar]
        if origin:
            args += ["-H", f"Origin: {self.scheme}://{self.domain}:{self.port}"]
        for h in headers:
            args += ["-H", h]
        if body is not None:
            args += ["--data-binary", body]
        out = subprocess.run(args + [f"{self.scheme}://{self.domain}:{self.port}{path}"],
                             capture_output=True).stdout.decode(errors="replace")
        head, _, rest = out.partition("\r\n\r\n")
        lines = head.split("\r\n")
        status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
        hdrs = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            hdrs.append((name.strip().lower(), value.strip()))
        return status, hdrs, rest

    def call(self, fn, data=None, **kw):
        return self.request("POST", f"/qv-admin/api/{fn}", json.dumps(data) if data is not None else "", **kw)

    def body(self, fn, data=None, **kw):
        return self.call(fn, data, **kw)[2]

    def cookie(self):
        """The jar's qv_site_admin value, or None."""
        if not os.path.exists(self.jar):
            return None
        for line in open(self.jar):
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 7 and parts[5] == "qv_site_admin":
                return parts[6]
        return None


def contiguous(hdrs, run):
    """Whether `run` stands in `hdrs` in one piece, followed only by what the writer adds."""
    for i in range(len(hdrs) - len(run) + 1):
        if hdrs[i:i + len(run)] == run:
            return all(n in ("x-request-id", "content-length", "connection") for n, _ in hdrs[i + len(run):])
    return False


def named(hdrs, name):
    return [v for n, v in hdrs if n == name]


def start(d, hosts, extra=None, console=False, env=None):
    """A node over `hosts` (as make_config takes them); with the console on a port of its own."""
    extra = dict(extra or {})
    c = None
    if console:
        c = Console(d, free_port())
        extra["admin"] = {"listen": [f"127.0.0.1:{c.port}"]}
    node = Node(["--config", make_config(d, hosts, extra)], env=env)
    for name, _, _, _ in hosts:
        check(node.wait_for(rf"\[{name}\] serving ") is not None, f"{name} starts: {node.err()!r}")
    return node, c


def add_site_admin(d, host, login, name, password):
    sqlite(os.path.join(d, "node.db"), f"INSERT INTO site_admins (host, login, name, password_hash, created) VALUES "
           f"('{host}', '{login}', '{name}', '{password_hash(password)}', '2024-01-01T00:00:00Z')")
    return int(sqlite(os.path.join(d, "node.db"), f"SELECT id FROM site_admins WHERE host = '{host}' AND login = '{login}'"))


def add_node_admin(d, name, password):
    sqlite(os.path.join(d, "node.db"), f"INSERT INTO node_admins (name, password_hash, created) VALUES "
           f"('{name}', '{password_hash(password)}', '2024-01-01T00:00:00Z')")


def routes():
    with TempDir() as d:
        port = free_port()
        node, _ = start(d, [("blog", ["blog.localhost"], port, None), ("shop", ["shop.localhost"], port, None)])
        b = Browser(d, "blog", port)
        status, hdrs, body = b.request("GET", "/qv-admin?x=1")
        check_eq((status, named(hdrs, "location")), (308, ["/qv-admin/"]), "the redirect")
        check(not {"x-robots-tag", "content-security-policy", "cache-control"} & {n for n, _ in hdrs},
              f"the redirect gets none of the six: {hdrs}")
        status, hdrs, body = b.request("GET", "/")
        check_eq((status, body), (200, "site blog"), "the site's own files")
        check("x-robots-tag" not in [n for n, _ in hdrs], "the site's files get none of the six")
        check_eq(b.request("GET", "/qv-adminx")[0], 404, "a longer name is the site's")
        cases = [("GET", "/qv-admin/nothing", None, 404, '{"error":"nothing here"}', None),
                 ("GET", "/qv-admin/api", None, 404, '{"error":"nothing here"}', None),
                 ("POST", "/qv-admin/api", "", 405, '{"error":"GET or HEAD"}', "GET, HEAD"),
                 ("GET", "/qv-admin/api/whoami", None, 405, '{"error":"the admin API takes POST"}', "POST"),
                 ("PUT", "/qv-admin/qv", "", 400, '{"error":"expected ?/resource/<key> or ?/execute/<function>"}', None),
                 ("PUT", "/qv-admin/qv?/resource/master_pnl", "", 405, '{"error":"a resource is read with GET"}',
                  "GET, HEAD"),
                 ("GET", "/qv-admin/qv?/resource/worker_pnl", None, 403, '{"error":"sign in as a site administrator"}',
                  None),
                 ("GET", "/qv-admin/qv?/execute/whoami", None, 405, '{"error":"a function is run with POST"}', "POST"),
                 ("POST", "/qv-admin/qv?/execute/", "{}", 400, '{"error":"not a function name"}', None),
                 ("POST", "/qv-admin/api/menu", "", 403, refusal("sign in as a site administrator"), None),
                 ("POST", "/qv-admin/api/nothing", "", 403, refusal("sign in as a site administrator"), None),
                 ("POST", "/qv-admin/api/whoami", "not json", 200, '{"admin":null,"site":"blog","success":true}', None)]
        for method, path, body_in, want_status, want_body, allow in cases:
            status, hdrs, body = b.request(method, path, body_in)
            check_eq((status, body), (want_status, want_body), f"{method} {path}")
            check(contiguous(hdrs, SIX), f"{method} {path}: the six headers after the answer's own, in order: {hdrs}")
            check_eq(named(hdrs, "allow"), [allow] if allow else [], f"{method} {path}: Allow")
            check_eq(named(hdrs, "cache-control"), ["no-store"], f"{method} {path}: no-store once")
        for name, kind in (("quarvel.js", "text/javascript"), ("qv-password.js", "text/javascript"),
                           ("shell.css", "text/css")):
            status, hdrs, body = b.request("GET", f"/qv-admin/{name}")
            shared = open(os.path.join(os.environ.get("QV_SOURCE_DIR", "."), "qvserver", "assets", "shared", name)).read()
            check_eq((status, named(hdrs, "content-type"), body == shared),
                     (200, [f"{kind}; charset=utf-8"], True), f"the shared {name}")
            check(contiguous(hdrs, SIX), f"{name}: the six headers: {hdrs}")
        status, _, body = b.request("POST", "/qv-admin/api/whoami", "",
                                    headers=["Origin: http://shop.localhost:%d" % port], origin=False)
        check_eq((status, body), (403, '{"error":"the call must come from this site\'s own admin page"}'),
                 "another site's origin")
        check_eq(b.request("POST", "/qv-admin/api/whoami", "", origin=False)[0], 200, "no origin at all")
        check_eq(Browser(d, "shop", port).body("whoami"), '{"admin":null,"site":"shop","success":true}',
                 "each host answers for itself")
        check_eq(node.stop(), 0, "stopped")


def sign_in():
    with TempDir() as d:
        port, https, shop_port = free_port(), free_port(), free_port()
        node, _ = start(d, [("blog", ["blog.localhost"], port,
                             {"listen": {"http": [f"127.0.0.1:{port}"], "https": [f"127.0.0.1:{https}"]},
                              "certificate": {"self_signed": True}}),
                            ("shop", ["shop.localhost"], shop_port, None)])
        ann_id = add_site_admin(d, "blog", "ann", "Ann Example", "ann's long password")
        add_site_admin(d, "shop", "ann", "Ann Example", "ann's long password")
        add_node_admin(d, "root", "root's long password")
        # blog answers on HTTPS only (its plain port redirects there); shop on plain HTTP.
        for site, scheme, p in (("shop", "http", shop_port), ("blog", "https", https)):
            b = Browser(d, site, p, scheme)
            status, hdrs, body = b.call("login", {"login": " Ann ", "password": "ann's long password"})
            check_eq((status, body), (200, '{"admin":{"name":"Ann Example"},"site":"%s","success":true}' % site),
                     f"ann signs in over {scheme}")
            cookies = named(hdrs, "set-cookie")
            check(len(cookies) == 1 and re.fullmatch(COOKIE_RE + ("; Secure" if scheme == "https" else ""), cookies[0]),
                  f"the exact cookie over {scheme}: {cookies}")
            check_eq(b.body("whoami"), '{"admin":{"name":"Ann Example"},"site":"%s","success":true}' % site, "whoami")
            check_eq(b.call("menu")[0], 200, "a signed-in call")
        signed = log_lines(d, "site_admin.signed_in", 2)
        check_eq([(e.get("host"), e.get("msg"), e.get("fields")) for e in signed][1:],
                 [("blog", "site administrator Ann Example signed in", {"user_id": ann_id})], "signed_in events")
        # The node administrator, by password.
        r = Browser(d, "blog", https, "https")
        status, hdrs, body = r.call("login", {"login": "ROOT", "password": "root's long password"})
        check_eq((status, body), (200, '{"admin":{"name":"root (server administrator)"},"site":"blog","success":true}'),
                 "root signs in")
        entered = log_lines(d, "site_admin.entered")
        check_eq([(e.get("msg"), e.get("fields")) for e in entered],
                 [("server administrator root entered the site's administration", {"account": "root"})], "entered")
        status, _, body = r.call("feature.set", {"key": "nothing", "on": True})
        check_eq((status, body), (400, refusal("nothing can't be switched here")), "root's call")
        # A session of blog means nothing on shop.
        shop = Browser(d, "shop", shop_port)
        check_eq(shop.call("menu", headers=[f"Cookie: qv_site_admin={r.cookie()}"], jar=False)[0], 403,
                 "blog's session on shop")
        # Logout clears the cookie for the whole site.
        status, hdrs, body = r.call("logout")
        check_eq(named(hdrs, "set-cookie"), ["qv_site_admin=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure"],
                 "logout")
        check_eq(r.call("menu")[0], 403, "signed out")
        # The throttle: five failures of one login in its case and trailing-space variants.
        t = Browser(d, "blog", https, "https")
        for login in ("ann", "ANN", "Ann ", "aNN  ", "ann"):
            check_eq(t.call("login", {"login": login, "password": "wrong"})[2], refusal("wrong login or password"), login)
        status, hdrs, body = t.call("login", {"login": "Ann", "password": "ann's long password"})
        check_eq((status, body), (429, refusal("too many failed sign-ins; try again in 15 minutes")), "the sixth")
        check(named(hdrs, "retry-after") and 890 <= int(named(hdrs, "retry-after")[0]) <= 900, f"Retry-After: {hdrs}")
        # A password set on the command line beside the running node ends the sign-ins made under
        # the old one, a site administrator's and a node administrator's.
        for command, login, old in ((["--add-site-admin", "shop:ann"], "ann", "ann's long password"),
                                    (["--add-node-admin", "root"], "root", "root's long password")):
            s = Browser(d, "shop", shop_port)
            check_eq(s.call("login", {"login": login, "password": old})[0], 200, f"{login} signs in on shop")
            check_eq(s.call("menu")[0], 200, f"{login}'s sign-in holds")
            reset = subprocess.run([QVSERVER, "--config", os.path.join(d, "server.json"), *command],
                                   input=f"{login}'s new long password\n".encode(), capture_output=True, timeout=120)
            check_eq(reset.returncode, 0, f"{command}: {reset.stderr!r}")
            check_eq(s.call("menu")[0], 403, f"{login}'s old sign-in ended")
            check_eq(s.call("login", {"login": login, "password": f"{login}'s new long password"})[0], 200,
                     f"{login} signs in with the new password")
        check_eq(node.stop(), 0, "stopped")


class ConsoleUser:
    """A node administrator signed in to the console, making page calls with the forgery token."""

    def __init__(self, console, port):
        self.console, self.port, self.csrf = console, port, ""

    def sign_in(self, name, password):
        status, _, body = self.console.curl("POST", "/api/login", json.dumps({"name": name, "password": password}))
        check_eq(status, 200, f"{name} signs in to the console: {body}")
        self.csrf = json.loads(body).get("csrf", "") if status == 200 else ""

    def page(self, fn, data):
        return self.console.curl("POST", f"/qv?/execute/{fn}",
                                 json.dumps({"function": fn, "data": dict(data, csrf=self.csrf)}))

    def enter_link(self, site):
        """The entry code of the link site.enter gives for a site on the nodes's port."""
        status, _, body = self.page("site.enter", {"name": site})
        url = json.loads(body).get("url", "") if status == 200 else ""
        m = re.fullmatch(rf"http://{site}\.localhost:{self.port}/qv-admin/#enter=([A-Za-z0-9_-]{{43}})", url)
        check(m is not None, f"the entry link of {site}: {body}")
        return m.group(1) if m else ""


def entry():
    with TempDir() as d:
        port = free_port()
        api_port = free_port()
        node, c = start(d, [("blog", ["blog.localhost"], port, None), ("shop", ["shop.localhost"], port, None)],
                        {"api": {"listen": [f"127.0.0.1:{api_port}"], "plain": True}}, console=True)
        check(node.wait_for(r"administration console on https://") is not None, "the console starts")
        add_node_admin(d, "root", "root's long password")
        add_node_admin(d, "ann", "ann's long password")
        user = ConsoleUser(c, port)
        user.sign_in("ann", "ann's long password")

        code = user.enter_link("blog")
        shop = Browser(d, "shop", port)
        check_eq(shop.body("enter", {"ticket": code}), refusal("that way in has been used or has run out"),
                 "the code on another site")
        b = Browser(d, "blog", port)
        status, hdrs, body = b.call("enter", {"ticket": code})
        check_eq((status, body), (200, '{"admin":{"name":"ann (server administrator)"},"site":"blog","success":true}'),
                 "the code on its own site")
        check(any(re.fullmatch(COOKIE_RE, v) for v in named(hdrs, "set-cookie")), f"the cookie: {hdrs}")
        check_eq(Browser(d, "blog", port).call("enter", {"ticket": code})[0], 403, "the code a second time")
        check_eq(b.call("menu")[0], 200, "ann is in")
        # The code and the link are never logged.
        logs = "".join(open(os.path.join(top, f), errors="replace").read()
                       for top, _, files in os.walk(os.path.join(d, "logs")) for f in files)
        check(code not in logs and code not in node.err(), "the code isn't in the logs")
        # Eight redemptions of one code at once give one session.
        code = user.enter_link("blog")
        browsers = [Browser(d, "blog", port) for _ in range(8)]
        results = [None] * 8

        def redeem(i):
            results[i] = browsers[i].call("enter", {"ticket": code})[0]

        threads = [threading.Thread(target=redeem, args=(i,)) for i in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        check_eq(sorted(results), [200] + [403] * 7, "one of eight redemptions")
        # Deleting ann in the console ends her site sign-ins and her pending codes.
        pending = user.enter_link("blog")
        user.sign_in("root", "root's long password")
        status, _, body = user.page("accounts.delete", {"name": "ann"})
        check_eq(status, 200, f"ann deleted: {body}")
        check_eq(b.body("menu"), refusal("sign in as a site administrator"), "ann's session ended with her account")
        check_eq(Browser(d, "blog", port).call("enter", {"ticket": pending})[0], 403, "ann's pending code dropped")
        # A program's new password for an administrator on the port for programs does the same.
        add_node_admin(d, "bob", "bob's long password")
        bob = Browser(d, "blog", port)
        check_eq(bob.call("login", {"login": "bob", "password": "bob's long password"})[0], 200, "bob signs in")
        status, _, body = user.page("tokens.add", {"name": "robot"})
        token = json.loads(body).get("token", "") if status == 200 else ""
        check(token, f"a token: {body}")
        out = subprocess.run(["curl", "-s", "-S", "-m", "120", "-H", f"Authorization: Bearer {token}", "-H",
                              "Content-Type: application/json", "--data-binary",
                              json.dumps({"name": "bob", "password": "bob's other long password"}),
                              f"http://127.0.0.1:{api_port}/api/accounts"], capture_output=True, text=True).stdout
        check_eq(out, '{"message":"bob: password changed","ok":true}', "a program changes bob's password")
        check_eq(bob.call("menu")[0], 403, "bob's site sign-in ended with it")
        check_eq(node.stop(), 0, "stopped")


def busy_store():
    """While sqlite3 holds node.db, a signed-in node administrator's calls, panels and whoami
    answer 500 with the store's text once its wait runs out, and the session stays; an entry code
    redeemed then answers the same and stays usable."""
    with TempDir() as d:
        port = free_port()
        node, c = start(d, [("blog", ["blog.localhost"], port, None)], console=True)
        check(node.wait_for(r"administration console on https://") is not None, "the console starts")
        add_node_admin(d, "root", "root's long password")
        user = ConsoleUser(c, port)
        user.sign_in("root", "root's long password")
        code = user.enter_link("blog")
        b = Browser(d, "blog", port)
        check_eq(b.call("login", {"login": "root", "password": "root's long password"})[0], 200, "root signs in")
        check_eq(b.call("menu")[0], 200, "root is in")
        newcomer = Browser(d, "blog", port)
        asks = {"menu": lambda: b.call("menu"), "whoami": lambda: b.call("whoami"),
                "panel": lambda: b.request("GET", "/qv-admin/qv?/resource/overview_pnl"),
                "enter": lambda: newcomer.call("enter", {"ticket": code})}
        answers = {}
        # Asked side by side, so that the store is held for one busy time-out.
        with HeldStore(os.path.join(d, "node.db")):
            threads = [threading.Thread(target=lambda k=k, f=f: answers.__setitem__(k, f())) for k, f in asks.items()]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        for name in asks:
            status, hdrs, body = answers.get(name, (0, [], ""))
            error = json.loads(body).get("error", "") if body.startswith("{") else body
            check_eq((status, error), (500, "the node's store: database is locked"), f"{name} while the store is held")
            check(not named(hdrs, "set-cookie"), f"{name} sets no cookie: {hdrs}")
        check_eq(b.body("whoami"), '{"admin":{"name":"root (server administrator)"},"site":"blog","success":true}',
                 "the sign-in outlived the busy store")
        check_eq(b.call("menu")[0], 200, "and its calls are answered")
        status, _, body = newcomer.call("enter", {"ticket": code})
        check_eq((status, body), (200, '{"admin":{"name":"root (server administrator)"},"site":"blog","success":true}'),
                 "the entry code still opens the site")
        check_eq(newcomer.call("menu")[0], 200, "with a session that holds")
        check_eq(node.stop(), 0, "stopped")


# The store's busy wait in busy_sign_ins (QV_TEST_STORE_BUSY_MS), and how long each hold lasts:
# longer, so that what the store is asked while it is held fails.
BUSY_MS = 300
HOLD_S = 0.8
# When the hold begins after the sign-in is sent (before it, for a negative delay).
HOLD_DELAYS = (-0.2, 0.0, 0.02, 0.1, 0.4)
BUSY = "the node's store: database is locked"


def busy_sign_ins():
    """A right password sent as sqlite3 takes node.db, at each delay of a table, to the console and
    to a site's administration (its own administrator and a node administrator): either a session
    that works once the store is back, or a 500 with the store's text and no cookie; never a
    failure. Once the hold ends the right password signs in; five busy answers in a row from one
    address leave it free to sign in."""
    with TempDir() as d:
        port = free_port()
        node, c = start(d, [("blog", ["blog.localhost"], port, None)], console=True,
                        env=clean_env(QV_TEST_STORE_BUSY_MS=str(BUSY_MS)))
        check(node.wait_for(r"administration console on https://") is not None, "the console starts")
        add_node_admin(d, "root", "root's long password")
        add_site_admin(d, "blog", "ann", "Ann", "ann's long password")
        db = os.path.join(d, "node.db")

        def console_sign_in():
            status, hdrs, body = c.curl("POST", "/api/login", json.dumps({"name": "root", "password": "root's long password"}),
                                        jar=False)
            cookies = [v.split(";")[0] for v in hdrs.get("set-cookie", [])]
            signed_in = lambda: c.curl("GET", "/api/session", headers=[f"Cookie: {cookies[0]}"], jar=False)[0] == 200
            return status, body, cookies, signed_in

        def site_sign_in(login, password):
            def sign_in():
                b = Browser(d, "blog", port)
                status, hdrs, body = b.call("login", {"login": login, "password": password})
                return status, body, named(hdrs, "set-cookie"), lambda: b.call("menu")[0] == 200
            return sign_in

        targets = {"the console": console_sign_in, "ann on blog": site_sign_in("ann", "ann's long password"),
                   "root on blog": site_sign_in("root", "root's long password")}
        for what, sign_in in targets.items():
            for delay in HOLD_DELAYS:
                case = f"{what}, the hold {delay:+.2f} s after the sign-in"
                got = {}
                t = threading.Thread(target=lambda: got.__setitem__("answer", sign_in()))
                if delay < 0:
                    with HeldStore(db):
                        time.sleep(-delay)
                        t.start()
                        time.sleep(HOLD_S + delay)
                else:
                    t.start()
                    time.sleep(delay)
                    with HeldStore(db):
                        time.sleep(HOLD_S)
                t.join()
                status, body, cookies, signed_in = got.get("answer", (0, "", [], lambda: False))
                if status == 200:
                    check(len(cookies) == 1 and signed_in(), f"{case}: its session works once the store is back")
                else:
                    error = json.loads(body).get("error") if body.startswith("{") else body
                    check_eq((status, error, cookies), (500, BUSY, []), f"{case}: the store's error, no cookie")
                check_eq(sign_in()[0], 200, f"{case}: the right password signs in after the hold")
            # Five busy answers in a row from one address (more than the console's limit).
            with HeldStore(db):
                answers = [sign_in()[:1] for _ in range(5)]
            check_eq(answers, [(500,)] * 5, f"{what}: five busy answers while the store is held")
            check_eq(sign_in()[0], 200, f"{what}: the address is still free to sign in")
        check(not log_lines(d, "admin.login_failed", 0), "no failed sign-in was logged")
        check_eq(node.stop(), 0, "stopped")


def features():
    with TempDir() as d:
        port = free_port()
        node, _ = start(d, [("blog", ["blog.localhost"], port, None)])
        add_site_admin(d, "blog", "ann", "Ann", "ann's long password")
        b = Browser(d, "blog", port)
        check_eq(b.call("login", {"login": "ann", "password": "ann's long password"})[0], 200, "ann signs in")
        overview = json.loads(b.body("overview"))
        check_eq([(f["key"], f["on"]) for f in overview["overview"]["features"]][:3],
                 [("pages", True), ("data", False), ("accounts", False)], "the features before")
        check_eq(overview["switches"]["data"]["can_switch_on"], True, "data can be switched on")
        status, _, body = b.call("feature.set", {"key": "data", "on": True})
        check_eq((status, body), (200, '{"message":"Saved. The site is restarting with it.","success":true}'), "data on")
        # A second switch within the reload's wait still sees the old flags and gives no second reload.
        check_eq(b.call("feature.set", {"key": "data", "on": True})[0], 200, "again before the restart")
        check(len(log_lines(d, "config.reloaded", 1)) >= 1, "a reload")
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            status, _, body = b.call("overview")
            if status == 200 and json.loads(body)["overview"]["features"][1]["on"]:
                break
            time.sleep(0.1)
        check_eq(status, 200, f"ann is still signed in after the restart: {body}")
        check_eq(json.loads(body)["overview"]["features"][1]["on"] if status == 200 else None, True, "data is on")
        # This node has no database: its accounts can't sign anyone in, and the overview says so.
        accounts = json.loads(body)["overview"]["features"][2] if status == 200 else {}
        check_eq((accounts.get("on"), accounts.get("detail")),
                 (False, "this node has no database connection: nobody can sign in"), "accounts without a database")
        time.sleep(1)  # the reload thread's wait for late requests is over by now
        # The second switch restarts nothing: within the reload's wait it is no reload of its own, and
        # on a slow machine that sends it later, its reload finds no changes.
        reloads = [e["msg"] for e in log_lines(d, "config.reloaded") if "site administrator" in e["msg"]]
        restarts = [r for r in reloads if not r.endswith("no changes")]
        check_eq(len(restarts), 1, f"two switches, one restart: {reloads}")
        doc = sqlite(os.path.join(d, "node.db"), "SELECT value FROM documents WHERE key = 'site:blog'")
        check_eq(json.loads(doc) if doc else None, {"data": True}, "the settings document")
        check_eq(len(log_lines(d, "site_admin.feature", 2)), 2, "one event a switch")
        check_eq(node.stop(), 0, "stopped")


def database():
    env = pg_env()
    with TempDir() as d, PgDatabase() as shared:
        port = free_port()
        site = f"db{os.getpid()}"
        provisioning = f"postgres://{env['QV_PG_SUPERUSER']}@{env['PGHOST']}:{env['PGPORT']}/postgres"
        extra = {"connection": {"url": shared.url, "password": "${env:QV_E2E_SHARED}"},
                 "provisioning": {"url": provisioning, "password": "${env:QV_E2E_PROVISIONING}"}}
        os.environ["QV_E2E_SHARED"] = shared.password
        os.environ["QV_E2E_PROVISIONING"] = env["QV_PG_SUPERUSER_PASSWORD"]
        node, _ = start(d, [(site, [f"{site}.localhost"], port, None)], extra)
        try:
            add_site_admin(d, site, "ann", "Ann", "ann's long password")
            b = Browser(d, site, port)
            check_eq(b.call("login", {"login": "ann", "password": "ann's long password"})[0], 200, "ann signs in")
            shared.psql(f"INSERT INTO qv_users (host, login, password_hash) VALUES ('{site}', 'x', 'h')")
            already = ("This site already has accounts in the server's shared database. Moving a site's existing data "
                       "is a job for the server's administrator.")
            status, _, body = b.call("database.enable")
            check_eq((status, body), (409, refusal(already)), "refused while qv_users holds its rows")
            check_eq(json.loads(b.body("overview"))["database"], {"can_switch_on": False, "own": False,
                                                                    "why_not": already}, "the overview says why")
            # The shared database refuses connections: the site's accounts can't be counted, so nothing
            # is made.
            psql("postgres", f"ALTER DATABASE {shared.name} ALLOW_CONNECTIONS false")
            psql("postgres", f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{shared.name}'")
            unreachable = ("the server's shared database couldn't be reached, so this site's accounts there couldn't "
                           "be counted; nothing was changed")
            # The pool's idle connections died with their sessions: each is found broken on its next
            # use (a failed count, which refuses) and dropped; then no connection can be had at all.
            for _ in range(9):
                if json.loads(b.body("overview"))["database"]["why_not"] == unreachable:
                    break
            status, _, body = b.call("database.enable")
            check_eq((status, body), (409, refusal(unreachable)), "refused while the shared database is down")
            check_eq(len(log_lines(d, "site_admin.database", 0)), 0, "nothing was made")
            # Reachable again and without the site's accounts: the database is made.
            psql("postgres", f"ALTER DATABASE {shared.name} ALLOW_CONNECTIONS true")
            shared.psql(f"DELETE FROM qv_users WHERE host = '{site}'")
            status, _, body = b.call("database.enable")
            name = "site_" + site
            check_eq((status, body), (200, json.dumps({"database": name, "message": "The database is made. The site is "
                                                       "restarting with it.", "success": True}, separators=(",", ":"))),
                     "provisioned once the shared database holds none of the site's accounts")
            check_eq(len(log_lines(d, "site_admin.database")), 1, "the event")
            deadline = time.monotonic() + 20
            own = None
            while time.monotonic() < deadline:
                status, _, body = b.call("overview")
                own = json.loads(body)["database"]["own"] if status == 200 else None
                if own:
                    break
                time.sleep(0.1)
            check_eq(own, True, f"the site restarted on its own database, still signed in: {body}")
            check_eq(b.body("database.enable"), refusal("This site already has a database of its own."), "only once")
        finally:
            node.stop()
            psql("postgres", f"ALTER DATABASE {shared.name} ALLOW_CONNECTIONS true")
            psql("postgres", f"DROP DATABASE IF EXISTS site_{site} WITH (FORCE)")
            psql("postgres", f"DROP ROLE IF EXISTS site_{site}")


def page_calls():
    with TempDir() as d:
        port = free_port()
        node, _ = start(d, [("blog", ["blog.localhost"], port, {"routes": [{"path": "/app", "qv": {}}]})])
        add_site_admin(d, "blog", "ann", "Ann", "ann's long password")
        b = Browser(d, "blog", port)

        def page(fn, data=None):
            body = {"function": fn}
            if data is not None:
                body["data"] = data
            return b.request("POST", f"/app?/execute/{fn}", json.dumps(body), headers=["Content-Type: application/json"])

        check_eq(b.call("login", {"login": "ann", "password": "ann's long password"})[0], 200, "ann signs in")
        unavailable = refusal("this server's own store is unavailable")
        login = page("qv.site_admin.login", {"login": "ann", "password": "ann's long password"})
        check_eq((login[0], login[2]), (503, unavailable), "a page's login has no store")
        check_eq(named(login[1], "set-cookie"), [], "a refused login sets no cookie")
        check_eq(page("qv.site_admin.login")[0::2], (400, refusal('give "login" and "password"')),
                 "a login without members")
        check_eq(page("qv.site_admin.whoami")[0::2], (200, '{"admin":null,"site":"blog","success":true}'),
                 "a page's whoami")
        check_eq(page("qv.site_admin.other")[0::2], (404, '{"error":"no function \'qv.site_admin.other\'"}'),
                 "another name")
        status, hdrs, body = page("qv.site_admin.logout")
        check_eq((status, body), (200, '{"admin":null,"site":"blog","success":true}'), "a page's logout")
        check_eq(named(hdrs, "set-cookie"), ["qv_site_admin=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"],
                 "a page's logout clears the cookie")
        check_eq(b.call("menu")[0], 403, "the browser is signed out of the administration too")
        check_eq(node.stop(), 0, "stopped")


def proxy():
    seen = []

    class Echo(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(self.headers.get_all("Cookie") or [])
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *args):
            pass

    backend = http.server.HTTPServer(("127.0.0.1", 0), Echo)
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    try:
        with TempDir() as d:
            port = free_port()
            node, _ = start(d, [("blog", ["blog.localhost"], port, {"routes": [
                {"path": "/api", "proxy": {"upstream": f"http://127.0.0.1:{backend.server_address[1]}"}}]})])
            add_site_admin(d, "blog", "ann", "Ann", "ann's long password")
            b = Browser(d, "blog", port)
            check_eq(b.call("login", {"login": "ann", "password": "ann's long password"})[0], 200, "ann signs in")
            token = b.cookie()
            check(token is not None, "the jar holds the cookie")
            status, _, body = b.request("GET", "/api/x", headers=["Cookie: a=1", "Cookie: b=2"], jar=False)
            status, _, body = b.request("GET", "/api/x", headers=[f"Cookie: a=1; qv_site_admin={token}; b=2"], jar=False)
            check_eq((status, body), (200, "ok"), "the back end answers")
            check(seen and all(token not in c for cookies in seen for c in cookies), f"the token stays here: {seen}")
            check_eq(seen[-1] if seen else None, ["a=1; b=2"], "the other cookies arrive")
            check_eq(b.call("menu")[0], 200, "still signed in")
            check_eq(node.stop(), 0, "stopped")
    finally:
        backend.shutdown()


if __name__ == "__main__":
    parts = {"routes": routes, "sign_in": sign_in, "entry": entry, "busy_store": busy_store,
             "busy_sign_ins": busy_sign_ins, "features": features,
             "database": database, "page_calls": page_calls, "proxy": proxy}
    for name in (sys.argv[1:] or parts):
        parts[name]()
    finish()

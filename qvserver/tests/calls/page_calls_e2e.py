#!/usr/bin/env python3
"""A site's page calls end to end: QvServer in node mode over a fixture node folder whose host
has a page-call route, file, model, query, object and function resources and memberships, on a
database of its own on the test cluster, driven by curl with one cookie jar per browser, over
HTTP and HTTPS (a self-signed certificate). Events are read back from the node's log file."""
import base64
import collections
import contextlib
import concurrent.futures
import hashlib
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ.get("QV_SOURCE_DIR", "."), "src", "bin", "site", "tests"))
from node_modes_e2e import Node, free_port  # noqa: E402
from site_support import TempDir, check, check_eq, clean_env, finish, write  # noqa: E402
from page_call_client import Site, log_lines  # noqa: E402

ENV_FILE = "/tmp/qv-test-peers/postgres.env"


def pg_env():
    values = {}
    with open(ENV_FILE) as f:  # a missing file fails the test: the peer isn't running
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value
    return values


PG = pg_env()


def psql(database, sql):
    env = dict(os.environ, PGPASSWORD=PG["QV_PG_SUPERUSER_PASSWORD"])
    p = subprocess.run(["psql", "-h", PG["PGHOST"], "-p", PG["PGPORT"], "-U", PG["QV_PG_SUPERUSER"], "-d", database,
                        "-v", "ON_ERROR_STOP=1", "-qAtc", sql], env=env, capture_output=True, timeout=30)
    if p.returncode != 0:
        raise RuntimeError(f"psql {sql!r}: {p.stderr.decode()}")
    return p.stdout.decode().strip()


def password_hash(password, iterations=1000):
    """The accounts' stored form; the count is part of it, so a small one keeps the test quick."""
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32)
    return f"pbkdf2-sha256${iterations}${base64.b64encode(salt).decode()}${base64.b64encode(key).decode()}"


DEFINITIONS = {
    "items.json": {"model": "Item", "table": "items", "fields": ["name", "qty"]},
    "guarded.json": {"model": "Guarded", "table": "items", "fields": ["name"], "roles": ["editor", "admin"]},
    "item_list.json": {"query": "Items", "table": "items", "columns": ["id", "name", "qty"], "sort": ["id"]},
    "probe.json": {"object": "Probe", "state": {"total": 0}, "methods": {
        "count": {"sql": "select count(*)::int as total from items"},
        "bad_number": {"sql": "select 'abc'::int as total"},
        "twice": {"sql": "insert into uniq (k) values (1)"},
        "missing": {"sql": "select 1 as total from no_such_table"}}},
}


BROWSER_PAGE = r"""<!doctype html><html><body><pre id="out">pending</pre><script>
async function call(name, data) {
  const r = await fetch("/app?/execute/" + name, {method: "POST", headers: {"Content-Type": "application/json"},
                                                 body: JSON.stringify({function: name, data: data})});
  return r.status + " " + await r.text();
}
async function run() {
  const shown = document.getElementById("out");
  const out = [];
  for (const [name, data] of [["qv.whoami"], ["qv.login", {login: "sam@x.test", password: "third long password"}],
                              ["qv.whoami"], ["items", {command: "open", id: 1}]]) {
    out.push(await call(name, data));
    shown.textContent = "pending\n" + out.join("\n");
  }
  shown.textContent = "done\n" + out.join("\n");
}
run().catch(e => { document.getElementById("out").textContent = "failed " + e; });
</script></body></html>"""


def make_node_folder(d, database, http, https):
    site = os.path.join(d, "sites", "s")
    write(os.path.join(site, "index.html"), "site s")
    write(os.path.join(site, "browser.html"), BROWSER_PAGE)
    write(os.path.join(site, "page.txt"), "hello page")
    for name, definition in DEFINITIONS.items():
        write(os.path.join(site, "private", "defs", name), json.dumps(definition))
    url = f"postgres://{PG['QV_PG_SUPERUSER']}@{PG['PGHOST']}:{PG['PGPORT']}/{database}"
    write(os.path.join(d, "server.json"), json.dumps(
        {"schema": 1, "connection": {"url": url, "password": "${env:QV_E2E_DB_PASSWORD}"},
         "hosts": [{"name": "s", "root": "sites/s"}]}))
    resources = {"page": {"source": "web", "path": "page.txt"}, "remote": {"source": "function", "adapter": "js"}}
    for name, definition in DEFINITIONS.items():
        kind = next(k for k in ("model", "query", "object") if k in definition)
        resources[name[:-5]] = {"source": kind, "path": f"private/defs/{name}"}
    write(os.path.join(site, "private", "config", "host.json"), json.dumps(
        {"schema": 1, "name": "s", "domains": ["s.test"], "certificate": {"self_signed": True},
         "redirect_http": False,
         "listen": {"http": [f"127.0.0.1:{http}"], "https": [f"127.0.0.1:{https}"]},
         "routes": [{"path": "/app", "qv": {}}],
         "resources": resources,
         "memberships": {"account_roles": ["staff"], "proxy_roles": ["support"],
                         "any_organization": {"staff": ["auditor"]}}}))


def add_account(database, login, password, name, roles=(), memberships=(), iterations=1000):
    roles_sql = "ARRAY[" + ",".join(f"'{r}'" for r in roles) + "]::text[]"
    stored = password_hash(password, iterations)
    uid = int(psql(database, f"INSERT INTO qv_users (host, login, password_hash, name, roles) VALUES "
                             f"('s', '{login}', '{stored}', '{name}', {roles_sql}) RETURNING id"))
    for tenant, member_roles in memberships:
        mroles = "ARRAY[" + ",".join(f"'{r}'" for r in member_roles) + "]::text[]"
        psql(database, f"INSERT INTO qv_memberships (user_id, tenant, roles) VALUES ({uid}, {tenant}, {mroles})")
    return uid


def endpoint_refusals(site):
    check_eq(site.request(None, method="GET").status, 400, "no query")
    slash = site.request(None, method="GET", path="/app/")
    check(slash.status == 404 and "expected ?/resource" not in slash.body, f"a trailing slash goes on: {slash.status}")
    cases = [
        (dict(query="/resource", method="GET"), 400, {"error": "expected ?/resource/<key> or ?/execute/<function>"}),
        (dict(query="/execute/qv%2", body="{}"), 400, {"error": "a malformed key or function name"}),
        (dict(query="/execute/x", method="PUT", body="{}"), 405, {"error": "execute uses POST"}),
        (dict(query="/resource/page", body="{}"), 405, {"error": "get_resource uses GET"}),
        (dict(query="/execute/x", body='{"function":"x"}', origin="http://evil.test"), 403,
         {"error": "calls must come from this site's own pages"}),
        (dict(query="/execute/x", body='{"function":"x"}', origin=False), 403,
         {"error": "calls must come from this site's own pages"}),
        (dict(query="/execute/x", body='{"function":"x"}', ctype="text/plain"), 415,
         {"error": "send the call as application/json"}),
        (dict(query="/execute/x", body='{"function":'), 400, {"error": "the body is not valid JSON"}),
        (dict(query="/execute/x", body="[" * 1001 + "]" * 1001), 400, {"error": "the body is not valid JSON"}),
        (dict(query="/execute/x", body='{"data":1}'), 400, {"error": "the body must name the \"function\" to call"}),
        (dict(query="/execute/x", body='{"function":"y"}'), 400,
         {"error": "the call names 'y' but the address names 'x'"}),
        (dict(query="/execute/x", body='{"function":"x"}'), 404, {"error": "no function 'x'"}),
        (dict(query="/execute/remote", body='{"function":"remote"}'), 501,
         {"error": "'remote' is listed, but no adapter can run 'js' functions yet"}),
    ]
    for kwargs, status, body in cases:
        a = site.request(**kwargs)
        check_eq((a.status, a.json()), (status, body), f"refusal {kwargs}")
        check_eq(a.header("Cache-Control"), ["no-store"], f"no-store on {kwargs}")
        if status == 405:
            check_eq(a.order("Content-Type", "Cache-Control", "Allow"), ["Content-Type", "Cache-Control", "Allow"],
                     "Allow comes after the other two")
            check_eq(a.header("Allow"), ["POST" if kwargs.get("method") == "PUT" else "GET, HEAD"], "Allow")


def resources(site):
    got = site.request("/resource/page", method="GET", ctype=None, origin=False)
    check_eq((got.status, got.body), (200, "hello page"), "a file resource")
    head = site.request("/resource/page", ctype=None, origin=False, extra=["-I"])
    check_eq(head.status, 200, "HEAD of a file resource")
    tag = got.header("ETag")[0]
    again = site.request("/resource/page", method="GET", ctype=None, origin=False, extra=["-H", f"If-None-Match: {tag}"])
    check_eq(again.status, 304, "a conditional request")
    check_eq(site.request("/resource/items", method="GET", ctype=None).json(), {"error": "no resource 'items'"},
             "a model is no file")


def data_calls(site, d, jar):
    first = site.call("qv.whoami", jar=jar)
    check_eq(first.json(), {"signed_in": False, "success": True, "tenant": None, "user": None}, "a new visitor")
    check_eq(first.order("Content-Type", "Cache-Control", "Set-Cookie"), ["Content-Type", "Cache-Control", "Set-Cookie"],
             "header order")
    opened = site.call("items", {"command": "open", "id": 1}, jar=jar)
    check_eq((opened.status, opened.json()["command"]), (200, "open"), f"a model open: {opened.body}")
    check("success" in opened.json() and "rtn" not in opened.json(), "the runner's value unwrapped")
    listed = site.call("item_list", {}, jar=jar)
    check(listed.status == 200 and '"b"' in listed.body, f"a query list: {listed.body}")
    check_eq(site.call("probe", {"method": "count"}, jar=jar).json()["total"], 2, "an object method")
    # A new visitor's refusal carries its cookie.
    refused = site.call("guarded", {"command": "open", "id": 1})
    check_eq((refused.status, refused.json()["error"]), (403, "sign in to use guarded"), "roles need a member")
    check(refused.header("Set-Cookie") and refused.header("Set-Cookie")[0].startswith("qv_session="),
          "the refusal sets the visitor's cookie")
    # Database errors by class; the log has each, the detail only there.
    check_eq((lambda a: (a.status, a.json()["error"]))(site.call("probe", {"method": "bad_number"})),
             (400, 'invalid input syntax for type integer: "abc"'), "class 22")
    site.call("probe", {"method": "twice"})
    check_eq((lambda a: (a.status, a.json()["error"]))(site.call("probe", {"method": "twice"})),
             (409, 'duplicate key value violates unique constraint "uniq_pkey"'), "class 23")
    check_eq((lambda a: (a.status, a.json()["error"]))(site.call("probe", {"method": "missing"})),
             (500, "database error; see the server log"), "another class")
    failed = log_lines(d, "call.failed", 3)
    messages = [r["msg"] for r in failed]
    check('probe: invalid input syntax for type integer: "abc" (22P02)' in messages, f"logged: {messages}")
    check(any(m.startswith("probe: duplicate key value") and "Key (k)=(1) already exists" in m for m in messages),
          f"the detail is logged: {messages}")
    check('probe: relation "no_such_table" does not exist (42P01)' in messages, f"logged: {messages}")
    check(all(r.get("host") == "s" and r.get("level") == "error" for r in failed), f"call.failed lines: {failed}")


def site_admin_functions(site, jar):
    """The qv.site_admin. names go to the handler's own administration sign-in, ahead of the
    accounts and without a connection: it has no store, so a full login is refused as
    unavailable; whoami and logout answer as usual, with no page session made."""
    def refusal(text):
        return {"error": text, "message": text, "success": False}
    cases = [
        ("qv.site_admin.login", {"login": "ann", "password": "a long password"}, 503,
         refusal("this server's own store is unavailable")),
        ("qv.site_admin.login", {"login": "ann"}, 400, refusal('give "login" and "password"')),
        ("qv.site_admin.whoami", None, 200, {"admin": None, "site": "s", "success": True}),
        ("qv.site_admin.logout", None, 200, {"admin": None, "site": "s", "success": True}),
        ("qv.site_admin.enter", {"ticket": "x"}, 404, {"error": "no function 'qv.site_admin.enter'"}),
    ]
    for name, data, status, body in cases:
        a = site.call(name, data, jar=jar)
        check_eq((a.status, a.json()), (status, body), f"{name} {data}")
        cookies = a.header("Set-Cookie")
        check(not any(c.startswith("qv_session=") for c in cookies), f"{name} makes no page session: {cookies}")
        if name == "qv.site_admin.logout":
            check_eq(cookies, ["qv_site_admin=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"], "logout clears its cookie")
        elif status < 400 or name == "qv.site_admin.login":
            check_eq(a.header("Cache-Control"), ["no-store"], f"{name} is not stored")


def accounts(site, d, database, jars):
    lead = add_account(database, "lead@x.test", "first long password", "Lea", (), ((3, ["support"]), (8, ["viewer"])))
    member = add_account(database, "mo@x.test", "second long password", "Mo", (), ((3, ["viewer"]),))
    add_account(database, "sam@x.test", "third long password", "Sam", ("staff",))
    a, b, c = jars
    # Five failures of one login, however it is written, then 429; another login still signs in.
    for login in ("lead@x.test", " LEAD@x.test", "Lead@X.test ", "lead@x.test", "LEAD@X.TEST"):
        check_eq(site.call("qv.login", {"login": login, "password": "wrong"}).status, 403, "a wrong password")
    throttled = site.call("qv.login", {"login": "lead@x.test", "password": "first long password"})
    check_eq((throttled.status, throttled.json()["error"]),
             (429, "too many failed sign-ins; try again in 15 minutes"), "the login's limit")
    check(800 <= int(throttled.header("Retry-After")[0]) <= 900, "Retry-After in seconds")
    signed = site.call("qv.login", {"login": "sam@x.test", "password": "third long password"}, jar=c)
    check_eq(signed.status, 200, "another login signs in")
    check_eq(sorted(signed.json()), ["any_organization", "choose", "organizations", "success", "tenant", "user"],
             "the members with memberships")
    check_eq(signed.json()["any_organization"], True, "an any-organization role")
    check_eq(site.call("qv.select_organization", {"organization": 99}, jar=c).json()["user"]["roles"],
             ["staff", "auditor"], "any organization")

    # Mo has one organization, which the sign-in chooses.
    mo = site.call("qv.login", {"login": "mo@x.test", "password": "second long password"}, jar=b)
    check_eq((mo.status, mo.json()["tenant"], mo.json()["choose"]), (200, 3, False), f"Mo: {mo.body}")
    signed_in = log_lines(d, "user.signed_in", 2)
    check(all(isinstance(r["fields"]["user_id"], int) for r in signed_in), f"integer user ids: {signed_in}")
    return lead, member


def acting_and_passwords(site, d, database, lead, member, a, b, b2):
    # The lead's login is throttled on this client now; a second support member acts instead.
    helper = add_account(database, "helper@x.test", "fourth long password", "Hel", (),
                         ((3, ["support"]), (8, ["viewer"])))
    got = site.call("qv.login", {"login": "helper@x.test", "password": "fourth long password"}, jar=a).json()
    check_eq((got["choose"], got["tenant"]), (True, None), f"two organizations to choose from: {got}")
    check_eq(site.call("qv.proxy", {"user": member}, jar=a).json()["error"], "choose an organization first",
             "acting needs an organization")
    check_eq(site.call("qv.select_organization", {"organization": 4}, jar=a).json()["error"],
             "you aren't a member of that organization", "not a member")
    check_eq(site.call("qv.select_organization", {"organization": 3}, jar=a).status, 200, "organization 3")
    check_eq(site.call("qv.whoami", jar=a).json().get("may_proxy"), True, "may act as others")
    acting = site.call("qv.proxy", {"user": member}, jar=a)
    check_eq(acting.json(), {"proxy": {"by": "Hel"}, "success": True, "tenant": 3,
                             "user": {"name": "Mo", "roles": ["viewer"]}}, "acting as Mo")
    check(acting.header("Set-Cookie")[0].startswith("qv_proxy="), "the qv_proxy cookie")
    check_eq(site.call("items", {"command": "open", "id": 1}, jar=a).status, 200, "a data call while acting")
    proxied = log_lines(d, "call.proxy", 1)
    check(proxied and proxied[-1]["fields"] == {"as_user_id": member, "user_id": helper}, f"call.proxy: {proxied}")
    out = site.call("qv.logout", jar=a)
    check_eq(out.json(), {"success": True, "was_proxy": True}, "signing out while acting stops acting")
    check_eq(site.call("qv.whoami", jar=a).json()["user"]["name"], "Hel", "the member is themself again")
    ended = log_lines(d, "user.proxy_ended", 1)
    check(ended and ended[-1]["msg"] == "Hel stops acting as Mo", f"user.proxy_ended: {ended}")

    # A password change signs the other browsers out and keeps this one in.
    check_eq(site.call("qv.login", {"login": "mo@x.test", "password": "second long password"}, jar=b2).status, 200,
             "Mo in a second browser")
    changed = site.call("qv.set_password", {"current": "second long password", "password": "a new long password"},
                        jar=b)
    check_eq(changed.json(), {"message": "Password changed.", "success": True}, f"changed: {changed.body}")
    check_eq(site.call("qv.whoami", jar=b2).json()["signed_in"], False, "the other browser is signed out")
    check_eq(site.call("qv.whoami", jar=b).json()["tenant"], 3, "this browser stays, in its organization")
    changes = log_lines(d, "user.password_changed", 1)
    check(changes and changes[-1]["fields"] == {"user_id": member}, f"user.password_changed: {changes}")
    wrong = site.call("qv.set_password", {"current": "not the password", "password": "another long password"}, jar=b)
    check_eq((wrong.status, wrong.json()["error"]), (403, "the current password is wrong"), "a wrong current one")


def over_https(site, jar):
    who = site.call("qv.whoami", jar=jar, secure=True)
    check_eq(who.status, 200, "whoami over HTTPS")
    login = site.call("qv.login", {"login": "sam@x.test", "password": "third long password"}, jar=jar, secure=True)
    out = site.call("qv.logout", jar=jar, secure=True)
    for a in (who, login, out):
        cookies = a.header("Set-Cookie")
        check(cookies and all(v.endswith("; Secure") for v in cookies), f"Secure cookies: {cookies}")


def in_a_browser(http, d):
    """Headless chromium loads the page, whose script calls with the browser's own Origin and
    cookies."""
    p = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        f"--user-data-dir={os.path.join(d, 'chromium')}",
                        "--host-resolver-rules=MAP s.test 127.0.0.1", "--virtual-time-budget=20000",
                        "--dump-dom", f"http://s.test:{http}/browser.html"], capture_output=True, timeout=120)
    dom = p.stdout.decode(errors="replace")
    check('<pre id="out">done' in dom, f"the page's script ran: {dom[:400]!r} {p.stderr.decode(errors='replace')[-400:]!r}")
    lines = dom.split("<pre id=\"out\">", 1)[-1].split("</pre>", 1)[0].split("\n")[1:]
    results = [(int(line.split(" ", 1)[0]), json.loads(line.split(" ", 1)[1].replace("&amp;", "&")))
               for line in lines if line[:1].isdigit()]
    check_eq([status for status, _ in results], [200, 200, 200, 200], f"the browser's calls: {results}")
    if len(results) == 4:
        check_eq(results[0][1]["signed_in"], False, "a new visitor in the browser")
        check_eq(results[2][1]["user"]["name"], "Sam", "the browser keeps its session cookie")
        check_eq(results[3][1]["command"], "open", "a data call from the browser")


def guesses_at_once(site, database):
    """16 wrong passwords for one login sent together, against a hash whose count makes each check
    last a while: five are checked, the others are answered 429 at once. Run last: its failures
    count toward this client's 30."""
    add_account(database, "guess@x.test", "fifth long password", "Gus", iterations=100000)

    def guess(_):
        answer = site.call("qv.login", {"login": "guess@x.test", "password": "not the password"})
        return answer.status

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        statuses = collections.Counter(pool.map(guess, range(16)))
    check_eq(dict(statuses), {403: 5, 429: 11}, "guesses at once")


@contextlib.contextmanager
def calls_node(name, tables):
    """A node over make_node_folder on a new database of the test cluster named `name` and the
    process id, made with the statements `tables`: (folder, database, site). The node is stopped
    and the database dropped at the end."""
    database = f"{name}_{os.getpid()}"
    psql("postgres", f"CREATE DATABASE {database}")
    try:
        psql(database, tables)
        with TempDir() as d:
            http, https = free_port(), free_port()
            make_node_folder(d, database, http, https)
            node = Node(["--config", os.path.join(d, "server.json")],
                        env=clean_env(QV_E2E_DB_PASSWORD=PG["QV_PG_SUPERUSER_PASSWORD"]))
            try:
                check(node.wait_for(r"\[s\] serving s\.test \(http \+ https") is not None, f"started: {node.err()!r}")
                # The database is checked beside the start; until it passes, the calls answer 503.
                check(node.wait_for(r"database \S+ \(PostgreSQL ") is not None, f"the database: {node.err()!r}")
                yield d, database, Site(http, https)
            finally:
                check_eq(node.stop(), 0, "stopped")
    finally:
        psql("postgres", f"DROP DATABASE IF EXISTS {database} WITH (FORCE)")


def main():
    tables = ("CREATE TABLE items (id serial PRIMARY KEY, name text, qty int); "
              "CREATE TABLE uniq (k int PRIMARY KEY); INSERT INTO items (name, qty) VALUES ('a', 1), ('b', 2)")
    with calls_node("qv_calls_e2e", tables) as (d, database, site):
        jars = [os.path.join(d, f"jar{i}.txt") for i in range(5)]
        endpoint_refusals(site)
        resources(site)
        data_calls(site, d, jars[0])
        site_admin_functions(site, os.path.join(d, "jar-admin.txt"))
        lead, member = accounts(site, d, database, jars[1:4])
        acting_and_passwords(site, d, database, lead, member, jars[1], jars[2], jars[4])
        over_https(site, os.path.join(d, "jar-tls.txt"))
        in_a_browser(site.http, d)
        guesses_at_once(site, database)
    finish()


if __name__ == "__main__":
    main()

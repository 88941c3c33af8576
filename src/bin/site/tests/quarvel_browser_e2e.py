# Parts run apart: panels calls data components
"""The browser library and its components in headless Chromium, on fixture pages served under the
console's content security policy by a small scripted server that answers ?/resource/ and
?/execute/ and counts what it is asked: the build order of nested panels and code files, one
request per code key, release after a removal but not after a move, the manager's loads, the
errors of execute, value, recordSet and orb, <qv-menu> and <qv-password>. Inline panel scripts run
on a page whose policy allows them."""
import contextlib
import http.server
import json
import os
import socket
import sys
import threading

from browser_support import Browser
from site_support import check, check_eq, finish

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
SHARED = os.path.join(SOURCE, "qvserver", "assets", "shared")
CONSOLE = os.path.join(SOURCE, "qvserver", "assets", "console")
POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
          "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
EVAL_POLICY = POLICY.replace("script-src 'self'", "script-src 'self' 'unsafe-eval'")

PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>fixture</title><link rel="icon" href="data:,">
<link rel="stylesheet" href="/shell.css">
<script src="/quarvel.js"></script><script src="/qv-password.js"></script><script src="/fixture.js"></script>
</head><body><qv-panel id="root_pnl"></qv-panel></body></html>
"""
FIXTURE_JS = 'qv.configure({ endpoint: "/app" }); window.order = [];\n'


def code_file(key, body):
    return f'qv.code("{key}", function () {{ {body} }});\n'


RESOURCES = {
    # Nested panels with code files: the inner panel's code runs before the outer one's.
    "outer": '<qv-panel id="in1"><p id="p1">one</p><script qv-code="in1_code"></script></qv-panel>'
             '<p id="p0">zero</p><script qv-code="outer_code"></script>',
    "in1_code": code_file("in1_code", 'order.push("in1 " + this.id + " " + Object.keys(this.elements).join());'
                                      'this.on_load = () => order.push("in1 on_load");'),
    "outer_code": code_file("outer_code", 'order.push("outer " + Object.keys(this.elements).join() + " " +'
                                          ' (this.in1 === qv.panel("in1")));'
                                          'this.on_load = () => order.push("outer on_load");'),
    # Two panels naming one code key.
    "twins": '<qv-panel id="t1"><script qv-code="shared_code"></script></qv-panel>'
             '<qv-panel id="t2"><script qv-code="shared_code"></script></qv-panel>',
    "shared_code": code_file("shared_code", 'order.push("shared " + this.id);'),
    # A code file that fails once, then loads.
    "flaky": '<script qv-code="flaky_code"></script>',
    "flaky_code": code_file("flaky_code", 'order.push("flaky ran");'),
    "lazy_code": 'window.lazyLoaded = true;\n',
    "lazy": '<script qv-code="lazy_code"></script>',
    # Views of a manager.
    "v1": '<p>view one</p><script qv-code="v_code"></script>',
    "v2": '<p>view two</p><script qv-code="v_code"></script>',
    "v_code": code_file("v_code", 'const id = this.id; this.on_show = () => order.push("show " + id);'
                                  'this.on_hide = () => order.push("hide " + id);'),
    # The fabric's owner.
    "owner": '<script qv-code="owner_code"></script>',
    "owner_code": code_file("owner_code", 'this.on("t", () => order.push("t heard"));'
                                          'this.provide("svc", () => "served");'),
    # Inline scripts, for the page that allows them.
    "inline": '<qv-panel id="deep"><script>order.push("deep inline " + this.id);</script></qv-panel>'
              '<script>order.push("inline " + this.id); throw new Error("boom");</script>'
              '<script>order.push("after the throw");</script>',
    "form": '<input id="name"><input id="age"><input id="born" type="date"><input id="ok" type="checkbox">',
}

ANSWERS = {
    "deny": (403, {"success": False, "message": "wrong login or password", "error": "wrong login or password"}),
    "plain": (500, "not json"),
    "echo": None,
}


class Fixture(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.lock = threading.Lock()
        self.requests = {}  # "resource key" or "execute name" -> count
        self.bodies = []    # the bodies of execute calls
        self.fail_once = {"flaky_code"}
        self.console = {}   # the console's page calls: function -> (status, answer), or "drop"
        self.thread = threading.Thread(target=self.serve_forever, name="fixture", daemon=True)
        self.thread.start()

    def count(self, what):
        with self.lock:
            return self.requests.get(what, 0)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, content_type, body, policy=POLICY):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Content-Security-Policy", policy)
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def file(self, folder, name):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        kind = {"css": "text/css", "js": "text/javascript", "html": "text/html"}[name.rpartition(".")[2]]
        return self.answer(200, kind + "; charset=utf-8", data)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        server = self.server
        # The console's own page and panels, from the tree, with scripted calls.
        if path == "/":
            return self.file(CONSOLE, "index.html")
        if path in ("/start.js", "/console.css"):
            return self.file(CONSOLE, path[1:])
        if path == "/qv" and query.startswith("/resource/"):
            key = query[len("/resource/"):]
            return self.file(CONSOLE, key + (".js" if key.endswith("_code") else ".html"))
        if path in ("/page.html", "/eval.html"):
            return self.answer(200, "text/html; charset=utf-8", PAGE, EVAL_POLICY if path == "/eval.html" else POLICY)
        if path in ("/quarvel.js", "/qv-password.js", "/shell.css"):
            with open(os.path.join(SHARED, path[1:]), "rb") as f:
                data = f.read()
            kind = "text/css" if path.endswith(".css") else "text/javascript"
            return self.answer(200, kind + "; charset=utf-8", data)
        if path == "/fixture.js":
            return self.answer(200, "text/javascript; charset=utf-8", FIXTURE_JS)
        if path == "/app" and query.startswith("/resource/"):
            key = query[len("/resource/"):]
            with server.lock:
                server.requests[key] = server.requests.get(key, 0) + 1
                fail = key in server.fail_once
                server.fail_once.discard(key)
            if key not in RESOURCES or fail:
                return self.answer(404, "application/json", json.dumps({"error": f"no resource '{key}'"}))
            kind = "text/javascript" if key.endswith("_code") else "text/html"
            return self.answer(200, kind + "; charset=utf-8", RESOURCES[key])
        return self.answer(404, "text/plain", "404 Not Found")

    def do_POST(self):
        path, _, query = self.path.partition("?")
        server = self.server
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"null")
        name = query[len("/execute/"):] if query.startswith("/execute/") else ""
        with server.lock:
            server.requests[name] = server.requests.get(name, 0) + 1
            server.bodies.append(body)
        if path == "/qv" and name:
            with server.lock:
                scripted = server.console.get(name, (404, {"error": f"no function '{name}'"}))
            if isinstance(scripted, list):  # answers in turn, the last one for good
                scripted = scripted.pop(0) if len(scripted) > 1 else scripted[0]
            if scripted == "drop":
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return None
            return self.answer(scripted[0], "application/json", json.dumps(scripted[1]))
        if path != "/app" or not name:
            return self.answer(404, "text/plain", "404 Not Found")
        if name == "drop":  # no answer at all
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return None
        data = body.get("data") if isinstance(body, dict) else None
        if name == "people":
            command = data.get("command")
            if command == "open":
                records = {"count": 1, "schema": [{"name": "name"}, {"name": "age", "type": "int"},
                                                  {"name": "born", "type": "date"}, {"name": "ok", "type": "bool"},
                                                  {"name": "code", "ro": True}],
                           "rows": [{"id": 7, "cell": ["ann", 30, "2000-01-02T00:00:00", None, "A1"]}]}
                return self.answer(200, "application/json", json.dumps({"command": "open", "id": 7, "recordSet": records}))
            return self.answer(200, "application/json", json.dumps({"command": command, "id": data.get("id")}))
        if name == "counter":
            if data.get("method") == "discovery":
                answer = {"success": True, "message": "", "count": 1, "methods": [{"name": "add"}]}
            else:
                n = data["proxy"]["count"] + data["args"]["n"]
                answer = {"success": True, "count": n, "rtn": f"now {n}"}
            return self.answer(200, "application/json", json.dumps(answer))
        status, answer = ANSWERS.get(name) or (200, body)
        if isinstance(answer, str):
            return self.answer(status, "text/plain", answer)
        return self.answer(status, "application/json", json.dumps(answer))


def run(b, script):
    """Runs an async function body in the page; its return value, or {"error": text}."""
    return b.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "(async () => {" + script + "})().then(done, (e) => done({ error: String(e && e.stack || e) }));")


@contextlib.contextmanager
def open_page(fixture, page="page.html", width=1280):
    """A fresh browser on a fixture page, closed afterwards."""
    b = Browser(width=width)
    try:
        b.driver.set_script_timeout(15)
        b.driver.get(f"{fixture.url}/{page}")
        yield b
    finally:
        b.close()


def panels(fixture):
    with open_page(fixture) as b:
        got = run(b, """
            const root = qv.panel("root_pnl");
            const outer = await root.load("outer");
            return [order.splice(0), outer.id, outer.parent === root, outer.path, qv.panel("in1").path];""")
        check_eq(got, [["in1 in1 p1", "in1 on_load", "outer p0 true", "outer on_load"], "outer", True,
                       "/root_pnl/outer", "/root_pnl/outer/in1"], "children finish before their parent's scripts")
        got = run(b, """
            const root = qv.panel("root_pnl");
            await root.load("twins");
            return order.splice(0);""")
        check_eq(sorted(got), ["shared t1", "shared t2"], "both panels run the shared code")
        check_eq(fixture.count("shared_code"), 1, "two panels naming one code key cause one request")
        got = run(b, """
            const root = qv.panel("root_pnl");
            await root.load("flaky");
            const first = order.splice(0);
            await root.load("flaky");
            await root.load("lazy");
            return [first, order.splice(0)];""")
        check_eq(got, [[], ["flaky ran"]], "a failed code file is forgotten and loaded again")
        check_eq(fixture.count("flaky_code"), 2, "the failed code file is asked for again")
        entries = b.step("building")
        check(any("qv-panel 'lazy': the resource 'lazy_code' never called qv.code('lazy_code', ...)" in e["message"]
                  for e in entries), f"a code file that never hands over its function is logged: {entries!r}")
        # Release: a moved panel keeps its id, subscriptions and services; a removed one loses them.
        got = run(b, """
            const root = qv.panel("root_pnl");
            const owner = await root.load("owner");
            const holder = document.createElement("div");
            document.body.appendChild(holder);
            holder.appendChild(owner);
            await Promise.resolve();
            await new Promise((r) => setTimeout(r, 0));
            const moved = [qv.panel("owner") === owner, qv.emit("t"), await qv.call("svc")];
            owner.remove();
            const sameTask = qv.panel("owner") === owner;
            await new Promise((r) => setTimeout(r, 0));
            let refused = "";
            try { await qv.call("svc"); } catch (e) { refused = e.message; }
            return [moved, sameTask, qv.panel("owner") === undefined, qv.emit("t"), refused, order.splice(0)];""")
        check_eq(got, [[True, 1, "served"], True, True, 0, "qv.call: nothing provides 'svc'", ["t heard"]],
                 "release after a removal, nothing released after a move")
        # A manager: a key it holds is shown again, with the hooks, and not fetched.
        got = run(b, """
            const root = qv.panel("root_pnl");
            root.innerHTML = "";
            await new Promise((r) => setTimeout(r, 0));
            root.insert('<qv-panel id="mgr" qv-manager></qv-panel>');
            const mgr = qv.panel("mgr");
            await mgr.load("v1");
            await mgr.load("v2");
            const between = order.splice(0);
            const again = await mgr.load("v1");
            return [between, order.splice(0), again === qv.panel("v1"), qv.panel("v2").style.display,
                    qv.panel("v1").style.display, mgr.panels.map((p) => p.id), root.mgr === mgr];""")
        check_eq(got, [["show v1", "hide v1", "show v2"], ["hide v2", "show v1"], True, "none", "", ["v1", "v2"], True],
                 "a manager's views and hooks")
        check_eq((fixture.count("v1"), fixture.count("v2"), fixture.count("v_code")), (1, 1, 1),
                 "a held key is not fetched again")
        got = run(b, """
            let seen = null;
            qv.code("bad", 5);
            const off = qv.on("x", function (d, meta) { seen = [d, meta.topic, this.tag]; }, { tag: "owner" });
            qv.on("x", () => { throw new Error("handler fails"); });
            const n = qv.emit("x", 1);
            off();
            return [n, seen, qv.emit("x"), qv.emit("nobody"), qv.version];""")
        check_eq(got, [2, [1, "x", "owner"], 1, 0, "6.1.0"], "the fabric's emit")
        entries = b.step("the fabric")
        check(any("qv.emit('x'):" in e["message"] for e in entries), "a failing handler is logged")
        check(any("qv.code('bad'): the second argument is the panel's function" in e["message"] for e in entries),
              "qv.code with no function is refused")
    # Inline scripts, where the policy allows them: at once, in the same task, named for the debugger.
    with open_page(fixture, "eval.html") as b:
        got = run(b, """
            const root = qv.panel("root_pnl");
            const markup = await qv.get_resource("inline");
            const p = document.createElement("qv-panel");
            p.id = "inline";
            root.append(p);
            p.insert(markup);
            return order.splice(0);""")
        check_eq(got, ["deep inline deep", "inline inline", "after the throw"],
                 "inline scripts run in the task that inserted them; a throw doesn't stop the next")
        entries = b.step("inline scripts")
        check(any("qv-panel 'inline': script error:" in e["message"] and "qv-panel/root_pnl/inline.js" in e["message"]
                  for e in entries), f"a throwing inline script is logged with its source name: {entries!r}")


def calls(fixture):
    with open_page(fixture) as b:
        got = run(b, """
            const heard = [];
            qv.on("qv:error", (d) => heard.push(d));
            const out = {};
            try { await qv.execute("deny", { a: 1 }); } catch (e) { out.deny = [e.message, e.status, e.body]; }
            try { await qv.execute("plain"); } catch (e) { out.plain = [e.message, e.status, e.body]; }
            try { await qv.execute("drop"); } catch (e) { out.drop = [e.name, "status" in e]; }
            try { await qv.get_resource("missing key"); } catch (e) { out.missing = [e.message, e.status]; }
            out.echo = await qv.execute("echo", { b: [2] });
            qv.configure({ namespace: "ns1" });
            out.ns = await qv.execute("echo");
            out.heard = heard;
            return out;""")
        check_eq(got.get("deny"), ["wrong login or password", 403,
                                   {"success": False, "message": "wrong login or password",
                                    "error": "wrong login or password"}], "a 403 with the server's message")
        check_eq(got.get("plain"), ["qv.execute('plain') failed (500)", 500, "not json"], "a refusal that isn't JSON")
        check_eq(got.get("drop"), ["TypeError", False], "a network failure has no status")
        check_eq(got.get("missing"), ["qv.get_resource('missing key') failed (404)", 404], "a missing resource")
        check_eq(got.get("echo"), {"function": "echo", "data": {"b": [2]}}, "the body of a call")
        check_eq(got.get("ns"), {"function": "echo", "data": None, "namespace": "ns1"}, "the namespace")
        check_eq(got.get("heard"), [{"call": "execute", "name": "deny", "status": 403},
                                    {"call": "execute", "name": "plain", "status": 500},
                                    {"call": "get_resource", "name": "missing key", "status": 404}],
                 "qv:error for every refusal, none for the network failure")
        check_eq(fixture.count("missing%20key"), 1, "the key is sent URL-encoded")
        entries = b.step("calls")
        errors = [e["message"] for e in entries if "failed (" in e["message"]]
        check_eq(len(errors), 3, f"one console error per refusal, none for the network failure: {errors!r}")


def data(fixture):
    with open_page(fixture) as b:
        got = run(b, """
            const root = qv.panel("root_pnl");
            const p = await root.load("form");
            const sel = document.createElement("select");
            sel.append(new Option("A", "a"));
            const multi = document.createElement("select");
            multi.multiple = true;
            multi.append(new Option("1", "1"), new Option("2", "2"), new Option("3", "3"));
            const file = document.createElement("input");
            file.type = "file";
            const dt = document.createElement("input");
            dt.type = "datetime-local";
            const values = [
              qv.value(sel, "z"), sel.value, sel.options.length, qv.value(sel),
              qv.value(multi, [1, "3"]), qv.value(multi),
              qv.value(p.elements.born, "2024-05-06T07:08:09Z"),
              qv.value(dt, "2024-05-06T07:08:09Z"),
              qv.value(p.elements.ok, "yes"), qv.value(file, "x"), qv.value(p.elements.name, null)];
            p.elements.ok.checked = false;
            const rs = qv.recordSet("people");
            rs.bind(p);
            await rs.open(7);
            const filled = [p.elements.name.value, p.elements.age.value, p.elements.born.value, p.elements.ok.checked,
                            rs.getId(), rs.status];
            const unchanged = await rs.save();
            p.elements.age.value = "31";
            rs.value("born", "2000-01-02");
            const sent = await rs.save();
            let missing = "";
            try { rs.value("nope"); } catch (e) { missing = e.message; }
            const ro = rs.value("code", "B2");
            const proxy = await qv.orb("counter");
            const before = proxy.count;
            const rtn = await proxy.add({ n: 2 });
            return { values, filled, unchanged, sent, missing, ro, cell: rs.value("code"), before, rtn, after: proxy.count,
                     objects: qv.objects(rs.record) };""")
        check_eq(got.get("values"), [
            "z", "z", 2, "z", [1, "3"], ["1", "3"], "2024-05-06", "2024-05-06T07:08", True, "", ""],
            "value: selects, dates, checkboxes, files")
        check_eq(got.get("filled"), ["ann", "30", "2000-01-02", False, 7, "open"], "an opened record fills the panel")
        check_eq(got.get("unchanged"), 0, "nothing changed: no call")
        check_eq(got.get("sent"), 1, "only the changed field is sent")
        saves = [x["data"] for x in fixture.bodies if isinstance(x, dict) and x.get("function") == "people"
                 and x["data"].get("command") == "save"]
        check_eq(saves, [{"command": "save", "id": 7, "record": {"fields": [{"name": "age", "value": 31}]}}],
                 "the save's body: the age as a number")
        check_eq(got.get("missing"), "people has no field nope", "a field the schema lacks")
        check_eq((got.get("ro"), got.get("cell")), ("B2", "A1"), "a read-only field is never changed")
        check_eq((got.get("before"), got.get("rtn"), got.get("after")), (1, "now 3", 3), "orb: discovery and a method")
        discovery = [x["data"] for x in fixture.bodies if isinstance(x, dict) and x.get("function") == "counter"]
        check_eq(discovery, [{"method": "discovery"}, {"method": "add", "proxy": {"count": 1}, "args": {"n": 2}}],
                 "orb's calls")
        check_eq(got.get("objects"), [{"id": 7, "name": "ann", "age": 30, "born": "2000-01-02T00:00:00", "ok": None,
                                       "code": "A1"}], "the record as the server gave it, as objects")
        b.step("data")


def components(fixture):
    with open_page(fixture, width=1280) as b:
        d = b.driver
        got = run(b, """
            const m = document.createElement("qv-menu");
            m.id = "m";
            document.body.prepend(m);
            const heard = [];
            qv.on("m:select", (data) => heard.push(data.id));
            let clicked = null;
            m.build({ switch_width: 800, button_defs: [{ id: "a", label: "<b>A</b>" }, { id: "b", label: "B", divider: true }] },
                    function () { clicked = this.id; });
            const unfolded = [...m.children].map((c) => c.localName + ":" + (c.getAttribute("role") || ""));
            m.items.b.focus();
            m.items.b.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
            m.items.a.dispatchEvent(new KeyboardEvent("keydown", { key: " ", bubbles: true }));
            const plain = document.createElement("qv-menu");
            document.body.append(plain);
            const plainHeard = [];
            qv.on("qv-menu:select", (data) => plainHeard.push(data));
            plain.build({ RadioMode: false, switch_width: 0, button_defs: [{ id: "x", label: "X" }] });
            plain.items.x.click();
            return { unfolded, heard, clicked, selected: m.selected && m.selected.id, tab: m.items.a.tabIndex,
                     plainHeard, plainSelected: plain.select(), none: m.select("zz") };""")
        check_eq(got.get("unfolded"), ["label:menuitem", "label:menuitem", "label:"], "items straight in the menu")
        check_eq(got.get("heard"), ["b", "a"], "Enter and Space activate items, emitting on {id}:select")
        check_eq((got.get("clicked"), got.get("selected"), got.get("tab")), ("a", "a", 0), "the click handler and selection")
        check_eq(got.get("plainHeard"), [{"id": "x", "label": "X"}], "a menu without an id emits qv-menu:select")
        check_eq((got.get("plainSelected"), got.get("none")), (None, None), "without RadioMode nothing stays selected")
        d.set_window_size(600, 800)
        b.wait("the menu folds at its switch width", lambda _: d.execute_script(
            "return document.querySelector('#m > img') !== null"))
        check_eq(d.execute_script("const m = document.getElementById('m'); return [m.selected && m.selected.id,"
                                  " m.querySelector('img').alt, getComputedStyle(m.firstChild).display]"),
                 ["a", "Menu", "none"], "folded: the selection kept, the list hidden behind the Menu picture")
        d.execute_script("document.querySelector('#m > img').click()")
        check_eq(d.execute_script("return getComputedStyle(document.getElementById('m').firstChild).display"), "flex",
                 "the picture shows the list")
        check(d.execute_script("return document.querySelectorAll('qv-menu')[1].querySelector('img') === null"),
              "switch_width 0 never folds")
        d.set_window_size(1280, 900)
        b.step("the menu")
        # <qv-password>
        got = run(b, """
            const root = qv.panel("root_pnl");
            root.insert('<form id="f"><qv-password><input id="pw" type="password" value="secret words"></qv-password>'
                        + '<qv-password inline><input id="pw2" type="password"></qv-password></form>');
            const box = root.querySelector("qv-password");
            const pw = document.getElementById("pw");
            document.body.append(box);
            root.querySelector("form").prepend(box);
            const eyes = box.querySelectorAll("button.qv-password-eye").length;
            pw.focus();
            pw.setSelectionRange(2, 5);
            box.querySelector("button").click();
            const shown = [pw.type, pw.selectionStart, pw.selectionEnd, pw.getAttribute("autocapitalize"), pw.spellcheck,
                           box.querySelector("button").getAttribute("aria-label"),
                           box.querySelector("button").getAttribute("aria-pressed")];
            pw.focus();
            document.getElementById("f").addEventListener("submit", (e) => e.preventDefault());
            document.getElementById("f").requestSubmit();
            const afterSubmit = pw.type;
            box.show(true);
            document.getElementById("f").reset();
            const afterReset = pw.type;
            const eye = box.querySelector("button");
            const placed = [eye.type, eye.style.height === pw.offsetHeight + "px", pw.style.paddingRight,
                            box.style.display, document.querySelectorAll("qv-password")[1].style.display];
            const again = document.createElement("script");
            again.src = "/qv-password.js";
            await new Promise((r) => { again.onload = r; again.onerror = r; document.head.append(again); });
            const defined = customElements.get("qv-password") === window.QvPassword;
            return { eyes, shown, afterSubmit, afterReset, placed, label: eye.title, defined };""")
        check_eq(got.get("eyes"), 1, "one eye button after a move")
        check_eq(got.get("shown"), ["text", 2, 5, "off", False, "Hide password", "true"],
                 "shown as text with the selection put back")
        check_eq((got.get("afterSubmit"), got.get("afterReset")), ("password", "password"), "hidden on submit and reset")
        check_eq(got.get("placed"), ["button", True, "44px", "block", "inline-block"], "the eye's place and the layouts")
        check_eq(got.get("label"), "Show password", "the tooltip while hidden")
        check_eq(got.get("defined"), True, "loading the script twice defines the element once")
        errors = [e["message"] for e in b.step("loading qv-password.js twice") if e.get("level") == "SEVERE"]
        check_eq(errors, [], "the second load reports nothing")
        # A field in a hidden panel is placed once it shows.
        got = run(b, """
            const holder = document.createElement("div");
            holder.hidden = true;
            holder.innerHTML = '<qv-password><input id="late" type="password"></qv-password>';
            document.body.append(holder);
            const eye = holder.querySelector("button");
            const before = eye.style.height;
            holder.hidden = false;
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            await new Promise((r) => setTimeout(r, 50));
            return [before, eye.style.height === document.getElementById("late").offsetHeight + "px"];""")
        check_eq(got, ["", True], "placed once its hidden panel shows")
        b.step("the password input")
        # <qv-team> and <qv-cardmenu> style their shadow trees with constructed sheets, which the
        # policy allows.
        got = run(b, """
            const team = document.createElement("qv-team");
            document.body.append(team);
            team.init({ title: "Us", members: [{ id: "a", name: "Ann", title: "Lead", img_path: "data:,", text: "<i>hi</i>" },
                                                { id: "b", name: "Bo", title: "Dev", img_path: "data:," }] });
            const cards = team.shadowRoot.querySelectorAll(".card");
            team.open(cards[1]);
            const opened = [...cards].map((c) => c.hidden);
            team.close();
            const text = document.createElement("p");
            const title = document.createElement("p");
            text.textContent = "kept";
            title.textContent = "kept too";
            const empty = document.createElement("qv-cardmenu");
            document.body.append(empty);
            empty.init({ elems: { textElem: text, titleElem: title }, cards: {} });
            const untouched = [text.textContent, title.textContent];
            const menu = document.createElement("qv-cardmenu");
            document.body.append(menu);
            menu.init({ elems: { textElem: text, titleElem: title }, cards: {
              one: { id: "one", label: "One", header: "<b>First</b>", text: "first text", image_path: "data:", image: "," },
              two: { id: "two", label: "Two", header: "Second", text: "second text", image_path: "data:", image: "," } } });
            const second = menu.get_card("two");
            second.dispatchEvent(new MouseEvent("mouseenter"));
            return { cols: team.style.getPropertyValue("--desktop_cols"), sheets: team.shadowRoot.adoptedStyleSheets.length,
                     styles: team.shadowRoot.querySelectorAll("style").length, opened, closed: [...cards].every((c) => c.hidden),
                     line: team.shadowRoot.querySelector("p").textContent, markup: cards[0].querySelector("i") !== null,
                     empty: empty.shadowRoot.querySelectorAll(".option").length, untouched,
                     texts: [text.textContent, title.textContent], active: second.classList.contains("active"),
                     ids: [...menu.shadowRoot.querySelectorAll(".option")].map((c) => c.id) };""")
        check_eq(got, {"cols": "2", "sheets": 1, "styles": 0, "opened": [True, False], "closed": True,
                       "line": "Click on the pictures for more information", "markup": True, "empty": 0,
                       "untouched": ["kept", "kept too"],
                       "texts": ["second text", "Second"], "active": True, "ids": ["one_card", "two_card"]},
                 "<qv-team> and <qv-cardmenu>")
        b.step("the presentational components")


if __name__ == "__main__":
    only = sys.argv[1:]
    fixture = Fixture()
    try:
        for part in (panels, calls, data, components):
            if not only or part.__name__ in only:
                part(fixture)
    finally:
        fixture.shutdown()
    finish()

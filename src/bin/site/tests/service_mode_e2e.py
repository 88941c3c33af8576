"""QvServer --service end to end under a stand-in for systemd: a python3 datagram socket given as
NOTIFY_SOCKET receives the start, readiness, reload and stop notifications; SIGTERM stops the
node in order; SIGHUP reads the settings again, also when either comes while the process is
still starting; an unusable configuration leaves the start-up failure file and its lines on
standard error (the journal); the node log's warnings and errors reach the journal (repeats once
a second, counted) and the status line names the hosts with problems: a held address, a worker
that keeps ending, a reload's problems (by SIGHUP and by the port for programs); a data folder
runs as a service; no socket at all is refused."""
import fcntl
import glob
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.request

from node_modes_e2e import Node
from site_support import QVSERVER, NotifySocket, free_port, TempDir, check, check_eq, clean_env, finish, run, write

STARTING = "STATUS=starting\nEXTEND_TIMEOUT_USEC=120000000"
STOPPING = "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=15000000"
READY = "READY=1\nSTATUS=running"
# The body's own start and stop reports follow the entry's and the control handler's: they only
# extend the time-out, so that systemd hears "starting" and "stopping" once each.
EXTEND_START = "EXTEND_TIMEOUT_USEC=120000000"
EXTEND_STOP = "EXTEND_TIMEOUT_USEC=15000000"
STOPPED = "STATUS=stopped (exit codes 0 and 0)"


def make_node(root, port, admin_port=None, domains=("a.test",)):
    settings = {"schema": 1, "hosts": [{"name": "a", "root": "sites/a"}]}
    if admin_port:
        settings["admin"] = {"plain": True, "listen": [f"127.0.0.1:{admin_port}"]}
        settings["api"] = {"enabled": False}
    write(os.path.join(root, "server.json"), json.dumps(settings))
    write(os.path.join(root, "sites/a/private/config/host.json"), json.dumps(
        {"schema": 1, "name": "a", "domains": list(domains), "listen": {"http": [f"127.0.0.1:{port}"]}}))
    write(os.path.join(root, "sites/a/index.html"), "site a")
    return os.path.join(root, "server.json")


def fetch(port, host="a.test"):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/", headers={"Host": host})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.status, answer.read().decode()


def wait_for_event(root, message, timeout=60):
    """The first node event with this message, waiting at most `timeout` seconds for the log."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [e for e in node_events(root) if e.get("msg") == message]
        if found:
            return found[0]
        time.sleep(0.05)
    return None


def log_lines(root, pattern):
    lines = []
    for path in sorted(glob.glob(os.path.join(root, "logs", pattern))):
        with open(path) as f:
            lines += [json.loads(line) for line in f if line.strip()]
    return lines


def node_events(root):
    events = []
    for path in sorted(glob.glob(os.path.join(root, "logs", "node-*.jsonl"))):
        with open(path) as f:
            events += [json.loads(line) for line in f if line.strip()]
    return events


def start_and_stop():
    with TempDir() as root:
        port, admin_port = free_port(), free_port()
        config = make_node(root, port, admin_port)
        notify = NotifySocket(root)
        proc = subprocess.Popen([QVSERVER, "--service", "--config", config], env=clean_env(NOTIFY_SOCKET=notify.path),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            check_eq(notify.next(), STARTING, "the entry's start report")
            check_eq(notify.next(), EXTEND_START, "the body's start report, once the node is prepared")
            check_eq(notify.next(), READY, "ready once the node and the console run")
            check_eq(fetch(port), (200, "site a"), "the site answers while running")
            with urllib.request.urlopen(f"http://127.0.0.1:{admin_port}/health", timeout=10) as answer:
                check_eq(answer.status, 200, "the console answers while running")
            proc.send_signal(signal.SIGTERM)
            check_eq(notify.next(), STOPPING, "the control handler's stop report")
            check_eq(notify.next(), EXTEND_STOP, "the body's stop report")
            check_eq(notify.next(), STOPPED, "stopped with success")
            status = proc.wait(timeout=30)
            out, err = proc.communicate(timeout=10)
            check_eq(status, 0, f"the service ends with 0: {err.decode()!r}")
            check_eq(out, b"", "nothing on standard output")
            check_eq(notify.next(timeout=0.5), None, "nothing more after stopped")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
            notify.close()
        check(not os.path.exists(os.path.join(root, "logs", "qvserver-startup-error.txt")),
              "a clean start leaves no failure file")
        # The stop order in the node's log: the console's listener ends before the node.
        names = [(e["event"], e.get("host", "")) for e in node_events(root)]
        check_eq(names[-2:], [("listen.stopped", "admin"), ("node.stopped", "")], "the console stops, then the node")


def end_service(proc, notify):
    """Kills the service if it still runs, and closes its standard error and the socket."""
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=60)
    proc.stderr.close()
    notify.close()


def reload_by_sighup():
    """SIGHUP reads the settings again: RELOADING=1 with the monotonic clock, then READY=1 once
    done, the new settings in use and the reload's line in the log; the service runs on."""
    with TempDir() as root:
        port = free_port()
        config = make_node(root, port)
        notify = NotifySocket(root)
        proc = subprocess.Popen([QVSERVER, "--service", "--config", config], env=clean_env(NOTIFY_SOCKET=notify.path),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            check_eq([notify.next() for _ in range(3)], [STARTING, EXTEND_START, READY], "started")
            make_node(root, port, domains=("a.test", "b.test"))
            before = time.monotonic_ns() // 1000
            proc.send_signal(signal.SIGHUP)
            reloading = notify.next() or ""
            after = time.monotonic_ns() // 1000
            head, _, usec = reloading.rpartition("\nMONOTONIC_USEC=")
            check_eq(head, "RELOADING=1\nSTATUS=reloading", f"the reload's first report: {reloading!r}")
            check(usec.isdigit() and before <= int(usec) <= after, f"MONOTONIC_USEC is the monotonic clock: {usec!r}")
            check_eq(notify.next(), READY, "ready again once the reload is done")
            line = "settings read again for the service manager: a: restarted with its new configuration"
            event = wait_for_event(root, line)
            check(event is not None and event["event"] == "config.reloaded", f"the reload's line: {event!r}")
            check_eq(fetch(port, "b.test"), (200, "site a"), "the new domain is served")
            check_eq(proc.poll(), None, "SIGHUP doesn't end the service")
            # A reload with nothing to change still answers with both reports.
            proc.send_signal(signal.SIGHUP)
            check(notify.next().startswith("RELOADING=1\n"), "the second reload's report")
            check_eq(notify.next(), READY, "ready after the second reload")
            check(wait_for_event(root, "settings read again for the service manager: no changes") is not None,
                  "the second reload changed nothing")
            reloaded = [e["msg"] for e in node_events(root) if e["event"] == "config.reloaded"]
            check_eq(len(reloaded), 2, f"one line a reload: {reloaded}")
            proc.send_signal(signal.SIGTERM)
            check_eq([notify.next() for _ in range(3)], [STOPPING, EXTEND_STOP, STOPPED], "stopped")
            check_eq(proc.wait(timeout=60), 0, "the service ends with 0")
        finally:
            end_service(proc, notify)


SERVICE_SIGNALS = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))


def blocked_at_start(proc):
    """Waits, looking as fast as it can, until the new process blocks the service signals; the
    number of its threads then (a start that blocks them first has one), or None."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        except OSError:
            continue
        if int(status.get("SigBlk", "0"), 16) & SERVICE_SIGNALS == SERVICE_SIGNALS:
            return int(status["Threads"])
    return None


def early_signals():
    """A SIGHUP sent the moment the process has blocked the signals, long before it runs the
    node, is a reload once the node runs; a SIGTERM then is an orderly stop. Six times each."""
    with TempDir() as root:
        port = free_port()
        config = make_node(root, port)
        for sig in [signal.SIGHUP] * 6 + [signal.SIGTERM] * 6:
            stopped_before = len([e for e in node_events(root) if e.get("event") == "node.stopped"])
            notify = NotifySocket(root)
            proc = subprocess.Popen([QVSERVER, "--service", "--config", config],
                                    env=clean_env(NOTIFY_SOCKET=notify.path), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
            name = signal.Signals(sig).name
            try:
                # How many threads it has by the time this poll sees the block depends on the
                # machine's load, so only the block itself is checked.
                threads = blocked_at_start(proc)
                proc.send_signal(sig)
                check(threads is not None, f"{name}: the service signals are blocked while it starts")
                if sig == signal.SIGHUP:
                    check_eq([notify.next() for _ in range(3)], [STARTING, EXTEND_START, READY], f"{name}: started")
                    check((notify.next() or "").startswith("RELOADING=1\n"), f"{name}: the reload once running")
                    check_eq(notify.next(), READY, f"{name}: ready again after the reload")
                    check_eq(fetch(port), (200, "site a"), f"{name}: the site answers")
                    proc.send_signal(signal.SIGTERM)
                status = proc.wait(timeout=120)
                err = proc.stderr.read().decode(errors="replace")
                check_eq(status, 0, f"{name}: the service ends with 0: {err!r}")
                while notify.next(timeout=1) is not None:
                    pass
                # Early, the stop's report comes before the start's, and the body's is in full.
                check(notify.messages[-1] == STOPPED and STOPPING in notify.messages[-3:-1],
                      f"{name}: stopped in order: {notify.messages}")
                stopped = [e for e in node_events(root) if e.get("event") == "node.stopped"]
                check_eq(len(stopped), stopped_before + 1, f"{name}: the node's stop is logged")
            finally:
                end_service(proc, notify)
                os.unlink(notify.path)
        reloads = [e for e in node_events(root) if e.get("msg", "").startswith("settings read again for the service")]
        check_eq(len(reloads), 6, "each early SIGHUP was served as a reload")


def data_folder_service():
    """--service --data runs the data folder's node: made the first time, its lines and set-up
    code on standard error (the journal) and in admin/setup-code.txt."""
    with TempDir() as d:
        folder = os.path.join(d, "data")
        notify = NotifySocket(d)
        node = Node(["--service", "--data", folder], env=clean_env(NOTIFY_SOCKET=notify.path))
        try:
            check_eq([notify.next() for _ in range(3)], [STARTING, EXTEND_START, READY], f"started: {node.err()!r}")
            m = node.wait_for(r"No sites yet: add them in Server administration\.\n")
            check(m is not None, f"the data folder's lines: {node.err()!r}")
            err = node.err()
            check(err.startswith(f"QvServer 0.2.0\nData folder: {folder} (new)\n"), f"a new folder: {err!r}")
            code = re.search(r"Setup code: ([A-Z0-9-]+)   ", err)
            check(code is not None, f"the set-up code in the journal: {err!r}")
            with open(os.path.join(folder, "admin", "setup-code.txt")) as f:
                check_eq(f.read(), (code.group(1) if code else "") + "\n", "the set-up code's file")
            console = re.search(r"Server administration: (http://localhost:\d+)\n", err)
            check(console is not None, "the console's line")
            check("Press Ctrl+C" not in err, "no console to press keys in")
            # An administrator added beside the running node ends the set-up: the store decides.
            base = console.group(1) if console else ""
            with urllib.request.urlopen(base + "/api/setup", timeout=30) as answer:
                check_eq(answer.read(), b'{"needed":true}', "set-up is needed")
            status, _, err = run(["--data", folder, "--add-node-admin", "ann"], stdin=b"a long enough password\n")
            check_eq(status, 0, f"an administrator beside the running node: {err}")
            with urllib.request.urlopen(base + "/api/setup", timeout=30) as answer:
                check_eq(answer.read(), b'{"needed":false}', "no set-up once the store has an administrator")
            check(not os.path.exists(os.path.join(folder, "admin", "setup-code.txt")), "the code's file is gone")
            check_eq(node.stop(signal.SIGTERM, timeout=60), 0, "the service ends with 0")
            check_eq([notify.next() for _ in range(3)], [STOPPING, EXTEND_STOP, STOPPED], "stopped in order")
        finally:
            if node.proc.poll() is None:
                node.stop(signal.SIGKILL)
            notify.close()
        check(os.path.exists(os.path.join(folder, "node.db")), "the store is in the folder")


def unusable_configuration():
    with TempDir() as root:
        config = os.path.join(root, "server.json")
        write(config, '{"schema": 1, "hosts": 7}')
        notify = NotifySocket(root, abstract=True)
        try:
            status, out, err = run(["--service", "--config", config], env=clean_env(NOTIFY_SOCKET=notify.path))
            check_eq(status, 1, "an unusable configuration ends with 1")
            problem = f"error: {config}: invalid type: integer `7`, expected a sequence at line 1 column 24\n"
            check_eq(err, f"{problem}Error: {config} can't be used; see above\n",
                     "the problem and the error on standard error, the journal")
            with open(os.path.join(root, "logs", "qvserver-startup-error.txt")) as f:
                check_eq(f.read(), f"{problem}not started: {config} can't be used; see above\n", "the failure file")
            check_eq(notify.next(timeout=5), STARTING, "the entry's start report")
            check_eq(notify.next(timeout=5), "STATUS=stopped: " + problem[len("error: "):-1],
                     "stopped with the failure's reason: its first problem")
        finally:
            notify.close()


def next_matching(notify, pattern, timeout=60):
    """The first notification from now on that matches `pattern` whole, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        message = notify.next(timeout=max(0.1, deadline - time.monotonic()))
        if message is not None and re.fullmatch(pattern, message):
            return message
    return None


def journal_count(err, needle, event):
    """How many events of `event` the journal's lines holding `needle` stand for, and the lines."""
    lines = [line for line in err.splitlines() if needle in line]
    held = re.compile(r" \((\d+) lines of " + re.escape(event) + r" since the last one\)$")
    return sum(int(m.group(1)) if (m := held.search(line)) else 1 for line in lines), lines


def held_address():
    """www's https address is held by another program: the failure is in the journal as it
    happens and in the status line; a flood of failing proxy requests reaches the journal once a
    second, counted; the info lines (a host serving) stay in the node log only."""
    with TempDir() as root:
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen()
        https = held.getsockname()[1]
        port, dead = free_port(), free_port()  # nobody listens on `dead`
        write(os.path.join(root, "server.json"), json.dumps({"schema": 1, "hosts": [{"name": "www", "root": "www"}]}))
        write(os.path.join(root, "www/private/config/host.json"), json.dumps(
            {"schema": 1, "name": "www", "domains": ["www.test"], "certificate": {"self_signed": True},
             "redirect_http": False, "listen": {"http": [f"127.0.0.1:{port}"], "https": [f"127.0.0.1:{https}"]},
             "routes": [{"path": "/api", "proxy": {"upstream": f"http://127.0.0.1:{dead}"}}]}))
        notify = NotifySocket(root)
        node = Node(["--service", "--config", os.path.join(root, "server.json")],
                    env=clean_env(NOTIFY_SOCKET=notify.path))
        try:
            check_eq([notify.next() for _ in range(2)], [STARTING, EXTEND_START], f"starting: {node.err()!r}")
            problem = f"can't listen on 127.0.0.1:{https} (https): Address already in use"
            check_eq(notify.next(), f"{READY}; 1 host with problems: www: {problem}", "the status line names it")
            check(node.wait_for(re.escape(f"error: {problem}\n"), timeout=30) is not None,
                  f"the journal has the failure: {node.err()!r}")
            flood, began = 40, time.monotonic()
            for _ in range(flood):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                c.request("GET", "/api/x", headers={"Host": "www.test"})
                check_eq(c.getresponse().status, 502, "the back end is down")
                c.close()
            seconds = time.monotonic() - began
            check_eq(node.stop(signal.SIGTERM), 0, "stopped")
            count, lines = journal_count(node.err(), "502 from back end", "proxy.failed")
            check_eq(count, flood, f"every failure is counted in the journal: {lines}")
            # The first at once, then at most one a second (and the held ones at the stop).
            check(2 <= len(lines) <= seconds + 3 and len(lines) < flood, f"a line a second, not one each: {lines}")
            check(lines[0] == f"warn: [www] 502 from back end 127.0.0.1:{dead}: connect: Connection refused",
                  f"the first as it is: {lines}")
            check("serving" not in node.err(), f"no info lines: {node.err()!r}")
            events = [e["event"] for e in node_events(root)]
            check_eq(events.count("proxy.failed"), flood, "the node log has each")
            started = [e["msg"] for e in node_events(root) if e["event"] == "host.started"]
            check(len(started) == 1 and re.fullmatch(r"serving www\.test \(http, \d+ workers\)", started[0]),
                  f"served on http only, as it is: {started}")
        finally:
            if node.proc.poll() is None:
                node.stop(signal.SIGKILL)
            notify.close()
            held.close()


def crash_looping_worker():
    """A worker whose program ends at once: each end is a journal line, and the status line
    names the host within a second; both name the file that has what the program wrote."""
    with TempDir() as root:
        port = free_port()
        make_node(root, port)
        worker = {"command": "sh", "args": ["-c", "echo no settings file here >&2; exit 3"]}
        write(os.path.join(root, "server.json"), json.dumps(
            {"schema": 1, "hosts": [{"name": "a", "root": "sites/a", "worker": worker}]}))
        notify = NotifySocket(root)
        node = Node(["--service", "--config", os.path.join(root, "server.json")],
                    env=clean_env(NOTIFY_SOCKET=notify.path))
        try:
            check_eq([notify.next() for _ in range(2)], [STARTING, EXTEND_START], f"starting: {node.err()!r}")
            output = re.escape(os.path.join(root, "logs", "worker-a-")) + r"\d{4}-\d\d-\d\d\.log"
            ended = r"ended with exit code: 3 \(its output may say why: (" + output + r")\)"
            ready = re.escape("READY=1\nSTATUS=running; 1 host with problems: a: ") + ended
            check(next_matching(notify, ready) is not None, f"the status line: {notify.messages}")
            m = node.wait_for(r"warn: \[a\] " + ended + r"; restarting in 2 s\n")
            check(m is not None, f"each end in the journal: {node.err()!r}")
            check("no settings file here" in open(m.group(1)).read() if m else False, "the file has its words")
            check_eq(node.stop(signal.SIGTERM), 0, "stopped")
        finally:
            if node.proc.poll() is None:
                node.stop(signal.SIGKILL)
            notify.close()


def reload_problems():
    """A reload that finds a broken host.json, by SIGHUP and by the port for programs: each
    problem is a config.problem line of the node log (file, key, severity) before the reload's
    summary, and a line of the journal; the running version stays and the status line says so."""
    with TempDir() as root:
        port, admin_port, api_port = free_port(), free_port(), free_port()
        config = make_node(root, port, admin_port)
        settings = json.load(open(config))
        settings["api"] = {"plain": True, "listen": [f"127.0.0.1:{api_port}"]}
        write(config, json.dumps(settings))
        status, token, err = run(["--config", config, "--add-api-token", "robot"])
        check_eq(status, 0, f"a token: {err}")
        notify = NotifySocket(root)
        node = Node(["--service", "--config", config], env=clean_env(NOTIFY_SOCKET=notify.path))
        try:
            check_eq([notify.next() for _ in range(3)], [STARTING, EXTEND_START, READY], f"started: {node.err()!r}")
            host_json = os.path.join(root, "sites/a/private/config/host.json")
            broken = json.load(open(host_json))
            broken["defualt_document"] = "home.html"
            write(host_json, json.dumps(broken))
            proc = node.proc
            proc.send_signal(signal.SIGHUP)
            check(notify.next().startswith("RELOADING=1\n"), "reloading")
            check_eq(notify.next(), READY, "ready again")
            check(next_matching(notify, re.escape(f"{READY}; 1 host with problems: a: its settings have errors"))
                  is not None, f"the status line: {notify.messages}")
            summary = ("settings read again for the service manager: a: its new configuration has errors "
                       "(see the problems); the running version stays")
            check(node.wait_for(re.escape(f"warn: {summary}\n")) is not None, f"the summary: {node.err()!r}")
            err = node.err()
            first = re.search(r"\nerror: " + re.escape(host_json) + r": unknown field `defualt_document`[^\n]*\n",
                              err)
            check(first is not None and first.start() < err.index(summary), f"the problem, then the summary: {err!r}")
            # The port for programs asks for a reload too.
            request = urllib.request.Request(f"http://127.0.0.1:{api_port}/api/reload", data=b"", method="POST",
                                             headers={"Authorization": "Bearer " + token.strip()})
            with urllib.request.urlopen(request, timeout=30) as answer:
                problems = json.loads(answer.read())["problems"]
            check(len(problems) == 2 and "unknown field `defualt_document`" in problems[0] and
                  problems[1].endswith('host "a" kept as it was'), f"answered: {problems}")
            check(node.wait_for(r"(?s)unknown field `defualt_document`.*unknown field `defualt_document`") is not None,
                  f"the journal has the second reload's line too: {node.err()!r}")
            check_eq(node.stop(signal.SIGTERM), 0, "stopped")
            events = node_events(root)
            found = [(i, e) for i, e in enumerate(events) if e["event"] == "config.problem"]
            texts = [f"{host_json}: unknown field `defualt_document`", f'{host_json}: host "a" kept as it was']
            check_eq(len(found), 4, f"each problem of each reload: {found}")
            for n, (i, e) in enumerate(found):
                check_eq((e["level"], e["fields"]["file"], e["fields"]["key"], e["fields"]["severity"]),
                         ("error", host_json, "", "error"), f"the problem's fields: {e}")
                check(e["msg"].startswith(texts[n % 2]), f"its text: {e}")
                check(any(later["event"] in ("config.reloaded", "admin.reload") for later in events[i + 1:]),
                      "before the reload's summary")
        finally:
            if node.proc.poll() is None:
                node.stop(signal.SIGKILL)
            notify.close()


def console_call(port, method, path, body=None, cookie=None, csrf=None):
    """(status, body, the session cookie it set) of a call to the plain console."""
    headers = {"Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = cookie
    if csrf:
        headers["x-csrf-token"] = csrf
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
        answer = c.getresponse()
        set_cookie = answer.getheader("Set-Cookie") or ""
        return answer.status, answer.read().decode(), set_cookie.split(";", 1)[0]
    finally:
        c.close()


def stalled_journal():
    """Standard error a pipe that is full from the start and that nobody reads (a journal that
    stalls): every request, the administrator's sign-in and the tokens are in the log files as
    they happen, and SIGTERM still ends the service in order (exit 0, never killed)."""
    with TempDir() as root:
        port, admin_port, dead = free_port(), free_port(), free_port()  # nobody listens on `dead`
        config = make_node(root, port, admin_port)
        host_json = os.path.join(root, "sites/a/private/config/host.json")
        settings = json.load(open(host_json))
        settings["routes"] = [{"path": "/api", "proxy": {"upstream": f"http://127.0.0.1:{dead}"}}]
        write(host_json, json.dumps(settings))
        status, _, err = run(["--config", config, "--add-node-admin", "ann"], stdin=b"a long enough password\n")
        check_eq(status, 0, f"an administrator: {err}")
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: one page
        os.set_blocking(write_end, False)
        try:
            while True:
                os.write(write_end, b"x")
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
        notify = NotifySocket(root)
        proc = subprocess.Popen([QVSERVER, "--service", "--config", config], env=clean_env(NOTIFY_SOCKET=notify.path),
                                stdout=subprocess.DEVNULL, stderr=write_end)
        os.close(write_end)
        try:
            check_eq([notify.next() for _ in range(3)], [STARTING, EXTEND_START, READY], "started")
            pages, failures = 20, 20  # each failure is a warning for the journal
            for i in range(pages + failures):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                c.request("GET", "/" if i % 2 else "/api/x", headers={"Host": "a.test"})
                check_eq(c.getresponse().status, 200 if i % 2 else 502, "answered")
                c.close()
            status, body, cookie = console_call(admin_port, "POST", "/api/login",
                                                {"name": "ann", "password": "a long enough password"})
            check_eq(status, 200, f"signed in: {body}")
            csrf = json.loads(body).get("csrf") if status == 200 else None
            for n in range(3):
                status, body, _ = console_call(admin_port, "POST", "/api/tokens", {"name": f"robot{n}"}, cookie, csrf)
                check_eq(status, 200, f"a token: {body}")
            # In the files while the node runs, as they happen.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and len(log_lines(root, "hosts/a/access-*.jsonl")) < pages + failures:
                time.sleep(0.05)
            check_eq(len(log_lines(root, "hosts/a/access-*.jsonl")), pages + failures, "every request in the access log")
            audit = [e["event"] for e in log_lines(root, "audit-*.jsonl")]
            check_eq((audit.count("admin.login"), audit.count("admin.token.add")), (1, 3), f"the audit log: {audit}")
            proc.send_signal(signal.SIGTERM)
            try:  # a deadline only a stop that waits for standard error reaches
                check_eq(proc.wait(timeout=120), 0, "SIGTERM ends it in order")
            except subprocess.TimeoutExpired:
                check(False, "SIGTERM didn't end it: the stop waits for standard error")
                return
            while notify.next(timeout=1) is not None:
                pass
            check(STOPPING in notify.messages and notify.messages[-1] == STOPPED, f"stopped: {notify.messages}")
            failed = [e for e in node_events(root) if e["event"] == "proxy.failed"]
            check_eq(len(failed), failures, "every warning in the node log")
            check_eq(node_events(root)[-1]["event"], "node.stopped", "the stop is logged")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=60)
            os.close(read_end)
            notify.close()


def no_service_manager():
    with TempDir() as root:
        config = make_node(root, free_port())
        want = (1, "", "Error: not started by systemd (no NOTIFY_SOCKET): run it from a unit of Type=notify, "
                      "or leave out --service to run in a console\n")
        for value in (None, ""):
            env = clean_env()
            env.pop("NOTIFY_SOCKET", None)
            if value is not None:
                env["NOTIFY_SOCKET"] = value
            check_eq(run(["--service", "--config", config], env=env), want, f"NOTIFY_SOCKET={value!r}")
        check(not os.path.exists(os.path.join(root, "logs")), "nothing was started")


start_and_stop()
reload_by_sighup()
early_signals()
data_folder_service()
unusable_configuration()
held_address()
crash_looping_worker()
reload_problems()
stalled_journal()
no_service_manager()
finish()

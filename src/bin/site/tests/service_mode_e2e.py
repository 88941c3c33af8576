"""QvServer --service end to end under a stand-in for systemd: a python3 datagram socket given as
NOTIFY_SOCKET receives the start, readiness and stop notifications; SIGTERM stops the node in
order; an unusable configuration leaves the start-up failure file; no socket at all is refused."""
import glob
import json
import os
import signal
import socket
import subprocess
import time
import urllib.request

from site_support import QVSERVER, TempDir, check, check_eq, clean_env, finish, run, write

STARTING = "STATUS=starting\nEXTEND_TIMEOUT_USEC=120000000"
STOPPING = "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=15000000"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NotifySocket:
    """A socket file in `folder`, or with `abstract` an abstract name given as "@name"."""

    def __init__(self, folder, abstract=False):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = f"qv-notify-{os.getpid()}-{os.path.basename(folder)}"
            self.sock.bind("\0" + name)
            self.path = "@" + name
        else:
            self.path = os.path.join(folder, "notify.sock")
            self.sock.bind(self.path)
        self.messages = []

    def next(self, timeout=120):
        """The next notification, or None once `timeout` seconds pass without one."""
        self.sock.settimeout(timeout)
        try:
            message = self.sock.recv(4096).decode()
        except socket.timeout:
            return None
        self.messages.append(message)
        return message

    def close(self):
        self.sock.close()


def make_node(root, port, admin_port=None):
    settings = {"schema": 1, "hosts": [{"name": "a", "root": "sites/a"}]}
    if admin_port:
        settings["admin"] = {"plain": True, "listen": [f"127.0.0.1:{admin_port}"]}
        settings["api"] = {"enabled": False}
    write(os.path.join(root, "server.json"), json.dumps(settings))
    write(os.path.join(root, "sites/a/private/config/host.json"), json.dumps(
        {"schema": 1, "name": "a", "domains": ["a.test"], "listen": {"http": [f"127.0.0.1:{port}"]}}))
    write(os.path.join(root, "sites/a/index.html"), "site a")
    return os.path.join(root, "server.json")


def fetch(port, host="a.test"):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/", headers={"Host": host})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.status, answer.read().decode()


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
            check_eq(notify.next(), STARTING, "the body's start report, once the node is prepared")
            check_eq(notify.next(), "READY=1\nSTATUS=running", "ready once the node and the console run")
            check_eq(fetch(port), (200, "site a"), "the site answers while running")
            with urllib.request.urlopen(f"http://127.0.0.1:{admin_port}/health", timeout=10) as answer:
                check_eq(answer.status, 200, "the console answers while running")
            proc.send_signal(signal.SIGTERM)
            check_eq(notify.next(), STOPPING, "the control handler's stop report")
            check_eq(notify.next(), STOPPING, "the body's stop report")
            check_eq(notify.next(), "STATUS=stopped (exit codes 0 and 0)", "stopped with success")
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


def unusable_configuration():
    with TempDir() as root:
        config = os.path.join(root, "server.json")
        write(config, '{"schema": 1, "hosts": 7}')
        notify = NotifySocket(root, abstract=True)
        try:
            status, out, err = run(["--service", "--config", config], env=clean_env(NOTIFY_SOCKET=notify.path))
            check_eq(status, 1, "an unusable configuration ends with 1")
            check_eq(err, f"Error: {config} can't be used; see above\n", "the error the entry reports")
            with open(os.path.join(root, "logs", "qvserver-startup-error.txt")) as f:
                check_eq(f.read(), f"error: {config}: invalid type: integer `7`, expected a sequence at line 1 "
                                   f"column 24\nnot started: {config} can't be used; see above\n", "the failure file")
            check_eq(notify.next(timeout=5), STARTING, "the entry's start report")
            check_eq(notify.next(timeout=5), "STATUS=stopped (exit codes 1066 and 1)", "stopped with the failure")
        finally:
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
unusable_configuration()
no_service_manager()
finish()

"""What the end-to-end scripts of QvServer share: the program, temporary folders, running it
with a clean SITE_* environment, and waiting for its listeners."""
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BINARY_DIR = os.environ.get("QV_BINARY_DIR", "")
QVSERVER = os.path.join(BINARY_DIR, "src", "bin", "site", "QvServer")

FAILURES = []


def free_ports(n):
    """n different loopback ports free now, drawn below the system's range for outgoing
    connections: a port the system hands out for port 0 comes from that range, and the many
    clients of the tests running beside this one may take it for a connection before the program
    given it binds it. Each socket stays bound until all are drawn, so no port comes twice."""
    socks, ports = [], []
    try:
        while len(ports) < n:
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", random.randint(10000, 32767)))
            except OSError:
                s.close()
                continue
            socks.append(s)
            ports.append(s.getsockname()[1])
        return ports
    finally:
        for s in socks:
            s.close()


def free_port():
    return free_ports(1)[0]


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def check_eq(got, want, what):
    if got != want:
        FAILURES.append(what)
        print(f"FAIL: {what}\n  got:  {got!r}\n  want: {want!r}", file=sys.stderr)


def finish():
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("all checks passed")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("SITE_", "INTERP_", "QV_DATA"))}
    # A pool thread with nothing to do ends after 2 s instead of a minute (unless the caller's
    # environment says otherwise), so that a test sees the server's threads come back to their
    # count soon after a load.
    env.setdefault("QV_TEST_POOL_IDLE_MS", "2000")
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run(args, env=None, cwd=None, timeout=120, stdin=None):
    """Runs QvServer to its end; (status, stdout, stderr) as texts. The deadline is one only a hung
    command reaches: a password hashed by a sanitizer build on a busy machine takes many seconds."""
    p = subprocess.run([QVSERVER] + list(args), env=env or clean_env(), cwd=cwd, timeout=timeout,
                       capture_output=True, input=stdin)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class TempDir:
    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="qv-site-e2e-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


LISTEN_RE = re.compile(r"(https?) listening on (https?)://([0-9.]+|\[[0-9a-f:]+\]):(\d+)")


class Running:
    """A QvServer in single-site mode; its stderr is collected by a reader thread. It waits up to
    `timeout` seconds (a bound only a hung program reaches) for `expect_listeners` listening lines,
    or for the program's end."""

    def __init__(self, env, cwd, expect_listeners, timeout=120):
        import threading
        self.proc = subprocess.Popen([QVSERVER], env=env, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.err = ""
        self.out = ""
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._err_closed = False

        def pump(stream, attr):
            for raw in iter(stream.readline, b""):
                with self._changed:
                    setattr(self, attr, getattr(self, attr) + raw.decode(errors="replace"))
                    self._changed.notify_all()
            if attr == "err":
                with self._changed:
                    self._err_closed = True
                    self._changed.notify_all()
        self._threads = [threading.Thread(target=pump, args=(self.proc.stderr, "err"), daemon=True),
                         threading.Thread(target=pump, args=(self.proc.stdout, "out"), daemon=True)]
        for t in self._threads:
            t.start()
        self.ports = {"http": [], "https": []}
        with self._changed:
            self._changed.wait_for(lambda: len(LISTEN_RE.findall(self.err)) >= expect_listeners or self._err_closed,
                                   timeout)
            found = LISTEN_RE.findall(self.err)
        for scheme, _, _, port in found:
            self.ports[scheme].append(int(port))

    def stderr_text(self):
        with self._lock:
            return self.err

    def stop(self, sig=signal.SIGINT, timeout=60):
        return stop_process(self.proc, self._threads, sig, timeout)


def stop_process(proc, threads, sig, timeout):
    """Sends `sig` to a running program and waits for its status (killing it past `timeout`
    seconds), then for its reader threads."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        status = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = proc.wait(timeout=10)
    for t in threads:
        t.join(timeout=5)
    return status


def curl(args, timeout=150):
    # A deadline only a hang reaches: on a busy machine an answer can take many seconds.
    p = subprocess.run(["curl", "-sS", "--max-time", "120"] + list(args), capture_output=True,
                       timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def sqlite(db, sql):
    """sqlite3's output of `sql` on the file `db`, which must succeed."""
    p = subprocess.run(["sqlite3", "-batch", db, sql], capture_output=True, timeout=30)
    check_eq(p.returncode, 0, f"sqlite3 {sql}: {p.stderr.decode()}")
    return p.stdout.decode()


class HeldStore:
    """sqlite3 holding the file `db` locked (BEGIN EXCLUSIVE: no other connection reads or writes
    it) from the start of the `with` until its end."""

    def __init__(self, db):
        self.db = db

    def __enter__(self):
        self.proc = subprocess.Popen(["sqlite3", "-batch", "-bail", self.db], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'held';\n")
        self.proc.stdin.flush()
        held = self.proc.stdout.readline().strip()
        if held != "held":
            self.__exit__(None, None, None)
            raise RuntimeError(f"sqlite3 couldn't lock {self.db}: {held!r}")
        return self

    def __exit__(self, *_):
        self.proc.stdin.close()  # sqlite3 ends, and its transaction with it
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


PG_ENV_FILE = "/tmp/qv-test-peers/postgres.env"


def pg_env():
    """The test cluster's details (KEY=value lines that scripts/start-test-peers.sh writes)."""
    values = {}
    with open(PG_ENV_FILE) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


def psql(database, sql):
    """psql's unaligned rows of `sql`, run by the cluster's superuser on `database`; stops at the
    first error, which is a failed check."""
    env = pg_env()
    p = subprocess.run(["psql", "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-h", env["PGHOST"],
                        "-p", env["PGPORT"], "-U", env["QV_PG_SUPERUSER"], "-d", database, "-c", sql],
                       capture_output=True, timeout=60,
                       env=dict(os.environ, PGPASSWORD=env["QV_PG_SUPERUSER_PASSWORD"]))
    check_eq(p.returncode, 0, f"psql {sql}: {p.stderr.decode()}")
    return p.stdout.decode()


class PgDatabase:
    """A fresh database of the test cluster owned by `owner` (the superuser by default), dropped
    again at the end. `url` and `password` are the owner's connection; `psql(sql)` runs a statement
    there as the superuser and gives its unaligned rows."""

    def __init__(self, owner=None):
        self.owner = owner

    def __enter__(self):
        env = pg_env()
        owner = self.owner or env["QV_PG_SUPERUSER"]
        self.password = env["QV_PG_" + owner.removeprefix("qv_").upper() + "_PASSWORD"] if self.owner \
            else env["QV_PG_SUPERUSER_PASSWORD"]
        self.name = f"qv_e2e_{os.getpid()}_{time.monotonic_ns()}"
        self.url = f"postgres://{owner}@{env['PGHOST']}:{env['PGPORT']}/{self.name}"
        psql("postgres", f"CREATE DATABASE {self.name} OWNER {owner}")
        return self

    def __exit__(self, *exc):
        psql("postgres", f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")

    def psql(self, sql):
        return psql(self.name, sql)


class NotifySocket:
    """The service manager's notification socket as the tests stand in for it: a datagram socket
    file in `folder`, or with `abstract` an abstract name given as "@name"."""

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

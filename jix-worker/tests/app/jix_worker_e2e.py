#!/usr/bin/env python3
"""End to end: the jix_worker program over pipes, as the server drives it.

Covers the command line and its exit codes, the settings errors, the start line, the memory
residency warning, the manifest, jix.status in the states a settings file reaches (a new
machine, a database on a drive, the drive away), a closed standard input and a frame over the
limit.
"""
import json
import os
import resource
import select
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

BINARY = os.path.join(os.environ.get("QV_BINARY_DIR", "build"), "jix-worker", "jix_worker")
USAGE = "usage: jix-worker [--config <jix.json>]\n"
START = "jix: worker 0.9.0 started; database {}\n"
RESIDENCY = "jix: the system declined to keep this process's memory resident; it may be paged to disk\n"
LIMIT = 16_777_216
# How long a test waits for an answer, a line or a process before it fails: only ever a bound on a
# hang, so far past what the slowest call takes (an answer past the 16 MiB frame, refused) in the
# sanitizer build on a loaded machine, which on a slow one came near 30 s.
DEADLINE = 120.0

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


class Worker:
    """One jix_worker process with pipes on standard input and output, standard error in a file."""

    def __init__(self, args, cwd, env=None, prefix=()):
        self.err_path = os.path.join(cwd, "stderr-%d.txt" % time.monotonic_ns())
        self.err = open(self.err_path, "wb")
        full_env = dict(os.environ)
        full_env.pop("JIX_DRIVES", None)
        full_env.update(env or {})
        self.proc = subprocess.Popen(list(prefix) + [BINARY] + list(args), cwd=cwd, env=full_env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        self.buffer = b""

    def send(self, message):
        body = json.dumps(message, separators=(",", ":"), sort_keys=True).encode()
        self.proc.stdin.write(struct.pack("<I", len(body)) + body)
        self.proc.stdin.flush()

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def _fill(self, n):
        end = time.monotonic() + DEADLINE
        fd = self.proc.stdout.fileno()
        while len(self.buffer) < n:
            left = end - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                return False
            chunk = os.read(fd, 65536)
            if not chunk:
                return False
            self.buffer += chunk
        return True

    def read(self):
        if not self._fill(4):
            return None
        (size,) = struct.unpack("<I", self.buffer[:4])
        if not self._fill(4 + size):
            return None
        body, self.buffer = self.buffer[4:4 + size], self.buffer[4 + size:]
        return json.loads(body)

    def call(self, function, data=None, call_id=1):
        self.send({"type": "call", "id": call_id, "function": function, "data": data or {}})
        return self.read()

    def stderr_text(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_stderr(self, text):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if text in self.stderr_text():
                return True
            time.sleep(0.02)
        return False

    def finish(self):
        """Closes standard input and gives the exit code."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            code = self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
            failures.append("the worker didn't end: %r" % (self.proc.args,))
        self.proc.stdout.close()
        self.err.close()
        return code


def run_once(args, cwd, env=None):
    """Runs the worker with standard input closed; gives (exit code, stdout, stderr)."""
    full_env = dict(os.environ)
    full_env.pop("JIX_DRIVES", None)
    full_env.update(env or {})
    done = subprocess.run([BINARY] + list(args), cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=DEADLINE)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)


def may_lock_memory():
    soft, _ = resource.getrlimit(resource.RLIMIT_MEMLOCK)
    if soft == resource.RLIM_INFINITY:
        return True
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("CapEff:"):
                return (int(line.split()[1], 16) >> 14) & 1 == 1
    return False


def test_command_line(tmp):
    for args in (["--config"], ["--config", "a.json", "b.json"], ["--CONFIG", "a.json"], ["-c", "a.json"],
                 ["a.json"], ["--config=a.json"], ["--help"]):
        code, out, err = run_once(args, tmp)
        check(code == 2, "exit code 2 for %r (got %r)" % (args, code))
        check(err == USAGE, "the usage line alone for %r (got %r)" % (args, err))
        check(out == b"", "nothing on standard output for %r" % (args,))


def test_settings_errors(tmp):
    empty = os.path.join(tmp, "empty")
    os.mkdir(empty)
    code, out, err = run_once([], empty)
    check(code == 2, "a missing jix.json ends with exit code 2 (got %r)" % code)
    check(err == "jix: jix.json: No such file or directory\n", "the missing-file line (got %r)" % err)

    cases = [
        ("not json", "jix: other.json: "),
        ("{}", 'jix: jix.json: give "database", e.g. "\\\\JIX\\\\jix.db"\n'),
        ('{"database": "\\\\JIX\\\\jix.db", "secure_minutes": 0}',
         'jix: jix.json: "secure_minutes" is a whole number from 1 to 720\n'),
    ]
    path = os.path.join(tmp, "other.json")
    for text, expected in cases:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        code, out, err = run_once(["--config", path if expected.startswith("jix: jix.json") else "other.json"], tmp)
        check(code == 2, "exit code 2 for settings %r (got %r)" % (text, code))
        if expected.endswith("\n"):
            check(err == expected, "settings %r: %r (got %r)" % (text, expected, err))
        else:
            check(err.startswith(expected) and err.count("\n") == 1, "settings %r: %r... (got %r)" % (text, expected, err))
        check("started" not in err, "no start line for bad settings %r" % text)


def make_database(path, db_id):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
    con.execute("INSERT INTO meta VALUES ('db_id', ?), ('keys', '[{\"serial\":7}]')", (db_id,))
    con.commit()
    con.close()


def test_serving(tmp):
    stick = os.path.join(tmp, "stick")
    os.mkdir(stick)
    settings = os.path.join(tmp, "machine.json")
    write_json(settings, {"database": "\\JIX\\jix.db"})
    drives = {"JIX_DRIVES": "E:usb=" + stick}

    w = Worker(["--config", settings], tmp, drives)
    check(w.wait_stderr(START.format("\\JIX\\jix.db")), "the start line names the database as written")
    w.send({"type": "hello", "contract": [1]})
    manifest = w.read()
    check(manifest is not None and manifest.get("type") == "manifest", "a manifest answers hello")
    if manifest:
        names = manifest["functions"]
        check(names == sorted(set(names)), "the manifest is sorted and has no name twice: %r" % names)
        check("jix.status" in names, "jix.status is announced")
        check(manifest["contract"] == 1 and manifest["concurrency"] == 1, "contract 1, concurrency 1")

    answer = w.call("jix.status")
    check(answer is not None and answer.get("type") == "result", "jix.status answers with a result")
    status = answer["data"] if answer else {}
    check(status.get("state") == "new", "a new machine (got %r)" % status.get("state"))
    offered = {d["letter"]: d for d in status.get("drives") or []}
    check("E" in offered and offered["E"]["has_database"] is False and offered["E"]["system"] is False
          and sorted(offered["E"]) == ["free_gb", "has_database", "label", "letter", "system"],
          "drive E is offered (got %r)" % status.get("drives"))
    check(status.get("path") == "\\JIX\\jix.db" and status.get("folder") == "\\JIX", "path and folder")
    check(status.get("fixed") is None and status.get("usb_only") is False, "fixed null, usb_only false")
    check(status.get("version") == "0.9.0" and status.get("min_password") == 10, "version, min_password")
    check(status.get("secure_minutes") == 15, "the default secure time")
    check("externals" not in status and "sample_password" not in status, "no members of other states")

    missing = w.call("vault.nothing", {}, call_id="n")
    check(missing is not None and missing.get("type") == "error" and missing["error"]["code"] == "no_function"
          and missing.get("id") == "n", "a function the table doesn't name isn't served: %r" % missing)
    before = w.stderr_text()
    code = w.finish()
    check(code == 0, "closing standard input ends with exit code 0 (got %r)" % code)
    check(w.stderr_text() == before, "no line after the input closed (%r)" % w.stderr_text()[len(before):])

    # The database is set up on the stick: locked while it is there, offline while it's away.
    make_database(os.path.join(stick, "JIX", "jix.db"), "e2e-id")
    write_json(settings, {"database": "\\JIX\\jix.db", "database_id": "e2e-id", "secure_minutes": 5})
    w = Worker(["--config", settings], tmp, drives)
    time.sleep(4.5)  # two ticks of the tick thread run first
    check(w.proc.poll() is None, "the worker runs on beside its ticks")
    status = (w.call("jix.status") or {}).get("data", {})
    check(status.get("state") == "locked", "a database on the drive is locked (got %r)" % status)
    check(status.get("drive") is True and status.get("database") == "E:\\JIX\\jix.db",
          "the database found on drive E (got %r)" % status.get("database"))
    check(status.get("keys") == 1 and status.get("damaged") is False and status.get("recovery") is None,
          "keys read from the file, not damaged (got %r)" % status)
    check(status.get("secure_minutes") == 5, "the secure time from the settings")
    check("drives" not in status and "path" not in status, "no new-machine members once set up")
    check(w.finish() == 0, "exit code 0")

    shutil.move(stick, stick + "-away")
    w = Worker(["--config", settings], tmp, drives)
    status = (w.call("jix.status") or {}).get("data", {})
    check(status.get("state") == "offline" and status.get("drive") is False and status.get("database") is None,
          "the drive away is offline (got %r)" % status)
    check(w.finish() == 0, "exit code 0")
    shutil.move(stick + "-away", stick)


def test_default_settings_file_and_residency(tmp):
    folder = os.path.join(tmp, "cwd")
    os.mkdir(folder)
    write_json(os.path.join(folder, "jix.json"), {"database": "/srv/none/jix.db"})
    w = Worker([], folder)
    check(w.wait_stderr(START.format("/srv/none/jix.db")), "jix.json of the working folder is read")
    w.send({"type": "hello", "contract": [1]})
    check((w.read() or {}).get("type") == "manifest", "serves with the default settings file")
    code = w.finish()
    check(code == 0, "exit code 0")
    warned = RESIDENCY in w.stderr_text()
    check(warned != may_lock_memory(), "the residency warning exactly when memory can't be locked (%r)"
          % w.stderr_text())

    # Without the right to lock memory and with a small limit: the warning, and serving goes on.
    prefix = ["prlimit", "--memlock=65536:65536"]
    drop = ["setpriv", "--bounding-set", "-ipc_lock", "--"]
    if may_lock_memory() and shutil.which("setpriv") and \
            subprocess.run(drop + ["true"], capture_output=True, timeout=DEADLINE).returncode == 0:
        prefix += drop
    if shutil.which("prlimit") and (not may_lock_memory() or drop[0] in prefix):
        w = Worker([], folder, prefix=prefix)
        check(w.wait_stderr(RESIDENCY), "the residency warning without the right to lock memory")
        status = (w.call("jix.status") or {}).get("data", {})
        check(status.get("state") == "new", "serves after the warning")
        check(w.finish() == 0, "exit code 0 after the warning")


def test_channel_failures(tmp):
    write_json(os.path.join(tmp, "jix.json"), {"database": "\\JIX\\jix.db"})
    w = Worker([], tmp)
    w.send({"type": "hello", "contract": [1]})
    w.read()
    w.send_raw(struct.pack("<I", LIMIT + 1))
    try:
        code = w.proc.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        code = None
    text = w.stderr_text()
    check(code == 1, "a frame over the limit ends with exit code 1 (got %r)" % code)
    check(text.endswith("jix: the channel failed: a frame of %d bytes is over the limit\n" % (LIMIT + 1)),
          "the channel-failed line (got %r)" % text)
    w.finish()

    # Standard input closing in the middle of a frame is an ordinary end.
    w = Worker([], tmp)
    w.send_raw(struct.pack("<I", 100) + b'{"type":')
    check(w.finish() == 0, "input ending inside a frame gives exit code 0")
    check("channel failed" not in w.stderr_text(), "no failure line for an input that ended")

    # Not JSON: the library's refusal ends the channel.
    w = Worker([], tmp)
    w.send_raw(struct.pack("<I", 3) + b"abc")
    try:
        code = w.proc.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        code = None
    check(code == 1, "a frame that isn't JSON ends with exit code 1 (got %r)" % code)
    check("jix: the channel failed: a frame that isn't JSON" in w.stderr_text(), "the not-JSON line")
    w.finish()


def run_tests(prefix, tests):
    """Runs each test in a folder of its own under one temporary folder; the exit code."""
    if not os.access(BINARY, os.X_OK):
        print("jix_worker not built at", BINARY, file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix=prefix) as tmp:
        for test in tests:
            sub = os.path.join(tmp, test.__name__)
            os.mkdir(sub)
            test(sub)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


def main():
    return run_tests("jix-e2e-", (test_command_line, test_settings_errors, test_serving,
                                  test_default_settings_file_and_residency, test_channel_failures))


if __name__ == "__main__":
    sys.exit(main())

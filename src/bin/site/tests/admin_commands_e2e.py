"""--add-api-token, --add-site-admin, --add-node-admin and --admin-password end to end, with the
sqlite3 command-line client, and the password prompt on a pipe and on a tmux terminal."""
import hashlib
import json
import os
import pty
import select
import shlex
import signal
import subprocess
import termios
import time

from site_support import QVSERVER, TempDir, check, check_eq, clean_env, finish, run, sqlite, write

PASSWORD = "correct horse battery"


def make_node(root, api=None, admin=True):
    write(os.path.join(root, "sites/a/private/config/host.json"), json.dumps(
        {"schema": 1, "name": "a", "domains": ["a.example"], "listen": {"http": ["127.0.0.1:8080"]}}))
    settings = {"schema": 1, "node": {"name": "n"},
                "hosts": [{"name": "a", "root": "sites/a"}, {"name": "off", "root": "x", "active": False}]}
    if admin:
        settings["admin"] = {"plain": True}
    if api is not None:
        settings["api"] = api
    write(os.path.join(root, "server.json"), json.dumps(settings))
    return os.path.join(root, "server.json")


def api_tokens():
    with TempDir() as root:
        config = make_node(root, api={"plain": True})
        status, out, err = run(["--config", config, "--add-api-token", "  deploy bot  "])
        check_eq(status, 0, f"--add-api-token status: {err}")
        check(out.startswith("qv_") and out.endswith("\n") and out.count("\n") == 1 and len(out) == 47,
              f"standard output is the token alone: {out!r}")
        token = out[:-1]
        check_eq(err, "token deploy bot made. This is the only time it is shown:\n"
                      "A program sends it as: Authorization: Bearer <token>, to http://localhost:9442\n", "explanation")
        check(token not in err, "the token is not on standard error")
        row = sqlite(os.path.join(root, "node.db"), "SELECT name, token_hash, created_by FROM api_tokens")
        check_eq(row, f"deploy bot|{hashlib.sha256(token.encode()).hexdigest()}|command line\n", "the stored row")
        check(token not in open(os.path.join(root, "node.db"), "rb").read().decode(errors="replace"),
              "the token itself is not stored")
        # The name rule, 60 characters after trimming.
        for name, ok in (("x" * 60, True), (" " + "é" * 60 + " ", True), ("x" * 61, False), ("", False),
                         ("   ", False), ("a\tb", False)):
            status, out, err = run(["--config", config, "--add-api-token", name])
            if ok:
                check_eq(status, 0, f"name {name!r}: {err}")
            else:
                check_eq((status, out, err),
                         (1, "", "Error: give the token a name of up to 60 characters: what it is for\n"),
                         f"name {name!r}")
    with TempDir() as root:
        config = make_node(root, admin=False)
        status, out, err = run(["--config", config, "--add-api-token", "t"])
        check_eq(status, 0, "a node without a port for programs")
        check(err.endswith("This node has no port for programs: its settings switch it off, or it has no console.\n"),
              err)
    status, out, err = run(["--config", "/nonexistent/server.json", "--add-api-token", "t"])
    check(status == 1 and err.startswith("Error: /nonexistent/server.json can't be used: "), err)


def site_admins():
    with TempDir() as root:
        config = make_node(root)
        db = os.path.join(root, "node.db")
        status, out, err = run(["--config", config, "--add-site-admin", "a:ann", "--name", "Ann"],
                               stdin=(PASSWORD + "\n").encode())
        check_eq((status, out, err), (0, "site administrator ann of host a: saved (id 1)\n", ""), "first save")
        first = sqlite(db, "SELECT host, login, name, created FROM site_admins")
        check(first.startswith("a|ann|Ann|"), first)
        hash1 = sqlite(db, "SELECT password_hash FROM site_admins")
        check(PASSWORD not in hash1 and hash1.startswith("pbkdf2-sha256$"), "only the hash is kept")
        # A second run keeps the row's created time and takes the new password; leading spaces
        # off a terminal are kept.
        status, out, err = run(["--config", config, "--add-site-admin", "a:ann"], stdin=b"  other password\n")
        check_eq((status, out), (0, "site administrator ann of host a: saved (id 1)\n"), f"second save: {err}")
        second = sqlite(db, "SELECT host, login, name, created FROM site_admins")
        check_eq(second.split("|")[3], first.split("|")[3], "created is kept")
        check(sqlite(db, "SELECT password_hash FROM site_admins") != hash1, "the new password's hash")
        # The target splits at its first ":" and the login limits.
        for target, stdin, want in (
                ("a:b:c", PASSWORD, (0, "site administrator b:c of host a: saved (id 2)\n", "")),
                ("a:" + "l" * 100, PASSWORD, (0, f"site administrator {'l' * 100} of host a: saved (id 3)\n", "")),
                ("a:" + "l" * 101, PASSWORD, (1, "", "Error: a login is up to 100 characters, with no spaces\n")),
                ("a:an n", PASSWORD, (1, "", "Error: a login is up to 100 characters, with no spaces\n")),
                ("ann", PASSWORD, (1, "", "Error: --add-site-admin takes <host>:<login>, e.g. demo:ann\n")),
                ("off:ann", PASSWORD, (1, "", f"Error: {config} has no active host off\n")),
                ("A:ann", PASSWORD, (1, "", f"Error: {config} has no active host A\n")),
                ("a:bob", "short", (1, "", "Error: a password needs at least 12 characters\n")),
                ("a:bob", "", (1, "", "Error: a password needs at least 12 characters\n"))):
            got = run(["--config", config, "--add-site-admin", target],
                      stdin=(stdin + "\n" if stdin else "").encode())
            check_eq(got, want, f"--add-site-admin {target}")


NODE_ADMIN_SAVED = ("node administrator {}: saved. The same login and password open the console and every site's "
                    "administration.\n")


def node_admins():
    with TempDir() as root:
        config = make_node(root)
        db = os.path.join(root, "node.db")
        admin = os.path.join(root, "admin")
        # An old accounts.json is moved into the store and renamed first.
        write(os.path.join(admin, "accounts.json"), json.dumps(
            {"accounts": [{"name": "old", "hash": "pbkdf2-sha256$1$AAAA$AAAA", "created": "2020-01-01T00:00:00.000Z"}]}))
        got = run(["--config", config, "--add-node-admin", " ann ", "--name", "Ann"], stdin=(PASSWORD + "\n").encode())
        check_eq(got, (0, NODE_ADMIN_SAVED.format("ann"), ""), "--add-node-admin")
        check_eq(sqlite(db, "SELECT name, created FROM node_admins WHERE name = 'old'"),
                 "old|2020-01-01T00:00:00.000Z\n", "the old file's account moved in")
        check(not os.path.exists(os.path.join(admin, "accounts.json")) and
              os.path.isfile(os.path.join(admin, "accounts.json.imported")), "accounts.json renamed")
        hash1 = sqlite(db, "SELECT password_hash FROM node_admins WHERE name = 'ann'")
        check(hash1.startswith("pbkdf2-sha256$") and PASSWORD not in hash1, "only the hash is kept")
        # An empty host part of --add-site-admin makes a node administrator too.
        got = run(["--config", config, "--add-site-admin", ":ann"], stdin=b"another password\n")
        check_eq(got, (0, NODE_ADMIN_SAVED.format("ann"), ""), "--add-site-admin :ann")
        check(sqlite(db, "SELECT password_hash FROM node_admins WHERE name = 'ann'") != hash1, "the new password")
        check_eq(sqlite(db, "SELECT count(*) FROM site_admins"), "0\n", "no site administrator")
        # The console's own rules: its name rule, then its 12 characters, after the login rule.
        for login, stdin, want in (
                ("Ann", PASSWORD, "an account's name is a short name or an email address: lower-case letters, digits "
                                  "and . _ - @ +"),
                ("bob", "short", "the password must have at least 12 characters"),
                ("b ob", PASSWORD, "a login is up to 100 characters, with no spaces")):
            got = run(["--config", config, "--add-node-admin", login], stdin=(stdin + "\n").encode())
            check_eq(got, (1, "", f"Error: {want}\n"), f"--add-node-admin {login!r}")


def console_passwords():
    with TempDir() as root:
        config = make_node(root)
        accounts = os.path.join(root, "admin", "accounts.json")
        got = run(["--config", config, "--admin-password", "ops@example.org"], stdin=(PASSWORD + "\n").encode())
        check_eq(got, (0, f"console account ops@example.org: password set ({accounts})\n", ""), "--admin-password")
        check_eq(sqlite(os.path.join(root, "node.db"), "SELECT name FROM node_admins"), "ops@example.org\n", "row")
        # The name as given, not trimmed: refused by the account rule only after the password.
        got = run(["--config", config, "--admin-password", " ops"], stdin=b"")
        check_eq(got, (1, "", "Error: an account's name is a short name or an email address: lower-case letters, "
                              "digits and . _ - @ +\n"), "an untrimmed name")
    with TempDir() as root:
        config = make_node(root, admin=False)
        got = run(["--config", config, "--admin-password", "ops"], stdin=(PASSWORD + "\n").encode())
        check_eq(got, (0, f"console account ops: password set ({os.path.join(root, 'admin', 'accounts.json')})\n"
                          "note: server.json has no \"admin\" section yet, so the console isn't started\n", ""),
                 "a node without a console")
    status, out, err = run(["--config", "/nonexistent/server.json", "--admin-password", "ops"], stdin=b"x\n")
    check(status == 1 and err.startswith("Error: /nonexistent/server.json can't be used: "), err)


NOT_YET = "Error: --add-user is not part of this build of QvServer yet: the site accounts' tables are still to come\n"


def site_accounts():
    """--add-user's checks before the password, in order; saving waits for the accounts' tables."""
    with TempDir() as root:
        config = make_node(root)
        write(os.path.join(root, "sites/b/private/config/host.json"), json.dumps(
            {"schema": 1, "name": "b", "domains": ["b.example"], "listen": {"http": ["127.0.0.1:8080"]},
             "connection": "postgres://app@db/b"}))
        settings = json.load(open(config))
        settings["hosts"].append({"name": "b", "root": "sites/b"})
        write(config, json.dumps(settings))
        for args, want in (
                (["b"], (1, "", "Error: --add-user takes <host>:<login>, e.g. demo:ann\n")),
                (["off:ann"], (1, "", f"Error: {config} has no active host off\n")),
                (["a:ann"], (1, "", 'Error: neither host a nor server.json has a "connection" to a database\n')),
                (["b:ann", "--tenant", "9223372036854775808"],
                 (1, "", "Error: --tenant takes a whole number\n\nCaused by:\n    number too large to fit in 64 bits\n")),
                (["b:ann", "--tenant", "-9223372036854775809"],
                 (1, "", "Error: --tenant takes a whole number\n\nCaused by:\n    number too small to fit in 64 bits\n")),
                (["b:ann", "--tenant", "7a"],
                 (1, "", 'Error: --tenant takes a whole number\n\nCaused by:\n    invalid digit found in "7a"\n')),
                (["b:ann", "--tenant", "+-7"],
                 (1, "", 'Error: --tenant takes a whole number\n\nCaused by:\n    invalid digit found in "+-7"\n')),
                (["b:ann", "--tenant", "-"],
                 (1, "", 'Error: --tenant takes a whole number\n\nCaused by:\n    invalid digit found in "-"\n')),
                (["b:ann", "--tenant", "9223372036854775807"], (1, "", NOT_YET)),
                (["b:ann", "--tenant", "-9223372036854775808", "--roles", "admin, ,editor"], (1, "", NOT_YET)),
                (["b:a:nn", "--tenant", "+7"], (1, "", NOT_YET))):
            check_eq(run(["--config", config, "--add-user"] + args, stdin=b""), want, f"--add-user {args}")
        # The node's connection stands in for a host without one.
        settings["connection"] = "postgres://app@db/node"
        write(config, json.dumps(settings))
        check_eq(run(["--config", config, "--add-user", "a:ann"], stdin=b""), (1, "", NOT_YET), "the node's connection")


def terminal_prompts():
    with TempDir() as root:
        config = make_node(root)
        socket = os.path.join(root, "tmux.sock")
        for n, (lines, want) in enumerate((
                ([PASSWORD, PASSWORD], "site administrator ann of host a: saved (id 1)"),
                ([PASSWORD, PASSWORD + "x"], "Error: the two passwords differ; nothing was saved"),
                ([" " + PASSWORD], "Error: the password begins or ends with a space; nothing was saved"))):
            session = f"s{n}"
            command = (f"{shlex.quote(QVSERVER)} --config {shlex.quote(config)} --add-site-admin a:ann; "
                       "echo status=$?; sleep 30")
            started = subprocess.run(["tmux", "-S", socket, "new-session", "-d", "-s", session, "-x", "200",
                                      "-y", "20", command], capture_output=True, timeout=30, env=clean_env())
            check_eq(started.returncode, 0, f"tmux: {started.stderr!r}")
            wait = lambda text: wait_for_screen_at(socket, session, text)
            wait("Password:")
            subprocess.run(["tmux", "-S", socket, "send-keys", "-t", session, "-l", lines[0]], timeout=30)
            subprocess.run(["tmux", "-S", socket, "send-keys", "-t", session, "Enter"], timeout=30)
            if len(lines) > 1:
                wait("The same password again:")
                subprocess.run(["tmux", "-S", socket, "send-keys", "-t", session, "-l", lines[1]], timeout=30)
                subprocess.run(["tmux", "-S", socket, "send-keys", "-t", session, "Enter"], timeout=30)
            screen = wait("status=")
            check(want in screen, f"{want!r} in {screen!r}")
            check(PASSWORD not in screen, f"the password is not shown: {screen!r}")
            if len(lines) > 1:
                check("Password:\nThe same password again:\n" in screen, f"one line for each prompt: {screen!r}")
        subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True, timeout=30)


def read_pty_until(fd, text, deadline=20):
    """What the program wrote on the terminal until `text` appeared (or the deadline passed)."""
    end = time.monotonic() + deadline
    seen = b""
    while time.monotonic() < end and text not in seen:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    return seen


def prompt_interrupted():
    """Echo is off while the prompt waits, and Ctrl+C (SIGINT) or SIGTERM there puts it back."""
    with TempDir() as root:
        config = make_node(root)
        for how in ("ctrl-c", "sigterm"):
            pid, fd = pty.fork()
            if pid == 0:
                os.execve(QVSERVER, [QVSERVER, "--config", config, "--add-site-admin", "a:ann"], clean_env())
            try:
                seen = read_pty_until(fd, b"Password: ")
                check(b"Password: " in seen, f"{how}: the prompt: {seen!r}")
                check(not termios.tcgetattr(fd)[3] & termios.ECHO, f"{how}: echo is off at the prompt")
                if how == "ctrl-c":
                    os.write(fd, b"\x03")
                else:
                    os.kill(pid, signal.SIGTERM)
                _, status = os.waitpid(pid, 0)
                want = signal.SIGINT if how == "ctrl-c" else signal.SIGTERM
                check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == want, f"{how}: ended by the signal: {status}")
                check(termios.tcgetattr(fd)[3] & termios.ECHO, f"{how}: echo is back on")
            finally:
                os.close(fd)
        check(not os.path.exists(os.path.join(root, "node.db")), "nothing saved: the store was never opened")


def wait_for_screen_at(socket, session, text, deadline=20):
    end = time.monotonic() + deadline
    screen = ""
    while time.monotonic() < end:
        screen = subprocess.run(["tmux", "-S", socket, "capture-pane", "-p", "-t", session], capture_output=True,
                                timeout=30, text=True).stdout
        if text in screen:
            return screen
        time.sleep(0.05)
    check(False, f"{text!r} on the screen: {screen!r}")
    return screen


api_tokens()
site_admins()
node_admins()
console_passwords()
site_accounts()
terminal_prompts()
prompt_interrupted()
finish()

"""--add-api-token, --add-site-admin, --add-node-admin and --admin-password end to end, with the
sqlite3 command-line client; --add-user against the test PostgreSQL, with psql; and the password
prompt on a pipe and on a tmux terminal."""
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

from site_support import QVSERVER, PgDatabase, TempDir, check, check_eq, clean_env, finish, run, sqlite, write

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
        got = run(["--config", config, "--add-node-admin", " ann "], stdin=(PASSWORD + "\n").encode())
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


def add_host(root, config, name, host):
    """Adds an active host `name` (its host.json members beside the usual ones) to server.json."""
    write(os.path.join(root, f"sites/{name}/private/config/host.json"), json.dumps(dict(
        {"schema": 1, "name": name, "domains": [f"{name}.example"], "listen": {"http": ["127.0.0.1:8080"]}}, **host)))
    settings = json.load(open(config))
    settings["hosts"].append({"name": name, "root": f"sites/{name}"})
    write(config, json.dumps(settings))


def site_account_checks():
    """--add-user's checks before the password, in order, none of which reaches the database."""
    with TempDir() as root:
        config = make_node(root)
        add_host(root, config, "b", {"connection": "postgres://app@db.invalid/b"})
        settings = json.load(open(config))
        settings["hosts"].append({"name": "gone", "root": "sites/gone"})  # active, but doesn't load
        write(config, json.dumps(settings))
        for args, want in (
                (["b"], "--add-user takes <host>:<login>, e.g. demo:ann"),
                (["off:ann"], f"{config} has no active host off"),
                (["gone:ann"], f"{config} has no active host gone"),
                (["B:ann"], f"{config} has no active host B"),
                (["a:ann"], 'neither host a nor server.json has a "connection" to a database'),
                (["b:ann", "--tenant", "9223372036854775808"],
                 "--tenant takes a whole number\n\nCaused by:\n    number too large to fit in 64 bits"),
                (["b:ann", "--tenant", "-9223372036854775809"],
                 "--tenant takes a whole number\n\nCaused by:\n    number too small to fit in 64 bits"),
                (["b:ann", "--tenant", "7a"],
                 '--tenant takes a whole number\n\nCaused by:\n    invalid digit found in "7a"'),
                (["b:ann", "--tenant", "+-7"],
                 '--tenant takes a whole number\n\nCaused by:\n    invalid digit found in "+-7"'),
                (["b:ann", "--tenant", "-"],
                 '--tenant takes a whole number\n\nCaused by:\n    invalid digit found in "-"')):
            check_eq(run(["--config", config, "--add-user"] + args, stdin=b""), (1, "", f"Error: {want}\n"),
                     f"--add-user {args}")


def site_accounts():
    """--add-user against the test PostgreSQL: accounts and memberships checked with psql, and the
    refusals of the steps after the password."""
    with PgDatabase(owner="qv_scram") as pg, TempDir() as root:
        config = make_node(root)
        own = {"url": pg.url, "password": "${env:QV_DB_PASSWORD}"}
        add_host(root, config, "b", {"connection": own, "memberships": {"account_roles": ["staff"]}})
        add_host(root, config, "c", {"connection": own, "memberships": {"account_roles": ["staff", "ops"]}})
        env = clean_env(QV_DB_PASSWORD=pg.password)

        def add_user(args, password=PASSWORD, at=config):
            got = run(["--config", at, "--add-user"] + args, stdin=(password + "\n").encode(), env=env)
            check(password not in got[1] + got[2] or not password, f"{args}: the password is not shown")
            return got

        def rows(sql):
            return pg.psql(sql).splitlines()

        # A new account with a membership of the roles that aren't account roles.
        got = add_user(["b:Ann", "--name", "Ann A", "--tenant", "7", "--roles", " staff, ,editor,admin "])
        check_eq(got, (0, "site account Ann on host b: saved (id 1, roles [staff, editor, admin])\n"
                          "member of organization 7 (roles [editor, admin])\n", ""), "a new account")
        check_eq(rows("SELECT id, host, login, name, tenant, roles, active FROM qv_users"),
                 ["1|b|ann|Ann A|7|{staff,editor,admin}|t"], "the new account's row")
        hash1 = rows("SELECT password_hash FROM qv_users WHERE id = 1")[0]
        check(PASSWORD not in hash1 and len(hash1) > 20, "only the password's hash is stored")
        check_eq(rows("SELECT user_id, tenant, roles, active FROM qv_memberships"), ["1|7|{editor,admin}|t"],
                 "the membership")

        # The same login again replaces the account: new password, the login as the name, no tenant
        # and no roles; without a tenant no membership is touched.
        got = add_user(["b:ann"], password="another password")
        check_eq(got, (0, "site account ann on host b: saved (id 1, roles [])\n", ""), "an existing account")
        check_eq(rows("SELECT id, login, name, tenant, roles FROM qv_users"), ["1|ann|ann||{}"], "the replaced row")
        check(rows("SELECT password_hash FROM qv_users WHERE id = 1")[0] != hash1, "the new password's hash")
        check_eq(rows("SELECT user_id, tenant, roles FROM qv_memberships"), ["1|7|{editor,admin}"],
                 "the membership stays")

        # Account roles only: the membership is saved with no roles. A second ":" stays in the login.
        # (A replacing save spends a sequence number, so later ids are read back.)
        got = add_user(["c:x:y", "--tenant", "-3", "--roles", "ops,staff"])
        xy = rows("SELECT id FROM qv_users WHERE host = 'c' AND login = 'x:y'")
        check_eq(got, (0, f"site account x:y on host c: saved (id {xy[0] if xy else '?'}, roles [ops, staff])\n"
                          "member of organization -3 (roles [])\n", ""), "account roles only")
        check_eq(rows("SELECT m.tenant, m.roles FROM qv_memberships m JOIN qv_users u ON u.id = m.user_id "
                      "WHERE u.login = 'x:y'"), ["-3|{}"], "empty roles")

        # A host without membership settings and without a connection of its own: the node's
        # connection serves it, the tenant is the account's, and no membership is written.
        settings = json.load(open(config))
        settings["connection"] = own
        write(config, json.dumps(settings))
        got = add_user(["a:bob", "--tenant", "9223372036854775807", "--roles", "editor"])
        bob = rows("SELECT id, tenant, roles FROM qv_users WHERE host = 'a' AND login = 'bob'")
        bob_id = bob[0].split("|")[0] if bob else "?"
        check_eq(got, (0, f"site account bob on host a: saved (id {bob_id}, roles [editor])\n", ""),
                 "the node's connection")
        check_eq(bob, [f"{bob_id}|9223372036854775807|{{editor}}"], "the account on host a")
        check_eq(rows("SELECT count(*) FROM qv_memberships"), ["2"], "no membership on host a")

        # A membership that fails leaves the account saved before it, and its line written.
        pg.psql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                "$$BEGIN RAISE EXCEPTION 'no memberships today'; END$$; "
                "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON qv_memberships "
                "FOR EACH ROW EXECUTE FUNCTION refuse()")
        status, out, err = add_user(["b:eve", "--tenant", "8", "--roles", "editor"])
        eve = rows("SELECT id, tenant, roles FROM qv_users WHERE login = 'eve'")
        eve_id = eve[0].split("|")[0] if eve else "?"
        check_eq((status, out, err), (1, f"site account eve on host b: saved (id {eve_id}, roles [editor])\n",
                                      "Error: no memberships today (P0001)\n"),
                 "a failed membership")
        check(len(eve) == 1 and eve[0].endswith("|8|{editor}"), f"the account stays saved: {eve}")
        check_eq(rows("SELECT count(*) FROM qv_memberships m JOIN qv_users u ON u.id = m.user_id "
                      "WHERE u.login = 'eve'"), ["0"], "no membership for eve")
        pg.psql("DROP TRIGGER refuse ON qv_memberships")

        # The refusals after the password: of the account's own rules, then of the database.
        for args, password, want in (
                (["b:dan"], "short", "a password needs at least 12 characters"),
                (["b:dan"], "", "a password needs at least 12 characters"),
                (["b:dan", "--roles", "editor,Admin"], PASSWORD,
                 "Admin is not a role name (lower-case letters, digits, _ and -)"),
                (["b:"], PASSWORD, "a login is 1-100 characters, without control characters")):
            check_eq(add_user(args, password), (1, "", f"Error: {want}\n"), f"--add-user {args} {password!r}")
        check_eq(rows("SELECT count(*) FROM qv_users WHERE login = 'dan'"), ["0"], "nothing saved")

        unreachable = {"url": f"postgres://{pg.owner}@127.0.0.1:1/{pg.name}", "password": "${env:QV_DB_PASSWORD}"}
        for connection, want in (
                (unreachable, "Connection refused (io)"),
                (dict(own, url=pg.url + "_missing"), f'database "{pg.name}_missing" does not exist (3D000)'),
                (dict(own, password="${env:QV_WRONG_PASSWORD}"),
                 f'password authentication failed for user "{pg.owner}" (28P01)')):
            settings["connection"] = connection
            write(config, json.dumps(settings))
            got = run(["--config", config, "--add-user", "a:dan"], stdin=(PASSWORD + "\n").encode(),
                      env=dict(env, QV_WRONG_PASSWORD="not the password"))
            check_eq(got, (1, "", f"Error: the database: {want}\n"), f"the database {connection['url']}")
        check_eq(rows("SELECT count(*) FROM qv_users"), ["4"], "no account saved by a refused run")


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
site_account_checks()
site_accounts()
terminal_prompts()
prompt_interrupted()
finish()

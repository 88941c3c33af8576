"""The one-shot commands typed in a shell that lacks the service's environment: a `${env:…}`
secret whose variable isn't set is a warning on standard error for each command that uses no
database, which then does its work; --add-user, which opens the database, still needs it, and
--check reports it as an error that says the service's environment must set it, checks the rest,
and ends with a status of its own."""
import json
import os

from site_support import TempDir, check, check_eq, clean_env, finish, run, write

VAR = "QV_TEST_DB_PASSWORD"
PASSWORD = "correct horse battery"


def make_node(root):
    """A node whose database password, and its host's, come from VAR."""
    secret = {"url": "postgres://qv@127.0.0.1:1/qv", "password": "${env:" + VAR + "}"}
    write(os.path.join(root, "server.json"), json.dumps(
        {"schema": 1, "admin": {"plain": True}, "connection": secret, "hosts": [{"name": "a", "root": "sites/a"}]}))
    write(os.path.join(root, "sites/a/private/config/host.json"), json.dumps(
        {"schema": 1, "name": "a", "domains": ["a.example"], "listen": {"http": ["127.0.0.1:8080"]},
         "connection": secret}))
    return os.path.join(root, "server.json"), os.path.join(root, "sites/a/private/config/host.json")


def without_the_variable():
    with TempDir() as root:
        config, host_json = make_node(root)
        env = clean_env()
        env.pop(VAR, None)
        unset = f"connection.password: the environment variable {VAR} is not set"
        warnings = (f"warning: {config}: {unset}; this command goes on without it\n"
                    f"warning: {host_json}: {unset}; this command goes on without it\n")
        export = os.path.join(root, "export.json")
        # The command, its standard input, and a check of what it printed.
        table = [
            (["--list-sites"], None, lambda out: [s["name"] for s in json.loads(out)["sites"]] == ["a"]),
            (["--add-api-token", "robot"], None, lambda out: out.startswith("qv_")),
            (["--add-node-admin", "ann"], PASSWORD, lambda out: out.startswith("node administrator ann: saved")),
            (["--add-site-admin", "a:bob"], PASSWORD, lambda out: out.startswith("site administrator bob of host a")),
            (["--admin-password", "carl"], PASSWORD, lambda out: out.startswith("console account carl: password set")),
            (["--export", export], None, lambda out: out.startswith(f"exported to {export}")),
            (["--to-store"], None, lambda out: "are now in" in out),
            # The settings now in the store read the same way.
            (["--list-sites"], None, lambda out: json.loads(out)["sites"][0]["name"] == "a"),
        ]
        for args, stdin, done in table:
            status, out, err = run(["--config", config] + args, env=env,
                                   stdin=(stdin + "\n").encode() if stdin else None)
            check_eq(status, 0, f"{args} works: {err!r}")
            check(err.startswith(warnings), f"{args} warns about the variable: {err!r}")
            check(done(out), f"{args} did its work: {out!r}")
        check(os.path.exists(export) and "documents" in json.load(open(export)), "the export was written")
        # --add-user opens the database: it needs the password.
        status, out, err = run(["--config", config, "--add-user", "a:dan"], env=env, stdin=b"a long password\n")
        check_eq((status, out), (1, ""), f"--add-user fails: {err!r}")
        check(err.endswith(f"error: {config}: {unset}\n"), f"--add-user names the variable: {err!r}")


def check_without_the_variable():
    """--check in a shell without the variable: each place that reads it is reported as what the
    service's environment must set, everything else is checked, and the status (3) tells that
    apart from a clean check and from other errors."""
    with TempDir() as root:
        config, host_json = make_node(root)
        env = clean_env()
        env.pop(VAR, None)
        unset = (f"connection.password: the environment variable {VAR} is not set here; the service's "
                 "environment must set it (its unit's EnvironmentFile=)\n")
        status, out, err = run(["--check", config], env=env)
        check_eq((status, err), (3, ""), f"--check: only variables not set here: {out!r}")
        check(out.startswith(f"error: {config}: {unset}error: {host_json}: {unset}"),
              f"--check says the service's environment must set it, in both files: {out!r}")
        check("  host a " in out and out.endswith(
            f"\n{config}: 1 host(s) ready, 2 error(s) (2 a variable not set here), 0 warning(s).\n"),
              f"the host is checked all the same, and the last line names the file: {out!r}")
        status, out, err = run(["--check", config], env=clean_env(**{VAR: "secret"}))
        check_eq((status, err), (0, ""), f"with the variable set it passes: {out!r}")

        # A misspelt key in the host.json is still found, and the status is that of an error.
        host = json.load(open(host_json))
        host["defualt"] = True
        write(host_json, json.dumps(host))
        status, out, _ = run(["--check", config], env=env)
        check_eq(status, 1, f"another error beside the variable: {out!r}")
        check(f"error: {host_json}: unknown field `defualt`" in out, f"the misspelt key is reported: {out!r}")

        # The settings in a store: the file given is named, a node.db as such.
        del host["defualt"]
        write(host_json, json.dumps(host))
        status, out, err = run(["--to-store", "--config", config], env=env)
        check_eq(status, 0, f"--to-store: {err!r}")
        store = os.path.join(root, "node.db")
        status, out, _ = run(["--check", store], env=env)
        check_eq(status, 3, f"--check of the store: {out!r}")
        check(out.startswith(f"error: {store}: {unset}") and f"\n{store}: 1 host(s) ready, " in out,
              f"the store is named as such: {out!r}")


without_the_variable()
check_without_the_variable()
finish()

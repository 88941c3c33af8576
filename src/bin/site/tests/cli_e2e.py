"""The command line of QvServer end to end: help, usage errors with their exact standard error
and exit status, the "Error:" form, --service from a console, and --check on
fixture configurations."""
import json
import os
import re

from site_support import QVSERVER, TempDir, check, check_eq, finish, run, write, clean_env
from node_https_e2e import make_cert
from node_modes_e2e import Node, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "usage.txt")) as f:
    USAGE = f.read()


def help_and_usage_errors():
    for args in (["-h"], ["--help"], ["--name", "-h"], ["--config", "--help"], ["bogus", "-h"]):
        status, out, err = run(args)
        check_eq((status, out, err), (0, USAGE + "\n", ""), f"help for {args}")

    with TempDir() as d:
        usage_cases = [
            (["--config"], "--config needs a value"),
            (["--check", "a", "--tenant"], "--tenant needs a value"),
            (["serve"], "unknown option serve"),
            (["--config=server.json"], "unknown option --config=server.json"),
            (["--check", "--data", d], "--check takes a settings file (server.json or node.db): "
                                       "QvServer --check <folder>/node.db"),
            (["--check", "--config", "server.json"], "--check takes a settings file (server.json or node.db): "
                                                     "QvServer --check <folder>/node.db"),
            (["--import", "x.json"], "--import takes --data <folder>: the new node's data folder"),
            (["--export", "x.json"],
             "--export, --to-store, --add-api-token and --list-sites need --config <server.json> or --data <folder>"),
            (["--to-store", "--data", d],
             "--export, --to-store, --add-api-token and --list-sites need --config <server.json> or --data <folder>"),
            (["--list-sites"],
             "--export, --to-store, --add-api-token and --list-sites need --config <server.json> or --data <folder>"),
            (["--check", "a.json", "--config", "b.json"], "use --check or --config, not both"),
            (["--data", d, "--check", "a.json", "--export", "x.json"], "use --check or --config, not both"),
            (["--check", "a.json", "--model", "m"], "--check takes only the configuration file"),
            (["--check", "a.json", "--service"], "--check takes only the configuration file"),
            (["--model", "m"], "these options need --config"),
            (["--model", "m", "--data", d], "these options need --config"),
            (["--service-name", "x", "--data", d], "these options need --config"),
            (["--service-name", "x"], "these options need --config"),
            (["--add-user", "h:l"], "these options need --config"),
            (["--config", "c.json", "--add-user", "h:l", "--add-site-admin", "h:m"],
             "use one of --add-user, --add-site-admin and --add-node-admin"),
            (["--config", "c.json", "--add-node-admin", "l", "--name", "Ann"],
             "a node administrator has no name: --add-node-admin takes only its login"),
            (["--config", "c.json", "--add-node-admin", "l", "--roles", "admin"],
             "an administrator takes only --name: one role and no organization"),
            (["--config", "c.json", "--add-site-admin", "h:l", "--tenant", "3"],
             "an administrator takes only --name: one role and no organization"),
            (["--check", "c.json", "--name", "x"], "--name, --roles and --tenant go with --add-user"),
            (["--config", "c.json", "--roles", "a"], "--name, --roles and --tenant go with --add-user"),
            (["--config", "c.json", "--service-name", "s"], "--service-name needs --service"),
        ]
        for args, message in usage_cases:
            status, out, err = run(args)
            check_eq((status, out, err), (2, "", message + "\n\n" + USAGE + "\n"), f"usage error for {args}")


def errors_and_missing_steps():
    with TempDir() as d:
        # One cause: four spaces, no number.
        missing = os.path.join(d, "missing.json")
        status, out, err = run(["--import", missing, "--data", os.path.join(d, "new")])
        check_eq((status, out, err),
                 (1, "", f"Error: reading {missing}\n\nCaused by:\n    No such file or directory\n"),
                 "an error with one cause")
        # --service typed in a console: no service manager to connect to.
        env = clean_env()
        env.pop("NOTIFY_SOCKET", None)
        check_eq(run(["--config", "c.json", "--service", "--service-name", "x"], env=env),
                 (1, "", "Error: not started by systemd (no NOTIFY_SOCKET): run it from a unit of Type=notify, "
                         "or leave out --service to run in a console\n"), "--service from a console")
        # --service goes with --data too; from a console it is refused before the folder is made.
        folder = os.path.join(d, "data")
        check_eq(run(["--service", "--data", folder, "--service-name", "x"], env=env),
                 (1, "", "Error: not started by systemd (no NOTIFY_SOCKET): run it from a unit of Type=notify, "
                         "or leave out --service to run in a console\n"), "--service --data from a console")
        check(not os.path.exists(folder), "the data folder isn't made without a service manager")
        # A node mode whose configuration can't be read ends before anything runs.
        status, out, err = run(["--config", "c.json"])
        check_eq(status, 1, "--config with a missing file")
        check(err.endswith("Error: c.json can't be used; see above\n"), f"--config c.json: {err!r}")


def make_node(root, hosts, extra=None):
    server = {"schema": 1, "hosts": [h[0] for h in hosts]}
    server.update(extra or {})
    write(os.path.join(root, "server.json"), json.dumps(server))
    for entry, host_json in hosts:
        if host_json is not None:
            write(os.path.join(root, entry["root"], "private", "config", "host.json"), json.dumps(host_json))
    return os.path.join(root, "server.json")


def check_reports():
    with TempDir() as d:
        root = os.path.realpath(d)
        config = make_node(root, [
            ({"name": "a", "root": "sites/a"},
             {"schema": 1, "name": "a", "domains": ["a.example", "www.a.example"], "default": True,
              "listen": {"http": ["127.0.0.1:8080"], "https": ["[::1]:8443"]},
              "certificate": {"self_signed": True}}),
            ({"name": "a-name-longer-than-16", "root": "sites/long"},
             {"schema": 1, "name": "a-name-longer-than-16", "domains": ["b.example"],
              "listen": {"http": ["0.0.0.0:8081"]}}),
            ({"name": "off", "root": "sites/off", "active": False}, None),
        ])
        status, out, err = run(["--check", config])
        head = (f"\nnode qvserver, root {root}\n"
                f"acme: https://acme-staging-v02.api.letsencrypt.org/directory   logs: {root}/logs\n"
                "  host a                a.example, www.a.example  [http://127.0.0.1:8080 https://[::1]:8443]"
                "  (default)\n"
                "  host a-name-longer-than-16 b.example  [http://0.0.0.0:8081]\n"
                "  host off              inactive\n")
        check_eq((status, out, err), (0, head + f"\n{config}: 2 host(s) ready, 0 error(s), 0 warning(s).\n", ""),
                 "clean --check")
        # --check wins over a command given with it.
        status2, out2, _ = run(["--check", config, "--add-user", "a:x"])
        check_eq((status2, out2), (status, out), "--check with --add-user runs only the check")

        # One host that can't load: its error, the rest, status 1.
        config = make_node(root, [
            ({"name": "a", "root": "sites/a"}, None),
            ({"name": "bad", "root": "nowhere"}, None),
        ])
        status, out, err = run(["--check", config])
        check_eq((status, out, err),
                 (1, f"error: {config}: hosts[1].root: host \"bad\": folder \"nowhere\" doesn't exist; "
                     "host not loaded\n" + head.split("  host a-name")[0] +
                     f"\n{config}: 1 host(s) ready, 1 error(s), 0 warning(s).\n", ""),
                 "--check with a rejected host")

        # A resource whose definition file has a fault: the problem names the resource and its file.
        config = make_node(root, [
            ({"name": "r", "root": "sites/r"},
             {"schema": 1, "name": "r", "domains": ["r.example"], "listen": {"http": ["127.0.0.1:8082"]},
              "resources": {"members": {"source": "model", "path": "models/members.json"}}}),
        ])
        write(os.path.join(root, "sites/r/models/members.json"),
              json.dumps({"model": "Shop.Members", "table": "members",
                          "fields": [{"name": "id", "type": "int"}], "zebra": 1}))
        status, out, err = run(["--check", config])
        host_json = os.path.join(root, "sites/r/private/config/host.json")
        check_eq(status, 1, "--check status with a faulty resource file")
        check(f"error: {host_json}: resources.members (models/members.json): zebra: unknown key\n" in out, out)
        check(f"error: {host_json}: host \"r\" not loaded\n" in out, out)

        # Not JSON: the problem, then the closing line naming the file, status 2.
        bad = os.path.join(root, "other.json")
        write(bad, "{")
        status, out, err = run(["--check", bad])
        check_eq(status, 2, "--check status for a file that isn't JSON")
        check(out.startswith(f"error: {bad}: ") and
              out.endswith(f"\n\n{bad} can't be used; nothing would start.\n"), out)
        check_eq(len(out.splitlines()), 3, "one problem line, a blank line and the closing line")


def check_certificate_files():
    """Certificate files that a host's start refuses: --check gives the start's text as an error of
    that host, which is neither listed nor counted as ready; the start then says the same."""
    with TempDir() as d:
        root = os.path.realpath(d)
        cert, key = make_cert(root, "good.example")
        _, other_key = make_cert(root, "other.example")
        empty, garbage = os.path.join(root, "empty.pem"), os.path.join(root, "garbage.pem")
        write(empty, "")
        write(garbage, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")
        hosts = [("good", cert, key), ("other-key", cert, other_key), ("empty", empty, key),
                 ("garbage", garbage, key), ("key-is-no-key", cert, cert)]
        ports = {name: free_port() for name, _, _ in hosts}
        config = make_node(root, [
            ({"name": name, "root": f"sites/{name}"},
             {"schema": 1, "name": name, "domains": [f"{name}.example"],
              "listen": {"https": [f"127.0.0.1:{ports[name]}"]}, "certificate": {"cert": c, "key": k}})
            for name, c, k in hosts])
        status, out, err = run(["--check", config])
        refused = {}
        for line in out.splitlines():
            for name, _, _ in hosts:
                prefix = f"error: {root}/sites/{name}/private/config/host.json: certificate: "
                if line.startswith(prefix):
                    refused[name] = line[len(prefix):]
        check_eq(sorted(refused), ["empty", "garbage", "key-is-no-key", "other-key"], f"the refused hosts: {out}")
        check_eq(refused.get("other-key"), "the private key does not belong to the first certificate of the chain",
                 "a key of another certificate")
        check_eq(refused.get("empty"), f"reading {empty}: empty certificate chain", "an empty chain")
        check_eq((status, err), (1, ""), "--check status with refused certificate files")
        check(out.endswith(f"\n  host good             good.example  [https://127.0.0.1:{ports['good']}]\n"
                           f"\n{config}: 1 host(s) ready, 4 error(s), 0 warning(s).\n"), out)

        node = Node(["--config", config])
        try:
            check(node.wait_for(r"\[good\] serving good\.example") is not None, f"the good host starts: {node.err()}")
            for name, text in refused.items():
                host_json = f"{root}/sites/{name}/private/config/host.json"
                check(node.wait_for(re.escape(f"[{name}] not started: {host_json}: certificate: {text}") + "\n")
                      is not None,
                      f"the start's text for {name}: {node.err()}")
        finally:
            node.stop()


def check_program_commands():
    """A worker or back end named without a folder that isn't found: --check gives an error of
    its key naming the folders looked in (the PATH it runs with, the server's own folder and the
    system's); one that is found gives none."""
    with TempDir() as d:
        root = os.path.realpath(d)
        os.makedirs(os.path.join(root, "bin"))
        config = make_node(root, [
            ({"name": "w", "root": "sites/w", "worker": {"command": "qv-no-such-worker"}},
             {"schema": 1, "name": "w", "domains": ["w.example"], "listen": {"http": ["127.0.0.1:8080"]},
              "routes": [{"path": "/app", "qv": {}}],
              "resources": {"f.run": {"source": "function", "adapter": "native", "hosting": "out-of-process"}}}),
            ({"name": "b", "root": "sites/b", "allow_process": True},
             {"schema": 1, "name": "b", "domains": ["b.example"], "listen": {"http": ["127.0.0.1:8080"]},
              "routes": [{"path": "/api", "proxy": {"upstream": "http://127.0.0.1:3000",
                                                    "process": {"command": "qv-no-such-back-end"}}}]}),
            ({"name": "s", "root": "sites/s", "allow_process": True},
             {"schema": 1, "name": "s", "domains": ["s.example"], "listen": {"http": ["127.0.0.1:8080"]},
              "routes": [{"path": "/api", "proxy": {"upstream": "http://127.0.0.1:3001",
                                                    "process": {"command": "sh"}}}]}),
        ])
        path = f"{root}/bin:/usr/bin:/bin"
        searched = ":".join([f"{root}/bin", "/usr/bin", "/bin", os.path.dirname(os.path.realpath(QVSERVER)),
                             "/usr/local/bin"])
        status, out, err = run(["--check", config], env=clean_env(PATH=path))
        host_json = os.path.join(root, "sites/b/private/config/host.json")
        check_eq([line for line in out.splitlines() if line.startswith("error: ")],
                 [f'error: {config}: hosts[0].worker.command: program "qv-no-such-worker" isn\'t found on the PATH '
                  f"searched: {searched}",
                  f'error: {host_json}: routes[0].proxy.process.command: program "qv-no-such-back-end" isn\'t '
                  f"found on the PATH searched: {searched}"], f"the programs not found: {out}")
        check_eq((status, err), (1, ""), "--check status with programs not found")

        # A worker run through env, as the examples run theirs: the program env would run is
        # looked for as env looks for it, past its options and NAME=VALUE arguments.
        worker = os.path.join(root, "bin", "a_worker")
        write(worker, "#!/bin/sh\n")
        os.chmod(worker, 0o755)
        settings = json.load(open(config))
        cases = [
            (["JIX_DRIVES=S=drive", "bin/a_worker", "--config", "jix.json"], None),
            (["JIX_DRIVES=S=drive", "bin/jix_worker", "--config", "jix.json"],
             f'hosts[0].worker.args[1]: program "bin/jix_worker" (run by /usr/bin/env) isn\'t found: '
             f"{root}/bin/jix_worker"),
            (["-i", "-u", "HOME", "A=1", "a_worker"], None),
            (["-C", "bin", "./a_worker"], None),
            (["--", "qv-no-such-worker"],
             f'hosts[0].worker.args[1]: program "qv-no-such-worker" (run by /usr/bin/env) isn\'t found on the '
             f"PATH searched: {root}/bin:/usr/bin:/bin"),
            (["PATH=/nowhere", "a_worker"],
             f'hosts[0].worker.args[1]: program "a_worker" (run by /usr/bin/env) isn\'t found on the PATH searched: '
             "/nowhere"),
        ]
        for args, want in cases:
            settings["hosts"][0]["worker"] = {"command": "/usr/bin/env", "args": args}
            write(config, json.dumps(settings))
            status, out, err = run(["--check", config], env=clean_env(PATH=path))
            errors = [line for line in out.splitlines() if line.startswith(f"error: {config}: hosts[0].worker")]
            check_eq(errors, [f"error: {config}: {want}"] if want else [], f"env {args}: {out}")


help_and_usage_errors()
errors_and_missing_steps()
check_reports()
check_certificate_files()
check_program_commands()
finish()

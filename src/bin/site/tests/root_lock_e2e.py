"""One server per server root, end to end: while a node runs from a data folder, every other
start on that root (the folder again, its node.db, another settings file naming the same root)
fails at once naming the folder and the running server's process ID, and the first node's
set-up code stays; the one-shot commands work beside it; once the first is killed with SIGKILL
a new start runs. A refused start or import beside a running node moves, makes and changes
nothing in its folder."""
import json
import os
import signal
import time

from node_modes_e2e import Node, free_port
from site_support import TempDir, check, check_eq, clean_env, finish, run, write


def in_use(root, pid):
    return f"Error: {os.path.realpath(root)} is in use by a server already running there (process {pid})\n"


def data_folder_and_its_settings_files():
    with TempDir() as d:
        folder = os.path.join(d, "data")
        admin_port = free_port()
        write(os.path.join(folder, "server.json"), json.dumps(
            {"schema": 1, "admin": {"plain": True, "listen": [f"127.0.0.1:{admin_port}"]},
             "api": {"enabled": False}, "hosts": []}))
        first = Node(["--data", folder])
        try:
            check(first.wait_for(r"Press Ctrl\+C to stop\.\n") is not None, f"the first start runs: {first.err()!r}")
            setup_file = os.path.join(folder, "admin", "setup-code.txt")
            with open(setup_file) as f:
                code = f.read()
            # Another settings file naming the data folder as its root is the same root.
            other = os.path.join(d, "other", "server.json")
            write(other, json.dumps({"schema": 1, "server_root": "../data", "hosts": []}))
            for args in (["--data", folder], ["--config", os.path.join(folder, "node.db")], ["--config", other]):
                started = time.monotonic()
                status, _, err = run(args, timeout=60)
                check_eq(status, 1, f"{args} fails")
                check(err.endswith(in_use(folder, first.proc.pid)), f"{args} names the folder and the process: {err!r}")
                check(time.monotonic() - started < 30, f"{args} fails at once")
            with open(setup_file) as f:
                check_eq(f.read(), code, "the running node's set-up code stays")
            status, out, err = run(["--list-sites", "--data", folder], timeout=60)
            check_eq((status, json.loads(out)["sites"] if status == 0 else None), (0, []),
                     f"a one-shot command works beside the node: {err!r}")
            check_eq(first.proc.poll(), None, "the first node runs on")
        finally:
            first.stop(signal.SIGKILL)
        # The kernel let go of the lock with the killed process.
        again = Node(["--data", folder])
        check(again.wait_for(r"Press Ctrl\+C to stop\.\n") is not None, f"a start after SIGKILL runs: {again.err()!r}")
        with open(os.path.join(folder, "qvserver.lock")) as f:
            check_eq(f.read(), f"{again.proc.pid}\n", "the lock file holds the running server's process ID")
        check_eq(again.stop(), 0, "stopped")


def two_settings_files_on_one_root():
    with TempDir() as d:
        os.makedirs(os.path.join(d, "root"))
        configs = []
        for name in ("a", "b"):
            config = os.path.join(d, name, "server.json")
            write(config, json.dumps({"schema": 1, "server_root": "../root", "hosts": []}))
            configs.append(config)
        first = Node(["--config", configs[0]])
        try:
            check(first.wait_for(r"logs: ") is not None, f"the first runs: {first.err()!r}")
            status, _, err = run(["--config", configs[1]], env=clean_env(), timeout=60)
            check_eq((status, err), (1, in_use(os.path.join(d, "root"), first.proc.pid)), "the second is refused")
        finally:
            check_eq(first.stop(), 0, "the first stops")


def tree(root):
    """Every file and folder below `root` but the running node's logs, with its size and time."""
    out = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [x for x in dirs if os.path.join(folder, x) != os.path.join(root, "logs")]
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.stat(path)
            out[os.path.relpath(path, root)] = (st.st_size, st.st_mtime_ns)
    return out


def refusals_move_nothing():
    # A node run from its server.json; beside it a data-folder start on that folder (which would
    # take the server.json into the store) and an import of the node's own export.
    with TempDir() as d:
        root = os.path.join(d, "root")
        config = os.path.join(root, "server.json")
        write(config, json.dumps({"schema": 1, "hosts": []}))
        write(os.path.join(root, "sites", "www", "index.html"), "www")
        first = Node(["--config", config])
        try:
            check(first.wait_for(r"logs: ") is not None, f"the node runs: {first.err()!r}")
            export = os.path.join(d, "node-export.json")
            status, _, err = run(["--config", config, "--export", export], timeout=60)
            check_eq(status, 0, f"an export beside the running node: {err!r}")
            before = tree(root)
            for args in (["--data", root], ["--import", export, "--data", root]):
                status, out, err = run(args, timeout=60)
                check_eq((status, err), (1, in_use(root, first.proc.pid)), f"{args} is refused by name")
                check_eq(tree(root), before, f"{args} leaves the folder as it was")
            check(os.path.isfile(config) and not os.path.exists(config + ".imported"), "server.json stays")
            check_eq(first.proc.poll(), None, "the node runs on")
        finally:
            check_eq(first.stop(), 0, "the node stops")


if __name__ == "__main__":
    data_folder_and_its_settings_files()
    two_settings_files_on_one_root()
    refusals_move_nothing()
    finish()

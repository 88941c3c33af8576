#!/usr/bin/env python3
"""A node's database connections whose server sessions end while they sit in the pool, end to
end: page calls at once open the pool's connections on a database of its own on the test
cluster; their sessions are then ended with pg_terminate_backend (what a restart does to them:
an error, then the close), and every later call is answered 200, with nothing in the log. Then
the database refuses new sessions for a while: the calls fail, and the first opening that works
again says so in one line of the node's log."""
import concurrent.futures
import os
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("QV_SOURCE_DIR", "."), "src", "bin", "site", "tests"))
from site_support import check, check_eq, finish  # noqa: E402
from page_call_client import log_lines  # noqa: E402
from page_calls_e2e import PG, calls_node, psql  # noqa: E402


def sessions(database):
    return psql("postgres", f"SELECT pid FROM pg_stat_activity WHERE datname = '{database}'").split()


def end_sessions(database):
    """Ends every session on the database and waits until the server lists none of them."""
    ended = sessions(database)
    psql("postgres", f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{database}'")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and set(ended) & set(sessions(database)):
        time.sleep(0.05)
    check(not set(ended) & set(sessions(database)), f"the sessions {ended} ended")
    return ended


def list_status(site):
    return site.call("item_list", {}).status


def main():
    with calls_node("qv_sessions_e2e", "CREATE TABLE items (id serial PRIMARY KEY, name text, qty int); "
                                       "INSERT INTO items (name, qty) VALUES ('a', 1), ('b', 2)") as (d, database, site):
        with concurrent.futures.ThreadPoolExecutor(16) as calls:
            check_eq(list(calls.map(lambda _: list_status(site), range(16))), [200] * 16, "16 calls at once")
        ended = end_sessions(database)
        check(len(ended) >= 2, f"the pool had opened connections: {ended}")
        check_eq([list_status(site) for _ in range(12)], [200] * 12, "every call after the sessions ended")
        # Nothing is said of connections dropped while the database stays reachable.
        check_eq(log_lines(d, "db.reconnected", timeout=1), [], "no line for dropped connections")

        psql("postgres", f"ALTER DATABASE {database} ALLOW_CONNECTIONS false")
        end_sessions(database)
        refused = [list_status(site) for _ in range(3)]
        check(all(s >= 500 for s in refused), f"calls fail while no session can be opened: {refused}")
        psql("postgres", f"ALTER DATABASE {database} ALLOW_CONNECTIONS true")
        check_eq([list_status(site) for _ in range(4)], [200] * 4, "calls once the database takes sessions")
        back = log_lines(d, "db.reconnected")
        label = f"{PG['PGHOST']}:{PG['PGPORT']}/{database}"
        check_eq(len(back), 1, f"one line once the database is reachable again: {back}")
        check(back and back[0]["msg"].startswith(f"database {label} reachable again (PostgreSQL 15"),
              f"the line names the database and its version: {back}")
        check(back and back[0].get("level") == "info" and back[0].get("fields") == {"database": label},
              f"the line's level and database: {back}")
    finish()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A node with a database connection, started from QvServer --config against the test cluster:
its first start makes the account tables, a later one moves the administrator rows of the old
layout (hosts "@" and "@<site>") into node.db, keeps a store row that is already there and
deletes the old rows; the rows are seeded and read back with psql, the store with sqlite3."""
import os

from node_modes_e2e import Node, free_port, make_config
from site_support import PgDatabase, TempDir, check, check_eq, clean_env, finish, pg_env, psql, sqlite

IMPORTED = "2 administrator account(s) brought from the database into the node's store"


def start(config):
    """Runs the node until its host listens and its database has passed its check, then stops it;
    its standard error. The check runs beside the start and the move right after it: the stop
    waits for a move under way, so it has happened by then."""
    node = Node(["--config", config], env=clean_env(QV_DB_PASSWORD=pg_env()["QV_PG_SUPERUSER_PASSWORD"]))
    listening = node.wait_for(r"http listening on 127\.0\.0\.1:\d+")
    checked = node.wait_for(r"database \S+ \(PostgreSQL ")
    node.stop()
    check(listening is not None and checked is not None, f"the host listens, the database passed: {node.err()!r}")
    return node.err()


def legacy_move():
    with TempDir() as d, PgDatabase() as db:
        env = pg_env()
        database, url = db.name, db.url
        config = make_config(d, [("a", ["a.test"], free_port(), None)],
                             {"connection": {"url": url, "password": "${env:QV_DB_PASSWORD}"}})
        store = os.path.join(d, "node.db")

        # The first start makes the account tables and finds nothing to move.
        err = start(config)
        check(f"database {env['PGHOST']}:{env['PGPORT']}/{database} (PostgreSQL 15" in err, f"db.connected: {err!r}")
        check("administrator account(s)" not in err and "administrators" not in err, f"no rows, no word: {err!r}")
        check_eq(psql(database, "SELECT count(*) FROM qv_users"), "0\n", "the accounts table exists")

        psql(database,
             "INSERT INTO qv_users (host, login, password_hash, name, roles, created) VALUES "
             "('@', 'root', 'hash-root', 'Root Person', ARRAY['node_admin'], '2020-01-02 03:04:05+00'), "
             "('a', 'member', 'hash-member', 'Member', ARRAY['member'], now()), "
             "('@a', 'ann', 'hash-ann', 'Ann New', ARRAY['site_admin'], '2021-05-06 07:08:09+00'); "
             "INSERT INTO qv_sessions (id_hash, host) VALUES ('s-admin', '@a'), ('s-member', 'a')")
        sqlite(store, "INSERT INTO site_admins (host, login, name, password_hash, created) "
                      "VALUES ('a', 'ann', 'Ann Kept', 'hash-kept', '2019-01-01T00:00:00Z')")

        err = start(config)
        check(IMPORTED in err, f"store.imported with both rows counted: {err!r}")
        check_eq(sqlite(store, "SELECT host, login, name, password_hash, created FROM site_admins"),
                 "a|ann|Ann Kept|hash-kept|2019-01-01T00:00:00Z\n", "the store's own row of ann stays")
        check_eq(sqlite(store, "SELECT * FROM node_admins"), "root|hash-root|2020-01-02T03:04:05Z\n",
                 "the console administrator, without a name")
        check_eq(psql(database, "SELECT host, login FROM qv_users ORDER BY id"), "a|member\n", "the old rows are gone")
        check_eq(psql(database, "SELECT id_hash FROM qv_sessions"), "s-member\n", "and their sessions")

        # Once moved, the rows are not found again.
        err = start(config)
        check(IMPORTED not in err and "administrators" not in err, f"nothing left to move: {err!r}")


if __name__ == "__main__":
    legacy_move()
    finish()

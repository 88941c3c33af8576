"""The console and the port for programs under the connection floods of connection_flood_e2e.py:
a node whose console and port listen over TLS at their default sizes (4 workers, 16 places),
each in turn under the three attacks from 127.0.1.1-127.0.1.7 (105 connections that send
nothing, 105 that send their ClientHello a byte a second, 105 kept-alive connections that go
idle after one request), the same three at 300 connections from 50 addresses, and 200 slow
bodies from 20 addresses (a POST head, then its body a byte a second), every attack connection
opened again as soon as it is closed. Meanwhile a good client on 127.0.0.2 opens new HTTPS
connections to the attacked server: every one is answered, within seconds (a refused one may try
once more). After each attack the node's threads and descriptors come back to their count, and
its log holds few lines besides the request lines."""
# Parts run apart: console program_port
import sys

from connection_flood_e2e import node_log_lines, one_request, run_attacks
from node_modes_e2e import Node, free_port, make_config
from site_support import TempDir, check, check_eq, finish

# New connections the good client makes through each attack, and the seconds each may take
# (a retry's wait included): a flood keeps the listen queue full ahead of the good client's
# connection, so each may take seconds.
GOOD_PER_ATTACK = 8
ANSWERED_WITHIN = 20
# Each attack lasts at least this long (its good requests take about as long).
ATTACK_SECONDS = 8


def node_with_servers(root):
    console, port = free_port(), free_port()
    config = make_config(root, [], {"admin": {"listen": [f"127.0.0.1:{console}"]},
                                    "api": {"listen": [f"127.0.0.1:{port}"]}})
    n = Node(["--config", config])
    check(n.wait_for(rf"administration console on https://127\.0\.0\.1:{console}") is not None,
          f"the console starts: {n.err()}")
    check(n.wait_for(rf"port for programs on https://127\.0\.0\.1:{port}") is not None, f"the port starts: {n.err()}")
    return n, console, port


def attacked(part):
    with TempDir() as root:
        n, console, port = node_with_servers(root)
        try:
            # The console answers its page; the port answers every path outside /api/ with 404.
            target, status = (console, 200) if part == "console" else (port, 404)
            kinds = [(target, True, "localhost", status, None)]
            check_eq(one_request(target, True, "localhost")[0], status, f"a first request to the {part}")
            mark, lines_since = node_log_lines(root)
            attacks = [(kind, "localhost", [(target, True)]) for kind in ("idle", "slow", "keepalive")]
            attacks += [(kind, "localhost", [(target, True)], 50, 6) for kind in ("idle", "slow", "keepalive")]
            attacks += [("body", "localhost", [(target, True)], 20, 10)]
            run_attacks(part, n.proc.pid, attacks, kinds, mark, lines_since, GOOD_PER_ATTACK, ANSWERED_WITHIN,
                        ATTACK_SECONDS)
        finally:
            n.stop()


def main():
    parts = sys.argv[1:] or ["console", "program_port"]
    for part in parts:
        attacked(part)
    finish()


if __name__ == "__main__":
    main()

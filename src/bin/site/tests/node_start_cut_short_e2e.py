"""A stop that comes during a long start cuts it short, end to end: QvServer --config with many
hosts, each with a self-signed certificate made at its start, gets SIGTERM once its first host
serves. The hosts not started by then are left out, the node stops in order (exit 0,
"node stopped") and says how many it didn't start."""
import json
import os
import re
import signal

from site_support import TempDir, check, check_eq, finish, write
from node_modes_e2e import Node, free_ports

HOSTS = 200


def main():
    with TempDir() as d:
        plain, tls = free_ports(2)
        write(os.path.join(d, "server.json"),
              json.dumps({"schema": 1, "hosts": [{"name": f"h{i}", "root": f"sites/h{i}"} for i in range(HOSTS)]}))
        for i in range(HOSTS):
            site = os.path.join(d, "sites", f"h{i}")
            write(os.path.join(site, "private", "config", "host.json"), json.dumps(
                {"schema": 1, "name": f"h{i}", "domains": [f"h{i}.test"], "default": i == 0,
                 "listen": {"http": [f"127.0.0.1:{plain}"], "https": [f"127.0.0.1:{tls}"]},
                 "certificate": {"self_signed": True}, "redirect_http": False}))
            write(os.path.join(site, "index.html"), f"site h{i}")
        node = Node(["--config", os.path.join(d, "server.json")])
        check(node.wait_for(r"\[h0\] serving", timeout=300) is not None, f"the first host started: {node.err()[-2000:]!r}")
        check_eq(node.stop(signal.SIGTERM, timeout=300), 0, "the stop ends with 0")
        err = node.err()
        served = len(re.findall(r"\] serving ", err))
        m = re.search(r"a stop came during the start: (\d+) host\(s\) not started", err)
        check(m is not None, f"the start says it was cut short: {err[-2000:]!r}")
        if m:
            check_eq(served + int(m.group(1)), HOSTS, "every host either served or was left out")
        check(0 < served < HOSTS, f"{served} of {HOSTS} hosts started before the stop")
        check("node stopped" in err, "the node stopped in order")


if __name__ == "__main__":
    main()
    finish()

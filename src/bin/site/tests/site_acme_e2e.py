"""Single-site mode with a certificate from ACME, end to end against the pebble test peer: the
first start orders before HTTPS opens, the second uses the saved certificate, changed domains
order again, a saved certificate near its end (faketime) is replaced at start, forced renewal
changes the served certificate without a restart, a deleted cert.pem is ordered again, and the
largest check interval starts and stops cleanly."""
import json
import os
import signal
import ssl
import subprocess
import sys
import time
import urllib.request

from site_support import Running, TempDir, check, check_eq, clean_env, curl, finish

SOURCE_DIR = os.environ.get("QV_SOURCE_DIR", "")
PEBBLE_DIR = "/tmp/qv-test-peers/pebble"
DIRECTORY = "https://localhost:14000/dir"
# Debian's faketime, loaded straight into the server so that signals reach it.
STARTED = []
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def loopback(test="site_acme_e2e"):
    with open(os.path.join(SOURCE_DIR, "qvserver", "tests", "acme", "loopback_addresses.json")) as f:
        return "127.0.0.%d" % json.load(f)[test]


def set_dns(name, address):
    body = {"host": name + "."}
    if address:
        body["addresses"] = [address]
    req = urllib.request.Request("http://127.0.0.1:8055/" + ("add-a" if address else "clear-a"),
                                 data=json.dumps(body).encode(), method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        assert r.status == 200, r.status


def pebble_root(path):
    ctx = ssl.create_default_context(cafile=os.path.join(PEBBLE_DIR, "test-root.pem"))
    with urllib.request.urlopen("https://127.0.0.1:15000/roots/0", context=ctx, timeout=10) as r:
        with open(path, "wb") as f:
            f.write(r.read())


def wait_text(server, text, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in server.stderr_text() or server.proc.poll() is not None:
            break
        time.sleep(0.05)
    return text in server.stderr_text()


def served_pem(ip, port, name):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    import socket
    with socket.create_connection((ip, port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname=name) as tls:
            return tls.getpeercert(binary_form=True)


def cert_dates(pem_path):
    out = subprocess.run(["openssl", "x509", "-in", pem_path, "-noout", "-startdate", "-enddate", "-dateopt",
                          "iso_8601"], capture_output=True, text=True).stdout
    import datetime
    vals = {}
    for line in out.splitlines():
        k, v = line.split("=", 1)
        vals[k] = datetime.datetime.strptime(v.strip(), "%Y-%m-%d %H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc).timestamp()
    return vals["notBefore"], vals["notAfter"]


def main():
    if not os.path.exists(os.path.join(PEBBLE_DIR, "test-root.pem")):
        print("FAIL: pebble is not running; start it with scripts/start-test-peers.sh", file=sys.stderr)
        sys.exit(1)
    ip = loopback()
    label = "s%d" % os.getpid()
    a, b = f"a.{label}.test", f"b.{label}.test"
    for name in (a, b):
        set_dns(name, ip)
    try:
        run_cases(ip, a, b)
    finally:
        for server in STARTED:  # a failed check may leave one running
            server.stop()
        for name in (a, b):
            set_dns(name, "")
    finish()


def run_cases(ip, a, b):
    with TempDir() as cwd:
        site = os.path.join(cwd, "site")
        os.makedirs(site)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("<h1>acme</h1>\n")
        root0 = os.path.join(cwd, "roots0.pem")
        pebble_root(root0)
        state = os.path.join(cwd, "acme")
        folder = os.path.join(state, "localhost_14000")
        cert = os.path.join(folder, "cert.pem")

        def env(**extra):
            base = dict(SITE_ROOT=site, SITE_NO_MODEL="1", SITE_HTTP=f"{ip}:5002", SITE_HTTPS=f"{ip}:0",
                        SITE_ACME_DOMAINS=a, SITE_ACME_DIRECTORY=DIRECTORY, SITE_ACME_STATE=state,
                        SITE_ACME_CA=os.path.join(PEBBLE_DIR, "test-root.pem"))
            base.update(extra)
            return clean_env(**base)

        def start(e):
            STARTED.append(Running(e, cwd, expect_listeners=2))
            return STARTED[-1]

        def fetch(server, name):
            port = server.ports["https"][0]
            return curl(["--cacert", root0, "--resolve", f"{name}:{port}:{ip}", f"https://{name}:{port}/"])

        # 1. The first start orders before HTTPS opens.
        server = start(env())
        err = server.stderr_text()
        check("acme: certificate issued, valid for" in err, f"issued at start: {err}")
        check(0 <= err.find("acme: certificate issued") < err.find("https listening on"),
              "the certificate comes before the https listener")
        rc, out, e = fetch(server, a)
        check_eq((rc, out), (0, "<h1>acme</h1>\n"), f"curl verifies the chain against pebble's root: {e}")
        status = server.stop(sig=signal.SIGTERM)
        check_eq(status, 0, "SIGTERM stops it")
        check("stopping...\n" in server.stderr_text(), "stopping... on SIGTERM")

        # 2. The second start uses the saved certificate, even with the largest interval.
        first_pem = open(cert).read()
        server = start(env(SITE_ACME_CHECK_SECS="18446744073709551615"))
        err = server.stderr_text()
        check("acme: using saved certificate, valid for" in err, f"saved certificate used: {err}")
        check("acme: requesting" not in err, "nothing ordered on the second start")
        check_eq(fetch(server, a)[0], 0, "served after the second start")
        status = server.stop(sig=signal.SIGTERM)
        check_eq(status, 0, "the largest interval stops cleanly")
        check("runtime error" not in server.stderr_text(), "no undefined behaviour with the largest interval")

        # 3. Changed domains order again.
        server = start(env(SITE_ACME_DOMAINS=f"{a},{b}"))
        err = server.stderr_text()
        check(f"acme: the saved certificate doesn't cover all of {a}, {b}; requesting a new one" in err,
              f"names changed: {err}")
        check(f"acme: requesting a certificate for {a}, {b} from {DIRECTORY}" in err, "ordered for both")
        check_eq(fetch(server, b)[0], 0, "the new name is served")
        server.stop()

        # 4. A saved certificate with a tenth of its lifetime left (faketime) is replaced at start.
        not_before, not_after = cert_dates(cert)
        ahead = int((not_after - time.time()) - (not_after - not_before) / 10)
        before = open(cert).read()
        server = start(env(SITE_ACME_DOMAINS=f"{a},{b}", LD_PRELOAD=FAKETIME_LIB, FAKETIME=f"+{ahead}s",
                           FAKETIME_DONT_FAKE_MONOTONIC="1", ASAN_OPTIONS="verify_asan_link_order=0"))
        err = server.stderr_text()
        check("acme: using saved certificate" not in err, f"the near-expired certificate isn't used: {err}")
        check(0 <= err.find("acme: certificate issued") < err.find("https listening on"),
              "replaced before the https listener opens")
        server.stop()
        check(open(cert).read() != before, "cert.pem replaced")

        # 5. Forced renewal every 5 s changes the served certificate without a restart.
        server = start(env(SITE_ACME_DOMAINS=f"{a},{b}", SITE_ACME_CHECK_SECS="5", SITE_ACME_FORCE_RENEW="1"))
        if not server.ports["https"]:
            server.stop()
            check(False, f"forced renewal start: {server.stderr_text()}")
            return
        port = server.ports["https"][0]
        served = served_pem(ip, port, a)
        check(wait_text(server, "acme: renewed certificate is now in use"), "cert.renewed logged")
        check(served_pem(ip, port, a) != served, "the served certificate changed")
        server.stop()

        # 6. A deleted cert.pem is ordered again at the next look.
        server = start(env(SITE_ACME_DOMAINS=f"{a},{b}", SITE_ACME_CHECK_SECS="1"))
        check("acme: using saved certificate" in server.stderr_text(), "started from the saved one")
        os.remove(cert)
        check(wait_text(server, "acme: renewed certificate is now in use"), "a deleted cert.pem is ordered again")
        check(os.path.exists(cert), "cert.pem written again")
        server.stop()
        check(first_pem != open(cert).read(), "a new certificate on disk")


if __name__ == "__main__":
    main()

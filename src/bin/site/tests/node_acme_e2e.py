"""ACME hosts in node mode end to end: QvServer --config against the pebble test peer. One host's
names make three groups (a "www." pair with an upper-case name, a second name, and a third whose
address has nothing listening): each group that can be validated is ordered into its own folder
and served by server name once its order completes, without a restart, with a chain that
verifies against pebble's root; the third fails with the first back-off and leaves the others
served; on plain HTTP a name with a certificate is redirected and one without is served; a
second start loads the groups from disk and orders only the one without. Also a pair the
host's names share, a CA file that doesn't trust pebble's listener, and the public authority's
refusal of names it can't certify."""
import json
import os
import subprocess

from node_modes_e2e import Node, free_port
from site_acme_e2e import DIRECTORY, PEBBLE_DIR, loopback, pebble_root, set_dns
from site_support import TempDir, check, check_eq, curl, finish, write


def node_folder(root, domains, ip, https, acme, redirect=True):
    """server.json with `acme` and the host "shop" (plain HTTP on ip:5002, where pebble
    validates, and HTTPS on ip:https)."""
    write(os.path.join(root, "server.json"),
          json.dumps({"schema": 1, "acme": acme, "hosts": [{"name": "shop", "root": "sites/shop"}]}))
    host = {"schema": 1, "name": "shop", "domains": domains, "default": True,
            "listen": {"http": [f"{ip}:5002"], "https": [f"{ip}:{https}"]},
            "certificate": {"acme": True}, "redirect_http": redirect}
    write(os.path.join(root, "sites", "shop", "private", "config", "host.json"), json.dumps(host))
    write(os.path.join(root, "sites", "shop", "index.html"), "site shop")
    return os.path.join(root, "server.json")


def served_pem(ip, port, name, out_path):
    p = subprocess.run(["openssl", "s_client", "-connect", f"{ip}:{port}", "-servername", name, "-showcerts"],
                       input=b"", capture_output=True, timeout=20)
    text = p.stdout.decode(errors="replace")
    first = text.find("-----BEGIN CERTIFICATE-----")
    if first < 0:
        return None
    end = text.find("-----END CERTIFICATE-----", first) + len("-----END CERTIFICATE-----")
    write(out_path, text[first:end] + "\n")
    return text[first:end]


def groups_ordered_served_and_loaded():
    ip, nowhere = loopback("node_acme_e2e"), loopback("node_acme_e2e_nowhere")
    label = f"n{os.getpid()}"
    a, www, b, c = f"a.{label}.test", f"WWW.a.{label}.test", f"b.{label}.test", f"c.{label}.test"
    for name in (a, www.lower(), b):  # the authority asks its DNS in lower case
        set_dns(name, ip)
    set_dns(c, nowhere)
    try:
        with TempDir() as root:
            root0 = os.path.join(root, "roots0.pem")
            pebble_root(root0)
            https = free_port()
            acme = {"directory": DIRECTORY, "ca": os.path.join(PEBBLE_DIR, "test-root.pem"), "state": "acme"}
            config = node_folder(root, [a, www, b, c], ip, https, acme)
            state = os.path.join(root, "acme", "shop", "localhost_14000")

            node = Node(["--config", config])
            check(node.wait_for(r"\[shop\] serving ") is not None, f"started: {node.err()}")
            for group in (f"{a}, www.{a}", b, c):
                check(node.wait_for(rf"\[shop\] acme: {group}: no certificate yet; requesting one") is not None,
                      f"cert.loaded for {group}: {node.err()}")
            check(node.wait_for(rf"\[shop\] acme: b\.{label}\.test: the new certificate is in use", 60) is not None,
                  f"b ordered: {node.err()}")
            check(node.wait_for(rf"\[shop\] acme: a\.{label}\.test, www\.a\.{label}\.test: the new certificate "
                                "is in use", 60) is not None, f"a and www.a ordered: {node.err()}")
            failed = node.wait_for(rf"\[shop\] acme: c\.{label}\.test: the request failed; it has no certificate, "
                                   r"so it is not served over HTTPS; the host's other names are not affected; "
                                   r"next try in 15 minutes: .+", 60)
            check(failed is not None, f"c fails with the first back-off: {node.err()}")

            # Each group in its own folder (named by its smallest name), a pair that verifies.
            for folder, name in ((a, a), (b, b)):
                cert = os.path.join(state, folder, "cert.pem")
                check(os.path.exists(cert) and os.path.exists(os.path.join(state, folder, "cert-key.pem")),
                      f"{folder} holds its files")
            check(not os.path.exists(os.path.join(state, c, "cert.pem")), "c has no certificate")

            # Served by server name without a restart; curl verifies the chain against pebble's root.
            for name in (a, www.lower(), b):
                rc, out, err = curl(["--cacert", root0, "--resolve", f"{name}:{https}:{ip}",
                                     f"https://{name}:{https}/"])
                check_eq((rc, out), (0, "site shop"), f"{name} over HTTPS: {err}")
                served = os.path.join(root, f"served-{name}.pem")
                check(served_pem(ip, https, name, served) is not None, f"{name} presents a certificate")
                own = os.path.join(state, a if name != b else b, "cert.pem")
                chain = subprocess.run(["openssl", "verify", "-CAfile", root0, "-untrusted", own, served],
                                       capture_output=True, text=True, timeout=20)
                check_eq(chain.stdout, f"{served}: OK\n", f"{name}'s chain: {chain.stderr}")

            # Plain HTTP: a name with a certificate is redirected, one without is served.
            rc, out, _ = curl(["-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "--resolve",
                               f"{a}:5002:{ip}", f"http://{a}:5002/x"])
            check_eq(out, f"308 https://{a}:{https}/x", "a is redirected")
            rc, out, _ = curl(["--resolve", f"{c}:5002:{ip}", f"http://{c}:5002/"])
            check_eq(out, "site shop", "c is served on plain HTTP")
            check_eq(node.stop(), 0, "stopped")

            # A second start loads both certificates from disk and orders only the group without one.
            node = Node(["--config", config])
            check(node.wait_for(r"\[shop\] serving ") is not None, f"started again: {node.err()}")
            for group in (f"{a}, www.{a}", b):
                check(node.wait_for(rf"\[shop\] acme: {group}: its own certificate, valid for \d+ more days")
                      is not None, f"{group} loaded from disk: {node.err()}")
            node.wait_for(rf"\[shop\] acme: c\.{label}\.test: the request failed", 60)
            requested = [line for line in node.err().splitlines() if "acme: requesting a certificate for" in line]
            check_eq(len(requested), 1, f"only c is ordered again: {requested}")
            check(f"for {c} from" in (requested or [""])[0], f"the order is c's: {requested}")
            check_eq(node.stop(), 0, "stopped again")
    finally:
        for name in (a, www.lower(), b, c):
            set_dns(name, "")


def shared_pair_starts_shared():
    """A pair made with openssl for the first group in the host's own folder: that group is served
    with it at once, and only the other group is ordered."""
    ip = loopback("node_acme_e2e")
    label = f"s{os.getpid()}"
    a, b = f"a.{label}.test", f"b.{label}.test"
    for name in (a, b):
        set_dns(name, ip)
    try:
        with TempDir() as root:
            https = free_port()
            acme = {"directory": DIRECTORY, "ca": os.path.join(PEBBLE_DIR, "test-root.pem"), "state": "acme"}
            config = node_folder(root, [a, f"www.{a}", b], ip, https, acme)
            folder = os.path.join(root, "acme", "shop", "localhost_14000")
            os.makedirs(folder)
            made = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                   "-nodes", "-keyout", os.path.join(folder, "cert-key.pem"), "-out",
                                   os.path.join(folder, "cert.pem"), "-days", "30", "-subj", f"/CN={a}",
                                   "-addext", f"subjectAltName=DNS:{a},DNS:www.{a}"], capture_output=True, timeout=30)
            check_eq(made.returncode, 0, f"the shared pair: {made.stderr}")
            node = Node(["--config", config])
            check(node.wait_for(rf"\[shop\] acme: {a}, www\.{a}: the certificate the host's names shared, valid "
                                r"for (29|30) more days") is not None, f"the first group starts shared: {node.err()}")
            check(node.wait_for(rf"\[shop\] acme: {b}: the new certificate is in use", 60) is not None,
                  f"the other group is ordered: {node.err()}")
            requested = [line for line in node.err().splitlines() if "acme: requesting a certificate for" in line]
            check_eq(requested, [f"[shop] acme: requesting a certificate for {b} from {DIRECTORY}"], "one order")
            p = subprocess.run(["openssl", "s_client", "-connect", f"{ip}:{https}", "-servername", f"www.{a}"],
                               input=b"", capture_output=True, timeout=20)
            check(f"subject=CN = {a}" in p.stdout.decode(errors="replace"), "the shared pair is served")
            check(not os.path.exists(os.path.join(folder, a)), "the shared group has no folder of its own yet")
            check_eq(node.stop(), 0, "stopped")
    finally:
        for name in (a, b):
            set_dns(name, "")


def untrusted_authority():
    """A CA file that doesn't hold the root of pebble's listener: the order's error says why."""
    ip = loopback("node_acme_e2e")
    with TempDir() as root:
        unrelated = os.path.join(root, "unrelated.pem")
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-nodes", "-keyout", os.path.join(root, "k.pem"), "-out", unrelated, "-days", "2",
                               "-subj", "/CN=unrelated"], capture_output=True, timeout=30)
        check_eq(made.returncode, 0, "unrelated root made")
        acme = {"directory": DIRECTORY, "ca": unrelated, "state": "acme"}
        config = node_folder(root, [f"u{os.getpid()}.test"], ip, free_port(), acme)
        node = Node(["--config", config])
        m = node.wait_for(r"\[shop\] acme: u\d+\.test: the request failed; .*next try in 15 minutes: (.+)", 30)
        check(m is not None and "certificate verify failed" in m.group(1), f"the verification failure: {node.err()}")
        check_eq(node.stop(), 0, "stopped")


def public_authority_refuses_internal_names():
    """With the public authority's directory (the default), a host whose names are all internal is
    refused; with pebble's it starts (above)."""
    ip = loopback("node_acme_e2e")
    with TempDir() as root:
        config = node_folder(root, [f"p{os.getpid()}.test"], ip, free_port(), {"state": "acme"})
        node = Node(["--config", config])
        node.wait_for(r"none of the domains can get a public certificate", 20)
        check("none of the domains can get a public certificate" in node.err(), f"refused: {node.err()}")
        check("acme: requesting" not in node.err(), "nothing ordered")
        node.stop()


if __name__ == "__main__":
    groups_ordered_served_and_loaded()
    shared_pair_starts_shared()
    untrusted_authority()
    public_authority_refuses_internal_names()
    finish()

"""Single-site mode over HTTPS end to end: the throw-away self-signed certificate checked by curl
and openssl s_client, certificate files, HSTS, and the 308 redirect of the plain listener."""
import os
import signal
import subprocess

from site_support import Running, TempDir, check, check_eq, clean_env, curl, finish, run, write


def headers_of(text):
    lines = text.replace("\r\n", "\n").split("\n")
    return {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}, lines[0]


def self_signed(site, cwd):
    env = clean_env(SITE_ROOT=site, SITE_NO_MODEL="1", SITE_HTTP="127.0.0.1:0", SITE_HTTPS="127.0.0.1:0",
                    SITE_SELF_SIGNED="1", SITE_HSTS="1")
    server = Running(env, cwd, expect_listeners=2)
    pem_path = os.path.join(cwd, "self-signed.pem")
    try:
        err = server.stderr_text()
        check(err.startswith("using a throw-away self-signed certificate (written to self-signed.pem) - testing only\n"),
              f"warning line: {err!r}")
        check_eq((len(server.ports["http"]), len(server.ports["https"])), (1, 1), "one listener of each kind")
        with open(pem_path) as f:
            pem = f.read()
        check(pem.startswith("-----BEGIN CERTIFICATE-----") and "PRIVATE KEY" not in pem,
              "self-signed.pem holds the certificate, not the key")
        tls_port = server.ports["https"][0]
        plain_port = server.ports["http"][0]

        rc, out, e = curl(["-i", "--cacert", pem_path, f"https://localhost:{tls_port}/"])
        h, status_line = headers_of(out)
        check(rc == 0 and status_line.startswith("HTTP/1.1 200"), f"curl over https: {rc} {e} {status_line}")
        check(out.endswith("<h1>demo</h1>\n"), "index over https")
        check("max-age=" in h.get("strict-transport-security", ""), f"HSTS on the TLS listener: {h}")
        rc, out, e = curl(["--cacert", pem_path, f"https://127.0.0.1:{tls_port}/"])
        check(rc == 0, f"the certificate names 127.0.0.1 too: {e}")
        rc, out, e = curl([f"https://localhost:{tls_port}/"])
        check(rc != 0, "without --cacert curl refuses the throw-away certificate")

        rc, out, e = curl(["-i", f"http://localhost:{plain_port}/a/b.html?x=1"])
        h, status_line = headers_of(out)
        check(status_line.startswith("HTTP/1.1 308"), f"redirect status: {status_line}")
        check_eq(h.get("location"), f"https://localhost:{tls_port}/a/b.html?x=1", "redirect Location")
        check("strict-transport-security" not in h, "no HSTS on the plain listener")

        p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{tls_port}", "-servername", "localhost",
                            "-CAfile", pem_path, "-verify_return_error", "-alpn", "http/1.1", "-ign_eof"],
                           input=b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                           capture_output=True, timeout=20)
        text = p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
        check(p.returncode == 0, f"openssl s_client: {text}")
        check("Verify return code: 0 (ok)" in text, "openssl verifies the certificate")
        check("HTTP/1.1 200" in text and "<h1>demo</h1>" in text, "openssl gets the page")
        check("ALPN protocol: http/1.1" in text, "ALPN http/1.1")
    finally:
        status = server.stop()
    check_eq(status, 0, "stop status")

    server = Running(env, cwd, expect_listeners=2)
    server.stop()
    with open(pem_path) as f:
        check(f.read() != pem, "a new certificate at every start")


def certificate_files(site, cwd):
    cert, key = os.path.join(cwd, "c.pem"), os.path.join(cwd, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True, timeout=30)
    env = clean_env(SITE_ROOT=site, SITE_NO_MODEL="1", SITE_HTTP="127.0.0.1:0", SITE_HTTPS="127.0.0.1:0",
                    SITE_CERT=cert, SITE_KEY=key, SITE_HSTS="true")
    server = Running(env, cwd, expect_listeners=2)
    try:
        rc, out, e = curl(["-i", "--cacert", cert, f"https://localhost:{server.ports['https'][0]}/"])
        h, status_line = headers_of(out)
        check(rc == 0 and status_line.startswith("HTTP/1.1 200"), f"certificate files: {e}")
        check("strict-transport-security" not in h, "SITE_HSTS=true leaves HSTS off")
    finally:
        check_eq(server.stop(), 0, "stop status")

    env["SITE_KEY"] = os.path.join(cwd, "missing.pem")
    status, out, err = run([], env=env, cwd=cwd)
    check(status == 1 and f"Error: key file {env['SITE_KEY']} (SITE_KEY) can't be read\n" in err
          and "listening on https" not in err,
          f"an unreadable key stops the start: {err!r}")

    # The key of another certificate: both files and their variables are named.
    env["SITE_KEY"] = os.path.join(cwd, "other-key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                    env["SITE_KEY"]], check=True, capture_output=True, timeout=30)
    status, out, err = run([], env=env, cwd=cwd)
    check_eq((status, err), (1, f"Error: loading the certificate from {cert} (SITE_CERT) and its key from "
                                f"{env['SITE_KEY']} (SITE_KEY)\n\nCaused by:\n    the private key does not belong to "
                                "the first certificate of the chain\n"), "a key of another certificate")


with TempDir() as d, TempDir() as cwd:
    site = os.path.realpath(d)
    write(os.path.join(site, "index.html"), "<h1>demo</h1>\n")
    write(os.path.join(site, "a", "b.html"), "b\n")
    self_signed(site, cwd)
    certificate_files(site, cwd)
finish()

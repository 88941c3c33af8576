"""Single-site mode over plain HTTP end to end: every environment error text, the listeners and
pool size the variables give, the site handler's answers through curl, and the stop by SIGINT
and SIGTERM while a request is running."""
import os
import signal
import socket
import time

from site_support import Running, TempDir, check, check_eq, clean_env, curl, finish, run, write

NOT_SET = "the environment variable is not set"
NO_SOURCE = "Error: SITE_HTTPS needs SITE_ACME_DOMAINS, or SITE_CERT and SITE_KEY, or SITE_SELF_SIGNED=1\n"


def caused(message, cause):
    return f"Error: {message}\n\nCaused by:\n    {cause}\n"


def environment_errors(site):
    base = dict(SITE_ROOT=site, SITE_NO_MODEL="1", SITE_HTTP="127.0.0.1:0")
    bad_address = "invalid socket address {} (expected an IP address and a port, such as 127.0.0.1:8080 or [::1]:8080)"
    cases = [
        (dict(SITE_HTTP=""), caused("SITE_HTTP", "no address given")),
        (dict(SITE_HTTP=" , ,"), caused("SITE_HTTP", "no address given")),
        (dict(SITE_HTTP="127.0.0.1:80,localhost:80"), caused("SITE_HTTP", bad_address.format("localhost:80"))),
        (dict(SITE_WORKERS="8 "), caused("SITE_WORKERS", 'invalid digit found in "8 "')),
        (dict(SITE_WORKERS="-8"), caused("SITE_WORKERS", 'invalid digit found in "-8"')),
        (dict(SITE_WORKERS="+"), caused("SITE_WORKERS", 'invalid digit found in "+"')),
        (dict(SITE_WORKERS=""), caused("SITE_WORKERS", "cannot parse a number from an empty text")),
        (dict(SITE_WORKERS="18446744073709551616"), caused("SITE_WORKERS", "number too large to fit in 64 bits")),
        (dict(SITE_HTTPS=""), caused("SITE_HTTPS", "no address given")),
        (dict(SITE_HTTPS="[::1]"), caused("SITE_HTTPS", bad_address.format("[::1]"))),
        (dict(SITE_HTTPS="127.0.0.1:0"), NO_SOURCE),
        (dict(SITE_HTTPS="127.0.0.1:0", SITE_SELF_SIGNED="true"), NO_SOURCE),
        (dict(SITE_HTTPS="127.0.0.1:0", SITE_CERT="c.pem"), caused("SITE_KEY", NOT_SET)),
        # A file that can't be read is named with its variable before anything listens.
        (dict(SITE_HTTPS="127.0.0.1:0", SITE_CERT="c.pem", SITE_KEY="k.pem"),
         caused("certificate file c.pem (SITE_CERT) can't be read", "No such file or directory")),
        (dict(SITE_HTTPS="127.0.0.1:0", SITE_CERT="/dev/null", SITE_KEY="k.pem"),
         caused("key file k.pem (SITE_KEY) can't be read", "No such file or directory")),
        (dict(SITE_HTTPS="127.0.0.1:0", SITE_ACME_DOMAINS="a.example", SITE_ACME_CHECK_SECS="12h"),
         caused("SITE_ACME_CHECK_SECS", 'invalid digit found in "12h"')),
        # ACME wins over the other sources; an empty domain list is refused by the server.
        (dict(SITE_HTTPS="127.0.0.1:0", SITE_ACME_DOMAINS=" , ", SITE_SELF_SIGNED="1", SITE_CERT="c"),
         "serving {site}\nError: ACME needs at least one domain\n"),
    ]
    with TempDir() as cwd:
        for extra, want in cases:
            env = clean_env(**{**base, **extra})
            status, out, err = run([], env=env, cwd=cwd)
            check_eq((status, err), (1, want.format(site=site)), f"error for {extra}")
        check(not os.path.exists(os.path.join(cwd, "self-signed.pem")), "no certificate made on the way to an error")

        # An authority that can't be reached ends the start after the plain listener opened
        # (for the challenges) and before any HTTPS listener.
        status, out, err = run([], env=clean_env(**base, SITE_HTTPS="127.0.0.1:0", SITE_ACME_DOMAINS="a.example",
                                                 SITE_ACME_DIRECTORY="https://127.0.0.1:1/dir",
                                                 SITE_ACME_STATE=os.path.join(cwd, "acme")), cwd=cwd)
        check(status == 1 and "http listening on http://" in err and "\nError: " in err, f"ACME, CA down: {err!r}")
        check("https listening" not in err, "no HTTPS listener without a certificate")
        check("stopped listening on http://" in err, "the plain listener stopped again")
        check_eq(out, "model API disabled (SITE_NO_MODEL=1)\n", "the model line goes to standard output")

        # An address another program holds is named with the variable it came from.
        with socket.socket() as held, TempDir() as elsewhere:  # the self-signed certificate goes there
            held.bind(("127.0.0.1", 0))
            held.listen()
            taken = f"127.0.0.1:{held.getsockname()[1]}"
            for variable, scheme, extra in (("SITE_HTTP", "http", {}),
                                            ("SITE_HTTPS", "https", {"SITE_SELF_SIGNED": "1"})):
                status, out, err = run([], env=clean_env(**{**base, variable: taken, **extra}), cwd=elsewhere)
                check(status == 1 and f"Error: binding {scheme}://{taken} ({variable})\n" in err, f"{variable} held: {err!r}")

        missing = os.path.join(cwd, "no-such-folder")
        status, out, err = run([], env=clean_env(**{**base, "SITE_ROOT": missing}), cwd=cwd)
        check_eq((status, err), (1, caused(f"site folder {missing} (SITE_ROOT)", "No such file or directory")), "missing root")
        status, out, err = run([], env=clean_env(**{**base, "SITE_ROOT": ""}), cwd=cwd)
        check(status == 1 and err.startswith("Error: site folder  (SITE_ROOT)\n"), f"empty SITE_ROOT: {err!r}")

        # Without SITE_NO_MODEL=1 the model folder must load; nothing listens before that. A
        # missing folder or file adds a line after the error: the files looked for, and the way
        # to run without the model.
        advice = ("the model API loads qwen2.5-0.5b-instruct-q8_0.gguf and tokenizer.json from {}; "
                  "SITE_NO_MODEL=1 runs the site without the model API\n")
        for no_model in (None, "true", " 1"):
            env = clean_env(SITE_ROOT=site, SITE_HTTP="127.0.0.1:0")
            if no_model is not None:
                env["SITE_NO_MODEL"] = no_model
            status, out, err = run([], env=env, cwd=cwd)
            check_eq((status, out, err),
                     (1, "", "Error: loading the model from models\n\nCaused by:\n"
                             "    0: opening models/qwen2.5-0.5b-instruct-q8_0.gguf\n"
                             "    1: No such file or directory\n" + advice.format("models")),
                     f"model folder with SITE_NO_MODEL={no_model!r}")
        # The model file there but not the tokenizer; then both there, but not a model: the
        # error alone.
        models = os.path.join(cwd, "m")
        write(os.path.join(models, "qwen2.5-0.5b-instruct-q8_0.gguf"), "not a model")
        env = clean_env(SITE_ROOT=site, SITE_HTTP="127.0.0.1:0", INTERP_MODEL_DIR=models)
        status, out, err = run([], env=env, cwd=cwd)
        check(status == 1 and err.startswith(f"Error: loading the model from {models}\n") and
              err.endswith("\n" + advice.format(models)), f"no tokenizer: {err!r}")
        write(os.path.join(models, "tokenizer.json"), "{}")
        status, out, err = run([], env=env, cwd=cwd)
        check(status == 1 and err.startswith(f"Error: loading the model from {models}\n") and
              "SITE_NO_MODEL" not in err, f"both files there: {err!r}")


def headers_of(text):
    lines = text.replace("\r\n", "\n").split("\n")
    return {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}, lines[0]


def serving(site):
    with TempDir() as cwd:
        env = clean_env(SITE_ROOT=site, SITE_NO_MODEL="1", SITE_HTTP=" 127.0.0.1:0 , ,[::1]:0",
                        SITE_WORKERS="+8", SITE_HSTS="1")
        server = Running(env, cwd, expect_listeners=2)
        try:
            err = server.stderr_text()
            check(err.startswith(f"serving {site}\n"), f"serving line: {err!r}")
            check_eq(err.count("(8 workers)"), 2, "two plain listeners with 8 workers each")
            check_eq(len(server.ports["http"]), 2, "two plain listeners")
            port = server.ports["http"][0]
            base = f"http://127.0.0.1:{port}"

            rc, out, _ = curl(["-i", base + "/"])
            h, status_line = headers_of(out)
            check(status_line.startswith("HTTP/1.1 200"), status_line)
            check(out.endswith("<h1>demo</h1>\n"), "index body")
            check_eq((h.get("x-content-type-options"), h.get("referrer-policy"), h.get("x-frame-options")),
                     ("nosniff", "strict-origin-when-cross-origin", "SAMEORIGIN"), "the three headers on a file")
            check("vary" not in h and h.get("cache-control") != "no-store", "no API headers on a file")
            check_eq(h.get("server"), "QvServer", "Server header")
            check("x-request-id" in h and "date" in h, "X-Request-Id and Date")
            check("strict-transport-security" not in h, "no HSTS over plain HTTP")

            rc, out, _ = curl(["-i", f"http://[::1]:{server.ports['http'][1]}/api/health"])
            h, status_line = headers_of(out)
            check(status_line.startswith("HTTP/1.1 404"), status_line)
            check(out.endswith('{"error":"the model API is not enabled on this server"}'), out)
            check_eq((h.get("content-type"), h.get("cache-control"), h.get("vary")),
                     ("application/json", "no-store", "Origin"), "API headers")

            rc, out, _ = curl(["-i", "-X", "OPTIONS", "-H", "Origin: http://localhost:8000", base + "/api/next"])
            h, status_line = headers_of(out)
            check(status_line.startswith("HTTP/1.1 204"), status_line)
            check_eq((h.get("access-control-allow-methods"), h.get("access-control-allow-headers"),
                      h.get("access-control-max-age"), h.get("access-control-allow-origin")),
                     ("GET, POST", "Content-Type", "3600", "http://localhost:8000"), "preflight headers")
            rc, out, _ = curl(["-i", "-X", "OPTIONS", base + "/api/next"])
            check(out.startswith("HTTP/1.1 403") and out.endswith("403 Forbidden\n"), "preflight without Origin")

            rc, out, _ = curl(["-i", base + "/apix"])
            h, status_line = headers_of(out)
            check(status_line.startswith("HTTP/1.1 404") and "vary" not in h, "/apix goes to the static files")
        finally:
            status = server.stop(signal.SIGTERM)
        check_eq(status, 0, "SIGTERM ends with status 0")
        check("stopping...\n" in server.stderr_text(), "stopping... on SIGTERM")


def stop_while_a_request_runs(site):
    size = 24 << 20
    write(os.path.join(site, "big.txt"), "x" * size)
    with TempDir() as cwd:
        env = clean_env(SITE_ROOT=site, SITE_NO_MODEL="1", SITE_HTTP="127.0.0.1:0", SITE_WORKERS="0")
        server = Running(env, cwd, expect_listeners=1)
        check("(0 workers)" in server.stderr_text(), "SITE_WORKERS=0 is accepted")
        port = server.ports["http"][0]
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.sendall(b"GET /big.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        got = sock.recv(4096)
        check(got.startswith(b"HTTP/1.1 200"), "the download started")
        server.proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
        server.proc.send_signal(signal.SIGINT)  # a second Ctrl+C changes nothing
        time.sleep(0.3)
        check("stopping...\n" in server.stderr_text(), "stopping... within the watcher's 100 ms")
        check(server.proc.poll() is None, "the server drains the running request before it ends")
        total = len(got)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            total += len(chunk)
        sock.close()
        head_len = got.find(b"\r\n\r\n") + 4
        check_eq(total - head_len, size, "the running request was answered in full")
        status = server.stop(signal.SIGINT)
        check_eq(status, 0, "SIGINT ends with status 0")
        err = server.stderr_text()
        check_eq(err.count("stopping...\n"), 1, "stopping... once")
        check(err.index("stopping...") < err.index("stopped listening"), "stopping... comes before the drain")


def demo_site():
    demo = os.path.join(os.environ["QV_SOURCE_DIR"], "examples", "demo-site")
    with TempDir() as cwd:
        server = Running(clean_env(SITE_ROOT=demo, SITE_NO_MODEL="1", SITE_HTTP="127.0.0.1:0"), cwd, 1)
        try:
            base = f"http://127.0.0.1:{server.ports['http'][0]}"
            for path, ctype in (("/", "text/html"), ("/style.css", "text/css"), ("/images/tiles.png", "image/png"),
                                ("/images/logo.svg", "image/svg+xml")):
                rc, out, _ = curl(["-o", "/dev/null", "-w", "%{http_code} %{content_type}", base + path])
                code, _, got_type = out.partition(" ")
                check(code == "200" and got_type.startswith(ctype), f"demo site {path}: {out}")
        finally:
            check_eq(server.stop(), 0, "demo site stop")


demo_site()
with TempDir() as d:
    site = os.path.realpath(d)
    write(os.path.join(site, "index.html"), "<h1>demo</h1>\n")
    environment_errors(site)
    serving(site)
    stop_while_a_request_runs(site)
finish()

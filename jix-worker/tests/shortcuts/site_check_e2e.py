#!/usr/bin/env python3
"""End to end: shortcuts.refresh and shortcuts.icons through the jix_worker program over pipes,
against servers on loopback that this test starts: a plain HTTP server with a page and its icon,
and the TLS peer of the web tests, whose test CA the program must not trust even when the
system's certificate variables point at it."""
import http.server
import json
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "notes"))

import jix_worker_e2e as base  # noqa: E402
from notes_e2e import Session, sqlite  # noqa: E402

check = base.check
PNG = b"\x89PNG\r\n\x1a\n" + b"icon"
SEEN = []


class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802
        SEEN.append(self.path)
        if self.path == "/":
            body, status = b"<html><head><link rel=icon href=/i.png></head></html>", 200
        elif self.path == "/i.png":
            body, status = PNG, 200
        else:
            body, status = b"none", 404
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_refresh(tmp):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    certs = os.path.join(tmp, "certs")
    os.mkdir(certs)
    peer = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "web", "support", "tls_peer.py"), certs],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ports = json.loads(peer.stdout.readline())["ports"]
        stick = os.path.join(tmp, "stick")
        os.mkdir(stick)
        settings = os.path.join(tmp, "machine.json")
        base.write_json(settings, {"database": "\\JIX\\jix.db"})
        env = {"JIX_DRIVES": "E:usb=" + stick, "SSL_CERT_FILE": os.path.join(certs, "ca.pem"), "SSL_CERT_DIR": certs}
        w = Session(["--config", settings], tmp, env)
        w.send({"type": "hello", "contract": [1]})
        manifest = w.read() or {}
        functions = manifest.get("functions", [])
        check("shortcuts.refresh" in functions and "shortcuts.icons" in functions, "refresh and icons are announced")
        w.token = w.result("jix.setup", {"password": "a long enough password", "drive": "E"}).get("token", "")
        db = os.path.join(stick, "JIX", "jix.db")

        plain = w.do("shortcuts.save", {"shortcut": {"name": "plain", "url": "http://127.0.0.1:%d/" % server.server_port}})["id"]
        secure = w.do("shortcuts.save", {"shortcut": {"name": "tls", "url": "https://localhost:%d/" % ports["good"]}})["id"]
        check(SEEN == [], "saving fetches nothing")

        site = w.do("shortcuts.refresh", {"id": plain})
        check(site.get("result") == "ok" and site.get("detail") == "" and site.get("moved_to") == "",
              "the plain site answers ok: %r" % site)
        check(isinstance(site.get("checked_at"), str) and site["checked_at"].endswith("Z"), "checked_at is set")
        check(site.get("icon", "").startswith("data:image/png;base64,"), "the icon is answered")
        check(SEEN == ["/", "/i.png"], "the page and its icon were fetched: %r" % SEEN)
        check(sqlite(db, "SELECT result, icon_type, hex(icon) FROM shortcut WHERE id = %d" % plain)
              == "ok|image/png|" + PNG.hex().upper(), "the drive's file holds the check")

        tls = w.do("shortcuts.refresh", {"id": secure})
        check(tls.get("result") == "no_answer"
              and tls.get("detail") == "certificate verify failed: unable to get local issuer certificate",
              "the test CA isn't trusted through SSL_CERT_FILE or SSL_CERT_DIR: %r" % tls)

        icons = w.do("shortcuts.icons", {"ids": [secure, plain, "x", plain]})
        check([i["id"] for i in icons.get("icons", [])] == [plain, plain], "icons of the ids with one: %r" % icons)
        w.finish()
    finally:
        peer.stdin.close()
        peer.wait(timeout=base.DEADLINE)
        server.shutdown()


def main():
    return base.run_tests("jix-site-check-e2e-", [test_refresh])


if __name__ == "__main__":
    sys.exit(main())

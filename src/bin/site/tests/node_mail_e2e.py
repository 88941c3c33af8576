#!/usr/bin/env python3
"""The node's mail thread end to end: QvServer --config with mail settings and a host whose own
database is a fresh one on the test cluster sends a row queued in that database's outbox
(seeded with psql) to aiosmtpd over STARTTLS with AUTH PLAIN, and marks the row sent; mail
settings whose trust can't be made log "mail can't start" and the node still serves."""
import json
import os
import subprocess
import sys
import time

from node_modes_e2e import Node, free_port, make_config
from site_support import PgDatabase, TempDir, check, check_eq, clean_env, curl, finish, pg_env, write

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QV_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
OUTBOX_TESTS = os.path.join(SOURCE, "qvserver", "tests", "data", "outbox")
MAIL_USER, MAIL_PASSWORD = "mailer", "e2e mail secret"


class SmtpPeer:
    """aiosmtpd with STARTTLS required, on 127.0.0.1, with certificates made for the run."""

    def __init__(self, folder):
        self.folder = folder
        subprocess.run(["bash", os.path.join(OUTBOX_TESTS, "support", "make_mail_certs.sh"), folder], check=True,
                       timeout=60)
        self.proc = subprocess.Popen([sys.executable, os.path.join(OUTBOX_TESTS, "smtp_peer.py"), folder,
                                      os.path.join(folder, "server.pem"), os.path.join(folder, "server-key.pem"),
                                      MAIL_USER, MAIL_PASSWORD, "localhost"], stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def messages(self):
        try:
            with open(os.path.join(self.folder, "messages"), encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


def mail_section(port, ca):
    return {"server": "localhost", "helo": "node.example.com", "from": "outbox@example.com", "port": port,
            "username": MAIL_USER, "password": "${env:QV_MAIL_PASSWORD}", "ca": ca}


def node_env():
    return clean_env(QV_DB_PASSWORD=pg_env()["QV_PG_SUPERUSER_PASSWORD"], QV_MAIL_PASSWORD=MAIL_PASSWORD)


def wait_until(done, seconds):
    deadline = time.monotonic() + seconds
    while not done() and time.monotonic() < deadline:
        time.sleep(0.1)
    return done()


def queued_row_is_sent():
    with TempDir() as d, TempDir() as certs, PgDatabase() as db:
        peer = SmtpPeer(certs)
        try:
            config = make_config(
                d, [("a", ["a.test"], free_port(), {"connection": {"url": db.url, "password": "${env:QV_DB_PASSWORD}"}})],
                {"mail": mail_section(peer.port, os.path.join(certs, "ca.pem"))})

            # A first start makes the host database's tables, so that the row is waiting when
            # the mail thread makes its first pass.
            node = Node(["--config", config], env=node_env())
            check(node.wait_for(r"\[a\] serving a\.test") is not None, f"first start: {node.err()!r}")
            node.stop()
            row = db.psql("INSERT INTO qv_outbox (host, to_address, subject, body) "
                          "VALUES ('a', 'someone@example.com', 'Hello from a', 'The body.') RETURNING id").strip()

            node = Node(["--config", config], env=node_env())
            try:
                check(node.wait_for(r"\[a\] serving a\.test") is not None, f"second start: {node.err()!r}")
                sent = wait_until(lambda: db.psql(f"SELECT status FROM qv_outbox WHERE id = {row}") == "sent\n", 30)
                check(sent, f"the row is marked sent: {db.psql('SELECT status, last_error FROM qv_outbox')!r} "
                            f"{node.err()!r}")
                check_eq(db.psql(f"SELECT attempts, body IS NULL, sent IS NOT NULL FROM qv_outbox WHERE id = {row}"),
                         "1|t|t\n", "one attempt, the body dropped, the time kept")
                messages = peer.messages()
                check_eq(len(messages), 1, "aiosmtpd received one message")
                if messages:
                    m = messages[0]
                    check_eq((m["from"], m["to"], m["login"], m["tls"]),
                             ("outbox@example.com", ["someone@example.com"], MAIL_USER, True),
                             "the envelope, signed in over TLS")
                    check("Subject: Hello from a" in m["data"], f"the subject: {m['data']!r}")
                check(f"message {row} sent" in node.err(), f"mail.sent: {node.err()!r}")
            finally:
                node.stop()
            err = node.err()
            for word in ("mail can't start", "nothing will be sent", MAIL_PASSWORD):
                check(word not in err, f"{word!r} never logged: {err!r}")
        finally:
            peer.stop()


def untrusted_mail_settings_still_serve():
    with TempDir() as d:
        ca = os.path.join(d, "broken-ca.pem")
        write(ca, "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n")
        port = free_port()
        config = make_config(d, [("a", ["a.test"], port, None)], {"mail": mail_section(2525, ca)})
        node = Node(["--config", config], env=node_env())
        try:
            check(node.wait_for(r"\[a\] serving a\.test") is not None, f"started: {node.err()!r}")
            check(node.wait_for(r"mail can't start: .*broken-ca\.pem", 1) is not None,
                  f"mail.unavailable names the file: {node.err()!r}")
            check_eq(curl(["-s", "-H", "Host: a.test", f"http://127.0.0.1:{port}/"])[1], "site a", "the host serves")
        finally:
            status = node.stop()
        check_eq(status, 0, "the node stops at SIGTERM")


if __name__ == "__main__":
    queued_row_is_sent()
    untrusted_mail_settings_still_serve()
    finish()

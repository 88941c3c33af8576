"""The mail server of the SMTP client and outbox tests: aiosmtpd on 127.0.0.1 with STARTTLS
required and AUTH PLAIN only over TLS.

usage: smtp_peer.py RECORD_DIR CERT KEY USER PASSWORD [HOSTNAME]
Prints the port, then serves until it is killed. Recipients starting with "temp" get 451 and
those starting with "perm" 550 at RCPT; a recipient starting with "slow" waits 1 s at DATA.
Every EHLO adds a line to RECORD_DIR/ehlo, every AUTH attempt one to RECORD_DIR/auth, and every
message one JSON line (envelope, authenticated login, content) to RECORD_DIR/messages.
"""
import asyncio
import json
import os
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def main():
    record, cert, key, user, password = sys.argv[1:6]
    hostname = sys.argv[6] if len(sys.argv) > 6 else "127.0.0.1"
    sys.stderr = open(os.path.join(record, "stderr"), "a", buffering=1)

    def append(name, line):
        with open(os.path.join(record, name), "a", encoding="utf-8") as f:
            f.write(line + "\n")

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            append("ehlo", hostname + (" tls" if session.ssl else ""))
            session.host_name = hostname
            return responses

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address.startswith("temp"):
                return "451 4.3.0 try later"
            if address.startswith("perm"):
                return "550 5.1.1 no such mailbox"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if envelope.rcpt_tos and envelope.rcpt_tos[0].startswith("slow"):
                await asyncio.sleep(1)
            login = getattr(session, "qv_login", None)
            append("messages", json.dumps({
                "from": envelope.mail_from, "to": envelope.rcpt_tos, "login": login,
                "tls": bool(session.ssl), "data": envelope.original_content.decode("utf-8", "replace")}))
            return "250 Message accepted"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = mechanism == "PLAIN" and auth_data.login == user.encode() and auth_data.password == password.encode()
        append("auth", f"{mechanism} {auth_data.login.decode()} {'ok' if ok else 'refused'}")
        if ok:
            session.qv_login = auth_data.login.decode()
        return AuthResult(success=ok, handled=False)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    controller = Controller(Handler(), hostname=hostname, port=port, tls_context=ctx, require_starttls=True,
                            authenticator=authenticator, auth_require_tls=True, server_hostname="127.0.0.1",
                            ready_timeout=20)
    controller.start()
    print(port, flush=True)
    try:
        while True:
            asyncio.run(asyncio.sleep(3600))
    finally:
        controller.stop()


if __name__ == "__main__":
    main()

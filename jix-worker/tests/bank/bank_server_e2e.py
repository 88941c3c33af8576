#!/usr/bin/env python3
"""End to end: cards and bank accounts through QvServer. A node folder's host runs the built
jix_worker as its worker, on a JIX_DRIVES test drive, and lists the worker's functions as
function resources behind a page-call route; curl calls them through `?/execute/<name>` and
reads the statuses and bodies that the worker's refusals get."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "src", "bin", "site", "tests"))
sys.path.insert(0, os.path.join(SOURCE, "qvserver", "tests", "calls"))

import bank_e2e as bank  # noqa: E402
from bank_e2e import ACCOUNT_GONE, CARD_GONE, LOCKED, PASSWORD, base  # noqa: E402
from node_modes_e2e import Node, free_port  # noqa: E402
from page_call_client import Site, log_lines  # noqa: E402
from site_support import TempDir, check, check_eq, clean_env, finish, write  # noqa: E402

SIGN_IN = ["jix.setup", "jix.secure_lock", "jix.secure_unlock"]


def make_node_folder(d, http):
    stick = os.path.join(d, "stick")
    os.mkdir(stick)
    machine = os.path.join(d, "machine.json")
    base.write_json(machine, {"database": "\\JIX\\jix.db"})
    worker = {"command": "/usr/bin/env", "args": ["JIX_DRIVES=E:usb=" + stick, os.path.abspath(base.BINARY),
                                                  "--config", machine], "timeout_seconds": 60}
    write(os.path.join(d, "server.json"), json.dumps(
        {"schema": 1, "hosts": [{"name": "s", "root": "sites/s", "worker": worker}]}))
    native = {"source": "function", "adapter": "native", "hosting": "out-of-process"}
    write(os.path.join(d, "sites", "s", "private", "config", "host.json"), json.dumps(
        {"schema": 1, "name": "s", "domains": ["s.test"], "listen": {"http": [f"127.0.0.1:{http}"]},
         "routes": [{"path": "/app", "qv": {}}],
         "resources": {name: native for name in SIGN_IN + bank.FUNCTIONS}}))


def refusal(code, message, retry=False):
    return {"code": code, "error": message, "message": message, "retry": retry, "success": False}


def check_answer(answer, status, body, what):
    """The status, the body's exact text (members in byte order) and the answer's headers."""
    check_eq((answer.status, answer.body), (status, json.dumps(body, separators=(",", ":"), sort_keys=True)), what)
    check_eq(answer.header("Cache-Control"), ["no-store"], f"{what}: no-store")
    check_eq(answer.header("Retry-After"), [], f"{what}: no Retry-After")


def calls(site):
    def call(name, data, token=True):
        return site.call(name, dict(data, token=site.token) if token else data)

    signed = site.call("jix.setup", {"password": PASSWORD, "drive": "E"})
    check_eq(signed.status, 200, f"jix.setup: {signed.body}")
    site.token = signed.json().get("rtn", {}).get("token", "")
    account = call("bank.save", {"account": {"nickname": "Everyday", "bank": "Harbour", "kind": "checking"}})
    check_eq(account.status, 200, f"bank.save: {account.body}")
    account_id = account.json()["rtn"]["id"]
    card = call("cards.save", {"card": {"nickname": "Travel", "issuer": "Northwind", "bank_account": account_id}})
    check_eq(card.status, 200, f"cards.save: {card.body}")
    card_id = card.json()["rtn"]["id"]
    shown = call("bank.get", {"id": account_id})
    check_eq((shown.status, shown.json().get("success"), shown.json().get("rtn", {}).get("nickname")),
             (200, True, "Everyday"), f"bank.get in its envelope: {shown.body}")

    # Each worker refusal under its status, in the envelope that carries the worker's error.
    cases = [
        ("cards.get", {"id": 7.0}, True, 400, refusal("bad_argument", 'give the card\'s "id"')),
        ("bank.get", {"id": str(account_id)}, True, 400, refusal("bad_argument", 'give the account\'s "id"')),
        ("cards.get", {"id": card_id + 1000}, True, 404, refusal("not_found", CARD_GONE)),
        ("bank.purge", {"id": account_id + 1000}, True, 404, refusal("not_found", ACCOUNT_GONE)),
        ("cards.list", {}, False, 401, refusal("unauthorized", "You are not logged in to Ondrel.")),
    ]
    for name, data, token, status, body in cases:
        check_answer(call(name, data, token), status, body, f"{name} {data}")

    # A closed secure area refuses before any argument is read.
    check_eq(call("jix.secure_lock", {}).status, 200, "the secure area closes")
    for name, data in [("cards.get", {"id": card_id}), ("bank.list", {}), ("cards.get", {"id": 7.0})]:
        check_answer(call(name, data), 403, refusal("forbidden", LOCKED), f"{name} {data} while locked")
    check_eq(call("jix.secure_unlock", {"password": PASSWORD}).status, 200, "the secure area opens again")
    again = call("cards.get", {"id": card_id})
    link = again.json().get("rtn", {}).get("bank_link") or {}
    check_eq((again.status, link.get("id")), (200, account_id), f"the card again, with its account: {again.body}")


def main():
    with TempDir() as d:
        http = free_port()
        make_node_folder(d, http)
        node = Node(["--config", os.path.join(d, "server.json")], env=clean_env())
        try:
            check(node.wait_for(r"\[s\] serving s\.test") is not None, f"started: {node.err()!r}")
            check(log_lines(d, "worker.ready", 1, timeout=30), f"the worker is ready: {node.err()!r}")
            site = Site(http, None)
            calls(site)
            check_eq(log_lines(d, "call.failed", 1, timeout=1), [], "a refusal under 500 is no failure")
        finally:
            check_eq(node.stop(), 0, "stopped")
    finish()


if __name__ == "__main__":
    main()

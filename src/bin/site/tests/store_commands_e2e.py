"""The store commands end to end on a data folder: --list-sites, --export, --to-store and
--import with their exact outputs, checked beside the sqlite3 command-line client."""
import json
import os
import stat

from site_support import TempDir, check, check_eq, finish, run, sqlite, write

BOM = "\ufeff"


def make_node(root):
    write(os.path.join(root, "sites/a/private/config/host.json"), json.dumps(
        {"schema": 1, "name": "a", "domains": ["a.example", "www.a.example"], "listen": {"http": ["127.0.0.1:8080"]}}))
    write(os.path.join(root, "sites/b/private/config/host.json"), json.dumps(
        {"schema": 1, "name": "b", "description": "Bee", "domains": ["b.example"],
         "listen": {"http": ["0.0.0.0:80"], "https": ["0.0.0.0:443"]}, "certificate": {"self_signed": True}}))
    settings = {"schema": 1, "node": {"name": "n2"}, "admin": {"plain": True}, "api": {},
                "hosts": [{"name": "a", "root": "sites/a"}, {"name": "b", "root": "sites/b"},
                          {"name": "off", "root": "x", "active": False},
                          {"name": "gone", "root": "nowhere"}]}
    write(os.path.join(root, "server.json"), BOM + BOM + json.dumps(settings))
    write(os.path.join(root, "site-settings/a.json"), '{"accounts": false}')
    return os.path.join(root, "server.json"), settings


def expected_listing(root, recorded_a="the node's settings"):
    return {
        "data_folder": root, "left_out": ["gone", "off"], "node": "n2",
        "port_for_programs": "http://localhost:9442", "server_administration": "http://localhost:9443",
        "sites": [
            {"administration": "http://a.example:8080/qv-admin/", "description": None,
             "domains": ["a.example", "www.a.example"], "links": ["http://a.example:8080", "http://www.a.example:8080"],
             "name": "a", "recorded_in": recorded_a},
            {"administration": "https://b.example/qv-admin/", "description": "Bee", "domains": ["b.example"],
             "links": ["https://b.example"], "name": "b", "recorded_in": "the node's settings"},
        ]}


def listing_and_export(root, config, settings):
    status, out, err = run(["--list-sites", "--config", config])
    check_eq((status, err), (0, ""), "--list-sites status")
    check_eq(json.loads(out), expected_listing(root), "--list-sites listing")
    check(out.startswith('{\n  "data_folder": ') and out.endswith("\n}\n"), "indented listing with a final line feed")

    export = os.path.join(root, "export.json")
    status, out, err = run(["--export", export, "--config", config])
    check_eq((status, err), (0, ""), "--export status")
    check_eq(out, f"exported to {export}: the node's settings, 1 site(s) with chosen settings, 0 site(s) added from "
                  "the pages, 0 node and 0 site administrator(s)\n"
                  "It holds the hashes of the administrators' passwords: keep it as carefully as the store itself.\n"
                  "Not in it, because they are files: the sites' folders, the certificates (acme), the secrets folder "
                  "and the logs.\n"
                  "Not in it either: the tokens for programs, which are made again on the node it is imported into, "
                  "and the node ID, which that node makes anew unless the settings give one.\n", "--export output")
    with open(export) as f:
        text = f.read()
    value = json.loads(text)
    check_eq(value["documents"], {"settings": settings, "site:a": {"accounts": False}},
             "settings still in files are exported as JSON values")
    check_eq(list(value), ["documents", "node_admins", "qvserver_store", "site_admins", "sites"], "member order")
    check_eq(stat.S_IMODE(os.stat(export).st_mode), 0o600, "the export is owner-only")

    status, out, err = run(["--export", os.path.join(root, "no-such-folder", "e.json"), "--config", config])
    check(status == 1 and err.startswith(f"Error: writing {root}/no-such-folder/e.json\n\nCaused by:\n"),
          f"export into a missing folder: {err!r}")


def to_store(root, config):
    db = os.path.join(root, "node.db")
    # The settings are moved only from the node's own folder.
    other = os.path.join(root, "elsewhere", "server.json")
    write(other, json.dumps({"schema": 1, "server_root": "..", "hosts": []}))
    status, out, err = run(["--to-store", "--config", other])
    check_eq((status, out, err), (1, "", f"Error: the settings are moved only when server.json is in the node's own "
                                         f"folder ({root}), since its paths are relative to where it is\n"),
             "--to-store from another folder")
    check(os.path.exists(other), "a refused move leaves the file")

    sqlite(db, "INSERT INTO documents(key, value) VALUES ('site:b', '{\"data\": false}')")
    write(os.path.join(root, "site-settings/b.json"), '{"data": true}')
    status, out, err = run(["--to-store", "--config", config])
    check_eq((status, err), (0, ""), "--to-store status")
    check_eq(out, f"the settings of {config} are now in {db}, with the chosen settings of 2 site(s)\n"
                  f"{config} was renamed server.json.imported. Start the node as before: --config {config} still "
                  "names it.\n", "--to-store output")
    check(not os.path.exists(config) and os.path.exists(config + ".imported"), "server.json set aside")
    check(os.path.exists(os.path.join(root, "site-settings/a.json.imported")) and
          os.path.exists(os.path.join(root, "site-settings/b.json.imported")), "old site files set aside")
    stored = sqlite(db, "SELECT value FROM documents WHERE key = 'settings'")
    check(stored.startswith('{"schema": 1') and BOM not in stored, "settings stored without byte-order marks")
    check_eq(sqlite(db, "SELECT key, value FROM documents WHERE key LIKE 'site:%' ORDER BY key"),
             'site:a|{"accounts": false}\nsite:b|{"data": false}\n', "the store's version of a site wins")

    status, out, err = run(["--to-store", "--config", config])
    check_eq((status, err), (1, f"Error: {config} isn't a file; the node's settings may already be in its store\n"),
             "--to-store again")
    status, out, err = run(["--to-store", "--config", db])
    check_eq((status, err), (1, "Error: the node's store already holds settings\n"), "--to-store on node.db")
    status, out, err = run(["--to-store", "--config", root])
    check_eq(status, 1, "--to-store on a folder")

    # The data folder now names node.db; the listing reads the store.
    sqlite(db, "INSERT INTO sites(name, root, created) VALUES ('a', 'sites/a', '2024-01-01T00:00:00.000Z')")
    status, out, err = run(["--list-sites", "--data", root])
    check_eq(status, 0, f"--list-sites --data: {err}")
    want = expected_listing(root, "the node's store (added in Server administration)")
    check_eq(json.loads(out)["sites"], want["sites"], "a site with a store row is recorded in the store")


def export_and_import(root):
    export = os.path.join(root, "export2.json")
    status, out, err = run(["--export", export, "--data", root])
    check_eq(status, 0, f"--export --data: {err}")
    check("1 site(s) added from the pages" in out and "2 site(s) with chosen settings" in out, out)

    with TempDir() as d:
        new = os.path.join(os.path.realpath(d), "new", "node")
        status, out, err = run(["--import", export, "--data", new, "--config", "ignored.json"])
        db = os.path.join(new, "node.db")
        check_eq((status, out, err), (0, f"imported into {db}\n"
                                         f"Copy the sites' folders, and the acme and secrets folders if the node had "
                                         f"them, into {new} before starting it; paths in the settings are relative to "
                                         f"that folder.\nStart it with: QvServer --data {new}\n", ""), "--import")
        check_eq(sqlite(db, "SELECT key FROM documents ORDER BY key"), "settings\nsite:a\nsite:b\n", "imported documents")
        check_eq(sqlite(db, "SELECT name, root FROM sites"), "a|sites/a\n", "imported sites")
        status, out, err = run(["--import", export, "--data", new])
        check_eq((status, err), (1, "Error: this node's store isn't empty; an export goes into a new node only\n"),
                 "import into a store that isn't empty")

        taken = os.path.join(d, "taken")
        write(os.path.join(taken, "server.json"), "{}")
        status, out, err = run(["--import", export, "--data", taken])
        check_eq((status, err), (1, f"Error: {taken} already has a server.json: an export goes into a new node only\n"),
                 "import beside a server.json")
        check(not os.path.exists(os.path.join(taken, "node.db")), "refused before the store is opened")

        bad = os.path.join(d, "bad.json")
        write(bad, BOM + "{nope")
        status, out, err = run(["--import", bad, "--data", os.path.join(d, "n3")])
        check(status == 1 and err.startswith(f"Error: {bad} is not JSON\n\nCaused by:\n    "), f"not JSON: {err!r}")
        write(bad, BOM + '{"qvserver_store": 1, "documents": {}, "sites": [{"name": "x"}], "node_admins": [], '
                         '"site_admins": []}')
        status, out, err = run(["--import", bad, "--data", os.path.join(d, "n3")])
        check_eq((status, err), (1, "Error: the export is damaged: an entry has no root\n"), "damaged export")
        check_eq(sqlite(os.path.join(d, "n3", "node.db"), "SELECT count(*) FROM sites"), "0\n",
                 "a failed import keeps nothing")
        write(bad, '{"documents": {}}')
        status, out, err = run(["--import", bad, "--data", os.path.join(d, "n4")])
        check_eq((status, err), (1, "Error: this isn't an export of an QvServer store\n"), "not an export")


with TempDir() as d:
    root = os.path.realpath(d)
    config, settings = make_node(root)
    listing_and_export(root, config, settings)
    to_store(root, config)
    export_and_import(root)
finish()

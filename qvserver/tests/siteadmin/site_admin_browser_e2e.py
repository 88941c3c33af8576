#!/usr/bin/env python3
"""Every host's /qv-admin/ in a real browser: headless Chromium driven through chromedriver by
selenium, against QvServer in node mode with loopback hosts that Chromium sends to 127.0.0.1.
A site administrator signs in (the page's own checks first, with no call), sees the menu and
the Overview, switches the data features on and off and sees the site come back with them (and
the Accounts screen come and go), loses the sign-in when the session ends, and signs out; the
console's entry link signs a node administrator in once and leaves the address at once; the
Accounts, Worker program and Back end screens do their jobs on the real site (checked with psql,
the test worker and a supervised python back end whose output holds markup) where the node
answers their calls, and show the call's error where it doesn't yet. States a real node can't
easily be put in run against a scripted server with the same page and panels. The browser's log
is read after every step, and any content security policy report fails the test; screenshots of
every screen in both colour schemes at 1280 and 390 pixels go to the build's test output."""
# Parts run apart: sign_in_and_features entry accounts_menu program_screens scripted_screens scripted_accounts scripted_restarts scripted_switch
import glob
import http.server
import json
import os
import re
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.environ.get("QV_SOURCE_DIR", "."), "src", "bin", "site", "tests"))
sys.path.insert(0, os.path.join(os.environ.get("QV_SOURCE_DIR", "."), "qvserver", "tests", "calls"))
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

import browser_support  # noqa: E402
from browser_support import Browser  # noqa: E402
from node_modes_e2e import free_port  # noqa: E402
from site_support import BINARY_DIR, FAILURES, PgDatabase, TempDir, check, check_eq, finish  # noqa: E402
from site_admin_e2e import add_site_admin, start  # noqa: E402
from console_browser_e2e import set_up  # noqa: E402

SOURCE = os.environ.get("QV_SOURCE_DIR", ".")
POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
          "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
browser_support.SHOTS = os.path.join(BINARY_DIR or ".", "test-output", "site_admin_browser")
PASSWORD = "ann's long password"
# How long an account job may take to be answered: only a bound on a hang. Adding an account or
# setting its password derives the key in 600,000 rounds, each of which allocates in the crypto
# library, and through the sanitizer build's allocator on a loaded machine that takes over a minute.
ANSWER_HANG = 300


def stage(b):
    return b.driver.execute_script("return [...document.querySelectorAll('#mst_stage > qv-panel')].map(p => p.id)")


def menu(b):
    return [e.text for e in b.driver.find_elements(By.CSS_SELECTOR, "#mst_menu button")]


def current(b):
    return [e.text for e in b.driver.find_elements(By.CSS_SELECTOR, "#mst_menu [aria-current='page']")]


def feature_rows(b):
    """(key, state, detail, button labels) of each row of the Overview's features."""
    return b.driver.execute_script(
        "return [...document.querySelectorAll('#ov_features > tr')].map((r) => [r.dataset.key,"
        " r.cells[1].textContent, r.cells[2].textContent,"
        " [...r.querySelectorAll('button')].map((x) => x.textContent)])")


def feature_state(b, key):
    """The state the row of one feature shows, from one look at the page; None without the row."""
    return next((row[1] for row in feature_rows(b) if row[0] == key), None)


def sign_in(b, login, password):
    d = b.driver
    d.find_element(By.ID, "si_login").clear()
    d.find_element(By.ID, "si_login").send_keys(login)
    d.find_element(By.ID, "si_password").clear()
    d.find_element(By.ID, "si_password").send_keys(password + Keys.ENTER)


def node_logs(node):
    """The lines of the node's log files (its events, and each request with its status and time)."""
    found = re.search(r"^logs: (\S+)", node.err(), re.M)
    lines = []
    paths = sorted(glob.glob(os.path.join(found.group(1), "**", "*.jsonl"), recursive=True)) if found else []
    for path in paths:
        with open(path) as f:
            for line in f:
                record = json.loads(line)
                lines.append(f"  {record.get('ts')} {record.get('host') or '-'} {record.get('event')}: "
                             f"{record.get('msg')}")
    return sorted(lines)


def run_browser(node, drive, url):
    """Drives one fresh browser against the node, then stops both; when a check failed or the
    drive broke off, the browser's log, the node's standard error and its log files are printed."""
    b = Browser()
    failed, ended = len(FAILURES), False
    try:
        drive(b, url)
        ended = True
    finally:
        told = not ended or len(FAILURES) > failed
        if told:
            try:
                b.log += b.driver.get_log("browser")
            except WebDriverException:
                pass
            print("the browser's log:", *(f"  {e.get('level')} {e.get('message')}" for e in b.log),
                  sep="\n", file=sys.stderr)
        b.close()
        node.stop()
        if told:
            print("the node's standard error:", node.err(), "the node's logs:", *node_logs(node), sep="\n",
                  file=sys.stderr)


def open_signed_in(b, url):
    b.driver.get(url)
    b.wait("the sign-in", lambda _: b.shown("si_login"))
    sign_in(b, "ann", PASSWORD)


def call_status(b, function):
    """The status of one page call made from the page, past the screens."""
    return b.driver.execute_script(
        "return fetch('/qv-admin/qv?/execute/' + arguments[0], {method: 'POST', headers: {'Content-Type':"
        " 'application/json'}, body: JSON.stringify({function: arguments[0], data: {}})}).then((r) => r.status)",
        function)


def switch(b, key, verb, title, explanation):
    """Opens the asking form of a feature's button, checks it and submits it."""
    d = b.driver
    b.click(f"//tbody[@id='ov_features']/tr[@data-key='{key}']//button")
    b.wait(f"the form for {key}", lambda _: b.shown("ov_ask"))
    check_eq(b.text("ov_ask_title"), f"{verb}: {title}", f"{key}: the form's title")
    check_eq(b.text("ov_ask_what"), explanation + " The site restarts, which takes a few seconds.",
             f"{key}: the form's text")
    check_eq((b.text("ov_go"), d.switch_to.active_element.get_attribute("id")), (verb, "ov_go"),
             f"{key}: the submit button is labelled with the verb and has the focus")
    d.switch_to.active_element.send_keys(Keys.ENTER)
    b.wait(f"{key}: the button says it is working", lambda _: b.text("ov_go") == "Working…" or not b.shown("ov_ask"))


def sign_in_and_features():
    with TempDir() as d:
        port = free_port()
        node, _ = start(d, [("blog", ["blog.localhost"], port, None), ("shop", ["shop.localhost"], port, None)])
        add_site_admin(d, "blog", "ann", "Ann <b>Example</b>", PASSWORD)
        b = Browser()
        try:
            features(b, f"http://blog.localhost:{port}/qv-admin/", f"http://shop.localhost:{port}/qv-admin/")
        finally:
            b.close()
            node.stop()


def features(b, url, other):
    d = b.driver
    # A used (here: made-up) ticket leaves the address before anything is asked, and lapses.
    d.get(url + "#enter=not-a-ticket")
    b.wait("a lapsed entry shows the sign-in", lambda _: b.shown("si_login") and b.shown("si_note"))
    check_eq(b.text("si_note"), "That way in has run out. Open the site again from Server administration, "
             "or sign in here.", "the lapsed line")
    check_eq(d.current_url, url, "the address holds no ticket")
    check_eq(d.title, "Site administration: blog", "the title names the site")
    check_eq((b.text("mst_site"), stage(b)), ("blog", ["signin_pnl"]), "the bar names the site; only the sign-in")
    check(b.shown("mst_menu") is None and b.shown("mst_who") is None, "no menu and no sign-out while signed out")
    check_eq(d.switch_to.active_element.get_attribute("id"), "si_login", "the sign-in focuses the login")
    b.step("the lapsed entry")
    b.shot("signin-1280")

    # The page's own checks come before any call.
    b.calls("login")
    for login, password, focused in (("   ", PASSWORD, "si_login"), ("ann", "", "si_password")):
        d.find_element(By.ID, "si_login").clear()
        d.find_element(By.ID, "si_login").send_keys(login)
        d.find_element(By.ID, "si_password").clear()
        d.find_element(By.ID, "si_password").send_keys(password)
        d.find_element(By.ID, "si_go").click()
        b.wait(f"{login!r}/{password!r} is refused in the page", lambda _: b.text("si_note") == "Give your login and password.")
        check_eq(d.switch_to.active_element.get_attribute("id"), focused, f"{login!r}: the empty one has the focus")
    check_eq(b.calls("login"), 0, "no login call for a blank login or an empty password")
    sign_in(b, "ann", "not the password")
    b.wait("a wrong password is refused", lambda _: b.text("si_note") ==
           "That login and password are not a site administrator of this site.")
    check_eq((d.find_element(By.ID, "si_password").get_attribute("value"), d.switch_to.active_element.get_attribute("id")),
             ("", "si_password"), "the password is cleared and focused")
    b.step("the refusals")

    # Signed in: the menu and the Overview with the site's features.
    sign_in(b, "ann", PASSWORD)
    b.wait("the Overview is shown", lambda _: len(feature_rows(b)) > 0)
    b.step("signed in")
    check_eq(b.text("mst_name"), "Ann <b>Example</b>", "the name is text, not markup")
    check_eq((menu(b), current(b), stage(b)), (["Overview"], ["Overview"], ["overview_pnl"]), "menu and stage")
    check_eq(d.find_element(By.ID, "ov_facts").text.split("\n"),
             ["Site", "blog", "Address", "blog.localhost", "Secure connection", "Off", "Certificate",
              d.find_element(By.CSS_SELECTOR, "#ov_facts dd:last-child").text], "the facts")
    rows = feature_rows(b)
    check_eq([r[0] for r in rows], ["pages", "data", "accounts", "database", "mail", "organizations", "functions",
                                    "forwarding", "landings"], "the features in the summary's order")
    check_eq(rows[1], ["data", "Off", "models, queries and objects are not in use", ["Switch on"]], "the data row")
    check_eq(rows[0][3], [], "web pages have no button")
    check(b.shown("ov_wait") is None, "the waiting line is hidden")
    b.shot("overview-1280")
    check_eq(b.unreadable_cells(scrolling=False), [], "at 1280 every cell lies in the window")
    b.narrow(390, 844)
    check_eq(b.unreadable_cells(), [], "at 390 every cell can be read")
    b.shot("overview-390")
    b.narrow(None)

    # Cancel closes the form; the switch waits until the site is back with the data features.
    b.click("//tbody[@id='ov_features']/tr[@data-key='data']//button")
    b.wait("the form opens", lambda _: b.shown("ov_ask"))
    d.find_element(By.ID, "ov_cancel").click()
    check(b.shown("ov_ask") is None, "Cancel closes the form")
    switch(b, "data", "Switch on", "Framework data features",
           "The site starts answering the framework's calls at /app. Nothing can be read or changed through it "
           "until the site's settings name models, queries or objects.")
    b.wait("the site comes back with the data features on", lambda _: b.shown("ov_ask") is None and
           feature_state(b, "data") == "On", timeout=40)
    b.step("data switched on")
    check_eq((menu(b), current(b)), (["Overview"], ["Overview"]), "the menu is rebuilt on Overview")
    check_eq(feature_rows(b)[1][3], ["Switch off"], "data can be switched off again")
    switch(b, "data", "Switch off", "Framework data features",
           "The site stops answering the framework's calls at /app, and nobody can sign in with the server's accounts.")
    b.wait("the site comes back with the data features off", lambda _: b.shown("ov_ask") is None and
           feature_state(b, "data") == "Off", timeout=40)
    b.step("data switched off")

    # The session ends on the server: the next call brings the sign-in back with its line.
    d.delete_cookie("qv_site_admin")
    b.click("//button[@id='mi_overview']")
    b.wait("an ended session shows the sign-in", lambda _: b.shown("si_note"))
    check_eq((b.text("si_note"), stage(b)), ("Your sign-in has ended. Sign in again.", ["signin_pnl"]),
             "the ended line, and only the sign-in")
    b.step("the session ended")

    # Signing in again opens the page signed in on reload; signing out shows the sign-in with no line.
    sign_in(b, "ann", PASSWORD)
    b.wait("signed in again", lambda _: b.shown("mst_who"))
    d.get(url)
    b.wait("a reload while signed in opens the Overview", lambda _: len(feature_rows(b)) > 0)
    check(b.shown("si_login") is None, "no sign-in on reload")
    d.find_element(By.ID, "mst_out").click()
    b.wait("signing out shows the sign-in", lambda _: b.shown("si_login"))
    check_eq((b.shown("si_note"), b.shown("mst_menu"), stage(b)), (None, None, ["signin_pnl"]),
             "no line, no menu, only the sign-in")
    b.step("signed out")

    # The other site knows nothing of ann's sign-in.
    sign_in(b, "ann", PASSWORD)
    b.wait("signed in for the last time", lambda _: b.shown("mst_who"))
    d.get(other)
    b.wait("the other site shows its sign-in", lambda _: b.shown("si_login"))
    check_eq(d.title, "Site administration: shop", "the other site's title")
    b.step("the other site")


def entry():
    """From the console: "Administer" opens a signed-in tab; site.enter's link signs in once, then lapses."""
    with TempDir() as d:
        port = free_port()
        node, c = start(d, [("blog", ["blog.localhost"], port, None), ("shop", ["shop.localhost"], port, None)],
                        console=True)
        check(node.wait_for(r"administration console on https://") is not None, "the console starts")
        b = Browser()
        try:
            d_ = b.driver
            # "Administer" in the console opens a tab signed in to the site, its address without the ticket.
            d_.get(f"https://localhost:{c.port}/")
            set_up(b, "root", "root's long password", open(os.path.join(d, "admin", "setup-code.txt")).read().strip())
            administer = "//tbody[@id='st_rows']/tr[starts-with(normalize-space(td[1]), 'blog')]//button[.='Administer']"
            b.wait("the console's sites", lambda _: d_.find_elements(By.XPATH, administer))
            console_tab, before = d_.current_window_handle, set(d_.window_handles)
            b.click(administer)
            b.wait("a new tab", lambda _: len(d_.window_handles) == len(before) + 1)
            d_.switch_to.window((set(d_.window_handles) - before).pop())
            b.wait("the tab is signed in", lambda _: b.shown("mst_who") and len(menu(b)) > 0)
            check_eq(b.text("mst_name"), "root (server administrator)", "the top bar names the node's administrator")
            check_eq(d_.current_url, f"http://blog.localhost:{port}/qv-admin/", "the address holds no fragment")
            b.step("entered from the console")
            d_.close()
            d_.switch_to.window(console_tab)
            # The link of site.enter, opened twice: once in, then lapsed.
            status, _, body = c.curl("POST", "/api/login", json.dumps({"name": "root", "password": "root's long password"}))
            check_eq(status, 200, f"root signs in to the console: {body}")
            csrf = json.loads(body).get("csrf", "") if status == 200 else ""
            status, _, body = c.curl("POST", "/qv?/execute/site.enter",
                                     json.dumps({"function": "site.enter", "data": {"name": "blog", "csrf": csrf}}))
            link = json.loads(body).get("url", "") if status == 200 else ""
            check(re.fullmatch(rf"http://blog\.localhost:{port}/qv-admin/#enter=[A-Za-z0-9_-]{{43}}", link),
                  f"the entry link: {body}")
            d_.get(link)
            b.wait("the link signs root in", lambda _: b.shown("mst_who") and len(menu(b)) > 0)
            check_eq(d_.current_url, f"http://blog.localhost:{port}/qv-admin/", "the link's ticket leaves the address")
            d_.delete_cookie("qv_site_admin")
            d_.get("about:blank")  # else only the fragment would change, and the page would stay
            d_.get(link)
            b.wait("the same link again lapses", lambda _: b.shown("si_note"))
            check_eq(b.text("si_note"), "That way in has run out. Open the site again from Server administration, "
                     "or sign in here.", "the lapsed line")
            check_eq(d_.current_url, f"http://blog.localhost:{port}/qv-admin/", "no fragment after a lapsed entry")
            d_.get(f"http://shop.localhost:{port}/qv-admin/")
            b.wait("the other site isn't signed in", lambda _: b.shown("si_login"))
            b.step("lapsed and the other site")
        finally:
            b.close()
            node.stop()


def accounts_menu():
    """Switching the data features on brings the Accounts screen (accounts are on by default and
    the site has a database); switching them off takes it away again."""
    with TempDir() as d, PgDatabase() as shared:
        port = free_port()
        os.environ["QV_E2E_SHARED"] = shared.password
        node, _ = start(d, [("blog", ["blog.localhost"], port, None)],
                        {"connection": {"url": shared.url, "password": "${env:QV_E2E_SHARED}"}})
        add_site_admin(d, "blog", "ann", "Ann", PASSWORD)
        run_browser(node, lambda b, url: accounts(b, url, shared), f"http://blog.localhost:{port}/qv-admin/")


def accounts(b, url, shared):
    d = b.driver
    open_signed_in(b, url)
    b.wait("the Overview", lambda _: len(feature_rows(b)) > 1)
    check_eq(menu(b), ["Overview"], "no Accounts while the data features are off")
    switch(b, "data", "Switch on", "Framework data features",
           "The site starts answering the framework's calls at /app. Nothing can be read or changed through it "
           "until the site's settings name models, queries or objects.")
    b.wait("the menu gains Accounts", lambda _: menu(b) == ["Overview", "Accounts"], timeout=40)
    check_eq((current(b), stage(b)), (["Overview"], ["overview_pnl"]), "the Overview is shown afresh")
    b.step("data on")
    b.click("//button[@id='mi_accounts']")
    b.wait("the Accounts screen", lambda _: b.shown("ac_add") and b.text("ac_count"))
    b.shot("accounts-1280")
    listed = call_status(b, "accounts.list")
    if listed != 200:  # the account calls aren't in this build yet: the screen says what the server said
        check_eq(b.text("ac_count"), "no admin function 'accounts.list'", "the call's error in place of the count")
    else:
        account_jobs(b, shared)
    d.find_element(By.ID, "ac_add").click()
    b.wait("the add form", lambda _: b.shown("ac_form"))
    check_eq((b.text("ac_title"), b.text("ac_go"), b.text("ac_password_label")),
             ("Add an account", "Add account", "Password (at least 12 characters)"), "the add form")
    check_eq(d.switch_to.active_element.get_attribute("id"), "ac_name", "the name has the focus")
    d.find_element(By.ID, "ac_name").send_keys("   ")
    d.find_element(By.ID, "ac_go").click()
    check_eq((b.text("ac_problem"), d.switch_to.active_element.get_attribute("id")),
             ("Fill in the name.", "ac_name"), "a name of spaces is refused in the page")
    d.find_element(By.ID, "ac_name").send_keys("Bo")
    d.find_element(By.ID, "ac_go").click()
    check_eq(b.text("ac_problem"), "Fill in the login.", "then the login")
    d.find_element(By.ID, "ac_login").send_keys("bo@example.com")
    d.find_element(By.ID, "ac_go").click()
    check_eq((b.text("ac_problem"), d.switch_to.active_element.get_attribute("id")),
             ("Fill in a password.", "ac_password"), "then the password")
    d.find_element(By.ID, "ac_cancel").click()
    b.step("the Accounts screen")
    b.click("//button[@id='mi_overview']")
    b.wait("back on the Overview", lambda _: current(b) == ["Overview"] and b.shown("ov_features"))
    switch(b, "data", "Switch off", "Framework data features",
           "The site stops answering the framework's calls at /app, and nobody can sign in with the server's accounts.")
    b.wait("the menu loses Accounts", lambda _: menu(b) == ["Overview"], timeout=40)
    # The Overview's panel is put back once the new menu is drawn: wait for it rather than look once.
    b.wait("the screen falls back to the Overview",
           lambda _: (current(b), stage(b)) == (["Overview"], ["overview_pnl"]))
    b.step("data off")


def account_jobs(b, shared):
    """Each job of the Accounts screen on the site's real qv_users, checked with psql."""
    d = b.driver

    def row(sql):
        return shared.psql(f"SELECT {sql} FROM qv_users WHERE host = 'blog' AND login = 'bo@example.com'").strip()

    def job(button, fill, said):
        if button:
            b.click(f"//tbody[@id='ac_rows']/tr[1]//button[.='{button}']")
        else:
            d.find_element(By.ID, "ac_add").click()
        b.wait(f"the form of {button or 'add'}", lambda _: b.shown("ac_form"))
        for field, value in fill:
            d.find_element(By.ID, field).clear()
            d.find_element(By.ID, field).send_keys(value)
        d.find_element(By.ID, "ac_go").click()
        # The page's answer to the call, its line or its problem, however long the call takes.
        b.wait(f"{button or 'add'}: {said}", lambda _: b.text("ac_said") == said or b.text("ac_problem"),
               timeout=ANSWER_HANG)
        check_eq((b.text("ac_said"), b.shown("ac_problem")), (said, None), f"{button or 'add'} is done")
        b.step(f"the account job {button or 'add'}")

    check_eq(b.text("ac_count"), "0 accounts", "no accounts yet")
    check_eq(b.text("ac_rows"), "This site has no accounts yet.", "the empty table")
    d.find_element(By.ID, "ac_add").click()
    check_eq(b.text("ac_roles"), "This site's definitions name no roles.", "no site roles")
    d.find_element(By.ID, "ac_cancel").click()
    job(None, [("ac_name", "Bo Example"), ("ac_login", "bo@example.com"), ("ac_password", "bo's long password")],
        "The account was added.")
    check_eq((row("name"), row("active"), b.text("ac_count")), ("Bo Example", "t", "1 account"), "added")
    job("Edit", [("ac_name", "Bo B")], "The account was saved.")
    check_eq(row("name"), "Bo B", "saved")
    before = row("password_hash")
    job("New password", [("ac_password", "bo's new long password")], "The new password is set.")
    check(row("password_hash") not in ("", before), "a new password hash")
    job("Switch off", [], "The account is switched off.")
    check_eq((row("active"), d.find_element(By.CSS_SELECTOR, "#ac_rows > tr").get_attribute("class")),
             ("f", "inactive"), "switched off")
    job("Switch on", [], "The account is switched on.")
    check_eq(row("active"), "t", "switched on")


def program_screens():
    with TempDir() as d:
        port, backend_port = free_port(), free_port()
        os.makedirs(os.path.join(d, "sites", "shop", "backend"), exist_ok=True)
        with open(os.path.join(d, "sites", "shop", "backend", "hello.txt"), "w") as f:
            f.write("from the back end")
        worker = {"command": os.path.join(BINARY_DIR, "qv-worker", "qv_test_worker"), "args": [], "timeout_seconds": 10}
        process = {"command": "python3", "args": ["-m", "http.server", "--bind", "127.0.0.1", str(backend_port)],
                   "cwd": "backend"}
        routes = [{"path": "/api", "proxy": {"upstream": f"http://127.0.0.1:{backend_port}", "process": process}}]
        node, _ = start(d, [("shop", ["shop.localhost"], port, {"routes": routes})],
                        {"hosts": [{"name": "shop", "root": "sites/shop", "allow_process": True, "worker": worker}]})
        add_site_admin(d, "shop", "ann", "Ann", PASSWORD)
        run_browser(node, lambda b, url: programs(b, url, port), f"http://shop.localhost:{port}/qv-admin/")


def programs(b, url, port):
    d = b.driver
    open_signed_in(b, url)
    b.wait("the menu", lambda _: len(menu(b)) == 3)
    check_eq(menu(b), ["Overview", "Worker program", "Back end"], "the menu names both programs' screens")
    b.step("signed in")
    answered = call_status(b, "worker.status")

    # The Worker program screen, by keyboard from the menu.
    d.find_element(By.ID, "mi_worker").send_keys(Keys.ENTER)
    b.wait("the Worker program screen", lambda _: b.shown("wk_replace"))
    check_eq(current(b), ["Worker program"], "the current item")
    if answered == 200:
        b.wait("the worker's state", lambda _: "Running" in (b.text("wk_facts") or ""))
        d.find_element(By.ID, "wk_replace").click()
        d.find_element(By.ID, "wk_go").click()
        b.wait("the replacement", lambda _: b.text("wk_said") == "A fresh copy of the program is running.", timeout=30)
        check("Times it was started again\n1" in b.text("wk_facts"), f"the count rose: {b.text('wk_facts')!r}")
    else:  # the worker's calls aren't in this build yet: the screen says what the server said
        b.wait("the worker's refusal", lambda _: b.shown("wk_said"))
        check_eq((b.text("wk_said"), b.driver.find_element(By.ID, "wk_said").get_attribute("class")),
                 ("no admin function 'worker.status'", "note bad"), "the call's error in the status line")
    b.step("the Worker program screen")
    b.shot("worker-1280")
    d.find_element(By.ID, "wk_replace").click()
    b.wait("the replacement form", lambda _: b.shown("wk_ask"))
    check_eq(d.switch_to.active_element.get_attribute("id"), "wk_go", "the submit button has the focus")
    d.find_element(By.ID, "wk_cancel").click()
    check(b.shown("wk_ask") is None, "Cancel closes it")

    # The Back end screen.
    b.click("//button[@id='mi_backend']")
    b.wait("the Back end screen", lambda _: b.text("be_routes"))
    check_eq(stage(b), ["overview_pnl", "worker_pnl", "backend_pnl"], "screens stay on the stage once loaded")
    if answered == 200:
        b.wait("the route", lambda _: (b.text("be_routes") or "").startswith("/api"))
        d.find_element(By.ID, "be_restart").click()
        d.find_element(By.ID, "be_go").click()
        b.wait("the restart", lambda _: b.text("be_said"), timeout=40)
        check_eq(b.text("be_said"), "A fresh copy of the program is running and answering.", "the restart")
        # A path with markup: the back end writes it to its output, and the screen shows it as text.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            raw.sendall(b"GET /api/<b>bold</b><img/src=x/onerror=document.title=1> HTTP/1.1\r\n"
                        b"Host: shop.localhost\r\nConnection: close\r\n\r\n")
            while raw.recv(65536):
                pass
        b.wait("the markup in the output", lambda _: "onerror" in (b.text("be_output") or ""), timeout=12)
        check_eq((d.find_elements(By.CSS_SELECTOR, "#be_output *"), d.title), ([], "Site administration: shop"),
                 "the output's markup is text, and nothing ran")
    else:
        check_eq(b.text("be_routes"), "no admin function 'backend.status'", "the call's error across the table")
    b.step("the Back end screen")
    b.shot("backend-1280")


class Scripted(http.server.ThreadingHTTPServer):
    """The site administration's page and panels from the tree, under its policy, with the calls
    answered from a script: function -> (status, answer), a list of them (each used once, the
    last kept), or "drop" (the connection closed with no answer)."""
    daemon_threads = True

    def __init__(self, calls):
        super().__init__(("127.0.0.1", 0), ScriptedHandler)
        self.lock = threading.Lock()
        self.calls = calls
        self.asked = []
        self.bodies = []
        threading.Thread(target=self.serve_forever, name="scripted", daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/qv-admin/"

    def script(self, name, answer):
        with self.lock:
            self.calls[name] = answer


class ScriptedHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, kind, data):
        data = data.encode() if isinstance(data, str) else data
        self.send_response(status)
        for name, value in (("Content-Type", kind), ("Content-Length", str(len(data))),
                            ("Content-Security-Policy", POLICY), ("Cache-Control", "no-store")):
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        name = query[len("/resource/"):] if path == "/qv-admin/qv" else path[len("/qv-admin/"):]
        if name in ("quarvel.js", "qv-password.js", "shell.css"):
            file = os.path.join(SOURCE, "qvserver", "assets", "shared", name)
        elif name == "":
            file = os.path.join(SOURCE, "qvserver", "assets", "site-admin", "index.html")
        else:
            file = os.path.join(SOURCE, "qvserver", "assets", "site-admin",
                                name if "." in name else name + (".js" if name.endswith("_code") else ".html"))
        if not os.path.isfile(file):
            return self.answer(404, "application/json", '{"error":"nothing here"}')
        kind = {"css": "text/css", "js": "text/javascript", "html": "text/html"}[file.rpartition(".")[2]]
        with open(file, "rb") as f:
            return self.answer(200, kind + "; charset=utf-8", f.read())

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"null")
        name = body.get("function", "") if isinstance(body, dict) else ""
        server = self.server
        with server.lock:
            server.asked.append(name)
            server.bodies.append(body)
            step = server.calls.get(name, (404, {"error": f"no admin function '{name}'"}))
            if isinstance(step, list):
                step = step.pop(0) if len(step) > 1 else step[0]
        if step == "drop":
            self.close_connection = True
            return
        self.answer(step[0], "application/json", json.dumps(step[1]))


SUMMARY = {"site": "fx", "description": "a <i>test</i> site", "domains": ["a.example", "b.example"], "https": True,
           "certificate": "acme", "features": [
               {"key": "data", "title": "Framework data features", "on": True, "detail": "1 model"},
               {"key": "database", "title": "A database of its own", "on": False, "detail": "in the shared one"}]}
SWITCHES = {"data": {"on": True, "can_switch_on": False, "can_switch_off": True, "on_text": "on.", "off_text": "off."},
            "accounts": {"on": False, "can_switch_on": False, "can_switch_off": False, "on_text": "", "off_text": ""}}
ADMIN = {"admin": {"name": "Ann"}, "site": "fx", "success": True}
MENU = {"menu": [{"key": "overview", "panel": "overview_pnl", "title": "Overview"},
                 {"key": "worker", "panel": "worker_pnl", "title": "Worker program"},
                 {"key": "backend", "panel": "backend_pnl", "title": "Back end"}], "success": True}


def action_inside(b, action, table_part):
    """The screen's action ends within its table's right edge, in both colour schemes."""
    d = b.driver
    for scheme in ("dark", "light"):
        d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        right = d.execute_script("return [arguments[0].getBoundingClientRect().right, "
                                 "arguments[1].closest('table').getBoundingClientRect().right]",
                                 d.find_element(By.ID, action), d.find_element(By.CSS_SELECTOR, table_part))
        check(right[0] <= right[1], f"{scheme}: {action} ends within its table: {right}")


def scripted_screens():
    """States a real node can't easily be put in: a database row that can't be switched on and
    says nothing, a worker running but not ready, a back end waiting to start again with markup
    in its output, a call with no answer, and a store that can't be used."""
    overview = {"overview": SUMMARY, "switches": SWITCHES, "success": True,
                "database": {"own": False, "can_switch_on": False, "why_not": ""}}
    worker = {"success": True, "ready": False, "state": {"state": "running", "started": "2024-05-01T10:20:30.125Z",
                                                         "restarts": 2, "last_exit": "exit 1"},
              "program": {"command": "/bin/w", "args": ["-a", "b"], "folder": "/srv/w", "deadline_seconds": 30},
              "functions": [{"name": "f1", "provided": True}, {"name": "f2", "provided": False},
                            {"name": "f3", "provided": None}]}
    backend = {"success": True, "routes": [{"path": "/", "upstream": "http://127.0.0.1:1", "timeout_seconds": 5,
                                            "answering": False}],
               "program": {"command": "python3", "args": ["-m", "http.server"], "folder": "/srv/b"},
               "state": {"state": "waiting", "started": "2024-05-01T10:20:30Z", "restarts": 0, "last_exit": None},
               "output": [f"line {n}" for n in range(60)] +
               ["GET /<script>document.title='owned'</script> 404", "<img src=x onerror=alert(1)>"]}
    fx = Scripted({"whoami": (200, ADMIN), "menu": (200, MENU), "overview": (200, overview),
                   "worker.status": (200, worker), "backend.status": (200, backend)})
    b = Browser()
    try:
        d = b.driver
        d.get(fx.url)
        b.wait("the Overview", lambda _: len(feature_rows(b)) == 2)
        check_eq(d.find_element(By.ID, "ov_facts").text.split("\n"),
                 ["Site", "fx: a <i>test</i> site", "Addresses", "a.example", "b.example", "Secure connection", "On",
                  "Certificate", "acme"], "the facts, the description as text")
        check_eq(feature_rows(b), [["data", "On", "1 model", ["Switch off"]],
                                   ["database", "Off", "in the shared one", []]],
                 "a database row that can't be switched on and says nothing keeps its own detail")
        b.step("the scripted Overview")
        b.click("//button[@id='mi_worker']")
        b.wait("the worker's facts", lambda _: b.text("wk_facts"))
        check_eq(b.text("wk_facts").split("\n"),
                 ["State", "Running, not answering yet", "Program", "/bin/w -a b", "Runs in", "/srv/w",
                  "Each call may take", "30 seconds", "Started", "2024-05-01 10:20:30 UTC",
                  "Times it was started again", "2", "How it last ended", "exit 1"], "the worker's facts")
        check_eq(d.find_element(By.CSS_SELECTOR, "#wk_facts dd").get_attribute("class"), "on", "running is on")
        check_eq((b.text("wk_functions").split("\n"), b.text("wk_count")),
                 (["f1 Yes", "f2 Missing: calls to it are refused", "f3 not known yet"], "3 functions"),
                 "the functions")
        b.step("the scripted worker")
        b.shot("worker-scripted-1280")
        action_inside(b, "wk_replace", "#wk_functions")
        b.click("//button[@id='mi_backend']")
        b.wait("the back end's facts", lambda _: b.text("be_facts"))
        check_eq(b.text("be_routes"), "everything http://127.0.0.1:1 5 seconds No: requests to it fail", "the route")
        check_eq(b.text("be_facts").split("\n"),
                 ["State", "Stopped; waiting to start it again", "Program", "python3 -m http.server", "Runs in",
                  "/srv/b", "Started", "2024-05-01 10:20:30 UTC", "Times it was started again", "0"],
                 "the back end's facts")
        check_eq(d.find_element(By.CSS_SELECTOR, "#be_facts dd").get_attribute("class"), "bad", "waiting is bad")
        action_inside(b, "be_restart", "#be_routes")
        check_eq(b.text("be_output"), "\n".join(backend["output"]), "the output as text")
        check_eq((d.title, d.find_elements(By.CSS_SELECTOR, "#be_output *")), ("Site administration: fx", []),
                 "no markup taken from the output, no script run")
        check(b.text("be_looked").startswith("looked "), "when it was looked at")
        # The output follows its end only while the reader is within 8 pixels of it.
        out = d.find_element(By.ID, "be_output")
        gap = "return arguments[0].scrollHeight - arguments[0].clientHeight - arguments[0].scrollTop"
        check_eq(d.execute_script(gap, out), 0, "the output opens at its end")
        for place, want, what in (("0", None, "left where the reader scrolled"),
                                  ("arguments[0].scrollHeight - arguments[0].clientHeight - 6", 0, "back at its end")):
            d.execute_script(f"arguments[0].scrollTop = {place}", out)
            looked = b.text("be_looked")
            b.wait("the next look", lambda _: b.text("be_looked") != looked, timeout=8)
            at = d.execute_script("return arguments[0].scrollTop", out)
            check_eq(d.execute_script(gap, out) if want == 0 else at, 0, f"after the next look the output is {what}")
        check_eq(b.text("be_hint"), "Which program this site runs is set in the site's settings file, and allowed "
                 "by the server's administrator.", "the hint with a program")
        b.step("the scripted back end")
        b.shot("backend-scripted-1280")
        # No answer at all, then a store that can't be used.
        fx.script("whoami", "drop")
        d.get(fx.url)
        b.wait("no answer", lambda _: b.shown("mst_problem"))
        check_eq(b.text("mst_problem"), "The server didn't answer. Check your connection and try again.", "status 0")
        # An entry the store couldn't answer says so, not that the way in ran out.
        locked = "the node's store: database is locked"
        fx.script("enter", (500, {"error": locked, "message": locked, "success": False}))
        fx.script("whoami", (200, {"admin": None, "site": "fx", "success": True}))
        d.get("about:blank")  # a new load, not a move to the same page's fragment
        d.get(fx.url + "#enter=" + "c" * 43)
        b.wait("the failed entry", lambda _: b.shown("si_login") and b.shown("mst_problem"))
        check_eq((b.text("mst_problem"), b.text("si_note")), (locked, ""), "a failed entry's line")
        fx.script("whoami", (503, {"error": "the node's store: locked", "message": "x", "success": False}))
        d.get(fx.url)
        b.wait("a 503", lambda _: b.shown("mst_problem"))
        check_eq(b.text("mst_problem"), "Site administration is not available: the server's own store can't be used.",
                 "a 503 from whoami")
        b.step("the failures")
    finally:
        b.close()
        fx.shutdown()


def scripted_accounts():
    """The Accounts screen's table, its jobs and their checks, against scripted answers; then every
    screen in both colour schemes at 1280 and 390 pixels."""
    listed = {"success": True, "roles": ["editor", "viewer"], "min_password": 14, "accounts": [
        {"id": 7, "name": "<b>Bo</b>", "login": "bo@example.com", "roles": ["editor", "viewer"], "active": True,
         "last_login": "2024-05-01 10:00"},
        {"id": 8, "name": "Cy", "login": "cy@example.com", "roles": [], "active": False, "last_login": None}]}
    menu_ = dict(MENU, menu=MENU["menu"][:1] + [{"key": "accounts", "panel": "accounts_pnl", "title": "Accounts"}] +
                 MENU["menu"][1:])
    fx = Scripted({"whoami": (200, ADMIN), "menu": (200, menu_), "accounts.list": (200, listed),
                   "accounts.save": (200, listed), "accounts.active": [(409, {"error": "no", "message": "Not now.",
                                                                                "success": False}), (200, listed)]})
    b = Browser()
    try:
        d = b.driver
        d.get(fx.url + "#enter=x")  # whoami answers with an admin: the entry's refusal is no news
        b.wait("the menu", lambda _: menu(b) == ["Overview", "Accounts", "Worker program", "Back end"])
        b.click("//button[@id='mi_accounts']")
        b.wait("the accounts", lambda _: b.text("ac_count") == "2 accounts")
        rows = d.execute_script("return [...document.querySelectorAll('#ac_rows > tr')].map((r) => [r.className,"
                                " [...r.cells].map((c) => c.textContent)])")
        check_eq(rows, [["", ["<b>Bo</b>", "bo@example.com", "editor, viewer", "On", "2024-05-01 10:00",
                              "EditNew passwordSwitch off"]],
                        ["inactive", ["Cy", "cy@example.com", "none", "Off", "never", "EditNew passwordSwitch on"]]],
                 "the rows, the name as text")
        b.step("the scripted accounts")
        # Edit: the name and the roles; a name of spaces is refused; the name goes as typed.
        b.click("//tbody[@id='ac_rows']/tr[1]//button[.='Edit']")
        b.wait("the edit form", lambda _: b.shown("ac_form"))
        shown = [i for i in ("ac_name_row", "ac_login_row", "ac_password_row", "ac_roles_row") if b.shown(i)]
        check_eq((b.text("ac_title"), b.text("ac_go"), shown), ("Edit bo@example.com", "Save", ["ac_name_row", "ac_roles_row"]),
                 "the edit form's rows")
        ticks = d.execute_script("return [...document.querySelectorAll('#ac_roles label.check input[name=role]')]"
                                 ".map((x) => [x.value, x.checked])")
        check_eq(ticks, [["editor", True], ["viewer", True]], "one checkbox per site role, the account's ticked")
        name = d.find_element(By.ID, "ac_name")
        name.clear()
        name.send_keys("  ")
        d.find_element(By.ID, "ac_go").click()
        check_eq(b.text("ac_problem"), "Fill in the name.", "a name of spaces")
        name.send_keys(" Bo B ")
        d.find_element(By.CSS_SELECTOR, "#ac_roles input[value=viewer]").click()
        d.find_element(By.ID, "ac_go").click()
        b.wait("saved", lambda _: b.text("ac_said") == "The account was saved.")
        with fx.lock:
            sent = [x["data"] for x in fx.bodies if x.get("function") == "accounts.save"]
        check_eq(sent, [{"id": 7, "name": "   Bo B ", "roles": ["editor"]}], "sent as typed, not trimmed")
        check(b.shown("ac_form") is None, "the form closes")
        # New password: the minimum from the last answer.
        b.click("//tbody[@id='ac_rows']/tr[1]//button[.='New password']")
        b.wait("the password form", lambda _: b.shown("ac_form"))
        check_eq((b.text("ac_title"), b.text("ac_password_label"), b.text("ac_what"),
                  d.switch_to.active_element.get_attribute("id")),
                 ("New password for bo@example.com", "Password (at least 14 characters)",
                  "They are signed out everywhere, and sign in again with the new password.", "ac_password"),
                 "the password form")
        d.find_element(By.ID, "ac_go").click()
        check_eq(b.text("ac_problem"), "Fill in a password.", "an empty password")
        d.find_element(By.ID, "ac_cancel").click()
        # Switch on: a refusal shows the server's message, then it goes through.
        b.click("//tbody[@id='ac_rows']/tr[2]//button[.='Switch on']")
        b.wait("the switch-on form", lambda _: b.shown("ac_form"))
        check_eq((b.text("ac_title"), b.text("ac_what"), d.switch_to.active_element.get_attribute("id")),
                 ("Switch on cy@example.com", "They can sign in again with their password.", "ac_go"), "switch on")
        d.switch_to.active_element.send_keys(Keys.ENTER)
        b.wait("the refusal", lambda _: b.text("ac_problem") == "Not now.")
        d.find_element(By.ID, "ac_go").click()
        b.wait("switched on", lambda _: b.text("ac_said") == "The account is switched on.")
        b.step("the account jobs")
    finally:
        b.close()
        fx.shutdown()
    gallery()


def gallery():
    """Every screen, in the dark and the light scheme, at 1280 and 390 pixels wide."""
    listed = {"success": True, "roles": ["editor"], "min_password": 12, "accounts": [
        {"id": 7, "name": "Bo", "login": "bo@example.com", "roles": ["editor"], "active": True, "last_login": None}]}
    menu_ = dict(MENU, menu=MENU["menu"][:1] + [{"key": "accounts", "panel": "accounts_pnl", "title": "Accounts"}] +
                 MENU["menu"][1:])
    overview = {"overview": SUMMARY, "switches": SWITCHES, "success": True,
                "database": {"own": False, "can_switch_on": True, "why_not": ""}}
    worker = {"success": True, "ready": True, "state": {"state": "running", "started": "2024-05-01T10:20:30Z",
                                                        "restarts": 0, "last_exit": None},
              "program": {"command": "/bin/w", "args": [], "folder": "/srv/w", "deadline_seconds": 30},
              "functions": [{"name": "f1", "provided": True}]}
    backend = {"success": True, "routes": [{"path": "/api", "upstream": "http://127.0.0.1:1", "timeout_seconds": 5,
                                            "answering": True}], "program": None, "state": None, "output": []}
    fx = Scripted({"menu": (200, menu_), "overview": (200, overview), "accounts.list": (200, listed),
                   "worker.status": (200, worker), "backend.status": (200, backend)})
    for width in (1280, 390):
        fx.script("whoami", [(200, {"admin": None, "site": "fx", "success": True}), (200, ADMIN)])
        b = Browser(width=width)
        try:
            d = b.driver
            d.get(fx.url)
            b.wait("the sign-in", lambda _: b.shown("si_login"))
            both_schemes(b, "signin", width)
            d.get(fx.url)
            b.wait("signed in", lambda _: len(feature_rows(b)) == 2)
            for key, shown in (("overview", "ov_features"), ("accounts", "ac_rows"), ("worker", "wk_facts"),
                               ("backend", "be_routes")):
                d.find_element(By.ID, "mi_" + key).send_keys(Keys.ENTER)
                b.wait(f"{key} at {width}", lambda _: b.text(shown))
                check_eq(b.unreadable_cells(), [], f"{key} at {width}: every cell can be read")
                both_schemes(b, key, width)
            check_eq(b.text("be_hint"), "The server doesn't start this back end: it is run by someone else, and only "
                     "reached from here.", "the hint without a program")
            b.step(f"the gallery at {width}")
        finally:
            b.close()
    fx.shutdown()


def both_schemes(b, name, width):
    for scheme in ("dark", "light"):
        b.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                 {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        b.shot(f"{name}-{scheme}-{width}")


def scripted_restarts():
    """The worker's replacement waits for a higher restart count with the program ready; the back
    end's restart for a higher count with every route answering; a 403 on a restart signs out."""
    def worker(restarts, ready=True):
        return (200, {"success": True, "ready": ready, "state": {"state": "running", "started": None,
                                                                 "restarts": restarts, "last_exit": None},
                      "program": {"command": "w", "args": [], "folder": "/", "deadline_seconds": 5}, "functions": []})

    def backend(restarts, answering=True):
        return (200, {"success": True, "program": {"command": "b", "args": [], "folder": "/"}, "output": [],
                      "routes": [{"path": "/api", "upstream": "u", "timeout_seconds": 5, "answering": answering}],
                      "state": {"state": "running", "started": None, "restarts": restarts, "last_exit": None}})
    fx = Scripted({"whoami": (200, ADMIN), "menu": (200, MENU),
                   "overview": (200, {"overview": SUMMARY, "switches": SWITCHES, "success": True}),
                   "worker.status": [worker(2), worker(2), worker(3, ready=False), worker(3)],
                   "worker.replace": (200, {"success": True}),
                   "backend.status": [backend(0), backend(1, answering=False), backend(1)],
                   "backend.restart": [(200, {"success": True}),
                                       (403, {"error": "x", "message": "x", "success": False})]})
    b = Browser()
    try:
        d = b.driver
        d.get(fx.url)
        b.wait("the menu", lambda _: len(menu(b)) == 3)
        b.click("//button[@id='mi_worker']")
        b.wait("the worker", lambda _: "Times it was started again\n2" in (b.text("wk_facts") or ""))
        check_eq(b.text("wk_functions"), "The site's settings name no functions for the program to run.",
                 "no functions")
        d.find_element(By.ID, "wk_replace").click()
        d.find_element(By.ID, "wk_go").click()
        b.wait("the fresh copy", lambda _: b.text("wk_said") == "A fresh copy of the program is running.")
        check_eq((b.shown("wk_ask"), "Times it was started again\n3" in b.text("wk_facts")), (None, True),
                 "the form closes and the new count shows")
        with fx.lock:
            # The page asks until the copy is ready (the fourth answer); a slow machine may have it ask
            # once more before the form closes.
            check(fx.asked.count("worker.status") >= 4, "it waited through the copy that wasn't ready: %d"
                  % fx.asked.count("worker.status"))
        b.step("the worker replaced")
        b.click("//button[@id='mi_backend']")
        b.wait("the back end", lambda _: b.text("be_facts"))
        check_eq(b.text("be_output"), "It has written nothing yet.", "no output yet")
        d.find_element(By.ID, "be_restart").click()
        d.find_element(By.ID, "be_go").click()
        b.wait("the restart", lambda _: b.text("be_said"))
        check_eq(b.text("be_said"), "A fresh copy of the program is running and answering.", "up and answering")
        b.step("the back end restarted")
        d.find_element(By.ID, "be_restart").click()
        d.find_element(By.ID, "be_go").click()
        b.wait("a 403 signs out", lambda _: b.shown("si_note"))
        check_eq(b.text("si_note"), "Your sign-in has ended. Sign in again.", "the ended line")
        b.step("a refused restart")
    finally:
        b.close()
        fx.shutdown()


def scripted_switch():
    """A switch that the site never comes back with: after 20 looks the form stays open and says so."""
    overview = {"overview": SUMMARY, "switches": SWITCHES, "success": True,
                "database": {"own": False, "can_switch_on": True, "why_not": ""}}
    fx = Scripted({"whoami": (200, ADMIN), "menu": (200, MENU), "overview": (200, overview),
                   "feature.set": (200, {"message": "Saved.", "success": True})})
    b = Browser()
    try:
        d = b.driver
        d.get(fx.url)
        b.wait("the Overview", lambda _: len(feature_rows(b)) == 2)
        switch(b, "data", "Switch off", "Framework data features", "off.")
        b.wait("the 20 looks are over", lambda _: b.shown("ov_problem"), timeout=45)
        check_eq(b.text("ov_problem"), "It is saved, but the site has not restarted with it yet. Look again in a "
                 "minute, or ask the server's administrator.", "the saved-but-not-restarted text")
        check_eq((b.shown("ov_ask") is not None, b.text("ov_go"), d.find_element(By.ID, "ov_go").is_enabled()),
                 (True, "Switch off", True), "the form stays open with its buttons back")
        with fx.lock:
            check_eq(fx.asked.count("overview"), 21, "one look on showing and 20 after the switch")
        b.step("the switch that never came back")
    finally:
        b.close()
        fx.shutdown()


if __name__ == "__main__":
    only = sys.argv[1:]
    for part in (sign_in_and_features, entry, accounts_menu, program_screens, scripted_screens,
                 scripted_accounts, scripted_restarts, scripted_switch):
        if not only or part.__name__ in only:
            part()
    finish()

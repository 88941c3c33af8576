# Parts run apart: console_flow door_and_overview overview_drawing
"""The console in a real browser: headless Chromium driven through chromedriver by selenium,
against QvServer in node mode with two loopback hosts. First-run setup with the code from
admin/setup-code.txt, the Overview and Accounts screens showing the node's data, a token shown
once, sign-out and sign-in again, with no content security policy report in the browser's log
after any step. Screenshots go to the build folder's test output."""
import os
import re
import sys
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from browser_support import Browser
from site_support import TempDir, check, check_eq, finish
from node_modes_e2e import Node, free_port, make_config


def console_flow():
    with TempDir() as d:
        node, url = start_node(d)
        code = open(os.path.join(d, "admin", "setup-code.txt")).read().strip()
        b = Browser()
        try:
            drive(b, url, code)
        finally:
            b.close()
            node.stop()


def drive(b, url, code):
    d = b.driver
    d.get(url)
    b.wait("a first visit shows the setup", lambda _: b.shown("nu_name"))
    check_eq(b.stage(), ["node_setup_pnl"], "only the setup panel is on the stage")
    check(b.shown("nm_menu") is None and b.shown("nm_out") is None, "no menu and no sign-out before setup")
    check_eq(d.title, "Server administration: testnode", "the title names the node")
    check_eq(d.switch_to.active_element.get_attribute("id"), "nu_name", "the setup focuses the name")
    b.step("the setup panel")
    b.shot("setup-1280")

    # The page's checks come before any call.
    d.find_element(By.ID, "nu_name").send_keys("root")
    d.find_element(By.ID, "nu_password").send_keys("short")
    d.find_element(By.ID, "nu_go").click()
    b.wait("a short password is refused in the page",
           lambda _: b.text("nu_note") == "The password needs at least 12 characters.")
    check_eq(d.switch_to.active_element.get_attribute("id"), "nu_password", "the short password gets the focus")
    password = "a long enough password"
    d.find_element(By.ID, "nu_password").clear()
    d.find_element(By.ID, "nu_password").send_keys(password)
    d.find_element(By.ID, "nu_again").send_keys(password)
    d.find_element(By.ID, "nu_code").send_keys("WRONG-CODE")
    d.find_element(By.ID, "nu_go").click()
    b.wait("a wrong code is refused", lambda _: b.text("nu_note") ==
           "That isn't the setup code this server showed when it started.")
    for scheme in ("dark", "light"):  # at 1280 x 900 the note under the button is scrolled into view
        d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        box = d.execute_script("const r = arguments[0].getBoundingClientRect(); return [r.top, r.bottom, innerHeight]",
                               d.find_element(By.ID, "nu_note"))
        check(0 <= box[0] and box[1] <= box[2], f"{scheme}: the refusal is in sight: {box}")
        b.shot(f"setup-refused-{scheme}-1280")
    d.find_element(By.ID, "nu_code").clear()
    d.find_element(By.ID, "nu_code").send_keys(code.replace("-", "").lower() + Keys.ENTER)
    b.wait("setup opens the menu on Overview", lambda _: b.shown("nm_menu")
           and "Node" in (b.shown_text("st_cards") or ""))
    b.step("setup")
    current = d.find_elements(By.CSS_SELECTOR, "#nm_menu [aria-current='page']")
    check_eq([e.text for e in current], ["Overview"], "Overview is the current item")
    check_eq([e.text for e in d.find_elements(By.CSS_SELECTOR, "#nm_menu [role='menuitem']")],
             ["Overview", "Log", "Audit", "Accounts"], "the menu's items")
    check_eq(b.text("nm_name"), "root", "the top bar names the administrator")

    # The Overview shows the node and both hosts.
    b.wait("both sites are listed", lambda _: len(d.find_elements(By.CSS_SELECTOR, "#st_rows > tr")) == 2)
    cards = b.text("st_cards")
    for want in ["Node\ntestnode", "Sites running\n2 of 2"]:
        check(want in cards, f"the cards show {want!r}: {cards!r}")
    # Minutes since the node started: on a busy machine the browser can take more than one.
    check(re.search(r"Up for\n\d+m\n", cards), f"the cards show the uptime in minutes: {cards!r}")
    rows = d.execute_script("return [...document.querySelectorAll('#st_rows > tr')].map((r) => r.innerText)")
    check(rows and rows[0].startswith("alpha") and "alpha.localhost" in rows[0] and "running" in rows[0],
          f"alpha's row: {rows!r}")
    check(len(rows) > 1 and rows[1].startswith("beta") and "beta.localhost" in rows[1], f"beta's row: {rows!r}")
    buttons = d.execute_script("return [...document.querySelectorAll('#st_rows > tr:first-child button')]"
                               ".map((x) => x.textContent)")
    check_eq(buttons, ["Restart", "Stop", "Administer"], "a running site's actions")
    # Stopping asks first; the question's button takes the focus; Cancel forgets it.
    b.click("//tbody[@id='st_rows']/tr[1]//button[.='Stop']")
    b.wait("Stop asks first", lambda _: b.shown("st_ask") and b.text("st_ask_title") == "Stop serving alpha?")
    check_eq(d.switch_to.active_element.get_attribute("id"), "st_ask_go", "the question's button has the focus")
    d.find_element(By.ID, "st_ask_cancel").click()
    check(b.shown("st_ask") is None, "Cancel closes the question")
    b.step("the overview")
    b.shot("overview-1280")

    # Accounts: one's own row, the last administrator's Delete disabled, a token shown once.
    d.find_element(By.ID, "mi_accounts").click()
    b.wait("the accounts screen", lambda _: "root" in (b.shown_text("na_rows") or ""))
    check(b.shown("st_cards") is None, "the Overview is hidden")
    check_eq(b.text("na_count"), "1 account", "the count")
    row = d.find_element(By.CSS_SELECTOR, "#na_rows > tr")
    check(row.text.startswith("root (you)"), f"one's own row: {row.text!r}")
    delete = row.find_element(By.XPATH, ".//button[.='Delete']")
    check(not delete.is_enabled(), "the only administrator's Delete is disabled")
    check_eq(b.text("na_tokens"), "No tokens yet.", "no tokens yet")
    d.find_element(By.ID, "na_make").click()
    b.wait("the token form", lambda _: b.shown("na_name"))
    check_eq(b.text("na_form_title"), "Make a token", "the form's heading")
    check(b.shown("na_password") is None, "making a token asks for no password")
    d.find_element(By.ID, "na_name").send_keys("<b>deploy</b>" + Keys.ENTER)
    b.wait("the new token is shown", lambda _: (b.shown_text("na_token") or "").startswith("qv_"))
    token = b.text("na_token")
    check(re.fullmatch(r"qv_[A-Za-z0-9_-]{43}", token or "") is not None, f"the token: {token!r}")
    b.wait("the token's row", lambda _: "<b>deploy</b>" in b.text("na_tokens"))
    check(not d.find_elements(By.CSS_SELECTOR, "#na_tokens b"), "markup in a token's name shows as text")
    check("never" in b.text("na_tokens"), "a token never used")
    b.shot("accounts-token-1280")
    d.find_element(By.ID, "na_copied").click()
    check(b.shown("na_new") is None, "the box is hidden")
    check(token not in d.page_source, "the token is gone from the page")
    b.step("the accounts screen")

    # Another administrator by the one form; then both Deletes are enabled. A short password is
    # refused in the page before any call.
    d.find_element(By.ID, "na_add").click()
    check_eq((b.text("na_form_title"), b.text("na_go")), ("Add an account", "Add account"), "the add job")
    d.find_element(By.ID, "na_name").send_keys("  Second@Example.org ")
    d.get_log("performance")
    d.find_element(By.ID, "na_password").send_keys("11 letters!" + Keys.ENTER)
    b.wait("an 11-character password is refused", lambda _: b.text("na_note") ==
           "The password needs at least 12 characters.")
    check_eq(b.calls("accounts.set"), 0, "no call for a short password")
    d.find_element(By.ID, "na_password").clear()
    d.find_element(By.ID, "na_password").send_keys("another long password" + Keys.ENTER)
    b.wait("the account is added", lambda _: b.text("na_said") == "The account was added."
           and "second@example.org" in b.text("na_rows"))
    check_eq(b.text("na_count"), "2 accounts", "two accounts")
    enabled = [e.is_enabled() for e in d.find_elements(By.XPATH, "//tbody[@id='na_rows']//button[.='Delete']")]
    check_eq(enabled, [True, True], "with two administrators both can be deleted")
    b.step("adding an account")
    # Taking the token away, by the same form.
    b.click("//tbody[@id='na_tokens']//button[.='Take away']")
    check_eq((b.text("na_form_title"), b.text("na_go")), ('Take away the token "<b>deploy</b>"', "Take it away"),
             "the take-away job")
    check(b.shown("na_name") is None and b.shown("na_password") is None, "taking a token away needs no field")
    check_eq(d.switch_to.active_element.get_attribute("id"), "na_go", "with no field, the button has the focus")
    d.switch_to.active_element.send_keys(Keys.ENTER)
    b.wait("the token is taken away", lambda _: b.text("na_said") == "The token no longer works."
           and b.text("na_tokens") == "No tokens yet.")
    b.step("taking a token away")

    # The Overview polls only while it shows.
    d.get_log("performance")
    d.find_element(By.ID, "mi_log").click()
    b.wait("the log screen", lambda _: b.shown("lg_rows") and re.match(r"\d+ lines?", b.text("lg_count") or ""))
    check(any("admin.setup" in r.text for r in d.find_elements(By.CSS_SELECTOR, "#lg_rows tr"))
          or b.text("lg_rows") != "", "the log shows the node's records")
    b.step("the log screen")

    # Sign out, then sign in again by the keyboard alone.
    d.find_element(By.ID, "nm_out").click()
    b.wait("sign-out shows the sign-in", lambda _: b.shown("ns_name"))
    check_eq(b.stage(), ["node_signin_pnl"], "only the sign-in is left on the stage")
    check(b.shown("nm_menu") is None and b.shown("nm_out") is None and b.shown("nm_name") is None,
          "no menu, name or sign-out while signed out")
    check_eq(d.switch_to.active_element.get_attribute("id"), "ns_name", "the sign-in focuses the account")
    b.step("sign-out")
    b.shot("signin-1280")
    active = d.switch_to.active_element
    active.send_keys("root" + Keys.TAB)
    d.switch_to.active_element.send_keys("wrong password" + Keys.ENTER)
    b.wait("a wrong password is refused", lambda _: b.text("ns_note") ==
           "That account and password are not an administrator of this server.")
    check_eq(d.switch_to.active_element.get_attribute("id"), "ns_password", "the password gets the focus")
    d.switch_to.active_element.send_keys(password + Keys.ENTER)
    b.wait("signed in again, on the Overview", lambda _: b.shown("st_cards") and b.shown("nm_menu"))
    check_eq(b.stage(), ["node_sites_pnl"], "the Overview alone on the stage")
    b.step("signing in by the keyboard")

    # The browser keeps no session cookie the page can read.
    check_eq(d.execute_script("return document.cookie"), "", "the session cookie is HttpOnly")

    # Both colour sets, by the browser's preference.
    for scheme, ground, ink in [("dark", "rgb(20, 24, 31)", "rgb(232, 236, 242)"),
                                ("light", "rgb(244, 245, 247)", "rgb(28, 35, 48)")]:
        d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        got = d.execute_script("const s = getComputedStyle(document.body); "
                               "return [s.backgroundColor, s.color, getComputedStyle(document.documentElement).colorScheme]")
        check_eq(got, [ground, ink, scheme], f"the {scheme} colours")
        b.shot(f"overview-{scheme}-1280")
    b.step("the colour schemes")

    # The Overview asks for the status every 5 s while it shows, and not once it is hidden.
    d.get_log("performance")
    seen = [0]

    def status_calls(_):
        seen[0] += b.calls("status")
        return seen[0] >= 2
    b.wait("the Overview asks again for the status", status_calls, timeout=12)
    d.find_element(By.ID, "mi_audit").click()
    b.wait("the audit screen", lambda _: re.match(r"\d+ entr(y|ies)", b.text("au_count") or ""))
    check(any(c.text.startswith("admin.setup") for c in d.find_elements(By.CSS_SELECTOR, "#au_rows td")),
          f"the audit shows the setup: {b.text('au_rows')!r}")
    b.calls("status")
    time.sleep(6)  # longer than the Overview's period: no call may come in it
    check_eq(b.calls("status"), 0, "no status call while the Overview is hidden")
    b.step("the audit screen")

    # A sign-in ended elsewhere (a new password from a second browser) brings back the sign-in.
    other = Browser()
    try:
        o = other.driver
        o.get(url)
        other.wait("the second browser's sign-in", lambda _: other.shown("ns_name"))
        o.find_element(By.ID, "ns_name").send_keys("second@example.org")
        o.find_element(By.ID, "ns_password").send_keys("another long password" + Keys.ENTER)
        other.wait("the second browser is signed in", lambda _: other.shown("nm_menu"))
        o.find_element(By.ID, "mi_accounts").click()
        other.wait("its accounts screen", lambda _: "root" in (other.text("na_rows") or ""))
        o.find_element(By.XPATH, "//tbody[@id='na_rows']/tr[td[1]='root']//button[.='New password']").click()
        o.find_element(By.ID, "na_password").send_keys(password + " again" + Keys.ENTER)
        other.wait("the new password is set", lambda _: other.text("na_said") == "The new password is set.")
        other.step("the second browser")
    finally:
        other.close()
    d.find_element(By.ID, "mi_accounts").click()
    b.wait("the ended sign-in shows the sign-in with its line",
           lambda _: b.shown("ns_name") and b.text("ns_note") == "Your sign-in has ended. Sign in again.")
    check_eq(b.stage(), ["node_signin_pnl"], "the door alone on the stage")
    b.step("an ended sign-in")

    # With scripts off, the page says it needs them and shows nothing else.
    d.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
    d.get(url)
    check_eq(d.find_element(By.TAG_NAME, "body").text, "Server administration needs JavaScript.", "scripts off")
    d.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": False})
    b.step("the end")


def start_node(d):
    port = free_port()
    hosts = [("alpha", ["alpha.localhost"], free_port(), None), ("beta", ["beta.localhost"], free_port(), None)]
    config = make_config(d, hosts, {"node": {"name": "testnode"}, "admin": {"listen": [f"127.0.0.1:{port}"]},
                                    "api": {"listen": [f"127.0.0.1:{free_port()}"]}})
    node = Node(["--config", config])
    check(node.wait_for(r"administration console on https://127\.0\.0\.1:") is not None,
          f"the console starts: {node.err()!r}")
    return node, f"https://localhost:{port}/"


def set_up(b, name, password, code):
    d = b.driver
    b.wait("the setup", lambda _: b.shown("nu_name"))
    d.find_element(By.ID, "nu_name").send_keys(name)
    d.find_element(By.ID, "nu_password").send_keys(password)
    d.find_element(By.ID, "nu_again").send_keys(password)
    d.find_element(By.ID, "nu_code").send_keys(code + Keys.ENTER)


def door_and_overview():
    """A setup that finds an administrator already there, the Overview's questions and its add
    form, Administer's tab, the log's filter, markup from the server shown as text, and the
    narrow screens."""
    with TempDir() as d:
        node, url = start_node(d)
        code = open(os.path.join(d, "admin", "setup-code.txt")).read().strip()
        first, late = Browser(), Browser(width=390, height=844)
        try:
            late.driver.get(url)
            late.wait("the second browser shows the setup", lambda _: late.shown("nu_name"))
            both_schemes(late, "setup")
            first.driver.get(url)
            set_up(first, "root", "a long enough password", code)
            first.wait("the first setup signs in", lambda _: first.shown("nm_menu"))
            set_up(late, "other", "another long password", code)
            late.wait("a setup answered 409 switches to the sign-in", lambda _: late.shown("ns_name") and
                      late.text("ns_note") == "This server already has an administrator. Sign in.")
            late.step("the late setup")
            both_schemes(late, "signin")
            overview(first)
            narrow(late, "root", "a long enough password")
            for b in (first, late):
                gallery(b)
        finally:
            first.close()
            late.close()
            node.stop()


def overview(b):
    d = b.driver
    b.wait("both sites are listed", lambda _: len(d.find_elements(By.CSS_SELECTOR, "#st_rows > tr")) == 2)

    def row_button(site, label):
        b.click(f"//tbody[@id='st_rows']/tr[td[1]/strong='{site}']//button[.='{label}']")

    def row_texts(site, what="."):
        return d.execute_script(
            "return [...document.querySelectorAll('#st_rows > tr')].filter((r) => r.querySelector('strong')"
            " && r.querySelector('strong').textContent === arguments[0]).map((r) => arguments[1] === 'buttons'"
            " ? [...r.querySelectorAll('button')].map((x) => x.textContent) : r.textContent)", site, what)

    # Restart and Stop ask first; Start doesn't. The question is answered by the keyboard.
    row_button("alpha", "Restart")
    b.wait("Restart asks first", lambda _: b.text("st_ask_title") == "Restart alpha?")
    check_eq(b.text("st_ask_text"), "The site stops answering for a moment while it starts again. "
             "Other sites are not touched.", "the restart question")
    row_button("beta", "Stop")
    b.wait("Stop asks first", lambda _: b.text("st_ask_title") == "Stop serving beta?")
    check_eq(d.switch_to.active_element.text, "Stop", "the question's button has the focus")
    d.switch_to.active_element.send_keys(Keys.ENTER)
    b.wait("beta is stopped", lambda _: "stopped" in "".join(row_texts("beta")))
    check(b.shown("st_ask") is None, "answering closes the question")
    b.wait("the status line says so", lambda _: b.text("st_said") == "beta: stop done")
    check_eq(row_texts("beta", "buttons"), [["Start"]], "a stopped site can only be started")
    b.shot("overview-stopped-1280")
    row_button("beta", "Start")
    check(b.shown("st_ask") is None, "Start asks nothing")
    b.wait("beta runs again", lambda _: b.text("st_said") == "beta: start done")
    b.step("the actions")

    # Administer: a tab of its own that has no way back to the console; when the site's
    # administration can't be entered, the tab it opened is closed again and the line says why.
    before = set(d.window_handles)
    console = d.current_window_handle
    row_button("alpha", "Administer")
    b.wait("Administer opens a tab or says why not",
           lambda _: (set(d.window_handles) - before and d.execute_script("return true")) or b.text("st_problem"))
    if b.text("st_problem"):
        check(b.text("st_problem").startswith("alpha: "), f"the failure names the site: {b.text('st_problem')!r}")
        b.wait("the failed entry closes its tab", lambda _: set(d.window_handles) == before)
    else:
        tab = (set(d.window_handles) - before).pop()
        d.switch_to.window(tab)
        b.wait("the tab leaves the blank page", lambda _: d.current_url != "about:blank")
        check_eq(d.execute_script("return window.opener"), None, "the new tab's opener is null")
        d.close()
        d.switch_to.window(console)
    b.step("Administer")

    # The add form: the address follows the name until it is typed by hand, and again once emptied.
    d.find_element(By.ID, "st_add").click()
    b.wait("the add form", lambda _: b.shown("st_name"))
    check_eq(d.switch_to.active_element.get_attribute("id"), "st_name", "the form focuses the name")
    b.wait("the listen hint", lambda _: b.text("st_listen_hint"))
    name, domain = d.find_element(By.ID, "st_name"), d.find_element(By.ID, "st_domain")
    name.send_keys("shop")
    check_eq(domain.get_attribute("value"), "shop.localhost", "the address follows the name")
    domain.send_keys(Keys.BACKSPACE * 9)
    domain.send_keys("x")
    name.send_keys("s")
    check_eq(domain.get_attribute("value"), "shop.x", "typed by hand, the address stays")
    domain.send_keys(Keys.BACKSPACE * 10)
    name.send_keys("!")
    check_eq(domain.get_attribute("value"), "shops!.localhost", "emptied, it follows again")
    name.clear()
    domain.clear()
    d.find_element(By.ID, "st_add_go").click()
    b.wait("an empty name is refused", lambda _: b.text("st_form_note") == "Give the site a name.")
    check_eq(d.switch_to.active_element.get_attribute("id"), "st_name", "the name gets the focus")
    d.find_element(By.ID, "st_add_cancel").click()
    check(b.shown("st_form") is None, "Cancel closes the form")
    b.step("the add form")

    # Markup in a token's name reaches the log as text; the log's filter makes no call.
    d.find_element(By.ID, "mi_accounts").click()
    b.wait("the accounts screen", lambda _: b.shown("na_make"))
    d.find_element(By.ID, "na_make").click()
    d.find_element(By.ID, "na_name").send_keys("<img src=x>" + Keys.ENTER)
    b.wait("the token is made", lambda _: b.shown("na_token"))
    d.find_element(By.ID, "na_copied").click()
    d.find_element(By.ID, "mi_audit").click()
    b.wait("the audit shows the token's name as text",
           lambda _: b.holds("au_rows", "admin.token.add", "<img src=x>"))
    check(not d.find_elements(By.CSS_SELECTOR, "#au_rows img"), "no markup from the audit")
    d.find_element(By.ID, "mi_log").click()
    b.wait("the log shows each record's message", lambda _:
           "console.no_accounts the console has no administrator yet" in (b.shown_text("lg_rows") or ""))
    d.get_log("performance")
    everything = len(d.find_elements(By.CSS_SELECTOR, "#lg_rows tr"))
    Select = __import__("selenium.webdriver.support.select", fromlist=["Select"]).Select
    Select(d.find_element(By.ID, "lg_level")).select_by_value("warn")
    shown = d.find_elements(By.CSS_SELECTOR, "#lg_rows tr")
    check(len(shown) < everything, f"warnings and errors only: {len(shown)} of {everything}")
    check(all(r.find_elements(By.CSS_SELECTOR, "td.lvl-warn, td.lvl-error, td.lvl-fatal") for r in shown),
          "only warn and worse rows")
    check_eq(b.text("lg_count"), f"{len(shown)} line" + ("" if len(shown) == 1 else "s"), "the count of shown lines")
    check_eq(b.calls("log"), 0, "changing the filter makes no call")
    b.shot("log-1280")
    b.step("the log")


def narrow(b, name, password):
    """The 390-pixel screens: sign-in by keyboard, the menu by Enter and Space, the password shown
    and hidden by keyboard."""
    d = b.driver
    field = d.switch_to.active_element
    check_eq(field.get_attribute("id"), "ns_name", "the sign-in focuses the account")
    field.send_keys(name + Keys.TAB)
    check_eq(d.switch_to.active_element.get_attribute("id"), "ns_password", "Tab reaches the password")
    d.switch_to.active_element.send_keys(password + Keys.TAB)
    check_eq(d.switch_to.active_element.get_attribute("class"), "qv-password-eye", "then the eye button")
    check_eq(d.execute_script("const s = getComputedStyle(document.activeElement);"
                              " return [s.outlineStyle, s.outlineWidth, s.outlineOffset]"),
             ["solid", "2px", "2px"], "the keyboard focus shows its outline")
    d.switch_to.active_element.send_keys(Keys.SPACE)
    check_eq(d.find_element(By.ID, "ns_password").get_attribute("type"), "text", "Space shows the password")
    d.switch_to.active_element.send_keys(Keys.ENTER)
    check_eq(d.find_element(By.ID, "ns_password").get_attribute("type"), "password", "Enter hides it again")
    d.find_element(By.ID, "ns_password").send_keys(Keys.ENTER)
    b.wait("signed in", lambda _: b.shown("nm_menu") and b.shown("st_cards"))
    b.shot("overview-390")
    overview_item = d.find_element(By.ID, "mi_sites")
    overview_item.send_keys(Keys.TAB)
    d.switch_to.active_element.send_keys(Keys.ENTER)
    b.wait("Enter opens Log", lambda _: b.shown("lg_rows"))
    check_eq(d.switch_to.active_element.get_attribute("aria-current"), "page", "the item is marked current")
    d.switch_to.active_element.send_keys(Keys.TAB)
    d.switch_to.active_element.send_keys(Keys.SPACE)
    b.wait("Space opens Audit", lambda _: b.shown("au_rows"))
    b.shot("audit-390")
    d.switch_to.active_element.send_keys(Keys.TAB)
    d.switch_to.active_element.send_keys(Keys.ENTER)
    b.wait("Accounts", lambda _: "root" in (b.shown_text("na_rows") or ""))
    b.step("the narrow screens")


def both_schemes(b, name):
    """Screenshots of what shows, in the dark and the light scheme, named by the page's width."""
    width = b.driver.execute_script("return document.documentElement.clientWidth")
    width = 390 if width < 500 else 1280
    for scheme in ("dark", "light"):
        b.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                 {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        b.shot(f"{name}-{scheme}-{width}")


def gallery(b):
    """Every screen of the menu in both schemes."""
    for key, shown in [("sites", "st_cards"), ("log", "lg_rows"), ("audit", "au_rows"), ("accounts", "na_rows")]:
        b.click(f"//*[@id='mi_{key}']")
        b.wait(f"the {key} screen", lambda _: b.shown(shown))
        check_eq(b.unreadable_cells(), [], f"the {key} screen: every cell can be read")
        both_schemes(b, key)
    b.step("the screens in both schemes")


STATUS = {
    "node_name": "fx", "uptime_seconds": 2 * 86400 + 5 * 3600 + 10,
    "connections": {"accepted": 1000, "busy": 3}, "endpoints": ["http://127.0.0.1:8080", "https://127.0.0.1:8443",
                                                                  "http://[::1]:8080", "https://[::1]:8443"],
    "rejected": ["broken"], "inactive": ["sleepy"],
    "hosts": [
        {"name": "web", "state": "running", "error": None, "default": True, "domains": ["a.example", "b.example"],
         "metrics": {"requests": 1234567, "bytes": 1536, "status": {"2xx": 10, "4xx": 2, "5xx": 1},
                     "latency_ms": {"p50": 5, "p99": 250}},
         "pool": {"in_flight": 1, "capacity": 32},
         "certificate": {"kind": "acme", "days_left": 10, "renewing": False, "names": [
             {"names": ["a.example", "b.example"], "days_left": 10, "shared": False, "error": None},
             {"names": ["c.example"], "days_left": None, "shared": True, "error": "rate limited"}]},
         "process": {"state": "running", "restarts": 2, "last_exit": "exit 1"}},
        {"name": "old", "state": "stopped", "error": None, "default": False, "domains": ["old.example"],
         "metrics": {"requests": 0, "bytes": 0, "status": {}, "latency_ms": {"p50": None, "p99": None}},
         "pool": None, "certificate": None, "process": None},
        {"name": "<i>bad</i>", "state": "failed", "error": "port <b>in use</b>", "default": False, "domains": [],
         "metrics": None, "pool": None, "certificate": {"kind": "self-signed", "days_left": 25, "renewing": False,
                                                        "names": []}, "process": None},
        # More than 1 % of its requests took over 10 s: the status stands its largest number in.
        {"name": "half", "state": "running", "error": "can't listen on 127.0.0.1:2 (https): Address already in use",
         "default": False, "domains": ["half.example"], "pool": None, "certificate": None, "process": None,
         "metrics": {"requests": 0, "bytes": 0, "status": {},
                     "latency_ms": {"p50": 40, "p99": 18446744073709551615}}},
    ],
}


def address_lines(d, addresses):
    """How many lines each address of the "Listening on" card takes, from its text's boxes."""
    return d.execute_script("""
        const card = [...document.querySelectorAll('#st_cards > div')]
          .find((c) => c.firstElementChild.textContent === 'Listening on');
        const value = card.lastElementChild, text = value.textContent, nodes = [];
        const walk = document.createTreeWalker(value, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(), at = 0; n; at += n.length, n = walk.nextNode()) nodes.push([n, at]);
        const place = (i) => { const [n, at] = nodes.filter(([, s]) => s <= i).pop(); return [n, i - at]; };
        return arguments[0].map((a) => {
          const r = document.createRange(), i = text.indexOf(a);
          r.setStart(...place(i));
          r.setEnd(...place(i + a.length));
          return new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top))).size;
        });""", addresses)


def in_window(b, element_id):
    """Whether the element lies wholly inside the window, as [top, bottom, the window's height]
    and the verdict."""
    box = b.driver.execute_script("const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                                  "return [r.top, r.bottom, innerHeight]", element_id)
    return box, -0.5 <= box[0] and box[1] <= box[2] + 0.5


def add_site_refused(b, what):
    """Add a site with a name and an address, answered with the scripted refusal: it is in sight."""
    d = b.driver
    d.find_element(By.ID, "st_add").click()
    b.wait(f"{what}: the add form", lambda _: b.shown("st_name"))
    d.find_element(By.ID, "st_name").send_keys("taken")
    d.find_element(By.ID, "st_listen").send_keys("127.0.0.1:8081")
    d.find_element(By.ID, "st_add_go").click()
    b.wait(f"{what}: the refusal", lambda _: b.text("st_form_note") == TAKEN)
    time.sleep(0.3)  # a smooth scroll, should the page have one, comes to rest
    box, inside = in_window(b, "st_form_note")
    check(inside, f"{what}: Add a site's refusal is inside the window: {box}")
    d.find_element(By.ID, "st_add_cancel").click()


TAKEN = ("there is already a folder at /srv/qv/sites/taken; it is left as it is: remove or rename it to add a "
         "site named taken, or choose another name")


def overview_drawing():
    """The Overview and the frame against scripted answers, on the console's own files under its
    policy: the cards' units, the table's numbers, badges and certificate cell, which actions show,
    the reload's report, Administer's tab, a call with no answer and a sign-in that ended."""
    from quarvel_browser_e2e import Fixture
    fixture = Fixture()
    fixture.console.update({
        "whoami": (200, {"admin": {"name": "root"}, "csrf": "tok", "node": "fx", "setup_needed": False}),
        "menu": (200, {"menu": [{"key": "sites", "panel": "node_sites_pnl", "title": "Overview"}]}),
        "status": (200, STATUS),
        "sites.list": (200, {"added": ["old"], "shared_address": "127.0.0.1:8080"}),
        "reload": (200, {"applied": True, "actions": ["restart web"], "problems": ["error: x broke"]}),
        "site.enter": [(409, {"error": "no way in"}), (200, {"ok": True, "url": fixture.url + "/landing"})],
        "sites.add": (409, {"error": TAKEN}),
    })
    b = Browser()
    try:
        d = b.driver
        d.get(fixture.url + "/")
        b.wait("the Overview", lambda _: len(d.find_elements(By.CSS_SELECTOR, "#st_rows > tr")) == 6)
        cards = b.text("st_cards")
        for want in ["Node\nfx", "Up for\n2d 5h", "Sites running\n2 of 4, 3 with problems", "Requests\n1,234,567",
                     "Connections\n1,000 (3 busy)",
                     "Listening on\nhttp://127.0.0.1:8080, https://127.0.0.1:8443, http://[::1]:8080, https://[::1]:8443"]:
            check(want in cards, f"the cards show {want!r}: {cards!r}")
        rows = d.execute_script("""return [...document.querySelectorAll('#st_rows > tr')].map((r) =>
            [...r.children].map((c) => ({ text: c.innerText, title: c.title,
              badges: [...c.querySelectorAll('.badge')].map((x) => x.className + ':' + x.textContent + ':' + x.title),
              tips: [...c.querySelectorAll('[title]')].map((x) => x.title),
              buttons: [...c.querySelectorAll('button')].map((x) => x.textContent) })))""")
        web, old, bad, half, broken, sleepy = rows
        check_eq([c["text"] for c in web[:7]], ["web\ndefault", "running\nprogram running, 2 restarts",
                                               "a.example, b.example", "1,234,567\n1.5 KB", "10 / 2 / 1",
                                               "\u22645 / \u2264250 ms", "1 / 32"], "a running host's cells")
        check_eq(web[1]["tips"], ["exit 1"], "the program's last exit as its tooltip")
        check_eq(web[7]["badges"], ["badge bad:10 days:"], "under 14 days is bad")
        check(web[7]["text"].startswith("10 days acme \u00d7 2\nc.example: renewal failed"),
              f"the certificate cell: {web[7]['text']!r}")
        check_eq(web[7]["title"], "a.example, b.example: 10 days\nc.example: no certificate (shared)",
                 "the certificate's tooltip lists every group")
        check_eq(web[8]["buttons"], ["Restart", "Stop", "Renew", "Administer"], "a running ACME host's actions")
        check_eq([c["text"] for c in old[3:8]], ["0\n0 B", "\u2013 / \u2013 / \u2013", "\u2013", "\u2013", "\u2013"],
                 "a stopped host's empty numbers")
        check_eq(old[1]["badges"], ["badge warn:stopped:"], "stopped is warn")
        check_eq(old[8]["buttons"], ["Start", "Remove"], "a site added here can be removed")
        check_eq((bad[0]["text"], bad[1]["badges"], bad[1]["text"]),
                 ("<i>bad</i>", ["badge bad:failed:port <b>in use</b>"], "failed\nport <b>in use</b>"),
                 "a failed host, its error as text and tooltip")
        check_eq(bad[7]["badges"], ["badge warn:25 days:"], "under 30 days is warn")
        check_eq(bad[8]["buttons"], ["Start"], "a failed host can be started")
        half_error = STATUS["hosts"][3]["error"]
        check_eq((half[1]["badges"], half[1]["text"]),
                 ([f"badge warn:running:{half_error}"], f"running\n{half_error}"),
                 "a running host with an error: a warn badge, and the error beside it")
        check_eq(half[5]["text"], "\u226440 ms / > 10 s", "a latency past 10 s")
        check_eq(b.unreadable_cells(scrolling=False), [], "at 1280 every cell lies in the window")
        check(not d.find_elements(By.CSS_SELECTOR, "#st_rows i, #st_rows b"), "no markup from the server")
        check_eq((broken[1]["badges"], broken[1]["text"]),
                 (["badge bad:config error:"], "config error\nleft out: its host.json has errors (see the log)"),
                 "a rejected host")
        check_eq(sleepy[1]["badges"], ["badge:inactive:"], "an inactive host")
        b.shot("overview-scripted-1280")
        narrow = Browser(width=390, height=844)
        try:
            narrow.driver.get(fixture.url + "/")
            narrow.wait("the Overview at 390", lambda _: len(narrow.driver.find_elements(By.CSS_SELECTOR,
                                                                                         "#st_rows > tr")) == 6)
            check_eq(narrow.unreadable_cells(), [], "at 390 every cell can be read")
            narrow.shot("overview-scripted-390")
            add_site_refused(narrow, "at 390 x 844")
            narrow.shot("add-refused-390")
            narrow.step("the scripted Overview at 390")
        finally:
            narrow.close()
        for scheme in ("dark", "light"):
            d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                              {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
            check_eq(address_lines(d, STATUS["endpoints"]), [1] * 4, f"{scheme}: each address on one line")
        calls = [x["data"] for x in fixture.bodies if isinstance(x, dict) and x.get("function") in ("whoami", "status")]
        check(calls and calls[0] is None and {"csrf": "tok"} in calls,
              f"whoami goes without the token, status with it: {calls!r}")
        b.step("the scripted Overview")

        d.find_element(By.ID, "st_reload").click()
        b.wait("the reload's report", lambda _: b.text("st_problem"))
        check_eq(b.text("st_problem"), "Reloaded:\nrestart web\n\nProblems:\nerror: x broke",
                 "a reload with an error problem goes to the alert line")
        d.find_element(By.ID, "st_add").click()
        b.wait("the shared address hint", lambda _: (b.text("st_listen_hint") or "").startswith("Leave"))
        check_eq(b.text("st_listen_hint"), 'Leave "Where it listens" empty to share this server\'s address, '
                 "127.0.0.1:8080, with its other sites.", "the hint names the shared address")
        d.find_element(By.ID, "st_add_cancel").click()
        # Shared https addresses need a certificate a site added here hasn't got: an address is asked for.
        fixture.console["sites.list"] = (200, {"added": ["old"], "shared_address": "127.0.0.1:8080",
                                               "shared_https": ["127.0.0.1:8443"]})
        d.find_element(By.ID, "st_add").click()
        b.wait("the hint for shared https", lambda _: (b.text("st_listen_hint") or "").startswith("Give"))
        check_eq(b.text("st_listen_hint"), "Give an http address of its own, such as 127.0.0.1:8081: this server's "
                 "shared addresses include https (127.0.0.1:8443), which needs a certificate. For https, add one to "
                 "the site's host.json once it runs, and reload.", "the hint says to give an http address")
        d.find_element(By.ID, "st_name").send_keys("shop")
        d.find_element(By.ID, "st_add_go").click()
        b.wait("an empty address is refused", lambda _: b.text("st_form_note"))
        check_eq(b.text("st_form_note"), "Say where the site listens: an IP address and a port.",
                 "the address is needed")
        d.find_element(By.ID, "st_add_cancel").click()
        fixture.console["sites.list"] = (200, {"added": ["old"], "shared_address": "127.0.0.1:8080"})
        add_site_refused(b, "at 1280 x 900")
        b.shot("add-refused-1280")

        # The store held: a refresh shows its error; the next one that reads the state takes it away.
        with fixture.lock:
            fixture.console["status"] = (500, {"error": "the node's store: database is locked"})
        b.wait("a refresh while the store is held says so",
               lambda _: b.text("st_problem") == "the node's store: database is locked", timeout=12)
        with fixture.lock:
            fixture.console["status"] = (200, STATUS)
        b.wait("the next refresh clears the error line", lambda _: b.shown("st_problem") is None, timeout=12)
        b.step("the Overview after a held store")

        console = d.current_window_handle
        before = set(d.window_handles)
        b.click("//tbody[@id='st_rows']/tr[1]//button[.='Administer']")
        b.wait("a refused entry says why", lambda _: b.text("st_problem") == "web: no way in")
        b.wait("and closes its tab", lambda _: set(d.window_handles) == before)
        b.click("//tbody[@id='st_rows']/tr[1]//button[.='Administer']")
        b.wait("an entry opens a tab", lambda _: len(d.window_handles) == len(before) + 1)
        d.switch_to.window((set(d.window_handles) - before).pop())
        b.wait("the tab goes to the link", lambda _: d.current_url.endswith("/landing"))
        check_eq(d.execute_script("return window.opener"), None, "the tab has no way back")
        d.close()
        d.switch_to.window(console)
        b.step("Administer")

        with fixture.lock:
            fixture.console["status"] = "drop"
        b.wait("a call with no answer says so", lambda _: b.text("st_problem") ==
               "The server didn't answer. Check your connection and try again.", timeout=12)
        with fixture.lock:
            fixture.console["status"] = (401, {"error": "your sign-in has ended; sign in again"})
        b.wait("a 401 brings back the sign-in", lambda _: b.shown("ns_name") and
               b.text("ns_note") == "Your sign-in has ended. Sign in again.", timeout=12)
        check_eq(b.stage(), ["node_signin_pnl"], "the door alone on the stage")
        check(b.shown("nm_menu") is None, "no menu")
        b.step("the ended sign-in")
    finally:
        b.close()
        fixture.shutdown()


if __name__ == "__main__":
    only = sys.argv[1:]
    for part in (console_flow, door_and_overview, overview_drawing):
        if not only or part.__name__ in only:
            part()
    finish()

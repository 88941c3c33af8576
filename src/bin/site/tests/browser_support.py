"""Headless Chromium for the end-to-end tests of the console and the browser library: Debian's
chromium and chromedriver by path (nothing is fetched), a fresh profile each time, the time
zone pinned, and the browser's log read after every step, where any content security policy
report fails the test."""
import json
import os
import shutil
import tempfile

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from site_support import BINARY_DIR, check

SHOTS = os.path.join(BINARY_DIR or ".", "test-output", "console_browser")


class Browser:
    """One headless Chromium with a fresh profile, its log read after every step."""

    def __init__(self, width=1280, height=900):
        self.profile = tempfile.mkdtemp(prefix="qv-chromium-")
        options = Options()
        options.binary_location = "/usr/bin/chromium"
        for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--lang=en-US",
                    f"--user-data-dir={self.profile}", f"--window-size={width},{height}"]:
            options.add_argument(arg)
        options.set_capability("acceptInsecureCerts", True)  # the console's own self-signed certificate
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        os.environ["TZ"] = "UTC"
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        if width < 500:  # narrower than a window can be: the page's own width, as a phone's
            self.narrow(width, height)
        self.log = []

    def narrow(self, width, height=None):
        """Lays the page out `width` pixels wide, as a phone's screen; None: the window's own."""
        if width is None:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        else:
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                        {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    def step(self, what):
        """Reads the browser's log; any content security policy report fails the step."""
        entries = self.driver.get_log("browser")
        self.log += entries
        policy = [e["message"] for e in entries if "Content Security Policy" in e.get("message", "")]
        check(not policy, f"{what}: no content security policy report: {policy!r}")
        return entries

    def wait(self, what, condition, timeout=60):
        # Asked again every 50 ms (WebDriverWait's own default is 500 ms, which each wait would
        # mostly sit out).
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(lambda d: condition(d))
        except TimeoutException:
            check(False, f"{what} (timed out)")
            return None

    def shown(self, element_id):
        found = self.driver.find_elements(By.ID, element_id)
        return found[0] if found and found[0].is_displayed() else None

    def shown_text(self, element_id):
        """The text of the element when it shows, from one look at it (so that a wait's condition
        never reads a page that changed between two reads); otherwise None."""
        found = self.driver.find_elements(By.ID, element_id)
        return found[0].text if found and found[0].is_displayed() else None

    def holds(self, element_id, *parts):
        """Whether the element's text, read once, holds every one of the parts."""
        text = self.text(element_id) or ""
        return all(part in text for part in parts)

    def text(self, element_id):
        found = self.driver.find_elements(By.ID, element_id)
        try:
            return found[0].text if found else None
        except StaleElementReferenceException:
            return None

    def unreadable_cells(self, scrolling=True):
        """The shown table cells that can't be read whole, each as "<table> row <r> cell <c>:
        <what>": text cut inside the cell (its scrollWidth above its clientWidth), or a cell that
        reaches past the window's sides and is in no box of its own that scrolls sideways (with
        `scrolling` False, any cell past the window's sides)."""
        return self.driver.execute_script("""
            const width = document.documentElement.clientWidth, out = [];
            const inWindow = (r) => r.left >= -0.5 && r.right <= width + 0.5;
            const scroller = (cell) => {
              for (let box = cell.parentElement; box && box !== document.body; box = box.parentElement) {
                const x = getComputedStyle(box).overflowX;
                if ((x === 'auto' || x === 'scroll') && inWindow(box.getBoundingClientRect())) return box;
              }
              return null;
            };
            for (const cell of document.querySelectorAll('td, th')) {
              if (!cell.getClientRects().length) continue;
              const table = cell.closest('table'), row = cell.parentElement;
              const name = `${table.id || table.querySelector('tbody[id]')?.id || table.className} row ${row.rowIndex}`
                + ` cell ${cell.cellIndex}`;
              if (cell.scrollWidth > cell.clientWidth) out.push(`${name}: cut (${cell.scrollWidth} > ${cell.clientWidth})`);
              else if (!inWindow(cell.getBoundingClientRect()) && !(arguments[0] && scroller(cell)))
                out.push(`${name}: past the window's side`);
            }
            return out;""", scrolling)

    def click(self, xpath, tries=5):
        """A real click on what the path finds, found again when a redraw replaced it."""
        for _ in range(tries - 1):
            try:
                return self.driver.find_element(By.XPATH, xpath).click()
            except StaleElementReferenceException:
                continue
        return self.driver.find_element(By.XPATH, xpath).click()

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.driver.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def stage(self):
        """The ids of the panels on the stage."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#nm_stage > qv-panel')].map(p => p.id)")

    def calls(self, function):
        """How many page calls of `function` the browser has sent, from its performance log."""
        count = 0
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") != "Network.requestWillBeSent":
                continue
            url = message["params"]["request"]["url"]
            if url.endswith("/qv?/execute/" + function):
                count += 1
        return count

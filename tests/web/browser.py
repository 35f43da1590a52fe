"""Shared pieces of the browser tests: a headless Chromium driven by
Selenium, with its console and network logs, and the checks every page
must pass (no request to another origin, no console error)."""

import json
import os
import shutil
import tempfile

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
    HAVE_SELENIUM = True
except ImportError:
    HAVE_SELENIUM = False

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def missing():
    """Why the browser tests cannot run here, or "" when they can."""
    lacks = []
    if not HAVE_SELENIUM:
        lacks.append("python3-selenium")
    if not os.access(CHROMIUM, os.X_OK):
        lacks.append("chromium")
    if not os.access(CHROMEDRIVER, os.X_OK):
        lacks.append("chromium-driver")
    return ", ".join(lacks)


class Browser:
    """One fresh headless Chromium with a profile of its own."""

    def __init__(self, width=1280, height=900):
        self.profile = tempfile.mkdtemp(prefix="vizo-chromium-")
        o = webdriver.ChromeOptions()
        o.binary_location = CHROMIUM
        if os.geteuid() == 0:
            o.add_argument("--no-sandbox")  # Chromium refuses to run as root otherwise
        for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--disable-dev-shm-usage",
                  "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height)]:
            o.add_argument(a)
        o.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=o)
        self.driver.set_page_load_timeout(30)
        self.console = []
        self.requests = []

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def wait(self, cond, seconds=15):
        return WebDriverWait(self.driver, seconds).until(cond)

    def css(self, sel):
        return self.driver.find_elements(By.CSS_SELECTOR, sel)

    def one(self, sel, seconds=15):
        return self.wait(EC.presence_of_element_located((By.CSS_SELECTOR, sel)), seconds)

    def drain_logs(self):
        """Moves the browser's new console and network records into
        self.console and self.requests."""
        self.console += self.driver.get_log("browser")
        for entry in self.driver.get_log("performance"):
            msg = json.loads(entry["message"])["message"]
            if msg["method"] == "Network.requestWillBeSent":
                # The browser's own start page loads things too; only what
                # a document of ours asked for counts.
                doc = msg["params"].get("documentURL", "")
                if doc.startswith(("http:", "https:")):
                    self.requests.append(msg["params"]["request"]["url"])

    def screenshot(self, folder, name):
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        self.driver.save_screenshot(path)
        return path

"""A headless Chromium driven through WebDriver: Selenium and chromedriver
(Debian's python3-selenium and chromium-driver).

The browser is CHROMIUM from the environment, else chromium on PATH; the
driver is CHROMEDRIVER, else chromedriver on PATH."""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile

import emu

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

# Debian installs python3-selenium for its own Python, which another one
# first on PATH (pyenv, a virtual environment) does not see.
DEBIAN_PYTHON = "/usr/bin/python3"


def find(variable, *names):
    """The program named in the environment variable, else the first of
    names on PATH; None when there is none."""
    named = os.environ.get(variable)
    if named:
        return shutil.which(named)
    return next(filter(None, map(shutil.which, names)), None)


def find_chromium():
    return find("CHROMIUM", "chromium", "chromium-browser")


def find_chromedriver():
    return find("CHROMEDRIVER", "chromedriver")


def debian_python():
    """Debian's Python when it is not this one and has Selenium, else
    None."""
    if webdriver or not os.access(DEBIAN_PYTHON, os.X_OK) or \
            os.path.realpath(sys.executable) == \
            os.path.realpath(DEBIAN_PYTHON):
        return None
    found = subprocess.run([DEBIAN_PYTHON, "-c", "import selenium"],
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL,
                           check=False)
    return DEBIAN_PYTHON if found.returncode == 0 else None


def missing():
    """Why no browser can be driven here, or None."""
    if not webdriver:
        return ("no Selenium for %s (install the Debian package "
                "python3-selenium)" % sys.executable)
    if not find_chromium():
        return ("no chromium (install the Debian package chromium, or "
                "name the browser in CHROMIUM)")
    if not find_chromedriver():
        return ("no chromedriver (install the Debian package "
                "chromium-driver, or name the driver in CHROMEDRIVER)")
    return None


class Chromium:
    """A headless browser with a fresh profile, one window of the given
    size, one image pixel per CSS pixel; with scripts=False the pages it
    shows run no script."""

    def __init__(self, width, height, scripts=True, timeout=60):
        # A home of its own: the browser writes there (its crash reports
        # among others), never in the user's.
        self.home = tempfile.mkdtemp(prefix="view-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = self._dying_with_parent(
            "chromium", find_chromium())
        for arg in ("--headless", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync",
                    "--user-data-dir=" + os.path.join(self.home, "profile"),
                    "--force-device-scale-factor=1",
                    "--force-color-profile=srgb",
                    "--window-size=%d,%d" % (width, height)):
            options.add_argument(arg)
        # Its sandbox cannot start as root; as anyone else it stays on.
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        if not scripts:
            options.add_experimental_option(
                "prefs",
                {"profile.managed_default_content_settings.javascript": 2})
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.home,
                   XDG_CACHE_HOME=self.home)
        # The driver dies with the test, even one killed at its time limit,
        # and the browser with the driver.
        service = Service(executable_path=self._dying_with_parent(
            "chromedriver", find_chromedriver()), env=env)
        try:
            self.driver = webdriver.Chrome(service=service, options=options)
        except BaseException:
            shutil.rmtree(self.home, ignore_errors=True)
            raise
        self.driver.set_script_timeout(timeout)
        self.driver.set_page_load_timeout(timeout)

    def _dying_with_parent(self, name, program):
        """A program of that name in the home that runs program, killed
        when the thread that started it ends; program itself without
        setpriv."""
        if emu.TIED[:3] != ["setpriv", "--pdeathsig", "KILL"]:
            return program
        wrapper = os.path.join(self.home, name)
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n" %
                    shlex.join([*emu.TIED, program]))
        os.chmod(wrapper, 0o755)
        return wrapper

    def close(self):
        # quit() ends the browser and its helpers, then the driver.
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.home, ignore_errors=True)

    def open(self, url):
        self.driver.get(url)

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page."""
        return self.driver.execute_script("return " + expression)

    def element(self, ident):
        return self.driver.find_element(By.ID, ident)

    def screenshot(self, ident):
        """The PNG of the element with that id, as the window shows it."""
        return self.element(ident).screenshot_as_png


def gray_rows(data):
    """The rows of a PNG as 8-bit gray; None when a pixel is not gray."""
    _, _, channels, rows = emu.read_png(data)
    if channels == 1:
        return rows
    gray = []
    for row in rows:
        g = row[0::channels]
        for c in (1, 2) if channels >= 3 else ():
            if row[c::channels] != g:
                return None
        if channels in (2, 4) and set(row[channels - 1::channels]) != {255}:
            return None
        gray.append(g)
    return gray

"""corvane-desktop on the lab's desktop side, driven through its real page with
WebKit's own WebDriver (WebKitWebDriver). Runs inside the desktop namespace
(see corvane_lab.Lab.desk_argv): the driver, the program it starts and the
X server all live there."""

import json
import os
import shutil
import subprocess
import time
import urllib.error
import urllib.request

APP_ID = "net.corvane.desktop"


def call(method, url, body=None, timeout=60):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return json.loads(response.read())["value"]
    except urllib.error.HTTPError as e:
        raise RuntimeError(f"webdriver {method} {url}: {e.read()!r}") from None


def start_xvfb(log):
    """Starts Xvfb on a display number it picks itself; returns (process, ":N")."""
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"], pass_fds=(write,), stdout=log, stderr=log,
                            start_new_session=True)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number


def write_settings(home, **settings):
    """Writes the user's settings file, as the settings screen would have left it;
    it and its directories belong to whoever owns home."""
    owner = os.stat(home)
    directory = home
    for part in ("data", APP_ID):
        directory = os.path.join(directory, part)
        os.makedirs(directory, exist_ok=True)
        os.chown(directory, owner.st_uid, owner.st_gid)
    values = {"lang": "en", "protocol": "auto", "split_ru": False, "api_base": "",
              "location": "auto", "kill_switch": False}
    values.update(settings)
    path = os.path.join(directory, "settings.json")
    with open(path, "w") as f:
        json.dump(values, f, indent=2)
    os.chown(path, owner.st_uid, owner.st_gid)


class DesktopUser:
    """A regular user in the daemon's group, as real users run the window: made
    for the run and removed again, with the group when this made it."""

    def __init__(self, name="corvane-e2e", group="corvane"):
        self.name, self.group = name, group
        self.made_group = False

    def create(self):
        if subprocess.run(["getent", "group", self.group], capture_output=True).returncode != 0:
            subprocess.run(["groupadd", "--system", self.group], check=True)
            self.made_group = True
        subprocess.run(["userdel", self.name], capture_output=True)  # left by an aborted run
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        "--groups", self.group, self.name], check=True)

    def remove(self):
        subprocess.run(["userdel", self.name], capture_output=True)
        if self.made_group:
            subprocess.run(["groupdel", self.group], capture_output=True)

    def own(self, path):
        """Hands path (a fresh home) to the user."""
        shutil.chown(path, self.name, self.name)

    def argv(self, argv):
        """argv run as the user with its groups; the environment stays."""
        return ["setpriv", f"--reuid={self.name}", f"--regid={self.name}", "--init-groups", "--", *argv]


class Window:
    """user: a DesktopUser that the driver and the window run as; root without one."""

    def __init__(self, binary, home, display, log, user=None):
        self.binary, self.home, self.display, self.log, self.user = binary, home, display, log, user
        self.driver = None
        self.url = None

    def open(self, port=4444):
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   DISPLAY=self.display, NO_AT_BRIDGE="1")
        argv = ["WebKitWebDriver", "--host=127.0.0.1", f"--port={port}"]
        self.driver = subprocess.Popen(self.user.argv(argv) if self.user else argv, env=env,
                                       stdout=self.log, stderr=self.log, start_new_session=True)
        base = f"http://127.0.0.1:{port}"
        for _ in range(100):
            try:
                urllib.request.urlopen(base + "/status", timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.binary, "args": ["--automation"]}}}}
        self.url = f"{base}/session/{call('POST', base + '/session', caps)['sessionId']}"
        self.wait(lambda: self.script("return document.querySelector('.main-button') !== null"), 20,
                  "the page to render")

    def close(self):
        if self.url:
            try:
                call("DELETE", self.url, timeout=10)
            except (RuntimeError, OSError):
                pass  # the driver is ended below either way
        if self.driver:
            try:
                os.killpg(self.driver.pid, 15)
            except ProcessLookupError:
                pass
            try:
                self.driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.driver.pid, 9)
                self.driver.wait()

    def script(self, source, *args):
        return call("POST", self.url + "/execute/sync", {"script": source, "args": list(args)})

    def text(self, selector):
        return self.script("const e = document.querySelector(arguments[0]);"
                           "return e ? e.innerText.trim() : null;", selector)

    def pill(self):
        return self.text(".pill-text")

    def click(self, selector):
        element = call("POST", self.url + "/element", {"using": "css selector", "value": selector})
        element_id = next(iter(element.values()))
        call("POST", f"{self.url}/element/{element_id}/click", {})

    def press_main_button(self, label):
        """Clicks the main button once it shows label (Connect or Disconnect)."""
        self.wait(lambda: self.text(".main-button") == label and self.script(
            "return !document.querySelector('.main-button').disabled"), 30, f"the {label} button")
        self.click(".main-button")

    def wait_for_pill(self, wanted, timeout):
        """Waits until the status pill reads one of wanted; returns it."""
        wanted = (wanted,) if isinstance(wanted, str) else tuple(wanted)
        seen = []

        def check():
            text = self.pill()
            if not seen or seen[-1] != text:
                seen.append(text)
            return text in wanted

        self.wait(check, timeout, lambda: f"the status to read {wanted} (seen: {seen})")
        return seen[-1]

    def reload(self):
        """Loads the page again (it fetches the location list once per load)."""
        call("POST", self.url + "/refresh", {})
        self.wait(lambda: self.script("return document.querySelector('.main-button') !== null"), 20,
                  "the page to render again")

    def resize(self, width, height):
        """Sets the window's size and waits until the page has it."""
        call("POST", self.url + "/window/rect", {"width": width, "height": height})
        self.wait(lambda: self.script("return [innerWidth, innerHeight]") == [width, height], 10,
                  lambda: f"a {width}×{height} page (is {self.script('return [innerWidth, innerHeight]')})")

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True,
                       stdout=self.log, stderr=self.log)
        return path

    @staticmethod
    def wait(predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.2)
        raise TimeoutError(f"gave up after {timeout}s waiting for {what() if callable(what) else what}")

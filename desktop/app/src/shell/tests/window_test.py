#!/usr/bin/env python3
"""Starts the real corvane-desktop under Xvfb and drives its page through
WebKit's WebDriver: the ten commands reach the dispatcher through the real
bridge, bad calls come back as rejections, and the content security policy
refuses a page script's fetch. Launched as a person launches it, it prints
its help and version without a display, keeps to one window per session
bus, and gives that window the installed icon. Runs in a network namespace of its own with
only loopback, and with /run hidden, so no command reaches a real daemon or
backend. Usage: window_test.py <corvane-desktop> <screenshot dir>"""

import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

BINARY = os.path.abspath(sys.argv[1])
ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../../packaging/icons/net.corvane.desktop.svg")
SHOTS = os.path.abspath(sys.argv[2])
NETNS = f"cvsh-{os.getpid()}"

INVOKE = """const done = arguments[arguments.length - 1];
window.__CORVANE__.invoke(arguments[0], arguments[1]).then(
  v => done({ok: true, value: v}), e => done({ok: false, error: e, type: typeof e}));"""

FETCH = """const done = arguments[arguments.length - 1];
const violations = [];
document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));
fetch(arguments[0]).then(r => done({fetched: r.status, violations}),
                         e => setTimeout(() => done({refused: String(e), violations}), 100));"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    children.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
            except OSError:
                pass
    found, pending = [], list(children.get(pid, []))
    while pending:
        p = pending.pop()
        found.append(p)
        pending += children.get(p, [])
    return found


def call(method, url, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=60) as response:
            return json.loads(response.read())["value"]
    except urllib.error.HTTPError as e:
        raise AssertionError(f"{method} {url}: {e.read()!r}")


def in_namespace():
    """Re-runs this script inside its own network and mount namespaces."""
    subprocess.run(["ip", "netns", "add", NETNS], check=True)
    try:
        inner = ("mount -t tmpfs none /run && ip link set lo up && "
                 f"exec xvfb-run -a -s '-screen 0 1280x800x24' python3 {os.path.abspath(__file__)} "
                 f"{BINARY} {SHOTS} --inside")
        return subprocess.run(["ip", "netns", "exec", NETNS, "unshare", "--mount", "--propagation",
                               "private", "sh", "-c", inner]).returncode
    finally:
        subprocess.run(["ip", "netns", "del", NETNS])


class Window(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="corvane-shell-")
        os.environ["HOME"] = cls.home
        os.environ["XDG_DATA_HOME"] = os.path.join(cls.home, "data")
        port = free_port()
        cls.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.base = f"http://127.0.0.1:{port}"
        for _ in range(100):
            try:
                urllib.request.urlopen(cls.base + "/status", timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": BINARY, "args": ["--automation"]}}}}
        cls.session = call("POST", cls.base + "/session", caps)["sessionId"]
        cls.url = f"{cls.base}/session/{cls.session}"
        # The page is ready once its script has rendered into the root element.
        for _ in range(100):
            if call("POST", cls.url + "/execute/sync", {
                    "script": "return document.readyState === 'complete' && "
                              "document.body.innerText.length > 0", "args": []}):
                break
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        try:
            call("DELETE", cls.url)
        except AssertionError:
            pass  # the program may already be gone; it is ended below either way
        finally:
            leftovers = descendants(cls.driver.pid)
            cls.driver.terminate()
            cls.driver.wait()
            for pid in leftovers:
                try:
                    os.kill(pid, 15)
                except ProcessLookupError:
                    pass
            shutil.rmtree(cls.home, ignore_errors=True)

    def invoke(self, command, args=None):
        return call("POST", self.url + "/execute/async",
                    {"script": INVOKE, "args": [command, args or {}]})

    def test_loads_embedded_page(self):
        self.assertEqual(call("GET", self.url + "/url"), "corvane://app/index.html")
        self.assertEqual(call("GET", self.url + "/title"), "Corvane VPN")

    def test_all_ten_commands_reach_the_dispatcher(self):
        calls = [("get_settings", {}), ("set_settings", {"settings": {
                     "lang": "ru", "protocol": "auto", "split_ru": True, "api_base": "",
                     "location": "auto", "kill_switch": False}}),
                 ("vpn_status", {}), ("get_locations", {}), ("service_start", {}),
                 ("vpn_connect", {}), ("vpn_disconnect", {}), ("vpn_unblock", {}),
                 ("tcp_ping", {"host": "127.0.0.1", "port": free_port()}), ("reset_device", {})]
        for command, args in calls:
            with self.subTest(command=command):
                answer = self.invoke(command, args)
                if not answer["ok"]:
                    self.assertEqual(answer["type"], "string")
                    self.assertNotIn("unknown command", answer["error"])
                    self.assertNotIn("argument", answer["error"])
        self.assertEqual(self.invoke("get_settings")["value"]["lang"], "ru")
        status = self.invoke("vpn_status")
        self.assertTrue(status["ok"])
        self.assertFalse(status["value"]["daemon_reachable"])

    def test_bad_calls_are_rejected_naming_command_and_key(self):
        cases = [("no_such_command", {}, "command no_such_command not found"),
                 ("tcp_ping", {"host": "127.0.0.1"}, "command tcp_ping missing required key port"),
                 ("tcp_ping", {"host": 5, "port": 1},
                  "invalid args `host` for command `tcp_ping`: invalid type: integer `5`, expected a string"),
                 ("tcp_ping", {"host": "a", "port": 70000},
                  "invalid args `port` for command `tcp_ping`: invalid value: integer `70000`, expected u16"),
                 ("set_settings", {"settings": "x"},
                  "invalid args `settings` for command `set_settings`: invalid type: string \"x\", "
                  "expected struct Settings")]
        for command, args, message in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.invoke(command, args),
                                 {"ok": False, "error": message, "type": "string"})

    def test_policy_refuses_fetch_to_other_origins(self):
        hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            answer = call("POST", self.url + "/execute/async", {
                "script": FETCH, "args": [f"http://127.0.0.1:{server.server_port}/leak"]})
        finally:
            server.shutdown()
        self.assertIn("refused", answer)
        self.assertEqual(answer["violations"], ["connect-src"])
        self.assertEqual(hits, [])

    def test_zz_screenshot(self):
        os.makedirs(SHOTS, exist_ok=True)
        # A grab of the X display: the real window as a person sees it.
        path = os.path.join(SHOTS, "window.png")
        subprocess.run(["import", "-window", "root", path], check=True)
        self.assertGreater(os.path.getsize(path), 10000)
        print(f"screenshot: {path}")


def main_windows():
    """Ids of the X windows titled like the program's window."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return sorted(line.split()[0] for line in tree.splitlines() if '"Corvane VPN"' in line)


class Launch(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="corvane-launch-")
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"))

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_help_and_version_print_without_a_display(self):
        env = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for flag, start in (("--help", "Usage: corvane-desktop"), ("--version", "corvane-desktop 0.")):
            with self.subTest(flag=flag):
                out = subprocess.run([BINARY, flag], env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertTrue(out.stdout.startswith(start), out.stdout)

    def test_second_launch_shows_the_first_window_with_its_icon(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        apps = os.path.join(self.home, "share/icons/hicolor/scalable/apps")
        os.makedirs(apps)
        shutil.copy(ICON, apps)
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().strip(),
                   XDG_DATA_DIRS=os.path.join(self.home, "share") + ":/usr/share")
        first = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(300):
                if main_windows():
                    break
                time.sleep(0.1)
            windows = main_windows()
            self.assertEqual(len(windows), 1)
            second = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(second.returncode, 0, second.stderr)
            time.sleep(1)
            self.assertEqual(main_windows(), windows, "no second window")
            self.assertIsNone(first.poll(), "the first instance keeps running")
            icon = subprocess.run(["xprop", "-id", windows[0], "_NET_WM_ICON"], capture_output=True, text=True)
            self.assertIn("Icon (", icon.stdout)
        finally:
            first.terminate()
            first.wait()
            bus.terminate()
            bus.wait()


if __name__ == "__main__":
    if "--inside" not in sys.argv:
        sys.exit(in_namespace())
    unittest.main(argv=[sys.argv[0], "-v"])

#!/usr/bin/env python3
"""End to end on the local lab: the real corvane-desktop under Xvfb, driven
through its page with WebKitWebDriver, against the real corvaned on the lab's
desktop side and the lab's provider (backend, DNS, VLESS servers).

The outer run builds the lab under a prefix of its own and re-runs this file
inside the desktop namespace; whatever happens, the lab, its namespaces and
every process it started are removed again.
Usage: e2e_test.py <build dir> <corvaned> <corvane-desktop> <screenshot dir> [test name...]
(names as unittest takes them, e.g. Desktop.test_3b_server_broken_mid_session_comes_back_through_another_location;
none runs them all)"""

import http.server
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.dirname(HERE))
from corvane_lab import (BACKEND_ADDRESS, DESK_ADDRESS, DNS_ADDRESS, DNS_ADDRESS6, HOST_ADDRESS6,  # noqa: E402
                         HYSTERIA2, LINK_DELAYS_MS, LOCATIONS, VARIANTS, Lab)
from desktop import DesktopUser, Window, start_xvfb, write_settings  # noqa: E402

BUILD, CORVANED, DESKTOP, SHOTS = (os.path.abspath(a) for a in sys.argv[1:5])
PREFIX = os.environ.get("CORVANE_LAB_PREFIX", f"cvl{os.getpid() % 100000}")
CONNECT_TIMEOUT = 90


def ctl(*args):
    out = subprocess.run([CORVANED, "ctl", "-socket", "/run/corvane/corvaned.sock", *args],
                         capture_output=True, text=True, timeout=30)
    if not out.stdout.strip().startswith("{"):
        raise AssertionError(f"corvaned ctl {' '.join(args)}: {out.stdout}{out.stderr}")
    return json.loads(out.stdout)


def reaches_backend():
    """One HTTPS request to the lab's backend from the desktop side, outside the tunnel."""
    return subprocess.run(["curl", "-sS", "-o", "/dev/null", "-m", "4", "--noproxy", "*",
                           "https://" + lab_hosts()[0] + "/v1/health"],
                          capture_output=True).returncode == 0


def ask_dns6(timeout=2):
    """Whether the lab's resolver answers an A query for the backend's name
    asked at its IPv6 address."""
    ident = int.from_bytes(os.urandom(2), "big")
    query = struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + b"".join(
        bytes([len(label)]) + label.encode() for label in lab_hosts()[0].split(".")) + b"\0\0\1\0\1"
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as udp:
        udp.settimeout(timeout)
        try:
            udp.sendto(query, (DNS_ADDRESS6, 53))
            reply = udp.recv(512)
        except OSError:  # unreachable, blocked or unanswered
            return False
    return len(reply) > 12 and struct.unpack("!HH", reply[:4]) == (ident, 0x8180 | 0x0100) and reply[7] == 1


def lab_hosts():
    with open(os.path.join(LAB.dir, "lab.json")) as f:
        return json.load(f)["hosts"]


LAB = Lab(BUILD, PREFIX)


class Desktop(unittest.TestCase):
    """One lab, one daemon and one window for the whole class; each test leaves
    the tunnel stopped and the lab healthy."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="home-", dir=LAB.dir)  # removed with the lab
        cls.log = open(os.path.join(LAB.dir, "logs", "desktop.log"), "ab")
        # The window runs as a regular user in the daemon's group, as users run it.
        cls.user = DesktopUser()
        cls.user.create()
        cls.user.own(cls.home)
        write_settings(cls.home)
        LAB.start_daemon(CORVANED)
        cls.xvfb, display = start_xvfb(cls.log)
        cls.window = Window(DESKTOP, cls.home, display, cls.log, cls.user)
        cls.window.open()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.window.screenshot(os.path.join(SHOTS, "e2e-last.png"))
        except (subprocess.CalledProcessError, OSError):
            pass
        cls.window.close()
        cls.xvfb.terminate()
        cls.xvfb.wait()
        LAB.stop_daemon()
        shutil.rmtree(cls.home, ignore_errors=True)
        cls.user.remove()

    def tearDown(self):
        LAB.heal()
        ctl("stop")  # also releases a kill switch that a failed test left armed
        write_settings(self.home)

    def connect(self, candidates=True):
        self.window.press_main_button("Connect")
        if candidates:
            # While a candidate is on trial the daemon reports the engine's state,
            # which may already read running: the run is over once it names the winner.
            Window.wait(lambda: "active" in ctl("status")["status"].get("fallback", {}), CONNECT_TIMEOUT,
                        "the daemon to name the running candidate")
        else:  # a fixed protocol sends one configuration, without a fallback run
            Window.wait(lambda: ctl("status")["status"]["state"] == "running", CONNECT_TIMEOUT,
                        "the tunnel to run")
        self.window.wait_for_pill("Protected", 10)
        return ctl("status")["status"]

    def disconnect(self):
        self.window.press_main_button("Disconnect")
        self.window.wait_for_pill("Not protected", 30)

    def test_0_locations_show_the_round_trip_of_their_links(self):
        # At the window's default width the list sits beside Home.
        pings = {}

        def read():
            rows = self.window.script(
                "return Array.from(document.querySelectorAll('.locations.embedded .location-row')).map(r => ["
                "r.querySelector('.location-city').innerText.trim(),"
                "r.querySelector('.ping') ? r.querySelector('.ping').innerText.trim() : '']);")
            pings.clear()
            pings.update({city: ping for city, ping in rows if city})
            return len(pings) == len(LOCATIONS) and all(p.endswith(" ms") for p in pings.values())

        Window.wait(read, 30, lambda: f"a ping for every location (seen: {pings})")
        self.window.screenshot(os.path.join(SHOTS, "e2e-locations.png"))
        for loc in LOCATIONS:
            with self.subTest(location=loc["id"]):
                ms = int(pings[loc["city_en"]].split()[0])
                self.assertGreaterEqual(ms, LINK_DELAYS_MS[loc["id"]] if LAB.delays else 0, pings)

    def test_1_connect_auto_to_protected_and_disconnect_restores_network(self):
        status = self.connect()
        self.window.screenshot(os.path.join(SHOTS, "e2e-protected.png"))
        self.assertEqual(status["state"], "running")
        self.assertEqual(status["fallback"]["active"], f"{LOCATIONS[0]['id']}|vless|0")
        self.assertNotIn("probe_failed", status["fallback"])
        self.assertIn("corvane0", subprocess.run(["ip", "-brief", "link"], capture_output=True,
                                                 text=True).stdout)
        # The desktop's own traffic goes through the tunnel: on the uplink, nothing
        # but the connection to the VLESS server.
        self.assertTrue(reaches_backend())
        self.assertEqual(count_leaks(besides=[(LOCATIONS[0]["address"], VARIANTS[0]["port"])]), [])
        # The resolver on the uplink's own IPv6 prefix answers, through the tunnel.
        self.assertTrue(ask_dns6())
        self.disconnect()
        self.assertEqual(ctl("status")["status"]["state"], "stopped")
        self.assertNotIn("corvane0", subprocess.run(["ip", "-brief", "link"], capture_output=True,
                                                    text=True).stdout)
        self.assertTrue(reaches_backend())

    def test_2_blocked_first_candidate_falls_back_to_next(self):
        LAB.block_port(443)  # the first server-name variant of every server
        status = self.connect()
        self.assertEqual(status.get("fallback", {}).get("active"), f"{LOCATIONS[0]['id']}|vless|1", status)
        self.assertGreaterEqual(status["fallback"]["attempts"], 2)
        self.assertNotIn("probe_failed", status["fallback"])
        self.disconnect()

    def test_2b_dead_server_falls_back_to_another_location(self):
        LAB.break_location(LOCATIONS[0]["id"])  # every variant of the first location
        status = self.connect()
        self.assertEqual(status.get("fallback", {}).get("active"), f"{LOCATIONS[1]['id']}|vless|0", status)
        self.assertEqual(status["fallback"]["attempts"], 5)  # three variants and Hysteria2 first
        self.disconnect()

    def test_2c_dead_vless_falls_back_to_hysteria2(self):
        for v in VARIANTS:
            LAB.block_port(v["port"])
        status = self.connect()
        self.assertEqual(status.get("fallback", {}).get("active"), f"{LOCATIONS[0]['id']}|hysteria2|0", status)
        self.assertGreaterEqual(status["fallback"]["attempts"], len(VARIANTS) + 1)
        self.assertNotIn("probe_failed", status["fallback"])
        self.assertTrue(reaches_backend())
        self.disconnect()

    def test_2e_dead_hysteria2_falls_back_to_vless(self):
        # The backend offers "auto" only Hysteria2, so it leads the set; the
        # location's VLESS comes next.
        LAB.refuse_config("auto", "vless")
        LAB.block_port(HYSTERIA2["port"])
        status = self.connect()
        self.assertEqual(status.get("fallback", {}).get("active"), f"{LOCATIONS[0]['id']}|vless|0", status)
        self.assertEqual(status["fallback"]["attempts"], 2)
        self.assertNotIn("probe_failed", status["fallback"])
        self.assertTrue(reaches_backend())
        self.disconnect()

    def test_2f_hysteria2_hops_across_its_port_range_and_the_kill_switch_lets_the_range_through(self):
        loc = next(l for l in LOCATIONS if l["id"] in HYSTERIA2["hopping"])
        first, last = HYSTERIA2["hop_ports"]
        hop_interval = int(HYSTERIA2["hop_interval"].rstrip("s"))
        server_log = LAB.path("logs", f"hysteria2-{loc['id']}.log")
        heard_before = len(client_paths(server_log))
        write_settings(self.home, kill_switch=True, protocol="hysteria2", location=loc["id"])
        self.assertEqual(self.connect(candidates=False)["kill_switch"], "armed")
        # Traffic keeps flowing across at least two hops, each from a new socket.
        deadline = time.monotonic() + 2.5 * hop_interval
        while time.monotonic() < deadline:
            self.assertTrue(reaches_backend())
            time.sleep(1)
        self.assertGreaterEqual(len(client_paths(server_log)) - heard_before, 3)
        status = ctl("status")["status"]
        self.assertEqual((status["state"], status["health"]), ("running", "ok"))
        self.assertEqual(count_leaks(besides=[(loc["address"], HYSTERIA2["port"], "udp"),
                                              (loc["address"], f"{first}-{last}", "udp")]), [])
        # With the tunnel down, the block passes the whole range and nothing past it.
        LAB.stop_daemon()
        LAB.start_daemon(CORVANED)
        self.window.wait_for_pill("Network blocked", 30)
        seen = count_leaks(udp_to=[(loc["address"], first), (loc["address"], last), (loc["address"], last + 1)])
        self.assertNotEqual(seen, [])
        passed = {f" > {loc['address']}.{p}: UDP" for p in (HYSTERIA2["port"], first, last)}
        self.assertEqual([line for line in seen if not any(p in line for p in passed)], [])
        self.window.press_main_button("Remove the block")
        self.window.wait_for_pill("Not protected", 30)

    def test_2d_hysteria2_protocol_connects_with_and_without_obfuscation(self):
        plain = next(l for l in LOCATIONS if l["id"] not in HYSTERIA2["salamander"])
        for loc in (plain, next(l for l in LOCATIONS if l["id"] in HYSTERIA2["salamander"])):
            with self.subTest(location=loc["id"]):
                write_settings(self.home, protocol="hysteria2", location=loc["id"])
                try:
                    self.assertEqual(self.connect(candidates=False)["health"], "ok")
                    # Everything the desktop sends rides the QUIC connection to that server.
                    self.assertTrue(reaches_backend())
                    self.assertEqual(count_leaks(besides=[(loc["address"], HYSTERIA2["port"], "udp")]), [])
                finally:
                    self.disconnect()

    def test_3_dropped_network_reads_no_network_and_comes_back(self):
        self.connect()
        LAB.set_network(down=True)
        self.window.wait_for_pill("No network", 60)
        self.window.screenshot(os.path.join(SHOTS, "e2e-no-network.png"))
        LAB.set_network(down=False)
        self.window.wait_for_pill("Protected", 60)
        self.disconnect()

    def test_3b_server_broken_mid_session_comes_back_through_another_location(self):
        write_settings(self.home, kill_switch=True)
        first = self.connect()["fallback"]["active"]
        dead = first.split("|")[0]
        LAB.break_location(dead)
        broken = time.monotonic()
        # No one presses anything: the daemon finds another server by itself. The
        # outage it reads as "No network" may last less than one poll of the page.
        Window.wait(lambda: not ctl("status")["status"].get("fallback", {}).get("active", dead).startswith(dead + "|"),
                    90, "another location to take over")
        self.window.wait_for_pill("Protected", 30)
        status = ctl("status")["status"]
        print(f"\ne2e: {dead} broken; protected again through {status['fallback']['active']} after "
              f"{time.monotonic() - broken:.1f} s ({status['fallback'].get('attempts')} attempts, "
              f"{'with' if LAB.delays else 'without'} link delays)", file=sys.stderr)
        self.assertEqual(status["kill_switch"], "armed")
        self.assertNotIn("probe_failed", status["fallback"])
        self.disconnect()

    def test_3c_no_server_answers_at_connect_is_never_protected_until_one_does(self):
        for location in LOCATIONS:
            LAB.break_location(location["id"])
        self.window.press_main_button("Connect")
        Window.wait(lambda: ctl("status")["status"].get("fallback", {}).get("probe_failed", False),
                    CONNECT_TIMEOUT, "the daemon to leave a candidate up unproved")
        self.window.wait_for_pill("Servers not answering", 15)
        self.window.screenshot(os.path.join(SHOTS, "e2e-unproved.png"))
        LAB.heal()
        self.window.wait_for_pill("Protected", 90)
        self.assertNotIn("probe_failed", ctl("status")["status"]["fallback"])
        self.disconnect()

    def test_4_kill_switch_holds_while_tunnel_is_down_and_across_restart(self):
        write_settings(self.home, kill_switch=True)
        status = self.connect()
        self.assertEqual(status["kill_switch"], "armed")
        # The daemon goes away and comes back: the tunnel is down, the block stays.
        LAB.stop_daemon()
        LAB.start_daemon(CORVANED)
        self.window.wait_for_pill("Network blocked", 30)
        self.assertEqual(ctl("status")["status"]["kill_switch"], "blocking")
        # Only the tunnel's own servers stay reachable (a reset for a connection of
        # the stopped tunnel may still go there).
        servers = [(l["address"], v["port"]) for l in LOCATIONS for v in VARIANTS]
        self.assertEqual(count_leaks(besides=servers), [])
        self.window.screenshot(os.path.join(SHOTS, "e2e-blocked.png"))
        self.window.press_main_button("Remove the block")
        self.window.wait_for_pill("Not protected", 30)
        self.assertTrue(reaches_backend())
        # Without the block the same traffic shows up on the uplink, IPv6 as
        # well: the capture sees it.
        seen = count_leaks()
        self.assertTrue([line for line in seen if " IP " in line], seen)
        self.assertTrue([line for line in seen if " IP6 " in line], seen)
        # Disconnect from a running tunnel releases an armed kill switch too.
        self.assertEqual(self.connect()["kill_switch"], "armed")
        self.disconnect()
        self.assertNotIn("kill_switch", ctl("status")["status"])
        self.assertTrue(reaches_backend())

    def test_4b_kill_switch_lets_only_the_hysteria2_port_through(self):
        loc = LOCATIONS[0]
        write_settings(self.home, kill_switch=True, protocol="hysteria2", location=loc["id"])
        self.assertEqual(self.connect(candidates=False)["kill_switch"], "armed")
        self.assertTrue(reaches_backend())
        LAB.stop_daemon()
        LAB.start_daemon(CORVANED)
        self.window.wait_for_pill("Network blocked", 30)
        # Datagrams to the server's port pass; to its next port, as everything else, they do not.
        port = HYSTERIA2["port"]
        seen = count_leaks(udp_to=[(loc["address"], port), (loc["address"], port + 1)])
        self.assertNotEqual(seen, [])
        self.assertEqual([line for line in seen if f" > {loc['address']}.{port}: UDP" not in line], [])
        self.window.press_main_button("Remove the block")
        self.window.wait_for_pill("Not protected", 30)
        self.assertTrue(reaches_backend())


    def test_5_never_protected_while_a_candidate_is_on_trial(self):
        # A fresh daemon remembers no winner, so the first candidate (port 443) is tried
        # first: its engine runs, and the daemon reports it running, until the probe gives up.
        LAB.stop_daemon()
        LAB.start_daemon(CORVANED)
        LAB.block_port(VARIANTS[0]["port"])
        self.window.press_main_button("Connect")
        seen, trial_seen = [], False
        deadline = time.monotonic() + CONNECT_TIMEOUT
        while True:
            pill = self.window.pill()  # read before the daemon: Protected must follow a decided run
            status = ctl("status")["status"]
            decided = "active" in status.get("fallback", {})
            if pill == "Protected":
                self.assertTrue(decided, f"Protected while the daemon still tried candidates: {status}")
                break
            trial_seen = trial_seen or (status["state"] == "running" and not decided)
            if not seen or seen[-1] != pill:
                seen.append(pill)
            self.assertLess(time.monotonic(), deadline, f"never Protected (seen: {seen})")
            time.sleep(0.1)
        self.assertTrue(trial_seen, "the daemon never reported a candidate on trial as running")
        self.assertIn(seen, (["Connecting"], ["Not protected", "Connecting"]))
        self.disconnect()

    def test_6_three_facts_fit_at_the_default_and_the_smallest_size_in_both_languages(self):
        # The longest protocol name and the longest lab location, with split routing noted.
        loc = max(LOCATIONS, key=lambda l: len(l["name_en"]))
        self.window.script("localStorage.setItem('corvane_advanced', '1')")
        try:
            for lang in ("en", "ru"):
                write_settings(self.home, lang=lang, protocol="hysteria2", location=loc["id"], split_ru=True)
                for width, height in ((1040, 700), (820, 600)):
                    with self.subTest(lang=lang, width=width):
                        self.window.resize(width, height)
                        self.window.reload()
                        Window.wait(lambda: self.window.text(".fact-location .fact-value") == loc["name_" + lang],
                                    20, "the location fact")
                        cells = self.window.script(
                            "return [...document.querySelectorAll('.fact-label, .fact-value, .fact-note')]"
                            ".map((e) => [e.textContent, e.scrollWidth > e.clientWidth]);")
                        self.assertEqual(len(cells), 8, cells)
                        self.assertIn(["HYSTERIA2", False], cells)
                        self.assertEqual([c for c in cells if c[1]], [], "cut")
                        bottom = self.window.script("return document.querySelector('.facts')"
                                                    ".getBoundingClientRect().bottom")
                        self.assertLessEqual(bottom, height)
                        self.window.screenshot(os.path.join(SHOTS, f"e2e-facts-{lang}-{width}.png"))
        finally:
            self.window.script("localStorage.setItem('corvane_advanced', '0')")
            write_settings(self.home)
            self.window.resize(1040, 700)
            self.window.reload()

    def test_7_malformed_location_list_never_freezes_the_window(self):
        self.connect()
        loc = LOCATIONS[1]
        good = {key: loc[key] for key in ("id", "name_en", "name_ru", "city_en", "city_ru", "country_code")}
        good.update(ping_host=loc["address"], ping_port=VARIANTS[0]["port"], status="online")
        hostile = [None, good, 7, "de-fra", [good], {"id": 5, "name_en": "Numbered"}, {"name_en": "No id"},
                   {"id": "odd", "name_en": 5, "name_ru": None, "city_en": {}, "city_ru": [],
                    "country_code": 1, "ping_host": 2, "ping_port": "443"}]
        backend = serve_locations(hostile)
        try:
            # The stored location is gone from the list: Home and the list both fall back to the first.
            write_settings(self.home, api_base=f"http://127.0.0.1:{backend.server_port}", location="gone")
            self.window.reload()
            names = "return [...document.querySelectorAll('.location-name')].map((e) => e.textContent)"
            Window.wait(lambda: self.window.script(names) == [loc["name_en"], ""], 20,
                        lambda: f"the usable entries (seen: {self.window.script(names)})")
            self.window.wait_for_pill("Protected", 10)
            self.assertEqual(self.window.text(".fact-location .fact-value"), loc["name_en"])
            self.assertEqual(self.window.text(".location-row.selected .location-name"), loc["name_en"])
            self.window.script("const input = document.querySelector('.search input'); input.value = 'nether';"
                               "input.dispatchEvent(new Event('input', { bubbles: true }));")
            Window.wait(lambda: self.window.script(names) == [loc["name_en"]], 10, "the search to filter")
            self.window.screenshot(os.path.join(SHOTS, "e2e-malformed-locations.png"))
            self.disconnect()
        finally:
            backend.shutdown()
            backend.server_close()
            write_settings(self.home)
            self.window.reload()


def serve_locations(entries):
    """A backend on the desktop side's loopback that answers the location list with
    entries and nothing else; returns the running server."""
    body = json.dumps({"locations": entries}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            found = urllib.parse.urlsplit(self.path).path == "/v1/locations"
            self.send_response(200 if found else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body) if found else 0))
            self.end_headers()
            if found:
                self.wfile.write(body)

        def log_message(self, fmt, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server

def count_leaks(besides=None, udp_to=()):
    """The packets that the desktop side sends into the provider while
    it makes DNS, HTTPS and ping traffic to the lab's hosts, the same over
    IPv6 (DNS to the provider's IPv6 resolver, HTTPS and ping to an IPv6 host)
    and one datagram to each (address, port) in udp_to (captured on the
    provider's end of the uplink), leaving out those to the (address, port[,
    "udp"]) entries in besides, which are TCP unless they say otherwise; a port
    may be a range "first-last". IPv6 neighbour discovery and multicast belong
    to the link, not to the desktop's traffic."""
    capture = os.path.join(LAB.dir, "uplink.pcap")
    packets = (f"((ip and src {DESK_ADDRESS}) or (ip6 and not dst net ff00::/8 and "
               "not (icmp6 and ip6[40] >= 133 and ip6[40] <= 137)))")
    if besides:
        packets += " and not (" + " or ".join(
            f"(dst host {b[0]} and {(b[2:] or ('tcp',))[0]} dst {'portrange' if '-' in str(b[1]) else 'port'} {b[1]})"
            for b in besides) + ")"
    dump = subprocess.Popen(["ip", "netns", "exec", LAB.prov, "tcpdump", "-i", "down0", "-n",
                             "--immediate-mode", "-U", "-Z", "root", "-w", capture, packets],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        # tcpdump reports on stderr once it listens.
        dump.stderr.readline()
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-m", "3", "https://" + lab_hosts()[0] + "/"],
                       capture_output=True)
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-m", "3", f"https://{BACKEND_ADDRESS}/"],
                       capture_output=True)
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-m", "3", f"https://[{HOST_ADDRESS6}]/"],
                       capture_output=True)
        subprocess.run(["ping", "-c", "2", "-i", "0.2", "-W", "1", DNS_ADDRESS], capture_output=True)
        subprocess.run(["ping", "-6", "-c", "2", "-i", "0.2", "-W", "1", HOST_ADDRESS6], capture_output=True)
        ask_dns6(timeout=1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            for address, port in udp_to:
                try:
                    udp.sendto(b"corvane lab", (address, port))
                except OSError:  # refused locally by the block
                    pass
        time.sleep(0.5)
    finally:
        dump.terminate()
        dump.communicate(timeout=10)
    read = subprocess.run(["tcpdump", "-n", "-r", capture], capture_output=True, text=True)
    return read.stdout.splitlines()


def client_paths(server_log):
    """The client addresses a lab Hysteria2 server has heard, one line each,
    as its log reports them."""
    try:
        with open(server_log) as f:
            return [line for line in f if line.startswith("path ")]
    except OSError:
        return []


def outer():
    if os.geteuid() != 0:
        print("e2e: needs root", file=sys.stderr)
        return 1
    lab = Lab(BUILD, PREFIX)
    try:
        lab.up()
        argv = lab.desk_argv([sys.executable, os.path.abspath(__file__), *sys.argv[1:5], "--inside", *sys.argv[5:]])
        env = dict(os.environ, CORVANE_LAB_PREFIX=PREFIX)
        try:
            return subprocess.run(argv, env=env, timeout=600).returncode
        except subprocess.TimeoutExpired:
            print("e2e: timed out", file=sys.stderr)
            return 1
    finally:
        Lab(BUILD, PREFIX).down()


if __name__ == "__main__":
    if "--inside" not in sys.argv:
        sys.exit(outer())
    unittest.main(argv=[sys.argv[0], "-v", *(a for a in sys.argv[5:] if a != "--inside")])

#!/usr/bin/env python3
"""Hours of use compressed: cycles of connect, use and disconnect through the
real corvaned on the local lab, driven by the application core's own commands
(lab_app_command), with faults injected at random points: the network dropped
and restored, the uplink taken down and brought back, the default route moved
to the other gateway (a new network key), the first candidate's server killed
or its port blocked, the daemon SIGKILLed at random moments (during a
candidate run, between arming the kill switch and the tunnel being up, while
connected) and restarted, stop and start racing from two clients.

After every cycle and at the end it checks: the daemon's descriptors and
threads back to their baseline, no route, rule, TUN device or nftables table
left behind, zero packets on the uplink outside the servers' own flows while
the kill switch blocks and no tunnel runs, every tunnel back without the user
after a fault. Throughout, a client asks `status` every 50 ms; its 99th
percentile must stay within 100 ms. At the end it prints the figures,
resident memory's slope per thousand cycles among them.

Each cycle draws from its own generator, seeded by the run's seed and the
cycle's number, so a failure names both and `--seed S --first-cycle N`
replays it.
--script runs the listed faults in turn instead (the network-change test).
Usage: soak.py <build dir> <corvaned> <lab_app_command> [--cycles N] [--minutes M]
               [--seed S] [--first-cycle N] [--keep-going] [--script FAULT,...]"""

import argparse
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, HERE)
from corvane_lab import (BACKEND_ADDRESS, DESK_ADDRESS, DESK_ADDRESS6, DNS_ADDRESS, GATEWAY, GATEWAY6,  # noqa: E402
                         HYSTERIA2, LOCATIONS, VARIANTS, Lab, start_time)

# The provider's second router on the desktop's link: moving the default route
# there changes the network key while the address stays.
GATEWAY2 = "198.18.0.254"
SOCKET = "/run/corvane/corvaned.sock"
STATUS_PERIOD = 0.05
STATUS_P99_LIMIT_MS = 100.0
RECOVER_TIMEOUT = 90
# Connection threads that outlive their connection wait up to 30 s for the
# next one, at most four of them.
PARKED_THREADS = 4
PARKED_SECONDS = 31
# Resident memory may grow by this much per thousand cycles before the trend counts.
RSS_SLOPE_LIMIT_KIB = 4096
RSS_MIN_SAMPLES = 30
# A new daemon's allocator warms up over its first cycles (an arena for each
# new peak of concurrent threads, cached thread stacks: about 1 MB) while the
# heap in use stays flat; under random faults a life levels off within five to
# ten cycles. Lives cut short by kills would read that rise as a trend.
RSS_WARMUP_CYCLES = 8

# Each cycle's fault and its weight. Killing the daemon is rarer than the rest
# so that a daemon lives long enough for its memory to show a trend.
FAULTS = {None: 4, "block_first_port": 1, "kill_first_server": 1, "kill_daemon_in_run": 1,
          "kill_daemon_when_armed": 1, "stop_start_race": 2, "drop_network": 2, "uplink_down_up": 2,
          "move_gateway": 2, "kill_active_server": 1, "kill_daemon_connected": 1}


class SoakFailure(Exception):
    pass


def lab_hosts(lab):
    with open(os.path.join(lab.dir, "lab.json")) as f:
        return json.load(f)["hosts"]


def sh(*argv, check=False):
    return subprocess.run(argv, capture_output=True, text=True, check=check, timeout=30)


def status_request(timeout=2.0):
    """One `status` on the control socket; returns (answer, seconds) or None when
    no daemon listens."""
    started = time.monotonic()
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(SOCKET)
            s.sendall(b'{"id":1,"method":"status"}\n')
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    return None
                data += chunk
    except OSError:
        return None
    return json.loads(data), time.monotonic() - started


def daemon_status():
    answer = status_request(timeout=10)
    return answer[0].get("status", {}) if answer else None


class StatusPoller(threading.Thread):
    """Asks `status` every STATUS_PERIOD while not paused and records how long
    each answer took; asks nothing while the daemon is down."""

    def __init__(self):
        super().__init__(daemon=True)
        self.latencies = []
        self.running = threading.Event()
        self.idle = threading.Event()
        self.done = threading.Event()
        self.running.set()

    def run(self):
        while not self.done.is_set():
            if not self.running.is_set():
                self.idle.set()
                self.running.wait(0.2)
                continue
            self.idle.clear()
            answer = status_request()
            if answer:
                self.latencies.append(answer[1] * 1000)
            time.sleep(STATUS_PERIOD)

    def pause(self):
        self.running.clear()
        self.idle.wait(5)

    def resume(self):
        self.idle.clear()
        self.running.set()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))] if ordered else 0.0


def within_slope(segments):
    """The median slope of y over x between every two points of the same
    segment (each daemon's life): a restart's drop is not read as a trend,
    and neither is one step up (a protocol's first use) among many flat ones."""
    slopes = [(y2 - y1) / (x2 - x1) for points in segments
              for i, (x1, y1) in enumerate(points) for x2, y2 in points[i + 1:] if x2 > x1]
    return statistics.median(slopes) if slopes else 0.0


def descriptors(pid):
    """What a process's descriptors point at, for a failure's message."""
    names = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            names.append(f"{fd}:{os.readlink(f'/proc/{pid}/fd/{fd}')}")
        except OSError:
            pass
    return " ".join(names)


def proc_counts(pid):
    """(descriptors, threads, resident KiB by kind) of a process: VmRSS,
    RssAnon and RssFile of its status."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    rss = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile"):
                rss[name] = int(value.split()[0])
    return fds, threads, rss


def network_state(gateway):
    """Routes of every table, policy rules, links and nftables tables of the
    desktop side, with the current gateway written as GW so that a moved
    default route reads the same."""
    # The kernel's IPv6 link-local routes come and go with the links' own
    # addresses, on its own time; a device left behind shows in the links.
    routes = sorted(line.replace(gateway, "GW") for line in
                    sh("ip", "-o", "route", "show", "table", "all").stdout.splitlines()
                    if not ("fe80::" in line and "proto kernel" in line))
    rules = sorted(sh("ip", "-o", "rule").stdout.splitlines())
    links = sorted(line.split(":")[1].strip().split("@")[0] for line in sh("ip", "-o", "link").stdout.splitlines())
    tables = sorted(sh("nft", "list", "tables").stdout.splitlines())
    return {"routes": routes, "rules": rules, "links": links, "nft": tables}


def capture_leaks(lab, besides):
    """Packets that the desktop side sends into the provider while it makes
    DNS, HTTPS and ping traffic (captured on the provider's end of the uplink),
    leaving out TCP to the (address, port) entries in besides and UDP to the
    Hysteria2 servers: the servers' own flows, which the kill switch admits."""
    capture = os.path.join(lab.dir, "soak-uplink.pcap")
    allowed = [f"(dst host {a} and tcp dst port {p})" for a, p in besides]
    allowed += [f"(dst host {l['address']} and udp dst port {HYSTERIA2['port']})" for l in LOCATIONS]
    packets = f"ip and src {DESK_ADDRESS} and not ({' or '.join(allowed)})"
    dump = subprocess.Popen(["ip", "netns", "exec", lab.prov, "tcpdump", "-i", "down0", "-n", "--immediate-mode",
                             "-U", "-Z", "root", "-w", capture, packets],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        dump.stderr.readline()  # tcpdump reports on stderr once it listens
        sh("curl", "-sS", "-o", "/dev/null", "-m", "2", "https://" + lab_hosts(lab)[0] + "/")
        sh("curl", "-sS", "-o", "/dev/null", "-m", "2", f"https://{BACKEND_ADDRESS}/")
        sh("ping", "-c", "2", "-i", "0.2", "-W", "1", DNS_ADDRESS)
        time.sleep(0.3)
    finally:
        dump.terminate()
        dump.communicate(timeout=10)
    return sh("tcpdump", "-n", "-r", capture).stdout.splitlines()


class Soak:
    def __init__(self, opts):
        self.opts = opts
        self.lab = Lab(opts.build, os.environ["CORVANE_LAB_PREFIX"])
        self.home = tempfile.mkdtemp(prefix="soak-home-", dir=self.lab.dir)
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"))
        self.poller = StatusPoller()
        self.gateway = GATEWAY
        self.faults = {}
        self.failures = []
        self.rss = []  # one list of (cycle, KiB) per daemon life
        self.peak = {"fds": 0, "threads": 0}
        self.leak_captures = 0
        self.leaked = 0
        self.kill_phases = {}
        self.killed_servers = {}  # name -> argv, to bring them back
        self.cycle = 0
        self.failed_cycles = set()
        self.last_winner = None
        self.base = None
        self.baseline_net = None

    # --- the application core and the daemon ------------------------------------------------

    def app(self, command, args=None, timeout=200):
        """Runs one command of the application core; returns its error text
        (the command's, or the status's error it settled with), or None."""
        argv = [self.opts.app_command, command] + ([json.dumps(args)] if args is not None else [])
        out = subprocess.run(argv, capture_output=True, text=True, env=self.env, timeout=timeout)
        if out.returncode != 0:
            return out.stderr.strip() or f"exit status {out.returncode}"
        value = json.loads(out.stdout)
        return value.get("error") if isinstance(value, dict) else None

    def settings(self, kill_switch):
        return self.app("set_settings", {"settings": {
            "lang": "en", "protocol": "auto", "split_ru": False, "api_base": "", "location": "auto",
            "kill_switch": kill_switch}})

    def daemon_pid(self):
        pid, started = self.lab.state["pids"].get("corvaned", (0, None))
        if not pid or start_time(pid) != started:
            raise SoakFailure("the daemon is gone")
        return pid

    def start_daemon(self):
        self.poller.pause()
        self.lab.start_daemon(self.opts.corvaned)
        deadline = time.monotonic() + 10
        while daemon_status() is None:
            if time.monotonic() > deadline:
                raise SoakFailure("the restarted daemon does not answer status")
            time.sleep(0.05)
        pid = self.daemon_pid()
        fds, threads, _ = proc_counts(pid)
        self.base = {"pid": pid, "fds": fds, "threads": threads}
        self.rss.append([])
        self.lives_cycles = 0
        self.poller.resume()

    def kill_daemon(self, phase):
        pid = self.daemon_pid()
        os.kill(pid, signal.SIGKILL)
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            self._wait_gone(pid)
        self.lab.state["pids"].pop("corvaned", None)
        self.kill_phases[phase] = self.kill_phases.get(phase, 0) + 1

    @staticmethod
    def _wait_gone(pid):
        deadline = time.monotonic() + 10
        while start_time(pid) is not None and time.monotonic() < deadline:
            time.sleep(0.02)

    def kill_switch_table(self):
        return "corvane_ks" in sh("nft", "list", "tables").stdout

    def check_blocked(self, when):
        """With the kill switch's table in place and no tunnel: nothing but the
        servers' own flows reaches the uplink."""
        if not self.kill_switch_table():
            return
        servers = [(l["address"], v["port"]) for l in LOCATIONS for v in VARIANTS]
        seen = capture_leaks(self.lab, servers)
        self.leak_captures += 1
        self.leaked += len(seen)
        if seen:
            self.fail(f"{len(seen)} packets outside the tunnel's flows with the kill switch blocking {when}: "
                      + "; ".join(seen[:3]))

    # --- the lab's network ---------------------------------------------------------------------

    def move_gateway(self):
        self.gateway = GATEWAY2 if self.gateway == GATEWAY else GATEWAY
        sh("ip", "route", "replace", "default", "via", self.gateway, "dev", "uplink", check=True)

    def uplink_down_up(self, seconds):
        sh("ip", "link", "set", "uplink", "down", check=True)
        time.sleep(seconds)
        sh("ip", "link", "set", "uplink", "up", check=True)
        # Taking the link down removed its routes; the network manager would put
        # the default route back.
        deadline = time.monotonic() + 5
        while sh("ip", "route", "replace", "default", "via", self.gateway, "dev", "uplink").returncode != 0:
            if time.monotonic() > deadline:
                raise SoakFailure("the default route cannot be restored after the uplink came back")
            time.sleep(0.1)
        # The link's IPv6 address went with it (as without keep_addr_on_down);
        # the network manager would configure it again.
        sh("ip", "addr", "replace", f"{DESK_ADDRESS6}/64", "dev", "uplink", "nodad", check=True)
        sh("ip", "-6", "route", "replace", "default", "via", GATEWAY6, "dev", "uplink", check=True)

    def server_name(self, label):
        """The lab's process name of the server behind a candidate label."""
        location, protocol, variant = (label.split("|") + ["", "", "0"])[:3]
        if protocol == "hysteria2":
            return f"hysteria2-{location}"
        if VARIANTS[int(variant)]["security"] == "reality":
            return f"reality-{location}-{VARIANTS[int(variant)]['port']}"
        return None  # the TLS variants share one v2ray

    def kill_server(self, label):
        name = self.server_name(label)
        pid, started = self.lab.state["pids"].get(name, (0, None)) if name else (0, None)
        if not pid or start_time(pid) != started:
            self.lab.block_port(self.port_of(label))  # a server the others share: its port goes silent
            return
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.killed_servers[name] = [a.decode() for a in f.read().split(b"\0") if a]
        os.killpg(pid, signal.SIGKILL)
        self._wait_gone(pid)

    def heal(self):
        self.lab.heal()
        for name, argv in self.killed_servers.items():
            self.lab._spawn(name, argv)
        self.killed_servers = {}

    @staticmethod
    def port_of(label):
        parts = label.split("|")
        return VARIANTS[int(parts[2])]["port"] if parts[1] == "vless" else HYSTERIA2["port"]

    def first_label(self):
        """The candidate the daemon tries first on this network: the last winner
        here, or the backend's first."""
        return self.last_winner or f"{LOCATIONS[0]['id']}|vless|0"

    # --- one cycle -----------------------------------------------------------------------------

    def fail(self, what):
        text = f"soak: FAIL seed {self.opts.seed} cycle {self.cycle}: {what}"
        print(text, file=sys.stderr, flush=True)
        self.failures.append(text)
        self.failed_cycles.add(self.cycle)
        if not self.opts.keep_going:
            raise SoakFailure(what)

    def count(self, fault):
        self.faults[fault] = self.faults.get(fault, 0) + 1

    def reaches_backend(self):
        return sh("curl", "-sS", "-o", "/dev/null", "-m", "5", "--noproxy", "*",
                  "https://" + lab_hosts(self.lab)[0] + "/v1/health").returncode == 0

    def wait_serving(self, what):
        """Waits until the tunnel runs, its health reads ok and traffic passes."""
        deadline = time.monotonic() + RECOVER_TIMEOUT
        st = None
        while time.monotonic() < deadline:
            st = daemon_status() or {}
            if st.get("state") == "running" and st.get("health") == "ok" and \
                    not st.get("fallback", {}).get("probe_failed") and self.reaches_backend():
                return st
            time.sleep(0.5)
        self.fail(f"the tunnel did not come back after {what} within {RECOVER_TIMEOUT} s (status {st})")
        return st

    def connect_in_background(self):
        """vpn_connect from a client of its own, on a thread; returns the thread."""
        thread = threading.Thread(target=lambda: self.app("vpn_connect"), daemon=True)
        thread.start()
        return thread

    def run_cycle(self, i):
        self.cycle = i
        rng = random.Random(f"{self.opts.seed}:{i}")
        kill_switch = rng.random() < 0.5
        if error := self.settings(kill_switch):
            self.fail(f"set_settings: {error}")
        if self.opts.script:
            fault = self.opts.script[i % len(self.opts.script)]
        else:
            fault = rng.choices(list(FAULTS), weights=list(FAULTS.values()))[0]
        if fault:
            self.count(fault)

        if fault == "block_first_port":
            self.lab.block_port(self.port_of(self.first_label()))
        elif fault == "kill_first_server":
            self.kill_server(self.first_label())

        if fault in ("kill_daemon_in_run", "kill_daemon_when_armed"):
            thread = self.connect_in_background()
            if fault == "kill_daemon_when_armed" and kill_switch:
                # The moment the table appears: armed, the tunnel not yet up.
                deadline = time.monotonic() + 10
                while not self.kill_switch_table() and time.monotonic() < deadline:
                    time.sleep(0.005)
            else:
                # Once the start reached the daemon: during the candidate run.
                deadline = time.monotonic() + 10
                while (daemon_status() or {}).get("state", "stopped") == "stopped" and time.monotonic() < deadline:
                    time.sleep(0.01)
                time.sleep(rng.uniform(0, 1.5))
            st = daemon_status() or {}
            self.kill_daemon(f"{st.get('state', '?')}{'+ks' if kill_switch else ''}")
            thread.join(60)
            self.check_blocked("after the daemon was killed")
            self.start_daemon()
            self.check_blocked("after the daemon came back")
            self.app("vpn_disconnect")
            self.heal()
            return self.end_cycle()

        if fault == "stop_start_race":
            thread = self.connect_in_background()
            time.sleep(rng.uniform(0, 2.0))
            self.app("vpn_disconnect")
            thread.join(200)
            st = daemon_status() or {}
            if st.get("state") not in ("stopped", "running", "starting"):
                self.fail(f"stop racing start left the daemon in {st}")
            self.app("vpn_disconnect")
            self.heal()
            return self.end_cycle()

        error = self.app("vpn_connect")
        if error:
            self.fail(f"vpn_connect: {error}")
        st = self.wait_serving("connect" + (f" with {fault}" if fault else ""))
        self.last_winner = st.get("fallback", {}).get("active") or self.first_label()
        if kill_switch and st.get("kill_switch") != "armed":
            self.fail(f"kill switch asked for but not armed: {st}")

        if fault == "drop_network":
            time.sleep(rng.uniform(0, 1))
            self.lab.set_network(True)
            time.sleep(rng.uniform(1, 12))
            self.lab.set_network(False)
            self.wait_serving("the network came back")
        elif fault == "uplink_down_up":
            time.sleep(rng.uniform(0, 1))
            self.uplink_down_up(rng.uniform(0.5, 8))
            self.wait_serving("the uplink came back")
        elif fault == "move_gateway":
            time.sleep(rng.uniform(0, 1))
            self.move_gateway()
            self.wait_serving("the default route moved")
            # The route cache followed: on the new network the next connect
            # starts with the candidate that kept working.
            time.sleep(1)
            self.app("vpn_disconnect")
            if error := self.app("vpn_connect"):
                self.fail(f"vpn_connect on the new network: {error}")
            st = self.wait_serving("a connect on the new network")
            if not st.get("fallback", {}).get("from_cache") or st["fallback"].get("active") != self.last_winner:
                self.fail(f"on the new network the route cache did not name {self.last_winner}: {st}")
        elif fault == "kill_active_server":
            self.kill_server(self.last_winner)
            st = self.wait_serving(f"{self.last_winner}'s server was killed")
            self.last_winner = st.get("fallback", {}).get("active") or self.last_winner
        elif fault == "kill_daemon_connected":
            time.sleep(rng.uniform(0, 2))
            self.kill_daemon(f"running{'+ks' if kill_switch else ''}")
            self.check_blocked("after the connected daemon was killed")
            self.start_daemon()
            self.check_blocked("after the daemon came back")
        else:
            for _ in range(rng.randint(1, 4)):
                if not self.reaches_backend():
                    self.fail("no traffic through the running tunnel")

        error = self.app("vpn_disconnect")
        if error:
            self.fail(f"vpn_disconnect: {error}")
        self.heal()
        return self.end_cycle()

    def end_cycle(self):
        st = daemon_status() or {}
        if st.get("state") != "stopped" or st.get("kill_switch"):
            self.fail(f"after disconnect the daemon reads {st}")
        self.check_leftovers()
        self.check_process()

    def check_leftovers(self):
        deadline = time.monotonic() + 5
        while True:
            now = network_state(self.gateway)
            if now == self.baseline_net:
                return
            if time.monotonic() > deadline:
                break
            time.sleep(0.2)
        for key in now:
            extra = sorted(set(now[key]) - set(self.baseline_net[key]))
            missing = sorted(set(self.baseline_net[key]) - set(now[key]))
            if extra or missing:
                self.fail(f"after disconnect {key} differ: left behind {extra}, gone {missing}")

    def check_process(self, parked=PARKED_THREADS):
        """Descriptors back at the daemon's baseline and threads within the
        connection threads that may wait for their next connection."""
        pid = self.daemon_pid()
        self.poller.pause()
        try:
            deadline = time.monotonic() + 5
            while True:
                fds, threads, rss = proc_counts(pid)
                if fds <= self.base["fds"] and threads <= self.base["threads"] + parked:
                    break
                if time.monotonic() > deadline:
                    self.fail(f"daemon holds {fds} descriptors and {threads} threads; its baseline is "
                              f"{self.base['fds']} and {self.base['threads']} (+{parked} parked); "
                              f"descriptors {descriptors(pid)}")
                    break
                time.sleep(0.2)
        finally:
            self.poller.resume()
        # A new daemon may still hold a descriptor of its start-up: the
        # baseline is the fewest it has settled at.
        self.base["fds"] = min(self.base["fds"], fds)
        self.peak["fds"] = max(self.peak["fds"], fds - self.base["fds"])
        self.peak["threads"] = max(self.peak["threads"], threads - self.base["threads"])
        self.lives_cycles += 1
        if self.lives_cycles > RSS_WARMUP_CYCLES:
            self.rss[-1].append((self.cycle, rss["VmRSS"]))
        print(f"soak: cycle {self.cycle}: fds {fds}/{self.base['fds']} threads {threads}/{self.base['threads']} "
              f"rss {rss['VmRSS']} KiB (anon {rss['RssAnon']}, file {rss['RssFile']})", flush=True)

    # --- the run ---------------------------------------------------------------------------------

    def run(self):
        opts = self.opts
        print(f"soak: seed {opts.seed}, at most {opts.cycles} cycles or {opts.minutes} minutes", flush=True)
        sh("ip", "netns", "exec", self.lab.prov, "ip", "addr", "add", f"{GATEWAY2}/24", "dev", "down0")
        self.baseline_net = network_state(self.gateway)
        self.poller.start()
        self.start_daemon()
        started = time.monotonic()
        end = started + opts.minutes * 60
        done = 0
        try:
            for i in range(opts.first_cycle, opts.first_cycle + opts.cycles):
                if time.monotonic() >= end:
                    break
                self.run_cycle(i)
                done += 1
            # Parked connection threads time out; then threads return exactly.
            self.poller.pause()
            time.sleep(PARKED_SECONDS)
            self.check_process(parked=0)
        except SoakFailure:
            pass
        except Exception as e:  # a fault of the lab or the driver still names seed and cycle
            self.fail(f"{type(e).__name__}: {e}")
        finally:
            self.poller.done.set()
            self.app("vpn_disconnect")
            self.lab.stop_daemon()
        self.report(done, time.monotonic() - started)
        return 1 if self.failures else 0

    def report(self, done, seconds):
        lat = self.poller.latencies
        slope = within_slope(self.rss) * 1000
        samples = sum(len(s) for s in self.rss)
        print(f"soak: seed {self.opts.seed}: {done} cycles in {seconds / 60:.1f} min, "
              f"{sum(self.faults.values())} faults {json.dumps(self.faults, sort_keys=True)}")
        print(f"soak: daemon SIGKILLed {sum(self.kill_phases.values())} times, in state "
              f"{json.dumps(self.kill_phases, sort_keys=True)}; {len(self.rss)} daemon lives")
        print(f"soak: descriptors at most +{self.peak['fds']} over baseline, threads at most "
              f"+{self.peak['threads']} (parked connection threads), exact at the end")
        first = [s[0][1] for s in self.rss if s]
        last = [s[-1][1] for s in self.rss if s]
        longest = max(self.rss, key=len, default=[])
        judged = "" if samples >= RSS_MIN_SAMPLES else f", too few to judge (fewer than {RSS_MIN_SAMPLES})"
        print(f"soak: resident memory slope {slope:+.0f} KiB per 1000 cycles (median within lives) over "
              f"{samples} samples past each life's first {RSS_WARMUP_CYCLES} cycles{judged} "
              f"(lives start at {min(first, default=0)}-{max(first, default=0)} KiB, end at "
              f"{min(last, default=0)}-{max(last, default=0)} KiB; the longest life, {len(longest)} samples, "
              f"{longest[0][1] if longest else 0} to {longest[-1][1] if longest else 0} KiB)")
        print(f"soak: status answered in p50 {percentile(lat, 50):.1f} ms, p99 {percentile(lat, 99):.1f} ms, "
              f"max {max(lat, default=0):.1f} ms over {len(lat)} requests")
        print(f"soak: {self.leak_captures} kill-switch captures, {self.leaked} packets outside the tunnel's flows")
        if percentile(lat, 99) > STATUS_P99_LIMIT_MS:
            self.failures.append(f"status p99 {percentile(lat, 99):.1f} ms over {STATUS_P99_LIMIT_MS} ms")
            print(f"soak: FAIL seed {self.opts.seed}: {self.failures[-1]}")
        if samples >= RSS_MIN_SAMPLES and slope > RSS_SLOPE_LIMIT_KIB:
            self.failures.append(f"resident memory grows {slope:.0f} KiB per 1000 cycles")
            print(f"soak: FAIL seed {self.opts.seed}: {self.failures[-1]}")
        for text in self.failures:
            print(text)
        failed = len(self.failed_cycles) + (len(self.failures) > 0 and not self.failed_cycles)
        print(f"soak: {done - len(self.failed_cycles)} passed, {failed} failed")


def parse():
    parser = argparse.ArgumentParser(description="corvaned soak on the local lab")
    parser.add_argument("build")
    parser.add_argument("corvaned")
    parser.add_argument("app_command")
    parser.add_argument("--cycles", type=int, default=300, help="at most this many cycles")
    parser.add_argument("--minutes", type=float, default=30, help="and at most this long")
    parser.add_argument("--seed", type=int, default=None, help="the run's seed (printed; random when absent)")
    parser.add_argument("--first-cycle", type=int, default=0, help="number of the first cycle, to replay one")
    parser.add_argument("--keep-going", action="store_true", help="record failures and go on")
    parser.add_argument("--script", type=lambda text: [f or None for f in text.split(",")], default=None,
                        help="these faults in turn instead of random ones (comma-separated; empty for none)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    for fault in opts.script or []:
        if fault not in FAULTS:
            parser.error(f"--script: unknown fault {fault!r}; known: {', '.join(f for f in FAULTS if f)}")
    for name in ("build", "corvaned", "app_command"):
        setattr(opts, name, os.path.abspath(getattr(opts, name)))
    if opts.seed is None:
        opts.seed = random.SystemRandom().randrange(1 << 32)
    return opts


def outer(opts):
    if os.geteuid() != 0:
        print("soak: needs root (the lab's namespaces)", file=sys.stderr)
        return 1
    prefix = os.environ.get("CORVANE_LAB_PREFIX", f"cvs{os.getpid() % 100000}")
    # The fast lab: the soak counts cycles, and delays would only stretch them.
    lab = Lab(opts.build, prefix, delays=False)
    try:
        lab.up()
        argv = [sys.executable, os.path.abspath(__file__), opts.build, opts.corvaned, opts.app_command,
                "--cycles", str(opts.cycles), "--minutes", str(opts.minutes), "--seed", str(opts.seed),
                "--first-cycle", str(opts.first_cycle), "--inside"] + (["--keep-going"] if opts.keep_going else []) + \
            (["--script", ",".join(f or "" for f in opts.script)] if opts.script else [])
        env = dict(os.environ, CORVANE_LAB_PREFIX=prefix, CORVANE_LAB_DELAYS="0")
        try:
            return subprocess.run(lab.desk_argv(argv), env=env, timeout=opts.minutes * 60 + 600).returncode
        except subprocess.TimeoutExpired:
            print(f"soak: FAIL seed {opts.seed}: timed out", file=sys.stderr)
            return 1
    finally:
        Lab(opts.build, prefix).down()


if __name__ == "__main__":
    options = parse()
    sys.exit(Soak(options).run() if options.inside else outer(options))

#!/usr/bin/env python3
"""The local lab: a small provider built in network namespaces, and the desktop
side that talks to it.

  <prefix>-prov  the provider's "internet": the backend (HTTPS on every backend
                 and connectivity-check host name the build uses), the lab's DNS
                 resolver, and the VLESS servers, one address per location and
                 one port per server-name variant: REALITY with the vision flow
                 (the engine's Go test server, which relays strangers to the
                 backend) on the first two variants, plain TLS (v2ray) on the last;
                 beside them on every address a Hysteria2 server (the engine's Go
                 test server) on one UDP port, with Salamander obfuscation on
                 the locations that HYSTERIA2 names, and on a range of ports
                 forwarded to that one (nftables DNAT) for port hopping where
                 it says so.
  <prefix>-desk  the user's machine: one dual-stack uplink into the provider and
                 nothing else, so its traffic never leaves the lab. Programs run
                 there with the lab CA added to the trust bundle, the lab's
                 IPv4 resolver in resolv.conf and /run/corvane taken from the
                 lab's directory (mount bindings private to each process).
  <prefix>-wan   the long way between the two (unless delays are off): the
                 uplink's wire runs through delay-link, which holds each packet
                 for its location's round trip (LINK_DELAYS_MS) with a little
                 jitter, and the provider's own hosts for PROVIDER_RTT_MS.
                 Without delays the uplink is one plain veth pair.

Addresses come from 198.18.0.0/15 and 2001:db8::/32, which only exist on the
lab's own devices and lie outside every range that the kill switch treats as
local network. The servers and the backend stay IPv4 only, as the backend's
documents name them; the provider routes IPv6 and answers DNS over it.

Commands: up, down, status, break <location>, block-port <port>,
refuse <location> <protocol> (the backend refuses that configuration),
net-down, heal, exec -- <command> (runs a command on the desktop side). Delays
are on unless --no-delays is given or CORVANE_LAB_DELAYS=0."""

import argparse
import base64
import glob
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

DESK_ADDRESS = "198.18.0.2"
GATEWAY = "198.18.0.1"
BACKEND_ADDRESS = "198.18.1.10"
DNS_ADDRESS = "198.18.1.53"
DESK_ADDRESS6 = "2001:db8:cafe::2"
GATEWAY6 = "2001:db8:cafe::1"
# The provider's resolver over IPv6 sits on the uplink's own prefix, as a
# home router's advertised resolver does.
DNS_ADDRESS6 = GATEWAY6
# An IPv6 host beyond the provider's router, for the desktop's own IPv6 traffic.
HOST_ADDRESS6 = "2001:db8:1::10"
LOCATIONS = [
    {"id": "de-fra", "name_en": "Germany", "name_ru": "Германия", "city_en": "Frankfurt",
     "city_ru": "Франкфурт", "country_code": "DE", "address": "198.18.2.1"},
    {"id": "nl-ams", "name_en": "Netherlands", "name_ru": "Нидерланды", "city_en": "Amsterdam",
     "city_ru": "Амстердам", "country_code": "NL", "address": "198.18.2.2"},
    {"id": "fi-hel", "name_en": "Finland", "name_ru": "Финляндия", "city_en": "Helsinki",
     "city_ru": "Хельсинки", "country_code": "FI", "address": "198.18.2.3"},
]
# Server-name variants: each its own port on every server, so a blocked port
# takes out one variant and leaves the others.
VARIANTS = [
    {"port": 443, "server_name": "static.corvane.test", "security": "reality"},
    {"port": 8443, "server_name": "media.corvane.test", "security": "reality"},
    {"port": 2053, "server_name": "files.corvane.test", "security": "tls"},
]
# The Hysteria2 servers: one UDP port of their own, a certificate from the lab CA
# for server_name, and obfuscation where it is exercised. The locations in
# hopping also take a range of ports, forwarded to that one port, and hand
# it out for port hopping.
HYSTERIA2 = {"port": 4443, "server_name": "quic.corvane.test", "salamander": ["fi-hel"],
             "hopping": ["nl-ams"], "hop_ports": [20000, 20049], "hop_interval": "5s"}
REALITY_SERVER = "desktop/engine/tls13/tests/reality_server/reality-server"
HYSTERIA2_SERVER = "desktop/engine/outbound/hysteria2/hy2-test-server"
SOCKET = "/run/corvane/corvaned.sock"
DELAY_LINK = "lab/delay_link/delay-link"
# Round trips from the desktop side, each location its own, in milliseconds.
LINK_DELAYS_MS = {"de-fra": 24, "fi-hel": 47, "nl-ams": 71}
PROVIDER_RTT_MS = 8  # the backend and the resolvers, close to the user
JITTER_MS = 2  # added to each direction, up to this much


def delays_wanted():
    """Whether the lab's links are slow ones: on unless CORVANE_LAB_DELAYS=0."""
    return os.environ.get("CORVANE_LAB_DELAYS", "1") != "0"


def run(*argv, check=True, quiet=False, **kw):
    if not quiet:
        print("+ " + " ".join(shlex.quote(a) for a in argv), file=sys.stderr)
    return subprocess.run(argv, check=check, **kw)


def build_names(build_dir):
    """Host names the daemon and the application in build_dir were built with."""
    cache = {}
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CORVANE_") and "=" in line:
                key, value = line.rstrip("\n").split("=", 1)
                cache[key.split(":")[0]] = value
    hosts = []
    for key in ("CORVANE_API_BASE_1", "CORVANE_API_BASE_2", "CORVANE_API_BASE_3",
                "CORVANE_CONNECTIVITY_URL"):
        url = urllib.parse.urlsplit(cache[key])
        if url.scheme != "https" or url.port not in (None, 443):
            raise SystemExit(f"lab: {key} must be an https address on port 443, not {cache[key]}")
        hosts.append(url.hostname)
    hosts.append(cache["CORVANE_BACKEND_HOST"])
    return sorted(set(hosts))


class Lab:
    def __init__(self, build_dir, prefix="cvl", workdir=None, delays=None):
        self.build_dir = os.path.abspath(build_dir)
        self.prefix = prefix
        self.delays = delays_wanted() if delays is None else delays
        self.prov = f"{prefix}-prov"
        self.desk = f"{prefix}-desk"
        self.wan = f"{prefix}-wan"
        self.dir = workdir or f"/tmp/corvane-lab-{prefix}"
        self.state_file = os.path.join(self.dir, "state.json")
        self.state = self._load()

    def _load(self):
        try:
            with open(self.state_file) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"pids": {}, "dead_hosts": [], "dead_ports": [], "net_down": False}

    def _save(self):
        with open(self.state_file, "w") as f:
            json.dump(self.state, f)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    # --- bringing the lab up and down -------------------------------------------------

    def up(self):
        self.down()
        os.makedirs(self.path("run"), mode=0o755)
        os.makedirs(self.path("logs"))
        self.state = {"pids": {}, "dead_hosts": [], "dead_ports": [], "net_down": False,
                      "created_run_corvane": not os.path.isdir("/run/corvane")}
        self._save()
        hosts = build_names(self.build_dir)
        reality_server = os.path.join(self.build_dir, REALITY_SERVER)
        hysteria2_server = os.path.join(self.build_dir, HYSTERIA2_SERVER)
        delay_link = os.path.join(self.build_dir, DELAY_LINK)
        for server in (reality_server, hysteria2_server) + ((delay_link,) if self.delays else ()):
            if not os.access(server, os.X_OK):
                raise SystemExit(f"lab: {server} is missing; build it first")
        self._make_ca(hosts)
        self._make_network()
        private_key, public_key = self._reality_keys()
        lab = {"backend_address": BACKEND_ADDRESS, "cert": self.path("pki", "server.crt"),
               "key": self.path("pki", "server.key"), "uuid": str(uuid.uuid4()),
               "locations": LOCATIONS, "variants": VARIANTS, "hosts": hosts,
               "reality": {"public_key": public_key, "short_id": os.urandom(4).hex()},
               "hysteria2": {**HYSTERIA2, "password": os.urandom(12).hex(),
                             "obfs_password": os.urandom(12).hex()},
               "refusals": self.path("refusals.json")}
        with open(self.path("lab.json"), "w") as f:
            json.dump(lab, f, indent=2)
        zone = {h: BACKEND_ADDRESS for h in hosts}
        zone.update({v["server_name"]: LOCATIONS[0]["address"] for v in VARIANTS})
        with open(self.path("zone.json"), "w") as f:
            json.dump(zone, f)
        with open(self.path("v2ray.json"), "w") as f:
            json.dump(self._v2ray_config(lab), f, indent=2)
        for address in (DNS_ADDRESS, DNS_ADDRESS6):
            self._spawn(f"dns-{address}", [sys.executable, os.path.join(HERE, "dns_server.py"), address,
                                           self.path("zone.json")])
        self._spawn("backend", [sys.executable, os.path.join(HERE, "backend.py"), self.path("lab.json")])
        self._spawn("v2ray", ["v2ray", "-config", self.path("v2ray.json")])
        for loc in LOCATIONS:
            for v in VARIANTS:
                if v["security"] == "reality":
                    self._spawn(f"reality-{loc['id']}-{v['port']}", [
                        reality_server, "-listen", f"{loc['address']}:{v['port']}",
                        "-private-key", private_key, "-short-ids", lab["reality"]["short_id"],
                        "-server-names", v["server_name"], "-target", f"{BACKEND_ADDRESS}:443",
                        "-uuid", lab["uuid"], "-any-destination", "-dns", f"{DNS_ADDRESS}:53"])
            hy2 = lab["hysteria2"]
            obfs = hy2["obfs_password"] if loc["id"] in hy2["salamander"] else ""
            # Go's QUIC stack answers a migrated connection at its first address; a
            # hopping client's later sockets hear it only when the server follows
            # the address heard last, which holds for the lab's one desktop.
            follow = ["-follow"] if loc["id"] in hy2["hopping"] else []
            self._spawn(f"hysteria2-{loc['id']}", [
                hysteria2_server, "-listen", f"{loc['address']}:{hy2['port']}", "-keep",
                "-password", hy2["password"], "-obfs", obfs, "-cert", lab["cert"], "-key", lab["key"],
                "-dns", f"{DNS_ADDRESS}:53", *follow])
        self._wait_listening([f"{BACKEND_ADDRESS}:443"] +
                             [f"{l['address']}:{v['port']}" for l in LOCATIONS for v in VARIANTS])
        self._wait_listening([f"{l['address']}:{HYSTERIA2['port']}" for l in LOCATIONS], udp=True)
        self.apply_faults()

    def down(self):
        self.stop_process_group()
        for name in (self.desk, self.wan, self.prov):
            if os.path.exists(f"/run/netns/{name}"):
                # Whatever still runs inside the lab's namespaces was started for the lab.
                pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True,
                                      text=True).stdout.split()
                for pid in pids:
                    stop_pid(int(pid), signal_group=False)
                run("ip", "netns", "del", name, check=False)
        # Another lab's desktop side may still bind over it.
        others = [d for d in glob.glob("/tmp/corvane-lab-*/state.json") if not d.startswith(self.dir + "/")]
        if self.state.get("created_run_corvane") and not others:
            try:
                os.rmdir("/run/corvane")
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)
        self.state = {"pids": {}, "dead_hosts": [], "dead_ports": [], "net_down": False}

    def stop_process_group(self):
        for name, (pid, started) in list(self.state.get("pids", {}).items()):
            if start_time(pid) == started:  # not a later process that reuses the id
                stop_pid(pid)
            self.state["pids"].pop(name, None)

    def _make_ca(self, hosts):
        pki = self.path("pki")
        os.makedirs(pki)
        ossl = lambda *a: run("openssl", *a, quiet=True, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{pki}/ca.key", "-out", f"{pki}/ca.crt", "-days", "30",
             "-subj", "/O=Corvane lab/CN=Corvane lab CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        names = hosts + [v["server_name"] for v in VARIANTS] + [HYSTERIA2["server_name"]]
        san = ",".join([f"DNS:{n}" for n in names] +
                       [f"IP:{a}" for a in [BACKEND_ADDRESS] + [l["address"] for l in LOCATIONS]])
        with open(f"{pki}/server.ext", "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    f"extendedKeyUsage=serverAuth\nsubjectAltName={san}\n")
        ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{pki}/server.key", "-out", f"{pki}/server.csr",
             "-subj", f"/O=Corvane lab/CN={hosts[0]}")
        ossl("x509", "-req", "-in", f"{pki}/server.csr", "-CA", f"{pki}/ca.crt", "-CAkey",
             f"{pki}/ca.key", "-CAcreateserial", "-out", f"{pki}/server.crt", "-days", "30",
             "-extfile", f"{pki}/server.ext")
        # The desktop side's trust bundle: the system's roots plus the lab CA.
        with open(self.path("ca-bundle.crt"), "w") as out:
            with open("/etc/ssl/certs/ca-certificates.crt") as system:
                out.write(system.read())
            with open(f"{pki}/ca.crt") as lab_ca:
                out.write(lab_ca.read())
        with open(self.path("resolv.conf"), "w") as f:
            f.write(f"nameserver {DNS_ADDRESS}\noptions timeout:1 attempts:2\n")

    def _make_network(self):
        run("ip", "netns", "add", self.prov)
        run("ip", "netns", "add", self.desk)
        if self.delays:
            self._make_slow_uplink()
        else:
            run("ip", "link", "add", "uplink", "netns", self.desk, "type", "veth",
                "peer", "name", "down0", "netns", self.prov)
        p = ["ip", "-n", self.prov]
        d = ["ip", "-n", self.desk]
        run(*p, "link", "set", "lo", "up")
        run(*p, "addr", "add", f"{GATEWAY}/24", "dev", "down0")
        run(*p, "link", "set", "down0", "up")
        for address in [BACKEND_ADDRESS, DNS_ADDRESS] + [l["address"] for l in LOCATIONS]:
            run(*p, "addr", "add", f"{address}/32", "dev", "lo")
        run(*d, "link", "set", "lo", "up")
        run(*d, "addr", "add", f"{DESK_ADDRESS}/24", "dev", "uplink")
        run(*d, "link", "set", "uplink", "up")
        run(*d, "route", "add", "default", "via", GATEWAY)
        self._add_ipv6()
        self._forward_hop_ports()

    def _make_slow_uplink(self):
        """The uplink's two ends in a namespace of their own, joined by
        delay-link instead of by one veth pair."""
        run("ip", "netns", "add", self.wan)
        run("ip", "netns", "exec", self.wan, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1")
        run("ip", "netns", "exec", self.wan, "sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1")
        run("ip", "link", "add", "uplink", "netns", self.desk, "type", "veth",
            "peer", "name", "desk0", "netns", self.wan)
        run("ip", "link", "add", "down0", "netns", self.prov, "type", "veth",
            "peer", "name", "prov0", "netns", self.wan)
        for dev in ("desk0", "prov0"):
            run("ip", "-n", self.wan, "link", "set", dev, "up")
        address_of = {l["id"]: l["address"] for l in LOCATIONS}
        argv = [os.path.join(self.build_dir, DELAY_LINK), "-near", "desk0", "-far", "prov0",
                "-rtt", str(PROVIDER_RTT_MS), "-jitter", str(JITTER_MS)]
        for location, ms in LINK_DELAYS_MS.items():
            argv += ["-peer", f"{address_of[location]}={ms}"]
        self._spawn("delay-link", argv, netns=self.wan)

    def _add_ipv6(self):
        """The uplink is dual-stack: the provider routes IPv6 for the desktop
        side and answers DNS on its IPv6 address; nothing else it serves has one."""
        for ns in (self.prov, self.desk):
            run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=0")
        run("ip", "-n", self.prov, "addr", "add", f"{GATEWAY6}/64", "dev", "down0", "nodad")
        run("ip", "-n", self.prov, "addr", "add", f"{HOST_ADDRESS6}/128", "dev", "lo")
        run("ip", "-n", self.desk, "addr", "add", f"{DESK_ADDRESS6}/64", "dev", "uplink", "nodad")
        run("ip", "-n", self.desk, "-6", "route", "add", "default", "via", GATEWAY6)

    def _forward_hop_ports(self):
        """The hopping range reaches the Hysteria2 server's one port, as a provider forwards it."""
        first, last = HYSTERIA2["hop_ports"]
        rules = "".join(f"    ip daddr {l['address']} udp dport {first}-{last} dnat to {l['address']}:{HYSTERIA2['port']}\n"
                        for l in LOCATIONS if l["id"] in HYSTERIA2["hopping"])
        ruleset = ("table ip cvhop {\n  chain prerouting {\n"
                   "    type nat hook prerouting priority dstnat; policy accept;\n" + rules + "  }\n}\n")
        run("ip", "netns", "exec", self.prov, "nft", "-f", "-", input=ruleset, text=True)

    def _reality_keys(self):
        """A fresh X25519 pair, both halves base64url without padding."""
        key = subprocess.run(["openssl", "genpkey", "-algorithm", "X25519"], check=True,
                             capture_output=True).stdout
        private = subprocess.run(["openssl", "pkey", "-outform", "DER"], input=key, check=True,
                                 capture_output=True).stdout[-32:]
        public = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=key,
                                check=True, capture_output=True).stdout[-32:]
        return (base64.urlsafe_b64encode(private).decode().rstrip("="),
                base64.urlsafe_b64encode(public).decode().rstrip("="))

    def _v2ray_config(self, lab):
        inbounds = []
        for loc in LOCATIONS:
            for v in VARIANTS:
                if v["security"] != "tls":
                    continue
                inbounds.append({
                    "listen": loc["address"], "port": v["port"], "protocol": "vless",
                    "settings": {"clients": [{"id": lab["uuid"]}], "decryption": "none"},
                    "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {
                        "certificates": [{"certificateFile": lab["cert"], "keyFile": lab["key"]}]}}})
        return {"log": {"loglevel": "warning"}, "inbounds": inbounds,
                "dns": {"servers": [DNS_ADDRESS]},
                "outbounds": [{"protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}}]}

    def _spawn(self, name, argv, desk=False, env=None, netns=None):
        log = open(self.path("logs", f"{name}.log"), "ab")
        full = self.desk_argv(argv) if desk else ["ip", "netns", "exec", netns or self.prov] + argv
        proc = subprocess.Popen(full, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                start_new_session=True, env=env)
        log.close()
        self.state["pids"][name] = [proc.pid, start_time(proc.pid)]
        self._save()
        return proc

    def _wait_listening(self, endpoints, udp=False, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = subprocess.run(["ip", "netns", "exec", self.prov, "ss", "-Hlun" if udp else "-Hltn"],
                                 capture_output=True, text=True).stdout
            listening = {line.split()[3] for line in out.splitlines() if len(line.split()) > 3}
            missing = [e for e in endpoints if e not in listening]
            if not missing:
                return
            time.sleep(0.1)
        raise RuntimeError(f"lab: not listening after {timeout}s: {missing}; see {self.path('logs')}")

    # --- the desktop side ---------------------------------------------------------------

    def desk_argv(self, argv):
        """argv run in the desktop namespace with the lab's trust bundle, resolver
        and /run/corvane bound in its own mount namespace."""
        os.makedirs("/run/corvane", mode=0o755, exist_ok=True)
        mounts = (f"mount --bind {self.path('ca-bundle.crt')} /etc/ssl/certs/ca-certificates.crt && "
                  f"mount --bind {self.path('resolv.conf')} /etc/resolv.conf && "
                  f"mount --bind {self.path('run')} /run/corvane && exec \"$@\"")
        return ["ip", "netns", "exec", self.desk, "sh", "-c", mounts, "sh"] + list(argv)

    def start_daemon(self, corvaned):
        os.makedirs(self.path("state"), exist_ok=True)
        proc = self._spawn("corvaned", [corvaned, "-socket", SOCKET, "-state-dir", self.path("state")],
                           desk=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.path("run", "corvaned.sock")):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"lab: corvaned did not start; see {self.path('logs', 'corvaned.log')}")
            time.sleep(0.05)
        return proc

    def stop_daemon(self):
        pid, started = self.state["pids"].pop("corvaned", (0, None))
        if pid and start_time(pid) == started:
            stop_pid(pid)
        self._save()

    # --- faults -------------------------------------------------------------------------

    def break_location(self, location):
        address = next(l["address"] for l in LOCATIONS if l["id"] == location)
        if address not in self.state["dead_hosts"]:
            self.state["dead_hosts"].append(address)
        self.apply_faults()

    def block_port(self, port):
        if port not in self.state["dead_ports"]:
            self.state["dead_ports"].append(port)
        self.apply_faults()

    def refuse_config(self, location, protocol):
        """The backend refuses configuration requests for location ("auto"
        included) and protocol with 409 until heal."""
        self.state.setdefault("refusals", []).append([location, protocol])
        self.apply_faults()

    def set_network(self, down):
        self.state["net_down"] = down
        self.apply_faults()

    def heal(self):
        self.state.update({"dead_hosts": [], "dead_ports": [], "net_down": False, "refusals": []})
        self.apply_faults()

    def apply_faults(self):
        """The provider drops what arrives from the desktop side for a broken
        server, a blocked port or a dropped network: silence, as on a real path.
        The backend learns its refusals from refusals.json."""
        rules = []
        if self.state["net_down"]:
            rules.append('iifname "down0" drop')
        if self.state["dead_hosts"]:
            rules.append(f'iifname "down0" ip daddr {{ {", ".join(self.state["dead_hosts"])} }} drop')
        if self.state["dead_ports"]:
            servers = ", ".join(l["address"] for l in LOCATIONS)
            ports = ", ".join(str(p) for p in self.state["dead_ports"])
            rules.append(f'iifname "down0" ip daddr {{ {servers} }} meta l4proto {{ tcp, udp }} '
                         f'th dport {{ {ports} }} drop')
        ruleset = ("add table inet cvlab\ndelete table inet cvlab\ntable inet cvlab {\n"
                   "  chain input {\n    type filter hook input priority 0; policy accept;\n" +
                   "".join(f"    {r}\n" for r in rules) + "  }\n}\n")
        subprocess.run(["ip", "netns", "exec", self.prov, "nft", "-f", "-"], input=ruleset,
                       text=True, check=True)
        with open(self.path("refusals.json"), "w") as f:
            json.dump(self.state.get("refusals", []), f)
        self._save()


def stop_pid(pid, timeout=5, signal_group=True):
    """Ends one process that the lab started, with its process group when it
    leads one (every process the lab spawns does)."""
    send = os.killpg if signal_group else os.kill
    try:
        send(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done:
                return
        except ChildProcessError:
            if not alive(pid):
                return
        time.sleep(0.05)
    try:
        send(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def start_time(pid):
    """The process's start time in clock ticks since boot, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser(description="Corvane's local lab")
    parser.add_argument("--build", default=os.path.join(REPO, "build-demo"),
                        help="build directory whose host names the lab serves")
    parser.add_argument("--prefix", default="cvl", help="namespace name prefix")
    parser.add_argument("--no-delays", action="store_true",
                        help="join the desktop side to the provider without the slow links")
    parser.add_argument("command", choices=["up", "down", "status", "break", "block-port", "refuse",
                                            "net-down", "heal", "exec"])
    parser.add_argument("args", nargs=argparse.REMAINDER)
    opts = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("lab: run as root (it makes network namespaces)")
    lab = Lab(opts.build, opts.prefix, delays=False if opts.no_delays else None)
    if opts.command == "up":
        lab.up()
        print(f"lab up: namespaces {lab.prov} and {lab.desk}; files in {lab.dir}")
    elif opts.command == "down":
        lab.down()
    elif opts.command == "status":
        print(json.dumps({k: lab.state.get(k) for k in ("pids", "dead_hosts", "dead_ports", "net_down",
                                                        "refusals")},
                         indent=2))
    elif opts.command == "break":
        lab.break_location(opts.args[0])
    elif opts.command == "block-port":
        lab.block_port(int(opts.args[0]))
    elif opts.command == "refuse":
        lab.refuse_config(opts.args[0], opts.args[1])
    elif opts.command == "net-down":
        lab.set_network(True)
    elif opts.command == "heal":
        lab.heal()
    elif opts.command == "exec":
        argv = opts.args[1:] if opts.args[:1] == ["--"] else opts.args
        os.execvp("ip", lab.desk_argv(argv or ["bash"]))


if __name__ == "__main__":
    main()

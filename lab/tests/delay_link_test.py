#!/usr/bin/env python3
"""delay-link between two namespaces of this test's own: each address's round
trip is at least what it was given, IPv6 included, and a bulk TCP transfer
(segmentation offload, partial checksums) arrives whole through it.
Usage (root): delay_link_test.py <delay-link binary>"""

import hashlib
import os
import re
import subprocess
import sys
import time
import unittest

BINARY = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
PREFIX = f"dlt{os.getpid() % 100000}"
NEAR, WIRE, FAR = f"{PREFIX}-near", f"{PREFIX}-wire", f"{PREFIX}-far"
PEER, OTHER, PEER6 = "198.18.2.1", "198.18.0.1", "2001:db8:cafe::1"
PEER_RTT, OTHER_RTT, PEER6_RTT = 40, 10, 30


def ip(*argv, ns=None):
    subprocess.run((["ip", "netns", "exec", ns] if ns else []) + list(argv), check=True)


def in_ns(ns, *argv, **kw):
    return subprocess.run(["ip", "netns", "exec", ns, *argv], capture_output=True, text=True, **kw)


def min_rtt(ns, address):
    out = in_ns(ns, "ping", "-c", "4", "-i", "0.2", "-W", "2", address, timeout=30).stdout
    found = re.search(r"= ([\d.]+)/", out)
    if not found:
        raise AssertionError(f"ping {address}: {out}")
    return float(found.group(1))


@unittest.skipUnless(os.geteuid() == 0 and BINARY, "needs root and the delay-link binary")
class DelayLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for ns in (NEAR, WIRE, FAR):
            ip("ip", "netns", "add", ns)
        ip("sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1", ns=WIRE)
        ip("ip", "link", "add", "n0", "netns", NEAR, "type", "veth", "peer", "name", "a0", "netns", WIRE)
        ip("ip", "link", "add", "f0", "netns", FAR, "type", "veth", "peer", "name", "b0", "netns", WIRE)
        for ns, dev in ((WIRE, "a0"), (WIRE, "b0"), (NEAR, "n0"), (FAR, "f0"), (NEAR, "lo"), (FAR, "lo")):
            ip("ip", "-n", ns, "link", "set", dev, "up")
        ip("ip", "-n", NEAR, "addr", "add", "198.18.0.2/24", "dev", "n0")
        ip("ip", "-n", FAR, "addr", "add", f"{OTHER}/24", "dev", "f0")
        ip("ip", "-n", FAR, "addr", "add", f"{PEER}/32", "dev", "lo")
        ip("ip", "-n", NEAR, "route", "add", "default", "via", OTHER)
        ip("ip", "-n", NEAR, "addr", "add", "2001:db8:cafe::2/64", "dev", "n0", "nodad")
        ip("ip", "-n", FAR, "addr", "add", f"{PEER6}/64", "dev", "f0", "nodad")
        cls.link = subprocess.Popen(["ip", "netns", "exec", WIRE, BINARY, "-near", "a0", "-far", "b0",
                                     "-rtt", str(OTHER_RTT), "-jitter", "1",
                                     "-peer", f"{PEER}={PEER_RTT}", "-peer", f"{PEER6}={PEER6_RTT}"],
                                    stderr=subprocess.PIPE, text=True)

    @classmethod
    def tearDownClass(cls):
        cls.link.terminate()
        cls.link.communicate(timeout=10)
        for ns in (NEAR, WIRE, FAR):
            subprocess.run(["ip", "netns", "del", ns])

    def test_every_address_takes_its_own_round_trip(self):
        for address, rtt in ((PEER, PEER_RTT), (OTHER, OTHER_RTT), (PEER6, PEER6_RTT)):
            with self.subTest(address=address):
                self.assertGreaterEqual(min_rtt(NEAR, address), rtt)

    def test_bulk_tcp_arrives_whole(self):
        size = 8 << 20
        server = subprocess.Popen(["ip", "netns", "exec", FAR, sys.executable, "-c",
                                   "import hashlib, socket, sys\n"
                                   "s = socket.create_server(('" + PEER + "', 5001))\n"
                                   "print('ready', flush=True)\n"
                                   "c, _ = s.accept()\n"
                                   "h = hashlib.sha256()\n"
                                   "while (b := c.recv(1 << 20)): h.update(b)\n"
                                   "print(h.hexdigest(), flush=True)\n"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(server.stdout.readline().strip(), "ready")
            data = os.urandom(size)
            # A stalled transfer ends in the sender's socket time-out.
            sender = subprocess.run(["ip", "netns", "exec", NEAR, sys.executable, "-c",
                                     "import socket, sys\n"
                                     "c = socket.create_connection(('" + PEER + "', 5001), timeout=10)\n"
                                     "c.sendall(sys.stdin.buffer.read())\n"
                                     "c.shutdown(socket.SHUT_WR)\n"
                                     "c.recv(1)\n"], input=data, capture_output=True, timeout=40)
            self.assertEqual(sender.returncode, 0, sender.stderr)
            self.assertEqual(server.communicate(timeout=10)[0].strip(), hashlib.sha256(data).hexdigest())
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])

#!/usr/bin/env python3
"""The lab's DNS resolver: answers A queries for the lab's own names over UDP
and nothing else (other names get NXDOMAIN, so no lookup ever leaves the lab).
Usage: dns_server.py <listen address, IPv4 or IPv6> <zone.json: {"name": "ipv4", ...}>"""

import json
import socket
import struct
import sys

TYPE_A = 1
CLASS_IN = 1


def read_question(packet):
    """Returns (name, qtype, end offset) of the first question, or None."""
    labels, pos = [], 12
    while True:
        if pos >= len(packet):
            return None
        length = packet[pos]
        if length == 0:
            pos += 1
            break
        if length & 0xC0 or pos + 1 + length > len(packet):
            return None
        labels.append(packet[pos + 1:pos + 1 + length].decode("ascii", "replace"))
        pos += 1 + length
    if pos + 4 > len(packet):
        return None
    qtype, _ = struct.unpack("!HH", packet[pos:pos + 4])
    return ".".join(labels).lower().rstrip("."), qtype, pos + 4


def answer(packet, zone):
    if len(packet) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    question = read_question(packet)
    if question is None:
        return struct.pack("!HHHHHH", ident, 0x8181, 0, 0, 0, 0)  # FORMERR
    name, qtype, end = question
    rd = flags & 0x0100
    address = zone.get(name)
    if address is None:
        return struct.pack("!HHHHHH", ident, 0x8083 | rd, 1, 0, 0, 0) + packet[12:end]
    records = b""
    count = 0
    if qtype == TYPE_A:
        records = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 60, 4) + socket.inet_aton(address)
        count = 1
    return struct.pack("!HHHHHH", ident, 0x8080 | rd, 1, count, 0, 0) + packet[12:end] + records


def main():
    listen, zone_file = sys.argv[1], sys.argv[2]
    with open(zone_file) as f:
        zone = {k.lower(): v for k, v in json.load(f).items()}
    sock = socket.socket(socket.AF_INET6 if ":" in listen else socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((listen, 53))
    while True:
        packet, peer = sock.recvfrom(4096)
        reply = answer(packet, zone)
        if reply is not None:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()

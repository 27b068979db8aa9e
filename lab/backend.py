#!/usr/bin/env python3
"""The lab provider's backend over HTTPS: device registration, the location
list, tunnel configurations for the lab's servers, and the probe endpoints
(/v1/health, /v1/probe, /generate_204). One process answers for every backend
and connectivity-check host name; the lab's certificate carries them all.
Usage: backend.py <lab.json> (written by corvane_lab.py)"""

import http.server
import json
import secrets
import ssl
import sys
import threading
import urllib.parse

PROBE_LIMIT = 1 << 20


def error_body(code, message):
    return {"error": {"code": code, "message": message}}


class Provider:
    """What the backend knows: the locations, their servers and issued tokens."""

    def __init__(self, lab):
        self.lab = lab
        self.tokens = {}
        self.lock = threading.Lock()

    def register(self, body):
        device = body.get("device_id") if isinstance(body, dict) else None
        if not isinstance(device, str) or not device:
            return 400, error_body("bad_request", "device_id is required")
        token = secrets.token_hex(16)
        with self.lock:
            self.tokens[token] = device
        return 200, {"token": token}

    def authorized(self, header):
        if not header or not header.startswith("Bearer "):
            return False
        with self.lock:
            return header[len("Bearer "):] in self.tokens

    def locations(self):
        entries = [{"id": "auto", "name_en": "Fastest", "name_ru": "Самая быстрая",
                    "city_en": "", "city_ru": "", "country_code": "AUTO", "status": "online"}]
        for loc in self.lab["locations"]:
            entries.append({"id": loc["id"], "name_en": loc["name_en"], "name_ru": loc["name_ru"],
                            "city_en": loc["city_en"], "city_ru": loc["city_ru"],
                            "country_code": loc["country_code"], "status": "online",
                            "ping_host": loc["address"], "ping_port": self.lab["variants"][0]["port"]})
        return 200, {"locations": entries}

    def refused(self, location, protocol):
        """Whether the lab told the backend to refuse this location and protocol
        (the refusals file that lab.json names, re-read on every request)."""
        try:
            with open(self.lab["refusals"]) as f:
                return [location, protocol] in json.load(f)
        except (OSError, ValueError, KeyError):
            return False

    def config(self, query):
        location = query.get("location", "auto")
        protocol = query.get("protocol", "")
        if self.refused(location, protocol):
            return 409, error_body("protocol_unavailable", f"{protocol} is not offered for {location} now")
        try:
            variant = int(query.get("sni_variant", "0"))
        except ValueError:
            return 400, error_body("bad_request", "sni_variant must be a number")
        locs = self.lab["locations"]
        loc = locs[0] if location == "auto" else next((l for l in locs if l["id"] == location), None)
        if loc is None:
            return 404, error_body("unknown_location", f"no location {location}")
        if protocol == "hysteria2":
            return 200, {"location": loc["id"], "protocol": "hysteria2",
                         "config": tunnel_config(hysteria2_outbound(self.lab, loc))}
        if protocol != "vless":
            return 400, error_body("bad_protocol", f"unknown protocol {protocol}")
        variants = self.lab["variants"]
        if not 0 <= variant < len(variants):
            return 400, error_body("bad_request", f"sni_variant must be below {len(variants)}")
        return 200, {"location": loc["id"], "protocol": "vless", "sni_variant": variant,
                     "sni_variants": len(variants),
                     "config": tunnel_config(vless_outbound(self.lab, loc, variants[variant]))}


def vless_outbound(lab, loc, variant):
    """The VLESS server with the variant's port and server name: REALITY with a
    browser-shaped hello and the vision flow (UDP as XUDP), or plain TLS with
    UDP as plain VLESS UDP, the packet encoding the lab's v2ray understands."""
    proxy = {"type": "vless", "tag": "proxy", "server": loc["address"],
             "server_port": variant["port"], "uuid": lab["uuid"], "packet_encoding": "",
             "tls": {"enabled": True, "server_name": variant["server_name"]}}
    if variant["security"] == "reality":
        proxy.update({"flow": "xtls-rprx-vision", "packet_encoding": "xudp"})
        proxy["tls"].update({"utls": {"enabled": True, "fingerprint": "chrome"},
                             "reality": {"enabled": True, **lab["reality"]}})
    return proxy


def hysteria2_outbound(lab, loc):
    """The location's Hysteria2 server: one variant, its certificate from the
    lab CA like the VLESS servers', Salamander where the lab turns it on, and
    the port range to hop across where the lab forwards one."""
    hy2 = lab["hysteria2"]
    proxy = {"type": "hysteria2", "tag": "proxy", "server": loc["address"],
             "server_port": hy2["port"], "password": hy2["password"],
             "tls": {"enabled": True, "server_name": hy2["server_name"]}}
    if loc["id"] in hy2["salamander"]:
        proxy["obfs"] = {"type": "salamander", "password": hy2["obfs_password"]}
    if loc["id"] in hy2.get("hopping", []):
        first, last = hy2["hop_ports"]
        proxy.update({"server_ports": [f"{first}:{last}"], "hop_interval": hy2["hop_interval"]})
    return proxy


def tunnel_config(proxy):
    """A tunnel configuration that the engine runs: the TUN inbound with the
    machine's routes of both families through it and proxy as the way out. The
    engine's own connections carry the routing mark that keeps them off the
    tunnel."""
    return {
        "log": {"level": "warn"},
        "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "corvane0",
                      "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "mtu": 1500, "auto_route": True,
                      "strict_route": True, "stack": "system"}],
        "outbounds": [
            proxy,
            {"type": "direct", "tag": "direct"},
            {"type": "block", "tag": "block"},
        ],
        "route": {"final": "proxy", "default_mark": 20835},
    }


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    provider = None

    def reply(self, status, body=None, raw=None, content_type="application/json"):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else b"")
        self.send_response(status)
        if data or status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/generate_204":
            return self.reply(204)
        if url.path == "/v1/health":
            return self.reply(200, {"status": "ok"})
        if url.path == "/v1/probe":
            try:
                size = int(query.get("bytes", "65536"))
            except ValueError:
                return self.reply(400, error_body("bad_request", "bytes must be a number"))
            if not 0 <= size <= PROBE_LIMIT:
                return self.reply(400, error_body("bad_request", f"bytes must be at most {PROBE_LIMIT}"))
            return self.reply(200, raw=secrets.token_bytes(size), content_type="application/octet-stream")
        if url.path == "/v1/locations":
            return self.reply(*self.provider.locations())
        if url.path == "/v1/config":
            if not self.provider.authorized(self.headers.get("Authorization")):
                return self.reply(401, {"error": "unauthorized"})
            return self.reply(*self.provider.config(query))
        self.reply(404, error_body("not_found", f"no route {url.path}"))

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(min(length, 65536))
        if urllib.parse.urlsplit(self.path).path != "/v1/auth/device":
            return self.reply(404, error_body("not_found", f"no route {self.path}"))
        try:
            body = json.loads(raw)
        except ValueError:
            return self.reply(400, error_body("bad_request", "body is not JSON"))
        self.reply(*self.provider.register(body))

    def log_message(self, fmt, *args):
        sys.stderr.write("backend: " + (fmt % args) + "\n")


def main():
    with open(sys.argv[1]) as f:
        lab = json.load(f)
    Handler.provider = Provider(lab)
    server = http.server.ThreadingHTTPServer((lab["backend_address"], 443), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(lab["cert"], lab["key"])
    # The handshake runs in each request's thread, so a stalled client blocks only itself.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.serve_forever()


if __name__ == "__main__":
    main()

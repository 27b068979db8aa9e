#!/usr/bin/env python3
"""The lab backend's answers, as the desktop application classifies them: every
refusal is a 4xx with an error code (so the client stops there instead of
trying the next base address), and a configuration names what it serves."""

import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from backend import Provider  # noqa: E402
from corvane_lab import HYSTERIA2, LOCATIONS, VARIANTS  # noqa: E402

LAB = {"uuid": "9d7c5b0e-2f52-4c55-9c07-6f8fb8a3a0a1", "locations": LOCATIONS, "variants": VARIANTS,
       "reality": {"public_key": "3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08", "short_id": "0123abcd"},
       "hysteria2": {**HYSTERIA2, "password": "hy2-secret", "obfs_password": "hy2-obfs"}}


class Backend(unittest.TestCase):
    def setUp(self):
        self.provider = Provider(LAB)

    def test_refusals_carry_a_4xx_status_and_a_code(self):
        cases = [
            ({"location": "de-fra", "protocol": "wireguard"}, 400, "bad_protocol"),
            ({"location": "de-fra", "protocol": ""}, 400, "bad_protocol"),
            ({"location": "xx-nowhere", "protocol": "hysteria2"}, 404, "unknown_location"),
            ({"location": "xx-nowhere", "protocol": "vless"}, 404, "unknown_location"),
            ({"location": "de-fra", "protocol": "vless", "sni_variant": str(len(VARIANTS))}, 400,
             "bad_request"),
            ({"location": "de-fra", "protocol": "vless", "sni_variant": "x"}, 400, "bad_request"),
        ]
        for query, status, code in cases:
            with self.subTest(query=query):
                got_status, body = self.provider.config(query)
                self.assertEqual((got_status, body["error"]["code"]), (status, code))
        self.assertEqual(self.provider.register({"platform": "linux"})[0], 400)

    def test_config_serves_the_variant_asked_for(self):
        status, body = self.provider.config({"location": "auto", "protocol": "vless", "sni_variant": "2"})
        self.assertEqual(status, 200)
        self.assertEqual((body["location"], body["protocol"], body["sni_variant"], body["sni_variants"]),
                         (LOCATIONS[0]["id"], "vless", 2, len(VARIANTS)))
        proxy = next(o for o in body["config"]["outbounds"] if o["tag"] == "proxy")
        self.assertEqual((proxy["server"], proxy["server_port"], proxy["tls"]["server_name"]),
                         (LOCATIONS[0]["address"], VARIANTS[2]["port"], VARIANTS[2]["server_name"]))
        self.assertEqual(proxy["uuid"], LAB["uuid"])
        self.assertNotIn("reality", proxy["tls"])

    def test_reality_variants_carry_the_key_and_the_vision_flow(self):
        status, body = self.provider.config({"location": "de-fra", "protocol": "vless", "sni_variant": "0"})
        self.assertEqual(status, 200)
        proxy = next(o for o in body["config"]["outbounds"] if o["tag"] == "proxy")
        self.assertEqual((proxy["flow"], proxy["packet_encoding"]), ("xtls-rprx-vision", "xudp"))
        self.assertEqual(proxy["tls"]["utls"], {"enabled": True, "fingerprint": "chrome"})
        self.assertEqual(proxy["tls"]["reality"], {"enabled": True, **LAB["reality"]})

    def test_hysteria2_serves_every_location_with_one_variant(self):
        # What the application labels a candidate with: the reported location and
        # protocol, and no variant count that would make it ask for more.
        for loc in LOCATIONS:
            with self.subTest(location=loc["id"]):
                status, body = self.provider.config({"location": loc["id"], "protocol": "hysteria2",
                                                     "sni_variant": "1"})
                self.assertEqual(status, 200)
                self.assertEqual((body["location"], body["protocol"]), (loc["id"], "hysteria2"))
                self.assertNotIn("sni_variants", body)
                outbounds = body["config"]["outbounds"]
                proxy = next(o for o in outbounds if o["tag"] == "proxy")
                self.assertEqual((proxy["type"], proxy["server"], proxy["server_port"], proxy["password"]),
                                 ("hysteria2", loc["address"], HYSTERIA2["port"], "hy2-secret"))
                self.assertEqual(proxy["tls"], {"enabled": True, "server_name": HYSTERIA2["server_name"]})
                obfs = {"type": "salamander", "password": "hy2-obfs"} if loc["id"] in HYSTERIA2["salamander"] \
                    else None
                self.assertEqual(proxy.get("obfs"), obfs)
                self.assertNotIn("flow", proxy)
                hops = {"server_ports": ["%d:%d" % tuple(HYSTERIA2["hop_ports"])],
                        "hop_interval": HYSTERIA2["hop_interval"]} if loc["id"] in HYSTERIA2["hopping"] else {}
                self.assertEqual({k: proxy[k] for k in ("server_ports", "hop_interval") if k in proxy}, hops)
                self.assertEqual(body["config"]["route"]["final"], "proxy")
        status, body = self.provider.config({"location": "auto", "protocol": "hysteria2"})
        self.assertEqual((status, body["location"]), (200, LOCATIONS[0]["id"]))

    def test_refusals_the_lab_asks_for_apply_to_that_location_and_protocol_only(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as refusals:
            json.dump([["auto", "vless"]], refusals)
            refusals.flush()
            provider = Provider({**LAB, "refusals": refusals.name})
            status, body = provider.config({"location": "auto", "protocol": "vless"})
            self.assertEqual((status, body["error"]["code"]), (409, "protocol_unavailable"))
            for query in ({"location": "auto", "protocol": "hysteria2"},
                          {"location": LOCATIONS[1]["id"], "protocol": "vless"}):
                with self.subTest(query=query):
                    self.assertEqual(provider.config(query)[0], 200)

    def test_tokens_from_registration_are_the_only_ones_accepted(self):
        status, body = self.provider.register({"device_id": "desktop-1", "platform": "linux"})
        self.assertEqual(status, 200)
        self.assertTrue(self.provider.authorized("Bearer " + body["token"]))
        for header in (None, "", body["token"], "Bearer ", "Bearer " + body["token"] + "x"):
            with self.subTest(header=header):
                self.assertFalse(self.provider.authorized(header))


if __name__ == "__main__":
    unittest.main()

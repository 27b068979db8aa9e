#!/usr/bin/env python3
"""The demo without a display: corvane-desktop under Xvfb on the lab's desktop
side, driven through its page: Connect, "Protected", the network dropped
("No network") and back, Disconnect. Saves a screenshot of each step.
Runs inside the desktop namespace. Usage:
  demo_tour.py <corvane-desktop> <home dir> <screenshot dir> <lab command...>"""

import os
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Window, start_xvfb, write_settings  # noqa: E402


def main():
    binary, home, shots = sys.argv[1:4]
    lab_command = sys.argv[4:]
    log = open(os.path.join(home, "desktop.log"), "ab")
    write_settings(home)
    xvfb, display = start_xvfb(log)
    window = Window(binary, home, display, log)
    try:
        window.open()
        step = lambda name: print(f"  screenshot: {window.screenshot(os.path.join(shots, name))}", flush=True)
        print(f"demo: window open on Xvfb {display}; pressing Connect", flush=True)
        step("1-not-protected.png")
        window.press_main_button("Connect")
        print(f"demo: status reads {window.wait_for_pill('Protected', 90)!r}", flush=True)
        step("2-protected.png")
        print("demo: the lab drops the network", flush=True)
        subprocess.run(lab_command + ["net-down"], check=True)
        print(f"demo: status reads {window.wait_for_pill('No network', 60)!r}", flush=True)
        step("3-no-network.png")
        subprocess.run(lab_command + ["heal"], check=True)
        print(f"demo: network back; status reads {window.wait_for_pill('Protected', 60)!r}", flush=True)
        window.press_main_button("Disconnect")
        print(f"demo: status reads {window.wait_for_pill('Not protected', 30)!r}", flush=True)
        step("4-disconnected.png")
    finally:
        window.close()
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()

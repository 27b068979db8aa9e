#!/usr/bin/env python3
"""Time from pressing Connect to "Protected" in the real window on the local
lab: on a healthy lab, and with the first candidate dead (its port dropped, so
the daemon waits out that candidate's probe and falls back to the next), each
on a lab without delays and on one whose links have realistic round trips.
The daemon is restarted before every run so that no remembered candidate for
the network skews the order. Prints the runs and their median for every case.
Usage: connect_time.py <build dir> <corvaned> <corvane-desktop> [runs]"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.join(REPO, "lab"))
from corvane_lab import LINK_DELAYS_MS, Lab  # noqa: E402
from desktop import Window, start_xvfb, write_settings  # noqa: E402

BUILD, CORVANED, DESKTOP = (os.path.abspath(a) for a in sys.argv[1:4])
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4] != "--inside" else 3
PREFIX = os.environ.get("CORVANE_LAB_PREFIX", f"cvlb{os.getpid() % 10000}")


def winner():
    out = subprocess.run([CORVANED, "ctl", "-socket", "/run/corvane/corvaned.sock", "status"],
                         capture_output=True, text=True, timeout=30).stdout
    return json.loads(out).get("status", {}).get("fallback", {}).get("active") if out else None


def measure(lab, window):
    lab.stop_daemon()
    lab.start_daemon(CORVANED)
    window.wait_for_pill("Not protected", 30)
    window.press_main_button("Connect")
    start = time.monotonic()
    # The pill may read Protected while a candidate is still on trial; the
    # connect is done once the daemon names the winner and the pill shows it.
    Window.wait(lambda: winner() and window.pill() == "Protected", 120, "a proved candidate")
    elapsed = time.monotonic() - start
    window.press_main_button("Disconnect")
    window.wait_for_pill("Not protected", 30)
    return elapsed


def inside():
    lab = Lab(BUILD, PREFIX)
    home = tempfile.mkdtemp(prefix="home-", dir=lab.dir)  # removed with the lab
    log = open(os.path.join(lab.dir, "logs", "desktop.log"), "ab")
    write_settings(home)
    lab.start_daemon(CORVANED)
    xvfb, display = start_xvfb(log)
    window = Window(DESKTOP, home, display, log)
    try:
        window.open()
        results = {}
        for case, fault in (("healthy lab", None), ("first candidate dead", 443)):
            if fault:
                lab.block_port(fault)
            results[case] = [measure(lab, window) for _ in range(RUNS)]
            lab.heal()
        links = (f"links of {min(LINK_DELAYS_MS.values())}-{max(LINK_DELAYS_MS.values())} ms"
                 if lab.delays else "no delays")
        for case, times in results.items():
            runs = ", ".join(f"{t:.2f}" for t in times)
            print(f"connect to Protected, {case}, {links}: median {statistics.median(times):.2f} s "
                  f"(runs: {runs} s)")
    finally:
        window.close()
        xvfb.terminate()
        xvfb.wait()
        lab.stop_daemon()


def outer():
    status = 0
    for delays in (False, True):
        lab = Lab(BUILD, PREFIX, delays=delays)
        try:
            lab.up()
            argv = lab.desk_argv([sys.executable, os.path.abspath(__file__), *sys.argv[1:4], str(RUNS),
                                  "--inside"])
            env = dict(os.environ, CORVANE_LAB_PREFIX=PREFIX, CORVANE_LAB_DELAYS="1" if delays else "0")
            status = status or subprocess.run(argv, env=env, timeout=900).returncode
        finally:
            Lab(BUILD, PREFIX).down()
    return status


if __name__ == "__main__":
    sys.exit(inside() if "--inside" in sys.argv else outer())

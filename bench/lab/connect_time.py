#!/usr/bin/env python3
"""Time from pressing Connect to "Protected" in the real window on the local
lab: on a healthy lab, and with the first candidate dead (its port dropped, so
the daemon waits out that candidate's probe and falls back to the next), each
on a lab without delays and on one whose links have realistic round trips.
The daemon is restarted before every run so that no remembered candidate for
the network skews the order. Prints the runs and their median for every case,
then where a healthy connect's time goes: every backend and daemon call of the
connect procedure (connect_steps) and the daemon's split of the start.
Usage: connect_time.py <build dir> <corvaned> <corvane-desktop> [runs]"""

import json
import os
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.join(REPO, "lab"))
from corvane_lab import LINK_DELAYS_MS, Lab  # noqa: E402
from desktop import APP_ID, Window, start_xvfb, write_settings  # noqa: E402

BUILD, CORVANED, DESKTOP = (os.path.abspath(a) for a in sys.argv[1:4])
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4] != "--inside" else 3
PREFIX = os.environ.get("CORVANE_LAB_PREFIX", f"cvlb{os.getpid() % 10000}")


def winner():
    out = subprocess.run([CORVANED, "ctl", "-socket", "/run/corvane/corvaned.sock", "status"],
                         capture_output=True, text=True, timeout=30).stdout
    return json.loads(out).get("status", {}).get("fallback", {}).get("active") if out else None


# Times the pill's changes and the connect's answer in the page itself, from
# a click made there: the figure is not coarsened by the polling below. The
# bridge's channel is wrapped to see when the page gets vpn_connect's answer.
WATCH_AND_CLICK = """
const w = { log: [], answeredAt: null };
let last = null;
const note = () => {
  const e = document.querySelector('.pill-text');
  const text = e ? e.innerText.trim() : null;
  if (text !== last) { last = text; w.log.push([performance.now(), text]); }
};
note();
const channel = window.webkit.messageHandlers.corvane;
const post = Object.getPrototypeOf(channel).postMessage;
channel.postMessage = function (text) {
  const reply = post.call(this, text);
  if (JSON.parse(text).command === 'vpn_connect') reply.then(() => { w.answeredAt = performance.now(); });
  return reply;
};
w.observer = new MutationObserver(note);
w.observer.observe(document.body, { subtree: true, childList: true, characterData: true });
window.__connectWatch = w;
w.clickAt = performance.now();
document.querySelector('.main-button').click();
"""
# Milliseconds from the click until the page has the connect's answer and
# the pill reads Protected (whichever came last).
PROTECTED_AFTER = """
const w = window.__connectWatch;
w.observer.disconnect();
let at = null;
for (const [t, text] of w.log) if (text === 'Protected' && at === null) at = t; else if (text !== 'Protected') at = null;
if (at === null || w.answeredAt === null) return null;
return Math.max(at, w.answeredAt) - w.clickAt;
"""


def measure(lab, window):
    lab.stop_daemon()
    lab.start_daemon(CORVANED)
    window.wait_for_pill("Not protected", 30)
    window.wait(lambda: window.text(".main-button") == "Connect" and window.script(
        "return !document.querySelector('.main-button').disabled"), 30, "the Connect button")
    window.script(WATCH_AND_CLICK)
    # The pill may read Protected while a candidate is still on trial; the
    # connect is done once the daemon names the winner and the pill shows it.
    Window.wait(lambda: winner() and window.pill() == "Protected" and window.script(
        "return window.__connectWatch.answeredAt !== null"), 120, "a proved candidate")
    elapsed = window.script(PROTECTED_AFTER) / 1000
    window.press_main_button("Disconnect")
    window.wait_for_pill("Not protected", 30)
    return elapsed


def steps(lab):
    """The connect procedure's calls, timed, on a fresh data directory (so the
    first run registers), with the daemon restarted first."""
    lab.stop_daemon()
    lab.start_daemon(CORVANED)
    log = os.path.join(lab.dir, "logs", "corvaned.log")
    seen = os.path.getsize(log)
    home = tempfile.mkdtemp(prefix="steps-", dir=lab.dir)
    write_settings(home)
    print("where a healthy connect's time goes:", flush=True)
    subprocess.run([os.path.join(BUILD, "bench", "lab", "connect_steps"),
                    os.path.join(home, "data", APP_ID), str(RUNS)], check=True, timeout=300)
    with open(log, errors="replace") as f:
        f.seek(seen)
        for line in f:
            if ": engine start " in line:
                print("  daemon: " + line.split("fallback: ", 1)[-1].rstrip())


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
        steps(lab)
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

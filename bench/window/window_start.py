#!/usr/bin/env python3
"""Window start-up time and resident memory of corvane-desktop against a bare
WebKitGTK window. Each run starts a fresh Xvfb, launches the program, takes
screen grabs until the page's text is painted, then sums the resident memory
of the program and its web processes once it has settled.
Usage: window_start.py <corvane-desktop> <bare_window> [runs]"""

import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

DISPLAY = ":97"


def window_geometry(title):
    """(x, y, width, height) of the mapped top-level window with this title, or None."""
    tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", DISPLAY],
                          capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if f'"{title}"' in line:
            size, _, offset = line.split()[-2].partition("+")
            w, h = map(int, size.split("x"))
            x, y = map(int, offset.split("+"))
            return x, y, w, h
    return None


def dark_pixels(box):
    """Counts dark pixels (the page's text) inside a screen rectangle."""
    raw = subprocess.run(["xwd", "-root", "-silent", "-display", DISPLAY],
                         capture_output=True, check=True).stdout
    header_size, width = struct.unpack(">I", raw[:4])[0], struct.unpack(">I", raw[16:20])[0]
    ncolors, = struct.unpack(">I", raw[76:80])
    pixels = memoryview(raw)[header_size + ncolors * 12:]
    x0, y0, w, h = box
    count = 0
    for y in range(y0, y0 + h, 2):
        row = (y * width + x0) * 4
        for i in range(row, row + w * 4, 8):
            if pixels[i] + pixels[i + 1] + pixels[i + 2] < 240:
                count += 1
    return count


def tree_rss_kib(pid):
    """Resident memory of a process and all its descendants, in KiB."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except OSError:
                pass
    total, pending = 0, [pid]
    while pending:
        p = pending.pop()
        pending += children.get(p, [])
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def run_once(argv, title, home):
    xvfb = subprocess.Popen(["Xvfb", DISPLAY, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        env = dict(os.environ, DISPLAY=DISPLAY, HOME=home, XDG_DATA_HOME=home)
        start = time.monotonic()
        program = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        painted = None
        while time.monotonic() - start < 15:
            box = window_geometry(title)
            if box and dark_pixels(box) > 200:
                painted = time.monotonic() - start
                break
            time.sleep(0.005)
        time.sleep(3)  # let the page settle before reading memory
        rss = tree_rss_kib(program.pid)
        program.terminate()
        program.wait()
        return painted, rss
    finally:
        xvfb.terminate()
        xvfb.wait()


def main():
    app, bare = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with tempfile.TemporaryDirectory() as home:
        for name, title, argv in (("bare WebKitGTK window", "bare", [bare]),
                                  ("corvane-desktop", "Corvane VPN", [app])):
            results = [run_once(argv, title, home) for _ in range(runs)]
            times = [t for t, _ in results if t is not None]
            rss = [r for _, r in results]
            print(f"{name}: painted in median {statistics.median(times) * 1000:.0f} ms "
                  f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}, {len(times)}/{runs} runs); "
                  f"resident memory median {statistics.median(rss) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()

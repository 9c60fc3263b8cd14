#!/usr/bin/python3
"""Measures what the user sees when the compositor exits while the screen is dimmed.

    compositor_exit.py BIN_DIR TIMELINE [--rounds 10] [--level 0.55]

BIN_DIR holds Solvane and solvanectl; TIMELINE is the x11_timeline tool. Run it inside
tests/desktop/with-desktop.sh --no-compositor (BENCHMARKS.md has the command). The root window is
made white and the program dims it to LEVEL. Each round starts picom, waits until the overlay
window is up and composited, then terminates picom with x11_timeline reading the centre pixel. It
prints, per round and as medians, from the moment picom gave up its selection: when the overlay
was unmapped, how long the screen read black (red below 20) and when it read bright again (the
ramps carry the darkening from then on, which Xvfb's screen reads do not show).
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from measure import launch, stop, wait_for

OVERLAY_NAME = "Solvane dimming overlay"


def overlay_viewable():
    result = subprocess.run(["xwininfo", "-name", OVERLAY_NAME], capture_output=True, text=True, timeout=20)
    return "IsViewable" in result.stdout


def root_size():
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, timeout=20, check=True).stdout
    values = dict(line.strip().split(": ", 1) for line in out.splitlines() if ": " in line)
    return int(values["Width"]), int(values["Height"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("timeline")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--level", default="0.55")
    args = parser.parse_args()

    subprocess.run(["xsetroot", "-solid", "white"], check=True, timeout=20)
    config = tempfile.mkdtemp(prefix="solvane-bench-")
    program = launch(os.path.join(args.bin_dir, "Solvane"), config)
    ctl = os.path.join(args.bin_dir, "solvanectl")
    wait_for("Solvane on the bus", lambda: subprocess.run([ctl, "get"], capture_output=True, timeout=20).returncode == 0)
    subprocess.run([ctl, "set", args.level], check=True, timeout=20)
    width, height = root_size()

    rows = []
    try:
        for _ in range(args.rounds):
            picom = subprocess.Popen(["picom", "--backend", "xrender", "--config", "/dev/null"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for("overlay under picom", overlay_viewable)
            time.sleep(0.5)  # until picom has drawn it and the ramps are back
            timeline = subprocess.Popen([args.timeline, "400", str(width // 2), str(height // 2), OVERLAY_NAME],
                                        stdout=subprocess.PIPE, text=True)
            time.sleep(0.1)
            picom.send_signal(signal.SIGTERM)
            out, _ = timeline.communicate(timeout=20)
            picom.wait(5)
            row = dict(pair.split("=") for pair in out.split())
            rows.append({key: float(value) for key, value in row.items()})
            print("  " + out.strip())
            wait_for("overlay down", lambda: not overlay_viewable())
    finally:
        stop(program)

    def median(key, only_seen=False):
        values = [row[key] for row in rows if key in row and (row[key] >= 0 or not only_seen)]
        return statistics.median(values) if values else float("nan")

    black = [row["dark_end"] - row["dark_first"] for row in rows if row.get("dark_first", -1) >= 0]
    print(f"{len(rows)} rounds at level {args.level}, {width}x{height}: overlay unmapped "
          f"{median('unmapped'):.2f} ms after the release (max {max(r['unmapped'] for r in rows):.2f}); "
          f"black seen in {len(black)} rounds, for {min(black, default=0):.2f}-{max(black, default=0):.2f} ms; "
          f"bright again after {median('bright', True):.2f} ms")


if __name__ == "__main__":
    main()

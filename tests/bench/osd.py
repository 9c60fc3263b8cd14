#!/usr/bin/python3
"""The level display's cost on the level-change path: the program's CPU time per level change
from a script, with the display shown and with it turned off.

    osd.py SOLVANE_BINARY [--changes 400]

SOLVANE_BINARY is the program; solvanectl is taken from beside it. Run this inside
tests/desktop/with-desktop.sh (BENCHMARKS.md has the command). For each of the two settings it
starts the program on a fresh preferences file, sets the level with `solvanectl set` CHANGES
times, alternating between two levels of the darkened range 0.1 apart so that every change
repaints the display's bar and percentage, and reads the program's CPU time (user + system, all
threads) from /proc before and after. Prints the CPU time per change for both settings.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

from measure import process_cpu_ticks, stop, wait_for

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_per_change(binary, shown, changes):
    config = tempfile.mkdtemp(prefix="solvane-bench-osd-")
    os.makedirs(os.path.join(config, "Solvane"))
    with open(os.path.join(config, "Solvane", "Solvane.conf"), "w") as f:
        f.write("[General]\nlastBrightness=0.8\nshowLevelOnScreen=%s\n" % ("true" if shown else "false"))
    env = dict(os.environ, XDG_CONFIG_HOME=config)
    ctl = os.path.join(os.path.dirname(binary), "solvanectl")
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("the program's bus interface",
                 lambda: subprocess.run([ctl, "get"], env=env, capture_output=True).returncode == 0)
        time.sleep(2)  # start-up's own work done
        before = process_cpu_ticks(proc.pid)
        for i in range(changes):
            subprocess.run([ctl, "set", "0.9" if i % 2 else "0.8"], env=env, check=True, capture_output=True)
        after = process_cpu_ticks(proc.pid)
    finally:
        stop(proc)
    return (after - before) / TICKS / changes * 1000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--changes", type=int, default=400)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("run inside tests/desktop/with-desktop.sh")
    for shown in (True, False):
        ms = cpu_per_change(args.binary, shown, args.changes)
        print(f"display {'shown' if shown else 'off  '}: {ms:.3f} ms of program CPU per level change "
              f"({args.changes} changes)")


if __name__ == "__main__":
    main()

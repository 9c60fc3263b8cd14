#!/usr/bin/python3
"""One level step from a script: a `solvanectl up` process against a `brightnessctl set +10%` one.

    solvanectl.py SOLVANE_BINARY [--runs 50]

SOLVANE_BINARY is the program; solvanectl is taken from beside it, where the build puts it. Run
this inside tests/desktop/with-desktop.sh (for the session bus and the X server) and under
umockdev-run with tests/desktop/backlight.umockdev (BENCHMARKS.md has the command). It starts the
program, and for each run sets a level of the backlight range through solvanectl, waits until the
panel holds it, then starts `solvanectl up` and takes the time from before the start to the moment
the fake device's brightness file holds the next step (read in a tight loop), and to the process's
exit; and `solvanectl --version`, which does not touch the bus, from start to exit. Beside it, in
the same run, `brightnessctl set +10%` and `10%-` alternately on the same device, from start to
exit (the file is written before it exits). After each write the bench sends the backlight
class's change event, as the kernel does and umockdev does not. Prints the medians and spreads.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from measure import announce, stop, wait_for

DEVICE = "/sys/class/backlight/intel_backlight/brightness"
MAX = 255


def raw():
    with open(DEVICE) as f:
        return int(f.read().strip() or -1)


def run_ok(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def summary(values):
    values = sorted(values)
    return f"median {statistics.median(values):.2f} ms ({values[0]:.2f} to {values[-1]:.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=50)
    args = parser.parse_args()

    if not os.path.exists(DEVICE):
        sys.exit("no fake backlight: run under umockdev-run -d tests/desktop/backlight.umockdev")
    ctl = os.path.join(os.path.dirname(os.path.abspath(args.binary)), "solvanectl")
    work = tempfile.mkdtemp(prefix="solvane-ctl-")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))
    program = subprocess.Popen([os.path.abspath(args.binary)], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("Solvane on the bus", lambda: subprocess.run([ctl, "get"], capture_output=True).returncode == 0)
        to_panel, to_exit, peer = [], [], []
        for i in range(args.runs):
            # Levels 1.2 and 1.4 in turn: `up` goes to 1.3 or 1.5, raw 77 or 128.
            start_level = 1.2 if i % 2 == 0 else 1.4
            run_ok([ctl, "set", str(start_level)])
            before = round((start_level - 1.0) * MAX)
            wait_for("the start level on the panel", lambda: raw() == before)
            # The kernel announces every write; umockdev does not, so the bench does.
            announce()
            # Past the watcher's next look at the panel, so that it does not hold up the step.
            time.sleep(0.15)
            target = round((start_level + 0.1 - 1.0) * MAX)
            start = time.perf_counter()
            process = subprocess.Popen([ctl, "up"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            while raw() != target:
                if time.perf_counter() - start > 10:
                    sys.exit(f"solvanectl up: the panel did not reach {target} (holds {raw()})")
            to_panel.append((time.perf_counter() - start) * 1000)
            if process.wait(30) != 0:
                sys.exit(f"solvanectl up failed: {process.stderr.read().decode().strip()}")
            to_exit.append((time.perf_counter() - start) * 1000)
            announce()

            # The peer on the same device, the same distance and direction in turn.
            change = "+10%" if i % 2 == 0 else "10%-"
            start = time.perf_counter()
            result = subprocess.run(["brightnessctl", "--device", "intel_backlight", "set", change],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            peer.append((time.perf_counter() - start) * 1000)
            if result.returncode != 0:
                sys.exit(f"brightnessctl failed: {result.stderr.strip()}")
            announce()
            # Solvane's watcher adopts the outside change before the next run sets a level.
            outside = raw()
            wait_for(f"the outside change to raw {outside} adopted",
                     lambda: abs(float(run_ok([ctl, "get"])) - (1.0 + outside / MAX)) < 0.0015,
                     state=lambda: f"(panel {raw()}, level {run_ok([ctl, 'get']).strip()})")
        # What the process costs before it speaks to the bus: loading Qt, the application object.
        alone = []
        for _ in range(args.runs):
            start = time.perf_counter()
            run_ok([ctl, "--version"])
            alone.append((time.perf_counter() - start) * 1000)
        print(f"{args.runs} runs of each, in turn")
        print(f"solvanectl up, start to panel written: {summary(to_panel)}")
        print(f"solvanectl up, start to exit:          {summary(to_exit)}")
        print(f"solvanectl --version (no bus), start to exit: {summary(alone)}")
        print(f"brightnessctl set +10%, start to exit: {summary(peer)}")
        print(f"ratio of the medians (solvanectl to panel / brightnessctl): "
              f"{statistics.median(to_panel) / statistics.median(peer):.2f}")
    finally:
        stop(program)


main()

#!/usr/bin/python3
"""Outside changes that land while the program reads the panel: how many it loses.

    rewrites.py SOLVANE_BINARY [ROUNDS]

Run inside tests/desktop/with-desktop.sh and under umockdev-run with
tests/desktop/backlight.umockdev (BENCHMARKS.md has the command). Each round one
`brightnessctl set` on the fake panel, announced; then a second outside write made the way
brightnessctl makes it (the file cut to nothing, then the number written), announced while the
file is still empty and finished 0 to 3 ms later, as a loaded machine holds a writer up now and
then; the program reads the panel at the announcement. Then it waits up to 20 s for the level to
follow the second write (level = 1 + raw / max) and counts the rounds where it did not, printing
what the panel and the level held. solvanectl is taken from beside the program.
"""
import os
import random
import subprocess
import sys
import tempfile
import time

from measure import PANEL, announce, launch, stop

MAX = 255


def main():
    binary = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    root = os.environ.get("UMOCKDEV_DIR")
    if not root:
        sys.exit("no fake backlight: run under umockdev-run -d tests/desktop/backlight.umockdev")
    attribute = root + PANEL + "/brightness"
    ctl = os.path.join(os.path.dirname(binary), "solvanectl")

    def raw():
        with open(attribute) as f:
            text = f.read().strip()
        return int(text) if text else -1

    def level():
        result = subprocess.run([ctl, "get"], capture_output=True, text=True)
        return float(result.stdout) if result.returncode == 0 else None

    program = launch(binary, os.path.join(tempfile.mkdtemp(prefix="solvane-rewrites-"), "config"))
    try:
        deadline = time.monotonic() + 20
        while level() is None:
            if time.monotonic() > deadline:
                sys.exit("Solvane did not come on the bus")
            time.sleep(0.05)
        lost = 0
        for i in range(rounds):
            first, second = ("30%", 153) if i % 2 == 0 else ("50%", 51)
            subprocess.run(["brightnessctl", "--device", "intel_backlight", "set", first],
                           stdout=subprocess.DEVNULL, check=True)
            announce()
            with open(attribute, "w") as f:
                f.flush()
                announce()
                time.sleep(random.uniform(0, 0.003))
                f.write(str(second))
            announce()
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                now = level()
                if now is not None and abs(now - (1.0 + second / MAX)) < 0.0015:
                    break
                time.sleep(0.02)
            else:
                lost += 1
                print(f"round {i}: raw {second} written, the panel holds {raw()}, the level is {level()}", flush=True)
                # The next round starts from a level the program applied itself.
                subprocess.run([ctl, "set", "1.5"], check=True)
                time.sleep(0.3)
        print(f"lost {lost} of {rounds} outside changes")
    finally:
        stop(program)


main()

#!/usr/bin/python3
"""Main-thread CPU of one level change with the menu closed, from the bus.

    level_change.py SOLVANE_BINARY [--changes 300] [--no-display]

Run inside tests/desktop/with-desktop.sh and under umockdev-run with tests/desktop/backlight.umockdev
(BENCHMARKS.md has the command). Starts the program, then sets the level over its session-bus
interface (Set of Level, 1.3 and 1.4 in turn, the backlight range: only the panel and the tooltip
change) and steps it (StepUp and StepDown in turn, the hot keys' path), one call every 8 ms, each
waited for; the CPU time of the program's main thread (/proc/PID/task/PID/schedstat) over the calls,
divided by their number, is what one whole change costs there: the call's dispatch, sliderChanged,
the signals, any repaint. Then 100 Sets sent without waiting: how many PropertiesChanged came,
and whether the last level was among them. With --no-display the program starts with "Show the
level on screen when it changes" off, so that the level display's repaint, which the user sees,
is left out.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

from measure import level_signals, stop, wait_for

from gi.repository import Gio, GLib

NAME, PATH, IFACE = "org.solvane.Solvane", "/org/solvane/Solvane", "org.solvane.Solvane1"


def main_thread_ns(pid):
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def threads_ns(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--changes", type=int, default=300)
    parser.add_argument("--no-display", action="store_true")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="solvane-level-")
    if args.no_display:
        os.makedirs(os.path.join(work, "Solvane"))
        with open(os.path.join(work, "Solvane", "Solvane.conf"), "w") as f:
            f.write("[General]\nshowLevelOnScreen=false\n")
    env = dict(os.environ, XDG_CONFIG_HOME=work)
    seen, wait = level_signals()
    program = subprocess.Popen([os.path.abspath(args.binary)], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(iface, member, params=None):
        return bus.call_sync(NAME, PATH, iface, member, params, None, Gio.DBusCallFlags.NO_AUTO_START, 5000, None)

    def set_level(level):
        call("org.freedesktop.DBus.Properties", "Set",
             GLib.Variant("(ssv)", (IFACE, "Level", GLib.Variant("d", level))))

    try:
        def answers():
            try:
                call("org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (IFACE, "Level")))
                return True
            except GLib.Error:
                return False
        wait_for("Solvane on the bus", answers)
        time.sleep(2)
        for what, change in (("Set Level", lambda i: set_level(1.3 if i % 2 == 0 else 1.4)),
                             ("StepUp/StepDown", lambda i: call(IFACE, "StepUp" if i % 2 == 0 else "StepDown"))):
            change(1)
            time.sleep(0.5)
            main_before, all_before = main_thread_ns(program.pid), threads_ns(program.pid)
            for i in range(args.changes):
                change(i)
                time.sleep(0.008)
            main_after, all_after = main_thread_ns(program.pid), threads_ns(program.pid)
            print(f"{what}: main thread {(main_after - main_before) / args.changes / 1000:.1f} µs per change, "
                  f"all threads {(all_after - all_before) / args.changes / 1000:.1f} µs ({args.changes} changes)")
        time.sleep(0.5)
        wait(lambda s: False, 0.2)
        seen.clear()
        levels = [1.2 + i * 0.005 for i in range(100)]
        start = time.perf_counter()
        for level in levels:
            bus.call(NAME, PATH, "org.freedesktop.DBus.Properties", "Set",
                     GLib.Variant("(ssv)", (IFACE, "Level", GLib.Variant("d", level))), None,
                     Gio.DBusCallFlags.NO_AUTO_START, 5000, None, None, None)
        last = wait(lambda s: [v for _, v in s if abs(v - levels[-1]) < 1e-6], 10.0)
        elapsed = (time.perf_counter() - start) * 1000
        print(f"100 Sets without waiting: {len(seen)} PropertiesChanged of Level in {elapsed:.0f} ms, "
              f"the last level {'among them' if last else 'MISSING'}")
    finally:
        stop(program)


main()

#!/usr/bin/python3
"""Drags the menu slider of the running program and measures what each slider event costs.

    drag.py BENCH_BINARY [--events 500] [--interval-ms 8] [--peer-runs 50] [--screenshot PNG]

BENCH_BINARY is bench_running_program (the real program with a probe on its slider). Run this
inside tests/desktop/with-desktop.sh and under umockdev-run with tests/desktop/backlight.umockdev
(BENCHMARKS.md has the command). It opens the status menu through the tray icon with xdotool,
presses on the slider and moves the pointer one pixel at a time, --events moves --interval-ms
apart, then releases: once back and forth across both ranges, once within the overlay range and
once within the backlight range. For each drag it prints the p50/p99 of sliderChanged on the
main thread (as the probe timed it) and the CPU time (utime + stime from /proc/<pid>/stat) of the
program, the X server and the compositor over the drag, divided by the number of slider events.
Beside it, the wall time of one `brightnessctl set` process on the same fake device. Then, with
x11_latency (built beside BENCH_BINARY), the time from a mouse move on the slider in the overlay
range to the darker picture: the composited pixel of the white window under the menu, or without a
compositor the gamma ramp. Finally it holds the slider in the overlay range and saves a screenshot
of the menu over the dimmed screen.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from measure import process_cpu_ticks, stop, wait_for

# The slider fills the menu: margin, small sun, spacing, track, spacing, large sun, spacing,
# percentage (40 px in the test desktop's font), margin; the handle's centre travels half a
# handle short of the track's ends.
SLIDER_INSET = 12 + 16 + 8 + 8
SLIDER_RIGHT_INSET = SLIDER_INSET + 40 + 8
# The slider is the menu's first row, the commands below it: from the menu's top edge to the
# middle of the slider's row (the menu's frame, the slider's margin and half its height).
SLIDER_ROW = 13


def xdotool(*args):
    result = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        sys.exit(f"xdotool {' '.join(map(str, args))} failed: {result.stderr.strip()}")
    return result.stdout


def program_windows(pid):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "Solvane"],
                         capture_output=True, text=True, timeout=20).stdout
    windows = []
    for window in out.split():
        geometry = {}
        for line in xdotool("getwindowgeometry", "--shell", window).splitlines():
            key, _, value = line.partition("=")
            geometry[key] = int(value) if value.lstrip("-").isdigit() else value
        windows.append((geometry["X"], geometry["Y"], geometry["WIDTH"], geometry["HEIGHT"]))
    return windows


def tray_icon(pid):
    return next((w for w in program_windows(pid) if w[2] <= 64 and w[3] <= 64), None)


def open_menu(pid):
    return next((w for w in program_windows(pid) if w[2] > 100 and w[3] < 200), None)


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def parent(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def desktop_services():
    """The X server and the compositor of with-desktop.sh: children of one of our ancestors. The
    compositor is None under with-desktop.sh --no-compositor (the gamma ramps darken)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                children.setdefault(parent(int(entry)), []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    ancestor = os.getpid()
    while ancestor > 1:
        found = {comm(c): c for c in children.get(ancestor, []) if comm(c) in ("Xvfb", "picom")}
        if "Xvfb" in found:
            return found["Xvfb"], found.get("picom")
        ancestor = parent(ancestor)
    sys.exit("no Xvfb of with-desktop.sh found: run inside tests/desktop/with-desktop.sh")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def path_between(lo, hi, start, events):
    """`events` one-pixel steps from `start`, turning at lo and hi."""
    xs, x, step = [], start, -1 if start >= hi else 1
    while len(xs) < events:
        if not lo <= x + step <= hi:
            step = -step
        x += step
        xs.append(x)
    return xs


def drag(label, menu, lo_fraction, hi_fraction, start_fraction, args, pids, times_file):
    left, right = menu[0] + SLIDER_INSET, menu[0] + menu[2] - 1 - SLIDER_RIGHT_INSET
    y = menu[1] + SLIDER_ROW
    at = lambda f: left + round(f * (right - left))
    xs = path_between(at(lo_fraction), at(hi_fraction), at(start_fraction), args.events)
    pause = f"{max(0.0, args.interval_ms - args.move_cost_ms) / 1000:.4f}"
    chain = ["mousemove", at(start_fraction), y, "mousedown", "1", "sleep", "0.2"]
    for x in xs:
        chain += ["mousemove", x, y, "sleep", pause]
    before_lines = len(read_lines(times_file))
    program, xserver, compositor = pids
    pids = [p for p in pids if p is not None]
    ticks = {p: process_cpu_ticks(p) for p in pids}
    start = time.monotonic()
    xdotool(*chain)
    elapsed = time.monotonic() - start
    time.sleep(0.2)  # the last frames drawn and composited
    spent = {p: process_cpu_ticks(p) - ticks[p] for p in pids}
    xdotool("mouseup", "1")
    lines = wait_for("the probe's times", lambda: (l := read_lines(times_file)) and len(l) > before_lines and l)
    times_us = [int(t) / 1000 for t in lines[-1].split()]
    hz = os.sysconf("SC_CLK_TCK")
    events = len(times_us)
    ms = lambda ticks_: ticks_ * 1000 / hz
    total = sum(spent.values())
    print(f"{label}: {len(xs)} moves in {elapsed:.2f} s ({elapsed * 1000 / len(xs):.1f} ms apart), "
          f"{events} slider events")
    if events < len(xs) * 0.9:
        print(f"  WARNING: only {events} of {len(xs)} moves reached the slider (merged by Qt while the main "
              "thread was busy, or the grab was lost): "
              "this drag's figures do not count")
    if events == 0:
        return None
    print(f"  sliderChanged (main thread): p50 {percentile(times_us, 0.5):.0f} us, "
          f"p99 {percentile(times_us, 0.99):.0f} us, max {max(times_us):.0f} us")
    print(f"  CPU per slider event: Solvane {ms(spent[program]) / events:.2f} ms, "
          f"X server {ms(spent[xserver]) / events:.2f} ms, compositor {ms(spent.get(compositor, 0)) / events:.2f} ms, "
          f"together {ms(total) / events:.2f} ms")
    return times_us


def latency(menu, left, right, width, height, compositor, args):
    """Mouse move to the darker picture, in the overlay range from 0.45 of the travel to 0.05."""
    tool = os.path.join(os.path.dirname(os.path.abspath(args.binary)), "x11_latency")
    if not os.path.exists(tool):
        print(f"no {tool}: mouse move to the darker picture not measured")
        return
    mode = "pixel" if compositor else "gamma"
    # A point of the white window below the menu and off it.
    px, py = width // 2, max(menu[1] + menu[3] + 40, height * 3 // 4)
    result = subprocess.run([str(a) for a in [tool, mode, left + round(0.45 * (right - left)), left + round(0.05 * (right - left)),
                             menu[1] + SLIDER_ROW, px, py, args.interval_ms]],
                            capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        sys.exit(f"x11_latency failed: {result.stderr.strip()}")
    reading = "the composited pixel" if compositor else "the gamma ramp"
    for line in result.stdout.splitlines():
        print(f"mouse move to the darker picture ({reading}), {line}")


def move_cost_ms(x, y, moves=100):
    """What one xdotool mousemove costs on its own, so that the pauses make the moves evenly apart."""
    chain = []
    for i in range(moves):
        chain += ["mousemove", x + i % 2, y]
    start = time.monotonic()
    xdotool(*chain)
    return (time.monotonic() - start) * 1000 / moves


def read_lines(path):
    try:
        with open(path) as f:
            return [line for line in f.read().splitlines() if line.strip()]
    except OSError:
        return []


def brightnessctl_wall_ms(runs):
    device = "intel_backlight"
    walls = []
    for i in range(runs):
        start = time.perf_counter()
        result = subprocess.run(["brightnessctl", "--device", device, "set", str(40 + i % 20)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        walls.append((time.perf_counter() - start) * 1000)
        if result.returncode != 0:
            sys.exit(f"brightnessctl failed: {result.stderr.strip()}")
    return statistics.median(walls)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--events", type=int, default=500)
    parser.add_argument("--interval-ms", type=float, default=8.0)
    parser.add_argument("--peer-runs", type=int, default=50)
    parser.add_argument("--screenshot", default=os.path.join(
        os.environ.get("SOLVANE_TEST_ARTIFACTS", tempfile.gettempdir()), "drag-menu-over-dimmed-screen.png"))
    args = parser.parse_args()

    if not os.path.exists("/sys/class/backlight/intel_backlight/brightness"):
        sys.exit("no fake backlight: run under umockdev-run -d tests/desktop/backlight.umockdev")
    xserver, compositor = desktop_services()
    if compositor is None:
        # Xvfb starts with ramps of zeros, which darkened stay zeros: an identity ramp to darken.
        output = next((line.split()[0] for line in subprocess.run(
            ["xrandr"], capture_output=True, text=True, check=True).stdout.splitlines() if " connected" in line), None)
        if output:
            subprocess.run(["xrandr", "--output", output, "--gamma", "1:1:1"], check=True)
    work = tempfile.mkdtemp(prefix="solvane-drag-")
    times_file = os.path.join(work, "times")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"), SOLVANE_BENCH_TIMES=times_file)
    program = subprocess.Popen([os.path.abspath(args.binary)], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A white window under the menu, to see the dimming by; below the tray, which it must not hide.
    width, height = map(int, xdotool("getdisplaygeometry").split())
    backdrop = subprocess.Popen(["xlogo", "-geometry", f"{width}x{height - 60}+0+60", "-bg", "white", "-fg", "white"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        args.move_cost_ms = move_cost_ms(width // 2, height // 2)
        icon = wait_for("the tray icon", lambda: tray_icon(program.pid))
        time.sleep(0.5)
        xdotool("mousemove", icon[0] + icon[2] // 2, icon[1] + icon[3] // 2, "click", "1")
        menu = wait_for("the menu", lambda: open_menu(program.pid))
        time.sleep(0.3)
        print(f"screen {width}x{height}, menu at {menu}, {args.events} moves {args.interval_ms} ms apart "
              f"(one mousemove costs xdotool {args.move_cost_ms:.2f} ms)")
        pids = (program.pid, xserver, compositor)
        # Fractions of the handle's travel: the left half is the overlay range (levels up to 1.0).
        drag("both ranges", menu, 0.02, 0.98, 0.98, args, pids, times_file)
        drag("overlay range", menu, 0.03, 0.47, 0.47, args, pids, times_file)
        backlight = drag("backlight range", menu, 0.53, 0.97, 0.53, args, pids, times_file)

        peer = brightnessctl_wall_ms(args.peer_runs)
        print(f"brightnessctl set (one process, same device): median {peer:.2f} ms over {args.peer_runs} runs")
        if backlight:
            step_us = percentile(backlight, 0.5)
            print(f"  one level step (sliderChanged p50, backlight range) {step_us:.0f} us: "
                  f"{peer * 1000 / step_us:.0f} times cheaper")

        left, right = menu[0] + SLIDER_INSET, menu[0] + menu[2] - 1 - SLIDER_RIGHT_INSET
        latency(menu, left, right, width, height, compositor, args)
        xdotool("mousemove", left + round(0.25 * (right - left)), menu[1] + SLIDER_ROW, "mousedown", "1",
                "sleep", "0.5")
        subprocess.run(["import", "-window", "root", args.screenshot], check=True, timeout=60)
        xdotool("mouseup", "1")
        print(f"screenshot while dragging in the overlay range: {args.screenshot}")
        if not open_menu(program.pid):
            print("  the menu closed during the drags")
    finally:
        backdrop.terminate()
        stop(program)


main()

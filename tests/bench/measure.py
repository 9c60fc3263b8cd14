#!/usr/bin/python3
"""Measures the whole program on the test desktop.

    measure.py startup BINARY [RUNS]     exec to first level applied, resident memory after start-up
    measure.py idle BINARY [SECONDS]     CPU time and wake-ups per thread once the watcher is idle
    measure.py outside BINARY [ROUNDS] [--no-event]
                                         an outside change of the fake panel (its attribute, then
                                         the backlight class's change event) to the level applied

Run it inside tests/desktop/with-desktop.sh and under umockdev-run with the fake backlight, so
the program finds a panel to drive (BENCHMARKS.md has the full commands).
"""
import glob
import os
import random
import shlex
import socket
import struct
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def launch(binary, config_home, arguments=()):
    # umockdev's preload binds each netlink socket to $UMOCKDEV_DIR/event<fd> and leaves the file
    # behind when the process dies; the next program's bind to the same name would then fail and
    # it would go without device events, which a kernel never does to it.
    for stale in glob.glob(os.environ.get("UMOCKDEV_DIR", "/nonexistent") + "/event*"):
        os.unlink(stale)
    env = dict(os.environ, XDG_CONFIG_HOME=config_home)
    return subprocess.Popen(shlex.split(binary) + list(arguments), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_for(what, condition, timeout=20.0, interval=0.02, state=lambda: ""):
    """The first true value of condition(), polled every `interval` s; exits the run after `timeout` s."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    sys.exit(f"{what} did not happen within {timeout} s {state()}".rstrip())


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def embedded_in_tray(wm_class):
    """Whether a window of that WM_CLASS sits inside the tray: the host's own window for each icon
    holds the icon's window, three levels below the root."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return any(line.startswith(" " * 11 + "0x") and f'("{wm_class}" "{wm_class}")' in line
               for line in tree.splitlines())


def startup(binary, runs):
    times_ms, icon_ms, rss = [], [], []
    for _ in range(runs):
        config = tempfile.mkdtemp(prefix="solvane-bench-")
        store = os.path.join(config, "Solvane", "Solvane.conf")
        # The peer (tests/bench/bare_tray) writes the file it is given once its icon is shown.
        peer = os.path.basename(binary) == "bare_tray"
        wm_class = "bare_tray" if peer else "Solvane"
        if peer:
            os.makedirs(os.path.dirname(store))
        start = time.perf_counter_ns()
        proc = launch(binary, config, [store] if peer else [])
        level = icon = None
        # The level is stored and written out as the first step of applying it; the icon counts
        # once the tray holds its window.
        while level is None or icon is None:
            if proc.poll() is not None:
                sys.exit(f"{binary} exited with {proc.returncode} during start-up")
            if time.perf_counter_ns() - start > 20e9:
                sys.exit("no level applied or no icon within 20 s")
            if level is None and os.path.exists(store):
                level = time.perf_counter_ns()
            if icon is None and embedded_in_tray(wm_class):
                icon = time.perf_counter_ns()
            time.sleep(0.0002)
        times_ms.append((level - start) / 1e6)
        icon_ms.append((icon - start) / 1e6)
        time.sleep(1.0)
        rss.append(rss_kib(proc.pid) / 1024)
        stop(proc)
        shutil.rmtree(config, ignore_errors=True)
    print(f"start-up to first level applied: median {statistics.median(times_ms):.1f} ms "
          f"(min {min(times_ms):.1f}, max {max(times_ms):.1f}, {runs} runs)")
    print(f"start-up to the icon in the tray: median {statistics.median(icon_ms):.1f} ms "
          f"(min {min(icon_ms):.1f}, max {max(icon_ms):.1f}; polled with xwininfo, a few ms apart)")
    print(f"resident memory 1 s after start: median {statistics.median(rss):.1f} MB")


def thread_stats(pid):
    stats = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/comm") as f:
                name = f.read().strip()
            with open(f"{task}/schedstat") as f:
                cpu_ns = int(f.read().split()[0])
            switches = 0
            with open(f"{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except OSError:
            continue
        stats[f"{name}[{os.path.basename(task)}]"] = (cpu_ns, switches)
    return stats


def process_cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, in clock ticks


PANEL = "/sys/devices/pci0000:00/0000:00:02.0/drm/card0/card0-eDP-1/intel_backlight"


def outside_change(raw, event=True):
    """Sets the fake panel as another tool would: the attribute, then (as the kernel does at every
    write) the backlight class's change event."""
    root = os.environ["UMOCKDEV_DIR"]
    with open(root + PANEL + "/brightness", "w") as f:
        f.write(f"{raw}\n")
    if event:
        announce()


def announce():
    """The backlight class's change event, sent to every netlink socket that umockdev's preload
    stands in for, in the udev format umockdev_testbed_uevent uses."""
    root = os.environ["UMOCKDEV_DIR"]
    props = b"".join(p + b"\0" for p in (b"ACTION=change", b"DEVPATH=" + PANEL[4:].encode(),
                                          b"SUBSYSTEM=backlight", b"SOURCE=sysfs",
                                          f"SEQNUM={random.randrange(1 << 30)}".encode()))
    header = b"libudev\0" + struct.pack(">I", 0xfeedcafe) + struct.pack("<IIIIIII", 40, 40, len(props), 0, 0, 0, 0)
    for path in glob.glob(root + "/event*"):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            try:
                s.sendto(header + props, path)
            except OSError:
                pass


def level_signals():
    """A session-bus match on the program's PropertiesChanged; yields (time, level) pairs."""
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    seen = []

    def on_signal(*args):
        changed = args[5].unpack()[1]
        if "Level" in changed:
            seen.append((time.perf_counter_ns(), changed["Level"]))

    bus.signal_subscribe(None, "org.freedesktop.DBus.Properties", "PropertiesChanged", "/org/solvane/Solvane",
                         None, Gio.DBusSignalFlags.NONE, on_signal)
    ctx = GLib.MainContext.default()

    def wait(condition, timeout, bus=bus):  # holds the connection, and with it the match
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ctx.iteration(False)
            found = condition(seen)
            if found:
                return found
            time.sleep(0.0005)
        return None
    return seen, wait


def outside(binary, rounds, event):
    config = tempfile.mkdtemp(prefix="solvane-bench-")
    seen, wait = level_signals()
    proc = launch(binary, config)
    time.sleep(3)
    latencies = []
    for i in range(rounds):
        raw = 100 + 50 * (i % 2)
        level = raw / 255 + 1
        # A random moment against the poll's phase, once its interval has grown to its longest.
        time.sleep(2.5 + random.random())
        seen.clear()
        start = time.perf_counter_ns()
        outside_change(raw, event)
        got = wait(lambda s: [t for t, v in s if abs(v - level) < 1e-4], 5.0)
        if not got:
            sys.exit(f"round {i}: the level {level:.4f} was not applied within 5 s")
        latencies.append((got[0] - start) / 1e6)
    stop(proc)
    shutil.rmtree(config, ignore_errors=True)
    latencies.sort()
    print(f"outside change to the level applied ({'with' if event else 'without'} the change event, {rounds} rounds): "
          f"min {latencies[0]:.1f} ms, median {statistics.median(latencies):.1f} ms, max {latencies[-1]:.1f} ms")


def idle(binary, seconds):
    config = tempfile.mkdtemp(prefix="solvane-bench-")
    proc = launch(binary, config)
    # Four quiet polls take the interval to 1 s (1.5 s of sleep); leave room for start-up. A real
    # kernel announces every write, the program's own too; umockdev announces none of them, so an
    # outside change with its event, and a second event for the program's write that follows its
    # adoption, stand in for them.
    time.sleep(2)
    outside_change(140)
    time.sleep(1)
    announce()
    time.sleep(3)
    rss_before = rss_kib(proc.pid)
    ticks_before = process_cpu_ticks(proc.pid)
    before = thread_stats(proc.pid)
    time.sleep(seconds)
    after = thread_stats(proc.pid)
    ticks_after = process_cpu_ticks(proc.pid)
    rss_after = rss_kib(proc.pid)
    stop(proc)
    shutil.rmtree(config, ignore_errors=True)

    hz = os.sysconf("SC_CLK_TCK")
    total_ns = 0
    print(f"idle for {seconds} s:")
    for name in sorted(after):
        if name not in before:
            continue
        cpu = after[name][0] - before[name][0]
        wakeups = after[name][1] - before[name][1]
        total_ns += cpu
        print(f"  {name:28s} cpu {cpu / 1e6:8.2f} ms   wake-ups {wakeups / seconds:6.2f}/s")
    per_minute = total_ns / 1e6 * 60 / seconds
    print(f"  total cpu {total_ns / 1e6:.2f} ms ({per_minute:.2f} ms per minute, "
          f"{100 * total_ns / 1e9 / seconds:.4f} %); /proc/pid/stat: {(ticks_after - ticks_before) * 1000 / hz:.0f} ms")
    print(f"  resident memory {rss_before / 1024:.1f} MB -> {rss_after / 1024:.1f} MB")


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("startup", "idle", "outside"):
        sys.exit(__doc__)
    # A peer with its arguments, "gammastep -m randr -l 0:0", is taken as it stands.
    binary = sys.argv[2] if " " in sys.argv[2] else os.path.abspath(sys.argv[2])
    if sys.argv[1] == "outside":
        rest = [a for a in sys.argv[3:] if a != "--no-event"]
        outside(binary, int(rest[0]) if rest else 10, "--no-event" not in sys.argv)
    elif sys.argv[1] == "startup":
        startup(binary, int(sys.argv[3]) if len(sys.argv) > 3 else 10)
    else:
        idle(binary, float(sys.argv[3]) if len(sys.argv) > 3 else 60)


if __name__ == "__main__":
    main()

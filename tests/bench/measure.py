#!/usr/bin/python3
"""Measures the whole program on the test desktop.

    measure.py startup BINARY [RUNS]     exec to first level applied, resident memory after start-up
    measure.py idle BINARY [SECONDS]     CPU time and wake-ups per thread once the watcher is idle

Run it inside tests/desktop/with-desktop.sh and under umockdev-run with the fake backlight, so
the program finds a panel to drive (BENCHMARKS.md has the full commands).
"""
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def launch(binary, config_home):
    env = dict(os.environ, XDG_CONFIG_HOME=config_home)
    return subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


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


def startup(binary, runs):
    times_ms, rss = [], []
    for _ in range(runs):
        config = tempfile.mkdtemp(prefix="solvane-bench-")
        store = os.path.join(config, "Solvane", "Solvane.conf")
        start = time.perf_counter_ns()
        proc = launch(binary, config)
        # The level is stored and written out as the first step of applying it.
        while not os.path.exists(store):
            if proc.poll() is not None:
                sys.exit(f"{binary} exited with {proc.returncode} during start-up")
            if time.perf_counter_ns() - start > 20e9:
                sys.exit("no level applied within 20 s")
            time.sleep(0.0002)
        times_ms.append((time.perf_counter_ns() - start) / 1e6)
        time.sleep(1.0)
        rss.append(rss_kib(proc.pid) / 1024)
        stop(proc)
        shutil.rmtree(config, ignore_errors=True)
    print(f"start-up to first level applied: median {statistics.median(times_ms):.1f} ms "
          f"(min {min(times_ms):.1f}, max {max(times_ms):.1f}, {runs} runs)")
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


def idle(binary, seconds):
    config = tempfile.mkdtemp(prefix="solvane-bench-")
    proc = launch(binary, config)
    # Four quiet polls take the interval to 1 s (1.5 s of sleep); leave room for start-up.
    time.sleep(5)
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
    if len(sys.argv) < 3 or sys.argv[1] not in ("startup", "idle"):
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[2])
    if sys.argv[1] == "startup":
        startup(binary, int(sys.argv[3]) if len(sys.argv) > 3 else 10)
    else:
        idle(binary, float(sys.argv[3]) if len(sys.argv) > 3 else 60)


if __name__ == "__main__":
    main()

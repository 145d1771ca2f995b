"""Prints how long the real gauge takes to open its window and how long one keyboard step (a
full re-creation of window, context and textures) takes from the key to the window standing at
its new place, for each target.

On Linux it then compares the gauge with the true limit, a bare SDL2 window with a GL context
(bare_window), in alternating rounds: the time from start to the first window mapped, taken
from the X server's map event (map_clock), and the peak memory (VmHWM) 3 s after the start,
with the resident memory of both split by mapping, so that the difference can be traced to
libraries, heap or graphics buffers. Goals: map time at most 1.1 times, peak memory at most
1.3 times the bare program's.
"""

import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import harness  # noqa: E402


def bench(session, target, steps, tmp):
    run_dir = session.make_run_dir(Path(tmp), target, "[WINDOW]\r\nX=10\r\nY=10\r\n")
    started = time.monotonic()
    gauge = session.start_gauge(target, run_dir)
    try:
        gauge.wait_window(120)
        shown = time.monotonic() - started
        gauge.key("F11")
        # One key at a time: on Linux a key typed while the window is being made again goes to
        # whichever window has the X focus then, which is none of the gauge's.
        latencies = []
        for step in range(1, steps + 1):
            begin = time.monotonic()
            gauge.key("Right")
            gauge.wait_geometry(lambda g: g.x == 10 + step, 120)
            latencies.append(time.monotonic() - begin)
        assert gauge.ini()[("WINDOW", "X")] == str(10 + steps)
        latencies.sort()
        median = latencies[len(latencies) // 2]
        worst = latencies[-1]
        gauge.key("Escape", ends_program=True)
        status = gauge.wait_exit(60)
    finally:
        gauge.stop()
    print(f"{target:8s} window shown {shown * 1000:6.0f} ms after start; keyboard step "
          f"(focus, key, re-creation, window in place): median {median * 1000:5.0f} ms, "
          f"worst {worst * 1000:5.0f} ms over {steps}; exit status {status}")


def resident_by_mapping(pid):
    """kB of resident memory per mapping kind: a file's name, [heap], [stack], or anon."""
    groups = defaultdict(int)
    name = "anon"
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        fields = line.split()
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            name = Path(fields[5]).name if len(fields) > 5 else "anon"
        elif fields[0] == "Rss:":
            groups[name] += int(fields[1])
    return groups


def peak_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def start_and_measure(session, argv, cwd):
    """Starts argv under map_clock; (ms to the first map, peak kB at 3 s, kB by mapping)."""
    clock = Path(os.environ["TAVRO_LINUX_BUILD"]).resolve() / "bench" / "window" / "map_clock"
    started = time.monotonic()
    proc = subprocess.Popen([str(clock), *map(str, argv)], cwd=cwd, env=session.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    pid = int(proc.stdout.readline().split()[1])
    mapped = proc.stdout.readline().split()[1]
    try:
        time.sleep(max(0.0, started + 3.0 - time.monotonic()))
        peak, groups = peak_kb(pid), resident_by_mapping(pid)
    finally:
        os.kill(pid, signal.SIGTERM)
        proc.wait(30)
    return float(mapped), peak, groups


def against_bare_window(session, rounds, tmp):
    build = Path(os.environ["TAVRO_LINUX_BUILD"]).resolve()
    bare = build / "bench" / "window" / "bare_window"
    run_dir = session.make_run_dir(Path(tmp) / "bare-compare", "linux",
                                   "[WINDOW]\r\nX=20\r\nY=20\r\n[WINBORDER]\r\nACTIVE=N\r\n")
    results = {"gauge": [], "bare": []}
    for round_ in range(1, rounds + 1):
        for kind in ("gauge", "bare"):
            argv = [run_dir / harness.exe_name("linux")] if kind == "gauge" else [bare]
            mapped, peak, groups = start_and_measure(session, argv, run_dir)
            results[kind].append((mapped, peak, groups))
            print(f"round {round_} {kind:5s} mapped {mapped:6.1f} ms after start, peak "
                  f"{peak / 1024:6.1f} MiB", flush=True)
    med = {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v))
           for k, v in results.items()}
    print(f"medians over {rounds} rounds: gauge mapped {med['gauge'][0]:.1f} ms, bare "
          f"{med['bare'][0]:.1f} ms, ratio {med['gauge'][0] / med['bare'][0]:.2f} (goal <= 1.1); "
          f"peak gauge {med['gauge'][1] / 1024:.1f} MiB, bare {med['bare'][1] / 1024:.1f} MiB, "
          f"ratio {med['gauge'][1] / med['bare'][1]:.2f} (goal <= 1.3)")
    gauge_groups, bare_groups = results["gauge"][-1][2], results["bare"][-1][2]
    print("resident memory by mapping at 3 s (last round), where they differ by 256 kB or more:")
    names = sorted(set(gauge_groups) | set(bare_groups),
                   key=lambda n: -(gauge_groups.get(n, 0) - bare_groups.get(n, 0)))
    for name in names:
        g, b = gauge_groups.get(name, 0), bare_groups.get(name, 0)
        if abs(g - b) >= 256:
            print(f"  {name:40s} gauge {g / 1024:6.1f} MiB  bare {b / 1024:6.1f} MiB  "
                  f"difference {(g - b) / 1024:+6.1f} MiB")
    print(f"  {'all':40s} gauge {sum(gauge_groups.values()) / 1024:6.1f} MiB  bare "
          f"{sum(bare_groups.values()) / 1024:6.1f} MiB")


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with harness.Session() as session, tempfile.TemporaryDirectory() as tmp:
        for target in harness.TARGETS:
            bench(session, target, steps, Path(tmp) / target)
        against_bare_window(session, rounds, tmp)


if __name__ == "__main__":
    main()

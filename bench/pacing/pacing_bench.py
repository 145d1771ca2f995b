"""What the real Linux gauge costs in network mode against cockpit-server's demo source, by
frame pacing ([DISPLAY] FPS): CPU (one core = 1.0, all threads, from /proc) over a measured
span, frames that reached the screen (each buffer swap, timed by the preloaded swap_clock
library), CPU per frame, and the frame intervals' p50 and p99 (between the swaps' returns, and
in brackets the p99 between the swaps' calls, which is what the gauge itself controls).

Configurations, run in turn in every round (alternating, so that a change of the machine's
load hits all of them alike); the figures are medians over the rounds:
  unpaced            no [DISPLAY]: frames back to back
  FPS=60, FPS=30     the demo flight, values changing every frame
  FPS=30 fixed       the server's values held still (a parked aircraft)
  FPS=60 fixed

Goals (ratios within one run): CPU per frame at FPS=30 at most 1.2 x the unpaced loop's; with
fixed values at most 0.05 of a core; p99 frame interval at FPS=60 within 2 ms of 16.7 ms.

With --before BUILD (another build of the gauge, such as one of an earlier commit), every
configuration runs with both builds in turn within each round, and the figures of both are
printed side by side. Each round line gives the machine's load average.

usage: TAVRO_LINUX_BUILD=build/linux /usr/bin/python3 bench/pacing/pacing_bench.py
           [--seconds 10] [--rounds 3] [--before BUILD]
"""

import argparse
import os
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import harness  # noqa: E402

CONFIGS = [
    ("unpaced", 0, False),
    ("FPS=60", 60, False),
    ("FPS=30", 30, False),
    ("FPS=30 fixed", 30, True),
    ("FPS=60 fixed", 60, True),
]
WARM_UP = 2.0
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid, tid=None):
    path = f"/proc/{pid}/task/{tid}/stat" if tid else f"/proc/{pid}/stat"
    fields = Path(path).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def start_server(session, build, fixed):
    options = ["--altitude", "1240", "--pressure", "16208"] if fixed else ["--speed", "20"]
    return session.start_server("--source", "demo", *options,
                                program=build / "server" / "cockpit-server", timeout=30)


def run_one(session, build, tmp, name, fps, fixed, seconds):
    # The server is always this tree's: only the gauge differs between builds.
    server, port = start_server(session, Path(os.environ["TAVRO_LINUX_BUILD"]), fixed)
    ini = harness.network_ini(port, x=20, y=20)
    if fps:
        ini += "[DISPLAY]\nFPS=%d\n" % fps
    tree = os.environ["TAVRO_LINUX_BUILD"]
    os.environ["TAVRO_LINUX_BUILD"] = str(build)  # the run directory from the gauge's build
    try:
        run_dir = session.make_run_dir(Path(tmp) / f"{name}-{time.monotonic_ns()}", "linux", ini)
    finally:
        os.environ["TAVRO_LINUX_BUILD"] = tree
    swaps = run_dir / "swaps.bin"
    # This tree's shim for every build, so that all are timed alike.
    shim = Path(tree) / "bench" / "pacing" / "swap_clock.so"
    gauge = session.start_gauge("linux", run_dir, {"LD_PRELOAD": str(shim),
                                                   "TAVRO_SWAP_LOG": str(swaps)})
    try:
        gauge.wait_window(120)
        time.sleep(WARM_UP)
        pid = gauge.proc.pid
        t0, c0, m0 = time.monotonic(), cpu_seconds(pid), cpu_seconds(pid, pid)
        time.sleep(seconds)
        t1, c1, m1 = time.monotonic(), cpu_seconds(pid), cpu_seconds(pid, pid)
        gauge.key("Escape", ends_program=True)
        gauge.wait_exit(60)
    finally:
        gauge.stop()
        server.stop()
    data = swaps.read_bytes() if swaps.exists() else b""
    pairs = [(c / 1e9, r / 1e9) for (c, r) in struct.iter_unpack("<QQ", data[:len(data) // 16 * 16])]
    inside = [r for _, r in pairs if t0 <= r <= t1]
    intervals = sorted((b - a) * 1000 for a, b in zip(inside, inside[1:]))
    # When the swaps were called: the part of the timing that the gauge controls (the rest is
    # the swap's own time, in the driver and the X server).
    calls = [c for c, r in pairs if t0 <= r <= t1]
    call_intervals = sorted((b - a) * 1000 for a, b in zip(calls, calls[1:]))
    span = t1 - t0
    result = {
        "cores": (c1 - c0) / span,
        "main": (m1 - m0) / span,
        "fps": len(inside) / span,
        "p50": intervals[len(intervals) // 2] if intervals else float("nan"),
        "p99": intervals[min(len(intervals) - 1, int(len(intervals) * 0.99))] if intervals
        else float("nan"),
        "call_p99": call_intervals[min(len(call_intervals) - 1, int(len(call_intervals) * 0.99))]
        if call_intervals else float("nan"),
    }
    result["cpu_per_frame_ms"] = (result["cores"] * 1000 / result["fps"]) if result["fps"] else \
        float("nan")
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--before", type=Path, help="another build to measure alongside")
    args = parser.parse_args()
    build = Path(os.environ.get("TAVRO_LINUX_BUILD", "build/linux")).resolve()
    os.environ["TAVRO_LINUX_BUILD"] = str(build)
    builds = [("", build)]
    if args.before:
        builds = [("before ", args.before.resolve()), ("after  ", build)]
    results = {(label, name): [] for label, _ in builds for name, _, _ in CONFIGS}
    with harness.Session() as session, tempfile.TemporaryDirectory() as tmp:
        for round_ in range(1, args.rounds + 1):
            for name, fps, fixed in CONFIGS:
                for label, gauge_build in builds:
                    r = run_one(session, gauge_build, tmp, name, fps, fixed, args.seconds)
                    results[(label, name)].append(r)
                    load = os.getloadavg()[0]
                    print(f"round {round_} {label}{name:13s} cores {r['cores']:5.2f} (main "
                          f"thread {r['main']:4.2f})  frames/s {r['fps']:7.1f}  CPU/frame "
                          f"{r['cpu_per_frame_ms']:6.2f} ms  interval p50 {r['p50']:6.2f} ms "
                          f"p99 {r['p99']:6.2f} ms (calls {r['call_p99']:6.2f})  load {load:.1f}",
                          flush=True)

    def med(label, name, key):
        values = [r[key] for r in results[(label, name)] if r[key] == r[key]]
        return statistics.median(values) if values else float("nan")
    print(f"\nmedians over {args.rounds} rounds of {args.seconds:.0f} s:")
    for name, _, _ in CONFIGS:
        for label, _ in builds:
            print(f"  {label}{name:13s} cores {med(label, name, 'cores'):5.2f} (main "
                  f"{med(label, name, 'main'):4.2f})  frames/s {med(label, name, 'fps'):7.1f}  "
                  f"CPU/frame {med(label, name, 'cpu_per_frame_ms'):6.2f} ms  p50 "
                  f"{med(label, name, 'p50'):6.2f} ms  p99 {med(label, name, 'p99'):6.2f} ms "
                  f"(calls {med(label, name, 'call_p99'):6.2f} ms)")
    for label, _ in builds:
        ratio = med(label, "FPS=30", "cpu_per_frame_ms") / med(label, "unpaced", "cpu_per_frame_ms")
        print(f"{label}CPU per frame, FPS=30 / unpaced: {ratio:.2f} (goal <= 1.2)")
        print(f"{label}cores with fixed values at FPS=30: {med(label, 'FPS=30 fixed', 'cores'):.3f}, "
              f"at FPS=60: {med(label, 'FPS=60 fixed', 'cores'):.3f} (goal <= 0.05)")
        for name, beat in (("FPS=60", 1000 / 60), ("FPS=30", 1000 / 30)):
            print(f"{label}{name} frame interval p99 {med(label, name, 'p99'):.2f} ms against "
                  f"{beat:.2f} ms (goal within 2 ms)")
    if args.before:
        for name in ("FPS=60", "FPS=30"):
            ratio = med("after  ", name, "cpu_per_frame_ms") / med("before ", name,
                                                                   "cpu_per_frame_ms")
            print(f"{name} CPU per frame, after / before: {ratio:.3f} (goal <= 1.05)")


if __name__ == "__main__":
    main()

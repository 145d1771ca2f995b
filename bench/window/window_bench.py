"""Prints how long the real gauge takes to open its window and how long one keyboard step (a
full re-creation of window, context and textures) takes from the key to the window standing at
its new place, for each target."""

import sys
import tempfile
import time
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


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    with harness.Session() as session, tempfile.TemporaryDirectory() as tmp:
        for target in harness.TARGETS:
            bench(session, target, steps, Path(tmp) / target)


if __name__ == "__main__":
    main()

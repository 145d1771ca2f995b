# art_memory.py: peak memory (VmHWM after 3 s) of the real Linux gauge with its pictures painted
# at 1x, 2x and 4x, against bare_gl_window, the same window and GL context with nothing drawn,
# in one X server, alternating rounds. Nothing to build beyond the Linux build; run it with
#   TAVRO_LINUX_BUILD=build/linux /usr/bin/python3 bench/art_memory/art_memory.py [rounds]
"""Prints, for each picture resolution and for a 400 x 400 and an 800 x 800 window, the median
peak resident memory of the gauge, that of the bare window program, and their ratio."""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import harness  # noqa: E402

SCALES = (1, 2, 4)
SIZES = (400, 800)
SETTLE = 3.0


def peak_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def measure(session, argv, cwd=None) -> int:
    proc = session.start_program("linux", argv, cwd=cwd)
    try:
        time.sleep(SETTLE)
        if proc.poll() is not None:
            raise RuntimeError(f"{argv[0]} ended early: {proc.stderr_text()}")
        return peak_kib(proc.pid)
    finally:
        proc.stop()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    build = Path(os.environ.get("TAVRO_LINUX_BUILD", "build/linux")).resolve()
    bare = build / "bench" / "art_memory" / "bare_gl_window"
    art_tool = build / "tools" / "gauge-art" / "gauge-art"
    figures = {}
    with harness.Session() as session, tempfile.TemporaryDirectory() as tmp:
        run_dirs = {}
        for scale in SCALES:
            for size in SIZES:
                # A borderless window, so that the client area is the whole size.
                ini = (f"[WINDOW]\r\nX=10\r\nY=10\r\n[WINSIZE]\r\nWIDTH={size}\r\n"
                       f"HEIGHT={size}\r\n[WINBORDER]\r\nACTIVE=N\r\n")
                run_dir = session.make_run_dir(Path(tmp) / f"{scale}x-{size}", "linux", ini)
                subprocess.run([art_tool, "--scale", str(scale), run_dir], check=True)
                run_dirs[scale, size] = run_dir
        for _ in range(rounds):
            for size in SIZES:
                figures.setdefault(("bare", size), []).append(
                    measure(session, [bare, size, size]))
                for scale in SCALES:
                    run_dir = run_dirs[scale, size]
                    figures.setdefault((scale, size), []).append(
                        measure(session, [run_dir / harness.exe_name("linux")], cwd=run_dir))
    for size in SIZES:
        base = statistics.median(figures["bare", size])
        print(f"{size} x {size}: bare GL window {base / 1024:6.1f} MiB")
        for scale in SCALES:
            peak = statistics.median(figures[scale, size])
            print(f"{size} x {size}: gauge, pictures {scale}x  {peak / 1024:6.1f} MiB, "
                  f"ratio {peak / base:4.2f}")


if __name__ == "__main__":
    main()

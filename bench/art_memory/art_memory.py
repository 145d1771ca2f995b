# art_memory.py: peak memory (VmHWM 3 s after the start) of the real Linux gauge in a 400 x 400
# window with its pictures painted at 1x, 2x and 4x (tools/gauge-art --scale), against the bare
# SDL2 window with a GL context of the window benchmark (bench/window/bare_window), in one X
# server, alternating rounds. Nothing to build beyond the Linux build; run it with
#   TAVRO_LINUX_BUILD=build/linux /usr/bin/python3 bench/art_memory/art_memory.py [rounds]
"""Prints, for each picture resolution, the median peak resident memory of the gauge, that of
the bare window program, and their ratio."""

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
SIZE = 400  # the bare program's window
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
    bare = build / "bench" / "window" / "bare_window"
    art_tool = build / "tools" / "gauge-art" / "gauge-art"
    figures = {}
    with harness.Session() as session, tempfile.TemporaryDirectory() as tmp:
        run_dirs = {}
        for scale in SCALES:
            # A borderless window, so that the client area is the whole size, as the bare one.
            ini = (f"[WINDOW]\r\nX=20\r\nY=20\r\n[WINSIZE]\r\nWIDTH={SIZE}\r\n"
                   f"HEIGHT={SIZE}\r\n[WINBORDER]\r\nACTIVE=N\r\n")
            run_dir = session.make_run_dir(Path(tmp) / f"{scale}x", "linux", ini)
            subprocess.run([art_tool, "--scale", str(scale), run_dir], check=True)
            run_dirs[scale] = run_dir
        for _ in range(rounds):
            figures.setdefault("bare", []).append(measure(session, [bare]))
            for scale in SCALES:
                run_dir = run_dirs[scale]
                figures.setdefault(scale, []).append(
                    measure(session, [run_dir / harness.exe_name("linux")], cwd=run_dir))
    base = statistics.median(figures["bare"])
    print(f"{SIZE} x {SIZE}: bare GL window {base / 1024:6.1f} MiB")
    for scale in SCALES:
        peak = statistics.median(figures[scale])
        print(f"{SIZE} x {SIZE}: gauge, pictures {scale}x {peak / 1024:6.1f} MiB, "
              f"ratio {peak / base:4.2f} (goal <= 1.3)")


if __name__ == "__main__":
    main()

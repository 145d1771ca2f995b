# art_memory.py: peak memory (VmHWM 3 s after the start) of the real Linux gauge in a 400 x 400
# window with its pictures painted at 1x, 2x and 4x (tools/gauge-art --scale), against the bare
# SDL2 window with a GL context of the window benchmark (bench/window/bare_window), in one X
# server, alternating rounds. Nothing to build beyond the Linux build; run it with
#   TAVRO_LINUX_BUILD=build/linux /usr/bin/python3 bench/art_memory/art_memory.py [rounds]
"""Prints, for each picture resolution, the median peak resident memory of the gauge, that of
the bare window program, and their ratio; then where the difference goes:
  driver code   the bare program drawing textured, blended quads (bare_window --textured, with
                2 x 2 textures) less the bare program: the software renderer's code for
                texturing and blending, which any textured picture brings in
  textures      the texture storage of the gauge's twelve pictures, worked out from the files
                as the renderer keeps them (an RGB texel in four bytes, a grey picture, which
                the gauge uploads as luminance, in one)
  our heap      the rest: the gauge's own memory (its code and data, the decoded picture it
                holds while uploading, the INI file, the client) and what the driver adds for
                larger textures"""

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
# The textures that every gauge loads: the slots' pictures and the glyph sheet.
PICTURES = tuple(harness.picture_lists()["TAVRO_SLOT_PICTURES"] +
                 harness.picture_lists()["TAVRO_GLYPH_SHEET"])
SIZE = 400  # the bare program's window
SETTLE = 3.0


def peak_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def texture_bytes(run_dir: Path) -> int:
    """The renderer's storage for the pictures: width x height x 4 for RGB, x 1 for grey."""
    total = 0
    for name in PICTURES:
        data = (run_dir / name).read_bytes()
        offset = int.from_bytes(data[10:14], "little")
        width = int.from_bytes(data[18:22], "little", signed=True)
        height = abs(int.from_bytes(data[22:26], "little", signed=True))
        bits = int.from_bytes(data[28:30], "little")
        grey = False
        if bits == 24:
            stride = (width * 3 + 3) & ~3
            grey = True
            for row in range(height):
                line = data[offset + row * stride:offset + row * stride + width * 3]
                if not (line[0::3] == line[1::3] == line[2::3]):
                    grey = False
                    break
        total += width * height * (1 if grey else 4)
    return total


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
    textures = {}
    with harness.Session() as session, tempfile.TemporaryDirectory() as tmp:
        run_dirs = {}
        for scale in SCALES:
            # A borderless window, so that the client area is the whole size, as the bare one.
            ini = (f"[WINDOW]\r\nX=20\r\nY=20\r\n[WINSIZE]\r\nWIDTH={SIZE}\r\n"
                   f"HEIGHT={SIZE}\r\n[WINBORDER]\r\nACTIVE=N\r\n")
            run_dir = session.make_run_dir(Path(tmp) / f"{scale}x", "linux", ini)
            subprocess.run([art_tool, "--scale", str(scale), run_dir], check=True)
            run_dirs[scale] = run_dir
            textures[scale] = texture_bytes(run_dir) / 1024
        for _ in range(rounds):
            figures.setdefault("bare", []).append(measure(session, [bare]))
            figures.setdefault("textured", []).append(measure(session, [bare, "--textured"]))
            for scale in SCALES:
                run_dir = run_dirs[scale]
                figures.setdefault(scale, []).append(
                    measure(session, [run_dir / harness.exe_name("linux")], cwd=run_dir))
    base = statistics.median(figures["bare"])
    textured = statistics.median(figures["textured"])
    print(f"{SIZE} x {SIZE}: bare GL window {base / 1024:6.1f} MiB; drawing textured, blended "
          f"quads {textured / 1024:6.1f} MiB (load average {os.getloadavg()[0]:.1f})")
    for scale in SCALES:
        peak = statistics.median(figures[scale])
        driver = textured - base
        heap = peak - base - driver - textures[scale]
        print(f"{SIZE} x {SIZE}: gauge, pictures {scale}x {peak / 1024:6.1f} MiB, "
              f"ratio {peak / base:4.2f} (goal <= 1.3); beyond the bare window "
              f"{(peak - base) / 1024:5.1f} MiB: driver code {driver / 1024:5.1f}, textures "
              f"{textures[scale] / 1024:5.1f}, our heap {heap / 1024:5.1f}")


if __name__ == "__main__":
    main()

"""One gauge frame drawn by the arm64 build (under emulation, on softpipe) against the same frame
drawn by the build machine's native build: bit for bit equal to the native softpipe frame, and
within a small tolerance of the native llvmpipe frame, which the native pixel and end-to-end
tests check.

    compare_native.py --arm64 RENDER_REFERENCE --native RENDER_REFERENCE --emulator QEMU
                      --altitude FEET --pressure SETTING [--mode position|size] --out DIR

Both renderers take their pictures from the folder beside their build's stage. Exit status 0
when both comparisons hold; the frames are left in DIR for a look.
"""

import argparse
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

# softpipe and llvmpipe round texture filtering and blending differently in the last bit and
# disagree on a few pixels along the edges of quads (a column of the position overlay, one
# edge pixel of a drum): about 5 % of the pixels differ by 1 or 2 levels, and a handful more.
LLVMPIPE_LEVELS = 2          # a difference this small is rounding
LLVMPIPE_MAX_EDGE_PIXELS = 8  # pixels allowed to differ by more
LLVMPIPE_MAX_ROUNDING = 0.10  # share of the pixels allowed to differ by rounding


def read_ppm(path: Path) -> np.ndarray:
    data = path.read_bytes()
    magic, size, depth, pixels = data.split(b"\n", 3)
    if magic != b"P6" or depth != b"255":
        raise ValueError(f"{path}: not an 8-bit P6 file")
    width, height = map(int, size.split())
    return np.frombuffer(pixels, np.uint8).reshape(height, width, 3).astype(np.int16)


def render(argv, out: Path, driver: str) -> np.ndarray:
    env = dict(os.environ, GALLIUM_DRIVER=driver)
    result = subprocess.run([*argv, "--out", str(out)], env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=240)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} ({driver}) failed: {result.stderr}")
    return read_ppm(out)


def main() -> int:
    parser = argparse.ArgumentParser()
    for name in ("--arm64", "--native", "--emulator", "--altitude", "--pressure", "--out"):
        parser.add_argument(name, required=True)
    parser.add_argument("--mode", default="")
    args = parser.parse_args()

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    tag = f"{args.altitude}_{args.pressure}_{args.mode or 'plain'}"

    def command(exe):
        argv = [exe, "--pictures", str(Path(exe).parents[2] / "stage"),
                "--altitude", args.altitude, "--pressure", args.pressure]
        return argv + (["--mode", args.mode] if args.mode else [])

    arm64 = render([args.emulator, *command(args.arm64)], out / f"{tag}.arm64-softpipe.ppm",
                   "softpipe")
    softpipe = render(command(args.native), out / f"{tag}.native-softpipe.ppm", "softpipe")
    llvmpipe = render(command(args.native), out / f"{tag}.native-llvmpipe.ppm", "llvmpipe")

    ok = True
    if arm64.shape != softpipe.shape:
        print(f"{tag}: arm64 frame is {arm64.shape}, native {softpipe.shape}")
        return 1
    differ = np.abs(arm64 - softpipe).max(axis=2)
    count = int((differ > 0).sum())
    print(f"{tag}: arm64 softpipe against native softpipe: {count} pixels differ"
          + (f" (largest {int(differ.max())} levels)" if count else ""))
    if count:
        ys, xs = np.nonzero(differ)
        print("  first at", [(int(x), int(y)) for x, y in zip(xs[:8], ys[:8])])
        ok = False

    differ = np.abs(arm64 - llvmpipe).max(axis=2)
    rounding = int(((differ > 0) & (differ <= LLVMPIPE_LEVELS)).sum())
    edges = int((differ > LLVMPIPE_LEVELS).sum())
    print(f"{tag}: arm64 softpipe against native llvmpipe: {rounding} pixels differ by 1 to "
          f"{LLVMPIPE_LEVELS} levels, {edges} by more (largest {int(differ.max())})")
    if rounding > LLVMPIPE_MAX_ROUNDING * differ.size:
        print(f"  more than {LLVMPIPE_MAX_ROUNDING:.0%} of the pixels")
        ok = False
    if edges > LLVMPIPE_MAX_EDGE_PIXELS:
        ys, xs = np.nonzero(differ > LLVMPIPE_LEVELS)
        print("  first at", [(int(x), int(y)) for x, y in zip(xs[:8], ys[:8])])
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

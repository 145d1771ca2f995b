"""Reference pictures of the gauge, and a tolerant comparison of a captured gauge window with
them, for checking values on a live gauge.

    reference_image(altitude, pressure_setting, mode=None, size=(400, 400), flag=False,
                    light=100, tint="white", notice="") -> PIL.Image
        One frame drawn offscreen by the real drawing code (tests/render/render_reference of
        the Linux build) with the pictures of the Linux stage. mode: None, "position" or
        "size" (the green overlay of the keyboard mode); flag: the no-data flag across the dial;
        light: the light level in per cent (100: the day picture) in the tint ("white" or
        "red"); notice: a lighting key's notice.
    gauge_matches(captured, altitude, pressure_setting, mode=None, threshold=THRESHOLD,
                  flag=False, light=100, tint="white", notice="") -> (bool, score)
        Compares a capture of the gauge's client area with the reference of the same size.
        The score is the worst mean absolute difference (0 to 255) of any 10 x 10 pixel block,
        after the best alignment within +-2 pixels; it matches when the score is below the
        threshold. Identical renderers score about 0; a wrong digit of the counter or of a
        pressure readout, the needle a few degrees off or a missing overlay score far above it.
    score_against(captured, reference) -> float
        The same score against any picture.

The Linux build is found through TAVRO_LINUX_BUILD (set by ctest and ./test).
"""

from __future__ import annotations

import os
import subprocess
import tempfile
from pathlib import Path

import numpy as np
from PIL import Image

SIZE = (400, 400)
THRESHOLD = 12.0
BLOCK = 10
MAX_SHIFT = 2

_cache: dict = {}


def _linux_build() -> Path:
    build = os.environ.get("TAVRO_LINUX_BUILD")
    if not build:
        raise RuntimeError("TAVRO_LINUX_BUILD is not set")
    return Path(build)


def reference_image(altitude: int, pressure_setting: int, mode: str | None = None,
                    size: tuple[int, int] = SIZE, flag: bool = False, light: int = 100,
                    tint: str = "white", notice: str = "") -> Image.Image:
    if mode not in (None, "position", "size"):
        raise ValueError(f"unknown mode {mode!r}")
    key = (int(altitude), int(pressure_setting), mode, tuple(size), bool(flag), int(light), tint,
           notice)
    if key not in _cache:
        build = _linux_build()
        program = build / "tests" / "render" / "render_reference"
        pictures = build / "stage"
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "reference.ppm"
            argv = [str(program), "--pictures", str(pictures), "--altitude", str(int(altitude)),
                    "--pressure", str(int(pressure_setting)), "--width", str(size[0]),
                    "--height", str(size[1]), "--out", str(out)]
            if mode:
                argv += ["--mode", mode]
            if flag:
                argv += ["--flag", "1"]
            if light != 100 or tint != "white":
                argv += ["--light", str(int(light)), "--tint", tint]
            if notice:
                argv += ["--notice", notice]
            subprocess.run(argv, check=True, timeout=120, capture_output=True)
            with Image.open(out) as image:
                _cache[key] = image.convert("RGB").copy()
    return _cache[key].copy()


def _as_array(image) -> np.ndarray:
    if isinstance(image, Image.Image):
        image = np.asarray(image.convert("RGB"))
    return np.asarray(image, dtype=np.float32)[:, :, :3]


def score_against(captured, reference) -> float:
    a, b = _as_array(captured), _as_array(reference)
    if a.shape != b.shape:
        return 255.0
    h, w = a.shape[:2]
    best = 255.0
    for dy in range(-MAX_SHIFT, MAX_SHIFT + 1):
        for dx in range(-MAX_SHIFT, MAX_SHIFT + 1):
            # a shifted by (dx, dy) against b, over the part both cover.
            pa = a[max(dy, 0):h + min(dy, 0), max(dx, 0):w + min(dx, 0)]
            pb = b[max(-dy, 0):h + min(-dy, 0), max(-dx, 0):w + min(-dx, 0)]
            diff = np.abs(pa - pb).mean(axis=2)
            bh, bw = diff.shape[0] // BLOCK * BLOCK, diff.shape[1] // BLOCK * BLOCK
            blocks = diff[:bh, :bw].reshape(bh // BLOCK, BLOCK, bw // BLOCK, BLOCK)
            best = min(best, float(blocks.mean(axis=(1, 3)).max()))
            if best == 0.0:
                return best
    return best


def gauge_matches(captured, altitude: int, pressure_setting: int, mode: str | None = None,
                  threshold: float = THRESHOLD, flag: bool = False, light: int = 100,
                  tint: str = "white", notice: str = "") -> tuple[bool, float]:
    a = _as_array(captured)
    size = (a.shape[1], a.shape[0])
    score = score_against(a, reference_image(altitude, pressure_setting, mode, size, flag, light,
                                             tint, notice))
    return score < threshold, score

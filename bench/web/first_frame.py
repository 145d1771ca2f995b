#!/usr/bin/env python3
"""The gauge page in headless Chromium, served by the Linux cockpit server (demo source, fixed
values): the bytes the browser fetched for it (its transfer size, compressed as sent; goal:
under 3 MB with the default pictures) and the time from navigation to the first frame that shows
the server's values, found by reading the canvas back as the browser tests do. Printed over a
few loads, each in a fresh browser profile (nothing cached).

    bench/web/first_frame.py [loads]

Needs the Linux build (build/linux) and the browser build (build/web) of this tree; headless
Chromium renders with SwiftShader here, so the times are those of a machine without a GPU."""

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

root = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(root / "tests" / "e2e"))
os.environ.setdefault("TAVRO_LINUX_BUILD", str(root / "build" / "linux"))
os.environ.setdefault("TAVRO_WEB_PAGE", str(root / "build" / "web" / "web"))

import browser  # noqa: E402
import gauge_pixels  # noqa: E402

ALTITUDE, PRESSURE, SIZE = 12345, 16212, 400


def one_load(port):
    reference = gauge_pixels.reference_image(ALTITUDE, PRESSURE, size=(SIZE, SIZE))
    with browser.Browser(SIZE, SIZE) as page:
        page.open("about:blank")
        start = time.monotonic()
        page.script("window.location.href = arguments[0];", f"http://127.0.0.1:{port}/")
        while True:
            try:
                image = page.canvas_capture()
            except Exception:
                image = None
            if image is not None and image.size == (SIZE, SIZE) and \
                    gauge_pixels.score_against(image, reference) < gauge_pixels.THRESHOLD:
                break
            if time.monotonic() - start > 120:
                raise RuntimeError("the page did not show the values within 120 s")
        shown = time.monotonic() - start
        sizes = page.script(
            "var all = performance.getEntriesByType('navigation')"
            ".concat(performance.getEntriesByType('resource'));"
            "return all.map(function(e) { return [e.name, e.transferSize, e.decodedBodySize]; });")
    return shown, sizes


def main():
    loads = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    server = subprocess.Popen([str(root / "build/linux/server/cockpit-server"), "--listen",
                               "127.0.0.1", "--port", "0", "--web", os.environ["TAVRO_WEB_PAGE"],
                               "--altitude", str(ALTITUDE), "--pressure", str(PRESSURE)],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(server.stdout.readline().rsplit(":", 1)[1])
        times = []
        for _ in range(loads):
            shown, sizes = one_load(port)
            times.append(shown)
        total = sum(s[1] for s in sizes)
        print("transfer of the page (as sent, compressed where the browser takes it):")
        for name, sent, decoded in sizes:
            print(f"  {name.rsplit('/', 1)[-1] or '/':24} {sent:>10,} bytes ({decoded:,} decoded)")
        print(f"  total {total:,} bytes (goal: under 3,000,000)")
        print(f"navigation to the first frame with the server's values, {loads} loads: "
              f"median {statistics.median(times) * 1000:.0f} ms, "
              f"min {min(times) * 1000:.0f} ms, max {max(times) * 1000:.0f} ms")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()

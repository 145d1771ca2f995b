#!/usr/bin/env python3
"""What the gauge page costs the machine while its values stand still, against what it costs
while they change every frame: headless Chromium in a phone's viewport (393 x 852 CSS pixels at
3 device pixels each), the page served by the Linux cockpit server, the CPU time of all of the
browser's processes (renderer, GPU, network, browser) over 30 s, as a share of one core.

- fixed: the demo source at fixed values (`--altitude`, `--pressure`);
- moving: the demo flight's climb (120 ft a second, so every frame at 30 or 60 a second shows
  a new altitude), the baseline: the page drawing every frame.

Two simpler pages in the same browser and viewport show what the fixed figure cannot go below:
- blank: about:blank, the browser doing nothing;
- socket: a document of the server (the page's icon) with a few lines of JavaScript that ask /query the same two items at the
  same frame rate, one reply at a time, as the gauge does, and draw nothing.

Goal: fixed takes at most a quarter of moving, and at most 3% of a core. The requests the page
sent a second are read from the server's status document.

    bench/web/idle_cpu.py [--page DIR] [--seconds N] [--fps N] [--fixed-only]

--page names the page folder (default build/web/web of this tree; another tree's build gives
the figures before a change); --fps stores that frame rate in the page's configuration before
the measurement (default: the page's own).
"""

import argparse
import json
import os
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

root = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(root / "tests" / "e2e"))
os.environ.setdefault("TAVRO_LINUX_BUILD", str(root / "build" / "linux"))

import browser  # noqa: E402
import harness  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
INI_KEY = "tavro:/VELQOAlti.INI"


def cpu_seconds(pids):
    """CPU time (user + system) of each process still there, by its kind."""
    kinds = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                # Chromium rewrites its children's command lines as one line of words.
                args = cmdline.read().replace(b"\0", b" ").split()
        except OSError:
            continue
        kind = "browser"
        for arg in args:
            if arg.startswith(b"--type="):
                kind = arg[7:].decode()
            if arg.startswith(b"--utility-sub-type=network"):
                kind = "network"
        kinds[pid] = (kind, (int(fields[11]) + int(fields[12])) / TICKS)
    return kinds


def status(port):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}/status.json", timeout=30) as response:
        return json.loads(response.read())


# The gauge's two requests a frame, each sent when the one before is answered, with no gauge.
SOCKET_LOOP = """
var socket = new WebSocket(arguments[0]);
var requests = [new TextEncoder().encode("13092,4,1\\0"), new TextEncoder().encode("816,2,6\\0")];
var interval = 1000 / arguments[1], next = performance.now(), answered = 0;
function frame() { answered = 0; socket.send(requests[0]); }
socket.onmessage = function() {
  if (++answered < requests.length) { socket.send(requests[answered]); return; }
  next += interval;
  setTimeout(frame, Math.max(0, next - performance.now()));
};
socket.onopen = frame;
"""


def measure(page_dir, server_args, seconds, fps, kind="gauge"):
    server = subprocess.Popen([str(root / "build/linux/server/cockpit-server"), "--listen",
                               "127.0.0.1", "--port", "0", "--web", page_dir, *server_args],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL, text=True)
    try:
        port = harness.wait_listening(server, 30, "the cockpit server")
        with browser.Browser(393, 852, scale=3, mobile=True) as page:
            url = f"http://127.0.0.1:{port}/"
            if fps is not None:
                page.open(url + "status")  # the page's origin, without the gauge
                ini = page.script("return localStorage.getItem(arguments[0]);", INI_KEY)
                # Not stored yet: the page's first configuration, from its build.
                text = ini or (Path(page_dir).parent / "web-data" / "VELQOAlti.INI").read_text()
                lines = [line for line in text.splitlines() if not line.startswith("FPS=")]
                at = lines.index("[DISPLAY]") + 1 if "[DISPLAY]" in lines else len(lines)
                if at == len(lines) and "[DISPLAY]" not in lines:
                    lines.append("[DISPLAY]")
                    at += 1
                lines.insert(at, f"FPS={fps}")
                page.script("localStorage.setItem(arguments[0], arguments[1]);", INI_KEY,
                            "\r\n".join(lines) + "\r\n")
            if kind == "gauge":
                page.open(url)
            else:
                # A picture of the page's own: a document of the server's origin, with no script.
                page.open("about:blank" if kind == "blank" else url + "icon-64.png")
                if kind == "socket":
                    page.script(SOCKET_LOOP, f"ws://127.0.0.1:{port}/query", fps or 30)
            deadline = time.monotonic() + 60
            while kind != "blank" and not any(g["requests"] > 0 for g in status(port)["gauges"]):
                if time.monotonic() > deadline:
                    raise RuntimeError("the page asked the server nothing within 60 s")
                time.sleep(0.2)
            time.sleep(3)  # the page's start (compiling, the first frames) is not measured
            pids = page.process_ids()
            before, requests_before, start = cpu_seconds(pids), status(port), time.monotonic()
            time.sleep(seconds)
            after, requests_after, spent = cpu_seconds(pids), status(port), time.monotonic() - start
        kinds = {}
        for pid, (kind, seconds_after) in after.items():
            if pid in before:
                kinds[kind] = kinds.get(kind, 0.0) + seconds_after - before[pid][1]
        asked = sum(g["requests"] for g in requests_after["gauges"]) - \
            sum(g["requests"] for g in requests_before["gauges"])
        return {kind: 100 * used / spent for kind, used in kinds.items()}, asked / spent
    finally:
        server.terminate()
        server.wait()


def show(name, shares, rate):
    parts = ", ".join(f"{kind} {share:.1f}" for kind, share in sorted(shares.items()))
    print(f"  {name:8} {sum(shares.values()):5.1f}% of a core ({parts}); {rate:.0f} requests/s")
    return sum(shares.values())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", default=str(root / "build" / "web" / "web"))
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--fps", type=int)
    parser.add_argument("--fixed-only", action="store_true", help="leave out the baseline")
    options = parser.parse_args()
    print(f"page {options.page}, {options.seconds:.0f} s each, FPS "
          f"{options.fps if options.fps is not None else 'as the page has it'}:")
    fixed_values = ["--altitude", "12345", "--pressure", "16212"]
    show("blank", *measure(options.page, fixed_values, options.seconds, None, kind="blank"))
    show("socket", *measure(options.page, fixed_values, options.seconds, options.fps,
                            kind="socket"))
    fixed = show("fixed", *measure(options.page, ["--altitude", "12345", "--pressure", "16212"],
                                   options.seconds, options.fps))
    if options.fixed_only:
        return
    moving = show("moving", *measure(options.page, [], options.seconds, options.fps))
    ratio = fixed / moving if moving > 0 else float("inf")
    print(f"  fixed / moving = {ratio:.2f} (goal: at most 0.25); fixed {fixed:.1f}% "
          f"(goal: at most 3%): {'met' if ratio <= 0.25 and fixed <= 3 else 'NOT met'}")


if __name__ == "__main__":
    main()

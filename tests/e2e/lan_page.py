#!/usr/bin/env python3
"""The gauge page opened as a tablet on the LAN opens it: at an address that is not this
computer's loopback, where the page is no secure context. Run inside a network namespace of the
caller's own (unshare -n): it puts ADDRESS on the namespace's loopback, starts the cockpit
server there and headless Chromium against it, taps the gauge, and prints one JSON line:

    {"secure": false, "before": "none", "after": "video", "state": "running"}

    lan_page.py ADDRESS SERVER_PROGRAM PAGE_DIR
"""

import json
import signal
import subprocess
import sys

import browser
import harness


def wait_first_frame(page):
    """The page's state once it has drawn its first frame ("running") or found no WebGL."""
    # On timeout, what the page got so far, for the one who reads the failure.
    harness.wait_until(lambda: page.script("return document.body.dataset.state") in
                       ("running", "no-webgl"), 90, "the page's first frame",
                       detail=lambda: "the page: " + page.script(
                           "return JSON.stringify({ready: document.readyState,"
                           " data: Object.assign({}, document.body.dataset),"
                           " loaded: performance.getEntriesByType('resource').map("
                           "e => [e.name, Math.round(e.duration), e.transferSize])})"))
    return page.script("return document.body.dataset.state")


def tap(page):
    """What the page says before and after a tap on the gauge."""
    before = page.script("return document.body.dataset.awake")
    secure = page.script("return window.isSecureContext")
    for kind in ("mousePressed", "mouseReleased"):
        page.cdp("Input.dispatchMouseEvent", {"type": kind, "x": 200, "y": 200,
                                              "button": "left", "clickCount": 1})
    try:
        harness.wait_until(lambda: page.script("return document.body.dataset.awake") != "none",
                           30, "the screen kept awake")
    except TimeoutError:
        pass
    return {"secure": secure, "before": before,
            "after": page.script("return document.body.dataset.awake"),
            "state": page.script("return document.body.dataset.state")}


def main():
    address, program, page_dir = sys.argv[1:4]
    # Ended from outside (the caller's time ran out), it still ends its browser and server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("lan_page: ended by SIGTERM"))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], check=True)
    server = subprocess.Popen([program, "--listen", address, "--port", "0", "--web", page_dir,
                               "--altitude", "1240", "--pressure", "16212"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL, text=True)
    try:
        port = int(server.stdout.readline().rsplit(":", 1)[1])
        # A browser whose GPU process fell away gives the page no WebGL ("no-webgl"): that
        # browser is of no use to this test, which is about the screen kept awake, and a new
        # one is started (three at most).
        for attempt in range(1, 4):
            with browser.Browser(400, 400, hosts=[address]) as page:
                page.open(f"http://{address}:{port}/")
                if wait_first_frame(page) == "running":
                    print(json.dumps(tap(page)))
                    return
            print(f"lan_page: browser {attempt} gave the page no WebGL", file=sys.stderr)
        raise RuntimeError("three browsers gave the page no WebGL")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()

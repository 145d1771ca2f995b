#!/usr/bin/python3
"""Takes the README's picture of the browser gauge's settings sheet (docs/browser-settings.png)
from the real page: the cockpit server of the Linux build serves the page of the browser build
with the demo source at 1,240 ft and 1013 mb, headless Chromium shows it at a phone's size
(393 x 852 CSS pixels, 2 device pixels each), and the sheet is opened as a tap would.

    docs/settings-picture.py [LINUX_BUILD] [WEB_PAGE]
        (defaults: build/linux and build/web/web)
"""

import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

linux = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "linux").resolve()
web = Path(sys.argv[2] if len(sys.argv) > 2 else ROOT / "build" / "web" / "web").resolve()
os.environ["TAVRO_LINUX_BUILD"] = str(linux)
os.environ["TAVRO_WEB_PAGE"] = str(web)

import browser  # noqa: E402
import harness  # noqa: E402


def main():
    server = harness.Process([str(linux / "server" / "cockpit-server"), "--listen", "127.0.0.1",
                              "--port", "0", "--web", str(web), "--altitude", "1240",
                              "--pressure", "16208"])
    try:
        port = harness.wait_listening(server, 60, "the cockpit server")
        with browser.Browser(393, 852, scale=2, mobile=True) as page:
            page.open(f"http://127.0.0.1:{port}/")
            harness.wait_until(lambda: page.script("return document.body.dataset.state") ==
                               "running", 60, "the gauge's first frame")
            page.script("document.getElementById('open-settings').click();")
            harness.wait_until(lambda: not page.script(
                "return document.getElementById('settings').hidden"), 30, "the settings sheet")
            page.screenshot().save(ROOT / "docs" / "browser-settings.png", optimize=True)
    finally:
        server.stop()


if __name__ == "__main__":
    main()

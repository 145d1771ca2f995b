"""Headless Chromium driven over WebDriver (Debian's chromedriver, spoken to with plain HTTP on
127.0.0.1), for the tests of the browser gauge.

    with Browser(width, height) as browser:
        browser.open(url); browser.script("return 1"); browser.screenshot() -> PIL.Image
        browser.canvas_capture() -> PIL.Image   (the canvas's box cut out of a screenshot)

Chromium renders WebGL with SwiftShader (no GPU here). Its background services are off and every
host name but 127.0.0.1 resolves to nothing, so no traffic leaves the machine.
"""

from __future__ import annotations

import base64
import io
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.request

from PIL import Image

import harness

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def web_page_dir():
    """The browser build's page folder (TAVRO_WEB_PAGE, set by ctest)."""
    value = os.environ.get("TAVRO_WEB_PAGE")
    if not value:
        raise RuntimeError("TAVRO_WEB_PAGE is not set")
    return value


class Page:
    """What every driven browser offers once it has _start, close, script and screenshot: a
    context that ends the browser whatever happens, and the gauge's canvas read back."""

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def canvas_box(self):
        return self.script("var r = document.getElementById('canvas').getBoundingClientRect();"
                           "return [r.left, r.top, r.width, r.height, window.devicePixelRatio];")

    def canvas_capture(self) -> Image.Image:
        """The canvas's box cut out of a screenshot."""
        left, top, width, height, ratio = self.canvas_box()
        shot = self.screenshot()
        box = tuple(int(round(v * ratio)) for v in (left, top, left + width, top + height))
        return shot.crop(box)


class Browser(Page):
    def __init__(self, width: int = 400, height: int = 400, scale: float = 1, mobile: bool = False,
                 hosts=(), args=()):
        """A viewport of width x height CSS pixels at `scale` device pixels per CSS pixel;
        `mobile` emulates a phone's (touch, the mobile viewport rules). `hosts`: addresses
        besides 127.0.0.1 that the browser may reach (a namespace's own); `args`: further
        command-line switches."""
        self.width, self.height = width, height
        self.scale, self.mobile = scale, mobile
        self.hosts, self.extra_args = list(hosts), list(args)
        self._tmp = tempfile.TemporaryDirectory(prefix="tavro-browser-")
        self._driver = None
        self._lines: list[str] = []
        self.session = None
        self.port = None

    def _start_driver(self) -> bool:
        """Starts chromedriver; whether it says it listens (its output in self._lines)."""
        env = dict(os.environ, HOME=self._tmp.name)
        self._lines = []
        # A process group of its own, which Chromium's processes join: close() ends what is
        # left of it, since chromedriver leaves a browser it cannot quit running.
        self._driver = subprocess.Popen([CHROMEDRIVER, "--port=0"], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        env=env, text=True, start_new_session=True)
        found = threading.Event()
        driver, lines = self._driver, self._lines

        def pump():
            for line in driver.stdout:
                lines.append(line)
                if "started successfully on port" in line:
                    found.set()
        threading.Thread(target=pump, daemon=True).start()
        harness.wait_until(lambda: found.is_set() or driver.poll() is not None, 60,
                           "chromedriver to start")
        if not found.is_set():
            driver.wait()
        return found.is_set()

    def _start(self):
        # With --port=0 chromedriver takes a free port for one address family and then binds
        # the other family to the same number, which another socket may hold: it exits with
        # "port not available" and a new start takes another port.
        for _ in range(5):
            found = self._start_driver()
            if found or "port not available" not in "".join(self._lines):
                break
        if not found:
            raise RuntimeError("chromedriver did not start: " + "".join(self._lines))
        line = next(text for text in self._lines if "started successfully on port" in text)
        self.port = int(line.rsplit("port", 1)[1].strip().rstrip("."))
        # On a loaded machine SwiftShader's GPU process can miss the watchdog's bound; killed a
        # few times, it is given up and pages get no WebGL at all. Neither is what a test asks.
        args = ["--headless=new", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
                "--disable-gpu-watchdog", "--disable-gpu-process-crash-limit",
                "--hide-scrollbars", f"--window-size={self.width},{self.height}",
                f"--user-data-dir={self._tmp.name}/profile", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", "--disable-domain-reliability",
                "--disable-client-side-phishing-detection", "--disable-features=Translate",
                "--host-resolver-rules=MAP * ~NOTFOUND, " +
                ", ".join(f"EXCLUDE {host}" for host in ["127.0.0.1", *self.hosts]),
                "--autoplay-policy=no-user-gesture-required", *self.extra_args]
        # The sandbox needs an unprivileged user; as root (CI) Chromium runs without it.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM, "args": args},
        }}}
        reply = self._call("POST", "/session", caps)
        self.session = reply["sessionId"]
        # The window's outer size leaves the viewport to the browser's frame; the viewport is
        # set exactly instead.
        self.cdp("Emulation.setDeviceMetricsOverride",
                 {"width": self.width, "height": self.height, "deviceScaleFactor": self.scale,
                  "mobile": self.mobile})

    def cdp(self, command: str, params: dict):
        """One DevTools protocol command through chromedriver."""
        return self._session_call("POST", "/goog/cdp/execute", {"cmd": command, "params": params})

    def _call(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=timeout) as response:
            reply = json.loads(response.read().decode())
        value = reply.get("value", reply)
        if isinstance(value, dict) and "sessionId" in value:
            return value
        return value

    def _session_call(self, method, path, body=None):
        return self._call(method, f"/session/{self.session}{path}", body)

    def open(self, url: str):
        self._session_call("POST", "/url", {"url": url})

    def reload(self):
        self._session_call("POST", "/refresh", {})

    def script(self, source: str, *args):
        return self._session_call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def screenshot(self) -> Image.Image:
        data = self._session_call("GET", "/screenshot")
        return Image.open(io.BytesIO(base64.b64decode(data))).convert("RGB")

    def process_ids(self) -> list[int]:
        """The browser's processes (every descendant of its driver, the driver left out)."""
        if self._driver is None:
            return []
        parents = {pid: parent for pid, (_, parent, _) in _processes().items()}
        found, frontier = [], [self._driver.pid]
        while frontier:
            parent = frontier.pop()
            children = [pid for pid, ppid in parents.items() if ppid == parent]
            found += children
            frontier += children
        return found

    def close(self):
        if self.session is not None:
            try:
                self._call("DELETE", f"/session/{self.session}", timeout=30)
            except Exception:
                pass
            self.session = None
        if self._driver is not None:
            if self._driver.poll() is None:
                self._driver.terminate()
                try:
                    self._driver.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self._driver.kill()
                    self._driver.wait()
            # A browser whose page hangs outlives its driver (its quit times out): the
            # processes of the driver's group are ended here, the unyielding ones by force.
            end_process_group(self._driver.pid)
            self._driver = None
        self._tmp.cleanup()


def _processes() -> dict[int, tuple[str, int, int]]:
    """Every process of the machine: pid -> (state, parent, process group)."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        table[int(entry)] = (fields[0], int(fields[1]), int(fields[2]))
    return table


def _group_members(group: int) -> list[int]:
    """The processes of the process group that have not ended (zombies left out)."""
    return [pid for pid, (state, _, pgrp) in _processes().items()
            if state != "Z" and pgrp == group]


def end_process_group(group: int, timeout: float = 30.0):
    """Ends every process of the group (one this module made): SIGTERM, then SIGKILL for
    those still there after `timeout` s; returns once none is left (or SIGKILL's wait ran
    out)."""
    for sig, bound in ((signal.SIGTERM, timeout), (signal.SIGKILL, timeout)):
        if not _group_members(group):
            return
        try:
            os.killpg(group, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + bound
        while _group_members(group) and time.monotonic() < deadline:
            time.sleep(0.1)

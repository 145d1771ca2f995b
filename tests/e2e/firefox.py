"""Firefox ESR (Debian's firefox-esr) on an X display, driven over its own remote protocol,
Marionette (length-prefixed JSON on a TCP socket on 127.0.0.1; no geckodriver), with the same
calls as browser.Browser where the browser tests need them:

    with Firefox(env, width, height) as page:
        page.open(url); page.script("return 1"); page.screenshot() -> PIL.Image
        page.canvas_capture() -> PIL.Image

It draws WebGL with Mesa on the display it is given. Its profile turns off the background
services, and every connection but those to 127.0.0.1 goes to a SOCKS proxy at a closed port of
127.0.0.1 with the proxy resolving names, so that no name lookup or packet leaves the machine.
"""

from __future__ import annotations

import base64
import io
import json
import os
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

from PIL import Image

import browser
import harness

FIREFOX = shutil.which("firefox-esr") or shutil.which("firefox") or "/usr/bin/firefox-esr"

PREFERENCES = {
    "marionette.port": 0,
    # No traffic off loopback: the proxy takes every other connection and the lookup with it.
    "network.proxy.type": 1,
    "network.proxy.socks": "127.0.0.1",
    "network.proxy.socks_port": 1,
    "network.proxy.socks_remote_dns": True,
    "network.proxy.no_proxies_on": "127.0.0.1",
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "app.update.auto": False,
    "app.update.enabled": False,
    "app.normandy.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "browser.newtabpage.enabled": False,
    "browser.aboutwelcome.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "services.settings.server": "http://127.0.0.1:1/",
    "browser.sessionstore.resume_from_crash": False,
    "toolkit.startup.max_resumed_crashes": -1,
    # Mesa's software renderer is on Firefox's list of drivers it would rather not use.
    "webgl.force-enabled": True,
    "media.autoplay.default": 0,
}


class Firefox(browser.Page):
    def __init__(self, env: dict, width: int = 400, height: int = 400, preferences=None):
        """`env` names the X display (DISPLAY); the viewport is width x height CSS pixels."""
        self.env = dict(env)
        self.width, self.height = width, height
        self.preferences = dict(PREFERENCES, **(preferences or {}))
        self._tmp = tempfile.TemporaryDirectory(prefix="tavro-firefox-")
        self._process = None
        self._socket = None
        self._next_id = 0

    def _start(self):
        profile = Path(self._tmp.name) / "profile"
        profile.mkdir()
        (profile / "user.js").write_text("".join(
            f"user_pref({json.dumps(k)}, {json.dumps(v)});\n" for k, v in self.preferences.items()))
        env = dict(self.env, HOME=self._tmp.name, MOZ_CRASHREPORTER_DISABLE="1")
        self._process = subprocess.Popen(
            [FIREFOX, "--marionette", "--no-remote", "--new-instance", "--profile", str(profile),
             "about:blank"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        port_file = profile / "MarionetteActivePort"

        def port_known():
            if self._process.poll() is not None:
                raise RuntimeError(f"firefox ended with {self._process.returncode}")
            return port_file.exists() and port_file.read_text().strip().isdigit()
        harness.wait_until(port_known, 120, "Firefox's remote protocol")
        port = int(port_file.read_text().strip())
        self._socket = socket.create_connection(("127.0.0.1", port), timeout=120)
        self._reader = self._socket.makefile("rb")
        self._read()  # the greeting
        self._command("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {
            "acceptInsecureCerts": True}}})
        self._fit_viewport()

    def _read(self):
        length = b""
        while not length.endswith(b":"):
            byte = self._reader.read(1)
            if not byte:
                raise RuntimeError("Firefox closed its remote protocol")
            length += byte
        return json.loads(self._reader.read(int(length[:-1])))

    def _command(self, name, params=None):
        self._next_id += 1
        message = json.dumps([0, self._next_id, name, params or {}]).encode()
        self._socket.sendall(str(len(message)).encode() + b":" + message)
        while True:
            reply = self._read()
            if isinstance(reply, list) and reply[0] == 1 and reply[1] == self._next_id:
                break
        if reply[2]:
            raise RuntimeError(f"{name}: {reply[2]}")
        return reply[3]

    def _fit_viewport(self):
        # The window's outer size is what can be set; the frame around the viewport is measured
        # and added to it. Firefox keeps a window at least about 450 pixels wide: a narrower
        # viewport comes out wider (the gauge, the largest square, is then the same).
        def fits(inner):
            return inner[1] == self.height and inner[0] >= self.width
        for _ in range(3):
            inner = self.script("return [window.innerWidth, window.innerHeight];")
            if fits(inner):
                self.width = inner[0]
                return
            rect = self._command("WebDriver:GetWindowRect")
            self._command("WebDriver:SetWindowRect", {
                "width": rect["width"] + self.width - inner[0],
                "height": rect["height"] + self.height - inner[1]})
        inner = self.script("return [window.innerWidth, window.innerHeight];")
        if fits(inner):
            self.width = inner[0]
        else:
            raise RuntimeError(f"Firefox's viewport stays {inner}")

    def open(self, url: str):
        self._command("WebDriver:Navigate", {"url": url})

    def reload(self):
        self._command("WebDriver:Refresh")

    def script(self, source: str, *args):
        return self._command("WebDriver:ExecuteScript", {"script": source, "args": list(args)})["value"]

    def screenshot(self) -> Image.Image:
        data = self._command("WebDriver:TakeScreenshot", {"full": False, "hash": False})["value"]
        return Image.open(io.BytesIO(base64.b64decode(data))).convert("RGB")

    def close(self):
        if self._socket is not None:
            try:
                self._command("Marionette:Quit", {"flags": ["eForceQuit"]})
            except Exception:
                pass
            self._socket.close()
            self._socket = None
        if self._process is not None:
            try:
                self._process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self._process.pid, 9)
                self._process.wait()
            self._process = None
        self._tmp.cleanup()

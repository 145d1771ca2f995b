"""The gauge in a browser, end to end: headless Chromium, and Firefox ESR on an X display (Mesa),
load the page from the real cockpit server (Linux, and the Windows build under Wine) with the
demo source at fixed values, and the canvas is read back and compared with the native
renderer's frame of the same values (gauge_pixels, the reader of the native render tests).
Firefox is driven over its own remote protocol (firefox.py); the tests that give input through
Chromium's DevTools protocol run in Chromium alone.

SwiftShader (Chromium) and llvmpipe (the native reference) rasterise and filter the same
geometry and textures a little differently along edges (measured: a worst 10 x 10 block differs
by about 1.5 of 255 on average): the browser frame is held to the native tests' own threshold,
which a wrong counter digit, a wrong pressure digit or the needle a few degrees off exceed many
times over.
"""

import json
import os
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

import browser
import firefox
import gauge_pixels
import harness

SIZE = 400
BROWSER_THRESHOLD = gauge_pixels.THRESHOLD
VALUE_TIMEOUT = 90


def fetch(port, path, headers=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=30) as response:
        return response.status, dict(response.headers), response.read()


def status(port):
    return json.loads(fetch(port, "/status.json")[2])


def wait_browser_values(page, altitude, pressure_setting, timeout=VALUE_TIMEOUT, flag=False,
                        light=100, tint="white"):
    """Polls the canvas until it shows the values (with the no-data flag, or without, at the
    light level in the tint); the score it reached."""
    scores = []

    def check():
        image = page.canvas_capture()
        if image.size != (SIZE, SIZE):
            return False
        score = gauge_pixels.score_against(
            image, gauge_pixels.reference_image(altitude, pressure_setting, size=(SIZE, SIZE),
                                                flag=flag, light=light, tint=tint))
        scores.append(round(score, 1))
        return score < BROWSER_THRESHOLD
    harness.wait_until(check, timeout, f"the browser gauge to show {altitude} ft, "
                       f"{pressure_setting}/16 mb", interval=0.3,
                       detail=lambda: f"last scores {scores[-5:]}")
    return scores[-1]


def page_server(session, altitude, pressure, target="linux", port=0):
    web = browser.web_page_dir()
    if target == "windows":
        web = "Z:" + web.replace("/", "\\")
    args = ["--web", web, "--altitude", str(altitude),
            "--pressure", str(pressure)]
    return session.start_server(*args, target=target, port=port)


@pytest.fixture(scope="module")
def page():
    with browser.Browser(SIZE, SIZE) as b:
        yield b


@pytest.fixture(scope="module")
def firefox_display():
    with harness.Session(window_manager=False) as display:
        yield display


@pytest.fixture(scope="module")
def firefox_page(firefox_display):
    with firefox.Firefox(firefox_display.env, SIZE, SIZE) as f:
        yield f


@pytest.fixture(params=["chromium", "firefox"])
def any_page(request):
    """The page in each browser."""
    return request.getfixturevalue("page" if request.param == "chromium" else "firefox_page")


# altitude, pressure setting (16ths of a millibar): the counter and both pressure readouts,
# a drum half way through its roll (the 20-ft drum between 40 and 60), and the negative flag.
CASES = [
    (12345, 16212),
    (27950, 15900),
    (350, 16500),
    (-850, 16212),
]


@pytest.mark.parametrize("altitude,pressure", CASES)
def test_page_shows_the_values_like_the_native_frame(session, any_page, altitude, pressure):
    page = any_page
    proc, port = page_server(session, altitude, pressure)
    try:
        page.open(f"http://127.0.0.1:{port}/")
        wait_browser_values(page, altitude, pressure)
        gauges = status(port)["gauges"]
        assert [g["kind"] for g in gauges] == ["browser"], gauges
    finally:
        proc.stop()


def test_page_follows_the_server_through_a_restart(session, any_page):
    page = any_page
    with harness.ReservedPort() as reserved:  # the port stays free for the restarted server
        proc, port = page_server(session, 12345, 16212, port=reserved.port)
        try:
            page.open(f"http://127.0.0.1:{port}/")
            wait_browser_values(page, 12345, 16212)
        finally:
            proc.stop()
        # No server: 0 and the no-data flag, as a native gauge shows.
        wait_browser_values(page, 0, 0, flag=True)
        # The same port, other values: the page reconnects on its own and follows them.
        proc, port = page_server(session, 4560, 16000, port=port)
        try:
            wait_browser_values(page, 4560, 16000)
        finally:
            proc.stop()


def test_settings_are_kept_in_the_browser_across_a_reload(session, any_page):
    page = any_page
    proc, port = page_server(session, 12345, 16212)
    key = "tavro:/VELQOAlti.INI"
    try:
        page.open(f"http://127.0.0.1:{port}/")
        wait_browser_values(page, 12345, 16212)
        ini = page.script("return window.localStorage.getItem(arguments[0]);", key)
        assert ini and "USELAN=Y" in ini, ini
        # A setting changed in the stored file (the simulator link instead of the network)
        # is what the gauge reads after a reload: it then asks the server nothing, and shows
        # the no-data flag (a browser has no simulator link).
        page.script("window.localStorage.setItem(arguments[0], arguments[1]);", key,
                    ini.replace("USELAN=Y", "USELAN=N"))
        page.reload()
        wait_browser_values(page, 0, 0, flag=True)
        harness.wait_until(lambda: status(port)["gauges"] == [], 30, "no gauge on the server")
        page.script("window.localStorage.setItem(arguments[0], arguments[1]);", key, ini)
        page.reload()
        wait_browser_values(page, 12345, 16212)
    finally:
        page.script("window.localStorage.clear();")
        proc.stop()


def test_windows_server_serves_the_page(session, page):
    if "windows" not in harness.TARGETS:
        pytest.skip("the Windows build is not tested here")
    proc, port = page_server(session, 8880, 16212, target="windows")
    try:
        page.open(f"http://127.0.0.1:{port}/")
        wait_browser_values(page, 8880, 16212)
    finally:
        proc.stop()


def test_a_panel_of_native_and_browser_gauges_is_listed_in_the_status(session, gauges, page,
                                                                      tmp_path):
    proc, port = page_server(session, 12345, 16212)
    try:
        native = harness.start_network_gauge(session, gauges, tmp_path, port)
        page.open(f"http://127.0.0.1:{port}/")
        harness.wait_values(native, 12345, 16212)
        wait_browser_values(page, 12345, 16212)

        def both_listed():
            listed = status(port)["gauges"]
            kinds = sorted(g["kind"] for g in listed)
            return kinds == ["browser", "native"] and all(g["requests"] > 0 for g in listed)
        harness.wait_until(both_listed, 30, "a native and a browser gauge in the status")
        document = status(port)
        assert (document["source"]["name"], document["source"]["state"]) == ("demo", "values")
        assert ("13092,4,1", 12345) in [(i["item"], i["value"]) for i in document["items"]]
        assert all(g["peer"].startswith("127.0.0.1:") for g in document["gauges"])
        code, headers, html = fetch(port, "/status")
        assert code == 200 and headers["Content-Type"].startswith("text/html")
        assert html.count(b"<td>browser</td>") == 1 and html.count(b"<td>native</td>") == 1
    finally:
        proc.stop()


def test_the_wheel_and_a_drag_over_the_knob_set_the_pressure(session, page):
    proc, port = session.start_server("--web", browser.web_page_dir(), "--altitude", "12345",
                                      "--pressure", "16208", "--allow-writes", "127.0.0.1")
    try:
        page.open(f"http://127.0.0.1:{port}/")
        wait_browser_values(page, 12345, 16208)
        left, top, width, height, _ = page.canvas_box()
        # A wheel notch away from the user over the canvas: one millibar up.
        page.cdp("Input.dispatchMouseEvent", {"type": "mouseWheel", "x": left + width / 2,
                                              "y": top + height / 2, "deltaX": 0,
                                              "deltaY": -100})
        wait_browser_values(page, 12345, 16224)
        page.cdp("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 1})

        def drag(x, y, up):
            page.cdp("Input.dispatchTouchEvent",
                     {"type": "touchStart", "touchPoints": [{"x": x, "y": y}]})
            for step in range(1, 4):
                page.cdp("Input.dispatchTouchEvent",
                         {"type": "touchMove", "touchPoints": [{"x": x, "y": y - up * step / 3}]})
            page.cdp("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})
        # 36 CSS pixels upwards over the lower left quarter, the knob: three millibars up.
        drag(left + width * 0.2, top + height * 0.8, 36)
        wait_browser_values(page, 12345, 16272)
        # The same drag over the upper right turns nothing; one downwards over the knob does.
        drag(left + width * 0.8, top + height * 0.3, 36)
        drag(left + width * 0.2, top + height * 0.8, -12)
        wait_browser_values(page, 12345, 16256)
        harness.wait_until(lambda: "sets 816,2,6 to 16256" in proc.stderr_text(), 30,
                           "the server to log the browser gauge's write")
    finally:
        proc.stop()


def page_state(page):
    return page.script(
        "var shown = function(id) { var e = document.getElementById(id);"
        "  return !!e && !e.hidden && getComputedStyle(e).display !== 'none'; };"
        "var canvas = document.getElementById('canvas').getBoundingClientRect();"
        "return {state: document.body.dataset.state, loading: shown('loading'),"
        "  nowebgl: shown('nowebgl'), notice: shown('notice'),"
        "  noticeText: document.getElementById('notice').textContent,"
        "  canvasVisible: getComputedStyle(document.getElementById('canvas')).visibility === 'visible'"
        "    && canvas.width > 0,"
        "  canvasBox: [canvas.left, canvas.top, canvas.width, canvas.height]};")


def test_loading_picture_until_the_first_frame_then_the_pictures_are_freed(session, page):
    # Every reply late: the first frame (which waits for its two values) comes seconds after
    # the page has loaded, and the loading picture stands in for it until then.
    proc, port = session.start_server("--web", browser.web_page_dir(), "--altitude", "4560",
                                      "--pressure", "16212", "--delay-ms", "2500")
    try:
        page.open(f"http://127.0.0.1:{port}/")
        early = page_state(page)
        assert early["state"] == "loading" and early["loading"] and not early["canvasVisible"], early
        wait_browser_values(page, 4560, 16212)
        late = page_state(page)
        assert late["state"] == "running" and not late["loading"] and late["canvasVisible"], late
        # The pictures' files are gone from the in-memory file system once their textures are
        # uploaded; the configuration file stays readable.
        files = page.script("return FS.readdir('/');")
        assert not [f for f in files if f.endswith((".txr", ".bmp"))], files
        assert "USELAN=Y" in page.script(
            "return FS.readFile('/VELQOAlti.INI', {encoding: 'utf8'});")
    finally:
        proc.stop()


@pytest.mark.parametrize("kind", ["chromium", "firefox"])
def test_a_browser_without_webgl_gets_a_line_not_the_window_error(session, kind):
    proc, port = page_server(session, 4560, 16212)
    try:
        without_webgl = (browser.Browser(SIZE, SIZE, args=["--disable-3d-apis"]) if kind == "chromium"
                         else firefox.Firefox(session.env, SIZE, SIZE,
                                              preferences={"webgl.disabled": True,
                                                           "webgl.force-enabled": False}))
        with without_webgl as plain:
            plain.open(f"http://127.0.0.1:{port}/")
            harness.wait_until(lambda: page_state(plain)["state"] == "no-webgl", 60,
                               "the page to find no WebGL")
            state = page_state(plain)
            assert state["nowebgl"] and not state["loading"] and not state["notice"], state
            assert not state["canvasVisible"] and state["canvasBox"][2] == 0, state
            assert plain.script("return document.getElementById('nowebgl').textContent") == \
                "this browser cannot draw the gauge: WebGL is off or missing"
    finally:
        proc.stop()


def wheel_up(page):
    left, top, width, height, _ = page.canvas_box()
    page.cdp("Input.dispatchMouseEvent", {"type": "mouseWheel", "x": left + width / 2,
                                          "y": top + height / 2, "deltaX": 0, "deltaY": -100})


def test_a_refused_knob_says_so_on_the_page(session, page):
    # Nobody may write: the server answers the knob's write with 0 and changes nothing.
    proc, port = session.start_server("--web", browser.web_page_dir(), "--altitude", "12345",
                                      "--pressure", "16208", "--allow-writes", "none")
    try:
        page.open(f"http://127.0.0.1:{port}/")
        wait_browser_values(page, 12345, 16208)
        assert not page_state(page)["notice"]
        wheel_up(page)
        harness.wait_until(lambda: page_state(page)["notice"], 30, "the notice of the refusal")
        assert page_state(page)["noticeText"].startswith(
            "this device may not set the pressure: start the server with --allow-writes")
        assert "refused" in proc.stderr_text()
        # The notice goes after a few seconds; the gauge still shows the server's setting.
        harness.wait_until(lambda: not page_state(page)["notice"], 30, "the notice to go")
        wait_browser_values(page, 12345, 16208)
    finally:
        proc.stop()



def click(page, x, y):
    for kind in ("mousePressed", "mouseReleased"):
        page.cdp("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                              "clickCount": 1})


def test_the_screen_is_kept_awake_at_a_lan_address_after_a_tap(tmp_path):
    # A namespace of the test's own, where 10.77.0.1 is an address of this computer that is
    # not loopback: the page there is no secure context, so no wake lock; a tap starts the
    # video instead.
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    run = subprocess.Popen(
        unshare + [sys.executable, str(Path(__file__).with_name("lan_page.py")), "10.77.0.1",
                   str(harness.server_program("linux")), browser.web_page_dir()],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        out, err = run.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        # SIGTERM lets it end its browser and server on the way out.
        run.terminate()
        try:
            out, err = run.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            run.kill()
            out, err = run.communicate()
        pytest.fail(f"the LAN page run did not end within 300 s; stderr:\n{err[-3000:]}")
    assert run.returncode == 0, err[-3000:]
    seen = json.loads(out.strip().splitlines()[-1])
    assert seen == {"secure": False, "before": "none", "after": "video", "state": "running"}, seen


def test_settings_sheet_writes_the_configuration_and_the_page_follows_it(session, page):
    proc, port = session.start_server("--web", browser.web_page_dir(), "--altitude", "12345",
                                      "--pressure", "16208", "--allow-writes", "127.0.0.1")
    key = "tavro:/VELQOAlti.INI"
    try:
        page.open(f"http://127.0.0.1:{port}/")
        wait_browser_values(page, 12345, 16208)
        # At 127.0.0.1 the page is a secure context: the browser's wake lock holds the screen.
        harness.wait_until(lambda: page.script("return document.body.dataset.awake") ==
                           "wakelock", 30, "the wake lock")
        # A long press on the gauge opens the sheet, showing what the file holds.
        left, top, width, height, _ = page.canvas_box()
        x, y = left + width * 0.7, top + height * 0.3
        page.cdp("Input.dispatchMouseEvent", {"type": "mousePressed", "x": x, "y": y,
                                              "button": "left", "clickCount": 1})
        harness.wait_until(lambda: not page.script(
            "return document.getElementById('settings').hidden"), 30, "the settings sheet")
        page.cdp("Input.dispatchMouseEvent", {"type": "mouseReleased", "x": x, "y": y,
                                              "button": "left", "clickCount": 1})
        assert page.script("var f = document.getElementById('settings').elements;"
                           "return [f.fps.value, f.nodataflag.checked, f.knob.checked,"
                           "  f.keepscreenon.checked];") == ["30", True, True, True]
        page.script("var f = document.getElementById('settings').elements;"
                    "f.fps.value = '10'; f.nodataflag.checked = false; f.knob.checked = false;"
                    "f.keepscreenon.checked = false;"
                    "document.getElementById('settings').requestSubmit();")
        # Saved, the page starts again with the file as the gauge reads it.
        wait_browser_values(page, 12345, 16208)
        ini = page.script("return localStorage.getItem(arguments[0]);", key)
        values = {line.split("=")[0]: line.split("=")[1] for line in ini.splitlines() if "=" in line}
        assert {k: values.get(k) for k in ("USELAN", "FPS", "NODATAFLAG", "KNOB", "KEEPSCREENON")} \
            == {"USELAN": "Y", "FPS": "10", "NODATAFLAG": "N", "KNOB": "N", "KEEPSCREENON": "N"}, ini
        assert ini.count("[DISPLAY]") == 1 and ini.count("[BROWSER]") == 1, ini

        # The knob off: a wheel notch sends nothing, however many requests follow it.
        def requests():
            return sum(g["requests"] for g in status(port)["gauges"])
        wheel_up(page)
        after_wheel = requests()
        harness.wait_until(lambda: requests() >= after_wheel + 20, 60, "20 more requests")
        assert "816,2,6" not in proc.stderr_text()
        # Keeping the screen on off: a tap holds nothing.
        click(page, x, y)
        harness.wait_until(lambda: not page.script(
            "return document.getElementById('open-settings').hidden"), 30, "the tap")
        assert page.script("return document.body.dataset.awake") == "none"
    finally:
        proc.stop()
    try:
        # The flag off: no server, and the gauge shows 0 without it.
        wait_browser_values(page, 0, 0, flag=False)
    finally:
        page.script("window.localStorage.clear();")


def test_the_gauge_follows_a_rotation_of_the_screen(session):
    proc, port = page_server(session, 12345, 16212)

    def shows_the_values(page, side):
        image = page.canvas_capture()
        return image.size == (side, side) and gauge_pixels.score_against(
            image, gauge_pixels.reference_image(12345, 16212, size=(side, side))) < BROWSER_THRESHOLD
    try:
        with browser.Browser(300, 500) as phone:
            phone.open(f"http://127.0.0.1:{port}/")
            harness.wait_until(lambda: shows_the_values(phone, 300), VALUE_TIMEOUT,
                               "the portrait gauge")
            assert phone.canvas_box()[:4] == [0, 100, 300, 300]
            # Turned on its side (a screen of another shape): a larger square, drawn anew at
            # its size and centred across the other way.
            phone.cdp("Emulation.setDeviceMetricsOverride",
                      {"width": 600, "height": 400, "deviceScaleFactor": 1, "mobile": False})
            harness.wait_until(lambda: phone.canvas_box()[:4] == [100, 0, 400, 400], 30,
                               "the canvas to follow")
            harness.wait_until(lambda: shows_the_values(phone, 400), VALUE_TIMEOUT,
                               "the landscape gauge")
    finally:
        proc.stop()


def test_settings_sheet_chooses_the_lighting_and_the_page_follows_it(session, page):
    proc, port = session.start_server("--web", browser.web_page_dir(), "--altitude", "12345",
                                      "--pressure", "16208", "--lights", "on")
    key = "tavro:/VELQOAlti.INI"

    def save(lighting, night, tint):
        page.script("document.getElementById('open-settings').click();")
        harness.wait_until(lambda: not page.script(
            "return document.getElementById('settings').hidden"), 30, "the settings sheet")
        page.script("var f = document.getElementById('settings').elements;"
                    "f.lighting.value = arguments[0]; f.night.value = arguments[1];"
                    "f.nighttint.value = arguments[2];"
                    "document.getElementById('settings').requestSubmit();", lighting, night, tint)

    def stored():
        ini = page.script("return localStorage.getItem(arguments[0]);", key)
        values = {line.split("=")[0]: line.split("=")[1] for line in ini.splitlines() if "=" in line}
        return {k: values.get(k) for k in ("LIGHTS", "LIGHTMODE", "NIGHT", "NIGHTTINT")}
    try:
        page.open(f"http://127.0.0.1:{port}/")
        # The server's panel lights are on: the night level of the defaults.
        wait_browser_values(page, 12345, 16208, light=35)
        # The sheet shows the defaults, with every step of the level to choose from.
        page.script("document.getElementById('open-settings').click();")
        assert page.script("var f = document.getElementById('settings').elements;"
                           "return [f.lighting.value, f.night.value, f.nighttint.value,"
                           "  f.night.options.length];") == ["SIM", "35", "WHITE", 20]
        page.script("document.getElementById('settings').hidden = true;")

        for lighting, night, tint, light, values in [
                ("DAY", "35", "WHITE", 100,
                 {"LIGHTS": "Y", "LIGHTMODE": "DAY", "NIGHT": "35", "NIGHTTINT": "WHITE"}),
                ("SIM", "60", "RED", 60,
                 {"LIGHTS": "Y", "LIGHTMODE": "SIM", "NIGHT": "60", "NIGHTTINT": "RED"}),
                ("OFF", "60", "RED", 100,
                 {"LIGHTS": "N", "LIGHTMODE": "SIM", "NIGHT": "60", "NIGHTTINT": "RED"})]:
            save(lighting, night, tint)
            # Saved, the page starts again with the file as the gauge reads it.
            wait_browser_values(page, 12345, 16208, light=light, tint=tint.lower())
            assert stored() == values
    finally:
        page.script("window.localStorage.clear();")
        proc.stop()

"""The gauge in a browser, end to end: headless Chromium loads the page from the real cockpit
server (Linux, and the Windows build under Wine) with the demo source at fixed values, and the
canvas is read back and compared with the native renderer's frame of the same values
(gauge_pixels, the reader of the native render tests).

SwiftShader (Chromium) and llvmpipe (the native reference) rasterise and filter the same
geometry and textures a little differently along edges (measured: a worst 10 x 10 block differs
by about 1.5 of 255 on average): the browser frame is held to the native tests' own threshold,
which a wrong counter digit, a wrong pressure digit or the needle a few degrees off exceed many
times over.
"""

import json
import urllib.request

import pytest

import browser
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


def wait_browser_values(page, altitude, pressure_setting, timeout=VALUE_TIMEOUT, flag=False):
    """Polls the canvas until it shows the values (with the no-data flag, or without); the
    score it reached."""
    scores = []

    def check():
        image = page.canvas_capture()
        if image.size != (SIZE, SIZE):
            return False
        score = gauge_pixels.score_against(
            image, gauge_pixels.reference_image(altitude, pressure_setting, size=(SIZE, SIZE),
                                                flag=flag))
        scores.append(round(score, 1))
        return score < BROWSER_THRESHOLD
    try:
        harness.wait_until(check, timeout, f"the browser gauge to show {altitude} ft, "
                           f"{pressure_setting}/16 mb", interval=0.3)
    except TimeoutError as error:
        raise TimeoutError(f"{error}; last scores {scores[-5:]}") from None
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


# altitude, pressure setting (16ths of a millibar): the counter and both pressure readouts,
# a drum half way through its roll (the 20-ft drum between 40 and 60), and the negative flag.
CASES = [
    (12345, 16212),
    (27950, 15900),
    (350, 16500),
    (-850, 16212),
]


@pytest.mark.parametrize("altitude,pressure", CASES)
def test_page_shows_the_values_like_the_native_frame(session, page, altitude, pressure):
    proc, port = page_server(session, altitude, pressure)
    try:
        page.open(f"http://127.0.0.1:{port}/")
        wait_browser_values(page, altitude, pressure)
        gauges = status(port)["gauges"]
        assert [g["kind"] for g in gauges] == ["browser"], gauges
    finally:
        proc.stop()


def test_page_follows_the_server_through_a_restart(session, page):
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


def test_settings_are_kept_in_the_browser_across_a_reload(session, page):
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
        assert document["source"] == {"name": "demo", "state": "values"}
        assert {"item": "13092,4,1", "value": 12345} in document["items"]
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

"""The server's status for a person (/status) and for scripts (/status.json), against the real
server: whether the source's simulator is connected apart from whether it has values (the
stand-in simulator there or not), the gauges' items listed before any peer's junk (Linux and
the Windows server under Wine), documents shared between requests at most twice a second, and
the page on a phone in headless Chromium: readable at the phone's width, renewed in place,
the browser gauge with its own name, a peer's name shown as text, something useful without
JavaScript."""

import http.client
import json
import socket
import threading
import time

import pytest

import browser
import harness

ALTITUDE, PRESSURE = 12345, 16212
# What /status.json had before it named the simulator's link, the gauges' browsers and the
# items: scripts read these.
OLD_FIELDS = {"document": {"version", "uptime_seconds", "source", "gauges", "items"},
              "source": {"name", "state"},
              "gauge": {"id", "kind", "peer", "connected_seconds", "requests",
                        "requests_per_second"},
              "item": {"item", "value"}}


def fetch(port, path="/status.json"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        assert response.status == 200, (path, response.status)
        return response.read()
    finally:
        connection.close()


def status(port):
    return json.loads(fetch(port))


def query_socket(port) -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def gauge_items(document, items):
    return {i["item"]: i for i in document["items"] if i["item"] in items}


def test_the_simulators_link_is_told_apart_from_its_values(session):
    proc, port = session.start_server("--source", "sim")
    host = None
    try:
        source = status(port)["source"]
        assert (source["state"], source["connected"], source["newest_value_age_seconds"]) == \
            ("no values", False, None), source
        assert "no simulator window" in source["link"]

        # The simulator comes and no gauge asks yet: connected, and still no values.
        host = harness.start_sim_host(session, "linux", "--fixed", "4321", str(1002 * 16))
        source = harness.wait_until(lambda: (s := status(port)["source"])["connected"] and s,
                                    30, "the link open in the status")
        assert source["state"] == "no values" and "no gauge asks" in source["link"], source

        gauge = query_socket(port)
        harness.wait_until(lambda: harness.ask_value(gauge, b"13092,4,1\0") == 4321, 30,
                           "the altitude through the server")
        document = harness.wait_until(
            lambda: (d := status(port))["source"]["state"] == "values" and d, 30, "values")
        assert 0 <= document["source"]["newest_value_age_seconds"] < 30
        altitude = gauge_items(document, {"13092,4,1"})["13092,4,1"]
        assert (altitude["name"], altitude["reading"], altitude["unit"], altitude["holders"]) == \
            ("altitude", 4321, "ft", 1)

        # The simulator goes: not connected at once, while its last values are still held.
        host.stop()
        host = None
        harness.ask_value(gauge, b"13092,4,1\0")
        source = harness.wait_until(lambda: not (s := status(port)["source"])["connected"] and s,
                                    30, "the link closed in the status")
        assert source["newest_value_age_seconds"] is not None
        gauge.close()
    finally:
        if host:
            host.stop()
        proc.stop()


def test_the_gauges_items_come_before_any_peers_junk(session, gauges, target, tmp_path):
    proc, port = session.start_server("--altitude", str(ALTITUDE), "--pressure", str(PRESSURE),
                                      target=target)
    peers = []
    try:
        # Five connections ask for 64 items each that no gauge shows, before the gauge comes.
        for peer in range(5):
            sock = query_socket(port)
            requests = b"".join(f"{100000 + peer * 1000 + i * 8},4,1\0".encode()
                                for i in range(64))
            sock.sendall(requests)
            replies = b""
            while replies.count(b"\0") < 64:
                replies += sock.recv(4096)
            peers.append(sock)
        harness.start_network_gauge(session, gauges, tmp_path, port, size=200)

        def listed():
            document = status(port)
            items = gauge_items(document, {"13092,4,1", "816,2,6"})
            return len(items) == 2 and all(i["value"] is not None for i in items.values()) \
                and (document, items)
        document, items = harness.wait_until(listed, 60, "the gauge's items in the status")
        assert len(document["items"]) == 256
        assert items["816,2,6"]["reading"] == PRESSURE / 16 and items["816,2,6"]["holders"] == 1
        assert [g["kind"] for g in document["gauges"]].count("native") == 6
        # The rest shared among the five.
        for peer in range(5):
            mine = {f"{100000 + peer * 1000 + i * 8},4,1" for i in range(64)}
            assert sum(i["item"] in mine for i in document["items"]) >= 50, peer
        assert b"<td>pressure setting</td><td>1013.25 hPa" in fetch(port, "/status")
    finally:
        for sock in peers:
            sock.close()
        proc.stop()


def test_documents_are_shared_and_built_at_most_twice_a_second(session, target):
    proc, port = session.start_server("--altitude", str(ALTITUDE), target=target)
    try:
        answers = []
        lock = threading.Lock()
        started = time.monotonic()
        until = started + 2.5

        def client():
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                while time.monotonic() < until:
                    connection.request("GET", "/status.json")
                    body = connection.getresponse().read()
                    with lock:
                        answers.append(body)
            finally:
                connection.close()
        clients = [threading.Thread(target=client) for _ in range(4)]
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join()
        elapsed = time.monotonic() - started
        builds = {json.loads(body)["uptime_seconds"] for body in answers}
        # One build per half second at most (and one more for where the run began); between
        # builds every request got the same bytes.
        assert len(set(answers)) == len(builds)
        assert 2 <= len(builds) <= elapsed / 0.5 + 2, (len(builds), elapsed)
        assert len(answers) > 2 * len(builds)
        # A request after a quiet half second gets a new document, never the last one.
        last = max(builds)
        harness.wait_until(lambda: status(port)["uptime_seconds"] > last, 30, "a new document")
    finally:
        proc.stop()


@pytest.fixture
def phone():
    """Chromium at a phone's viewport: 390 x 844 CSS pixels at 3 device pixels each."""
    with browser.Browser(390, 844) as b:
        b.cdp("Emulation.setDeviceMetricsOverride",
              {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
        yield b


def test_the_page_on_a_phone_renews_itself_in_place(session, phone):
    proc, port = session.start_server("--web", browser.web_page_dir(), "--altitude",
                                      str(ALTITUDE), "--pressure", str(PRESSURE))
    peer = None
    try:
        with browser.Browser(400, 400) as tablet:
            tablet.open(f"http://127.0.0.1:{port}/")
            own_name = tablet.script("return navigator.userAgent")
            harness.wait_until(lambda: status(port)["gauges"], 60, "the browser gauge")
            phone.open(f"http://127.0.0.1:{port}/status")
            # Laid out at the phone's width, not at a desktop's.
            assert phone.script("return document.documentElement.clientWidth") == 390
            phone.script("window.loadedOnce = true")

            # A peer whose name for itself is markup, then a native gauge: both appear without
            # a reload, the name as text.
            peer = harness.open_websocket(
                port, 'User-Agent: <img src=x onerror="window.hurt=1"><b>bold</b>\r\n')
            native = query_socket(port)
            harness.ask_value(native, b"13092,4,1\0")

            def shown():
                text = phone.script("return document.getElementById('gauges').textContent")
                return "native" in text and "<b>bold</b>" in text and text
            text = harness.wait_until(shown, 30, "the new gauges on the page")
            assert own_name in text
            assert phone.script("return window.loadedOnce === true && !window.hurt && "
                                "document.querySelectorAll('#gauges img, #gauges b').length") == 0
            items = phone.script("return document.getElementById('items').textContent")
            assert "altitude" in items and "12,345 ft" in items
            document = status(port)
            assert OLD_FIELDS["document"] <= document.keys()
            assert OLD_FIELDS["source"] <= document["source"].keys()
            for gauge in document["gauges"]:
                assert OLD_FIELDS["gauge"] <= gauge.keys(), gauge
            browsers = [g for g in document["gauges"] if g["kind"] == "browser"]
            assert sorted(g["user_agent"] for g in browsers) == \
                sorted([own_name, '<img src=x onerror="window.hurt=1"><b>bold</b>'])
            assert all(g["connected_since"].endswith("Z") for g in document["gauges"])
            for item in document["items"]:
                assert OLD_FIELDS["item"] <= item.keys(), item
            native.close()

        # The server goes: the page says so instead of showing the last values as if current.
        proc.stop()
        harness.wait_until(
            lambda: "did not answer" in phone.script(
                "return document.getElementById('updated').textContent"), 30,
            "the page to tell the server is gone")
    finally:
        if peer:
            peer.close()
        proc.stop()


def test_the_page_without_javascript_says_what_the_server_does(session, phone):
    proc, port = session.start_server("--altitude", str(ALTITUDE), "--pressure", str(PRESSURE))
    try:
        gauge = query_socket(port)
        harness.ask_value(gauge, b"816,2,6\0")
        phone.cdp("Emulation.setScriptExecutionDisabled", {"value": True})
        phone.open(f"http://127.0.0.1:{port}/status")
        body = phone.script("return document.body.innerText")
        for part in ("Simulator: connected", "Values: yes", "native", "pressure setting",
                     "1013.25 hPa", "reloads itself every 5 s"):
            assert part in body, (part, body)
        gauge.close()
    finally:
        proc.stop()

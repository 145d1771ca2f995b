"""Network mode end to end: the real gauge (Linux build, and the Windows build under Wine)
against the cockpit server (demo source) on 127.0.0.1 — the titles while the server is away and
after it comes, the server's values on the gauge read back from its pixels, a server that dies mid-flight and
comes back, and a reply that is not a number."""

import os
import subprocess
import time
from pathlib import Path

import pytest

import gauge_pixels
import harness

NETWORK_TITLE = "TAVRO ALTIMETER v1.2 - Freeware [NETWORK]"
CONNECTING_TITLE = "TAVRO ALTIMETER v1.2 - [CONNECTING...]"
RECONNECTED_TITLE = "TAVRO ALTIMETER v1.2 - [NETWORK]"

# Generous: a loaded 2-core machine, and Wine's start-up.
START_TIMEOUT = 120
CHANGE_TIMEOUT = 60


def server_path() -> Path:
    return Path(os.environ["TAVRO_LINUX_BUILD"]) / "server" / "cockpit-server"


def start_server(session, *options, port=0):
    """Starts the cockpit server (demo source) on 127.0.0.1 and returns (process, port)."""
    proc = session.start_program("linux", [server_path(), "--listen", "127.0.0.1",
                                           "--port", port, *options])

    def listening():
        if proc.poll() is not None:
            raise RuntimeError(f"cockpit-server ended: {proc.stderr_text()}")
        for line in proc.stdout_text().splitlines():
            if line.startswith("listening on "):
                return int(line.rsplit(":", 1)[1])
        return None
    return proc, harness.wait_until(listening, 30, "the cockpit server to listen")


def free_port(session) -> int:
    """A port on 127.0.0.1 that nothing listens on (the system picked it a moment ago)."""
    proc, port = start_server(session)
    proc.stop()
    return port


def network_ini(port: int) -> str:
    return ("[LAN]\nUSELAN=Y\nVELQOSERVER=127.0.0.1\nVELQOPORT=%d\n"
            "[WINDOW]\nX=40\nY=40\n[WINSIZE]\nWIDTH=400\nHEIGHT=400\n"
            "[WINBORDER]\nACTIVE=N\n" % port)


def wait_title(gauge, title, timeout=CHANGE_TIMEOUT):
    seen = []

    def check():
        if gauge.proc.poll() is not None:
            raise RuntimeError(f"the gauge ended with status {gauge.proc.returncode}; "
                               f"stderr:\n{gauge.stderr()[-2000:]}")
        wid = gauge.window()
        name = gauge.session.window_name(wid) if wid else None
        if name and (not seen or seen[-1] != name):
            seen.append(name)
        return name == title
    try:
        harness.wait_until(check, timeout, f"the title {title!r}", interval=0.2)
    except TimeoutError as error:
        raise TimeoutError(f"{error}; titles seen: {seen}") from None


def wait_values(gauge, altitude, pressure_setting, timeout=CHANGE_TIMEOUT, flag=False):
    """Polls the gauge's picture until it shows the values (with the no-data flag, or
    without)."""
    scores = []

    def check():
        if gauge.proc.poll() is not None:
            raise RuntimeError(f"the gauge ended with status {gauge.proc.returncode}")
        try:
            image = gauge.capture_client()
        except Exception:  # the window may be between two states
            return False
        ok, score = gauge_pixels.gauge_matches(image, altitude, pressure_setting, flag=flag)
        scores.append(round(score, 1))
        return ok
    try:
        harness.wait_until(check, timeout, f"the gauge to show {altitude} ft, "
                           f"{pressure_setting}/16 mb{' and the flag' if flag else ''}",
                           interval=0.5)
    except TimeoutError as error:
        raise TimeoutError(f"{error}; last scores {scores[-5:]}") from None


def start_gauge(session, gauges, tmp_path, target, port):
    run_dir = session.make_run_dir(tmp_path, target, network_ini(port))
    gauge = gauges(target, run_dir)
    gauge.wait_window(START_TIMEOUT)
    return gauge


def test_titles_follow_a_server_that_starts_late(session, gauges, tmp_path, target):
    port = free_port(session)
    gauge = start_gauge(session, gauges, tmp_path, target, port)
    # The first connection failed during the creation; the loop's attempts say so.
    wait_title(gauge, CONNECTING_TITLE, START_TIMEOUT)
    time.sleep(1)  # many attempts later it still says so
    assert gauge.title() == CONNECTING_TITLE
    wait_values(gauge, 0, 0, flag=True)  # no data: the flag

    server, _ = start_server(session, "--altitude", "3500", "--pressure", "16208", port=port)
    wait_title(gauge, RECONNECTED_TITLE)
    wait_values(gauge, 3500, 16208)
    assert gauge.proc.poll() is None
    server.stop()


def test_gauge_shows_the_server_values(session, gauges, tmp_path, target):
    server, port = start_server(session, "--altitude", "-250", "--pressure", "15968")
    gauge = start_gauge(session, gauges, tmp_path, target, port)
    assert gauge.title() == NETWORK_TITLE
    wait_values(gauge, -250, 15968)
    geometry = gauge.client_geometry()
    assert (geometry.width, geometry.height) == (400, 400)
    server.stop()


def test_server_killed_mid_flight_and_restarted(session, gauges, tmp_path, target):
    server, port = start_server(session, "--altitude", "3500", "--pressure", "16208")
    gauge = start_gauge(session, gauges, tmp_path, target, port)
    wait_values(gauge, 3500, 16208)

    server.stop()  # killed: the connection ends under a running gauge
    wait_title(gauge, CONNECTING_TITLE)
    wait_values(gauge, 0, 0, flag=True)
    assert gauge.proc.poll() is None

    server, _ = start_server(session, "--altitude", "7200", "--pressure", "16400", port=port)
    wait_title(gauge, RECONNECTED_TITLE)
    wait_values(gauge, 7200, 16400)
    assert gauge.proc.poll() is None
    server.stop()


def test_reply_that_is_not_a_number_ends_the_program(session, gauges, tmp_path, target):
    server, port = start_server(session, "--bad-reply", "abc", "--fault-after", "20")
    gauge = start_gauge(session, gauges, tmp_path, target, port)
    box = gauge.message_box("Application Error", START_TIMEOUT)
    text = harness.wait_until(box.text, 30, "the text of the error box")
    assert "EConvertError" in text
    assert "'abc' is not a valid floating point value." in text
    box.dismiss()
    assert gauge.wait_exit(60) == 1
    server.stop()


def _exchange(sock, request: bytes, timeout=10.0) -> bytes:
    """Sends one request and returns the first delivery of the answer ("" when closed)."""
    sock.settimeout(timeout)
    sock.sendall(request)
    return sock.recv(4096)


def test_server_fault_options(session):
    import socket

    server, port = start_server(session, "--altitude", "3500", "--pressure", "16208")
    first = socket.create_connection(("127.0.0.1", port), timeout=10)
    second = socket.create_connection(("127.0.0.1", port), timeout=10)
    # Two clients at once, answered in turn; an unknown item is 0.
    assert _exchange(first, b"13092,4,1\0") == b"3500\0"
    assert _exchange(second, b"816,2,6\0") == b"16208\0"
    assert _exchange(first, b"1,1,1\0") == b"0\0"
    first.close()
    second.close()
    server.stop()

    faults = [
        (("--double-reply",), b"3500\x000\0"),
        (("--bad-reply", "abc"), b"abc\0"),
        (("--close",), b""),
    ]
    for options, answer in faults:
        server, port = start_server(session, "--altitude", "3500", "--fault-after", "1", *options)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            assert _exchange(sock, b"13092,4,1\0") == b"3500\0", options
            assert _exchange(sock, b"13092,4,1\0") == answer, options
        server.stop()

    server, port = start_server(session, "--delay-ms", "700")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        started = time.monotonic()
        reply = _exchange(sock, b"13092,4,1\0")
        assert time.monotonic() - started >= 0.65
        assert reply.endswith(b"\0") and int(reply[:-1]) in range(-300, 12001)
    server.stop()


@pytest.fixture(scope="module")
def german_locale(tmp_path_factory):
    """A locale with a decimal comma, made for these tests (glibc, and Wine through it, looks in
    LOCPATH first), so that the machine need not have it installed."""
    directory = tmp_path_factory.mktemp("locale")
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(directory / "de_DE.UTF-8")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    return {"LOCPATH": str(directory), "LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8"}


def test_a_reply_with_the_users_decimal_comma_is_read(session, gauges, tmp_path, target,
                                                      german_locale):
    # A server that writes the separator of its own regional settings: the gauge, whose user
    # has the same, reads it. (The point is read whatever the locale: every other test.)
    server, port = start_server(session, "--bad-reply", "3500,25", "--fault-after", "0")
    run_dir = session.make_run_dir(tmp_path, target, network_ini(port))
    gauge = gauges(target, run_dir, german_locale)
    gauge.wait_window(START_TIMEOUT)
    wait_values(gauge, 3500, 3500)
    assert gauge.proc.poll() is None
    server.stop()

    # In a locale with a decimal point the same reply is no number.
    server, port = start_server(session, "--bad-reply", "3500,25", "--fault-after", "0")
    run_dir = session.make_run_dir(tmp_path / "point", target, network_ini(port))
    gauge = gauges(target, run_dir, {"LC_ALL": "C", "LANG": "C"})
    box = gauge.message_box("Application Error", START_TIMEOUT)
    text = harness.wait_until(box.text, 30, "the text of the error box")
    assert "'3500,25' is not a valid floating point value." in text
    box.dismiss()
    assert gauge.wait_exit(60) == 1
    server.stop()

"""Network mode end to end: the real gauge (Linux build, and the Windows build under Wine)
against the cockpit server (demo source) on 127.0.0.1 — the titles while the server is away and
after it comes, the server's values on the gauge read back from its pixels, a server that dies mid-flight and
comes back, and a reply that is not a number."""

import subprocess
import time

import pytest

import harness
from harness import (CHANGE_TIMEOUT, CONNECTING_TITLE, NETWORK_TITLE, RECONNECTED_TITLE,
                     START_TIMEOUT, network_ini, start_network_gauge, wait_title, wait_values)


def wait_title_writes(gauge, count, timeout=CHANGE_TIMEOUT):
    """Waits until the gauge has set its window's title `count` more times (each failed
    connection attempt sets it again), as the X server reports the property's changes."""
    spy = gauge.session.start_program("linux", ["xprop", "-id", str(gauge.window()), "-spy",
                                                "WM_NAME"])
    try:
        # xprop prints the value once at the start and again at every change.
        harness.wait_until(lambda: spy.stdout_text().count("\n") > count, timeout,
                           f"{count} more writes of the title")
    finally:
        spy.stop()


def test_titles_follow_a_server_that_starts_late(session, gauges, tmp_path, target):
    with harness.ReservedPort() as reserved:  # no server there, and no other program either
        gauge = start_network_gauge(session, gauges, tmp_path, reserved.port, target)
        # The first connection failed during the creation; the loop's attempts say so.
        wait_title(gauge, CONNECTING_TITLE, START_TIMEOUT)
        wait_title_writes(gauge, 5)  # many attempts later it still says so
        assert gauge.title() == CONNECTING_TITLE
        wait_values(gauge, 0, 0, flag=True)  # no data: the flag

        server, _ = session.start_server("--altitude", "3500", "--pressure", "16208",
                                         port=reserved.port)
        wait_title(gauge, RECONNECTED_TITLE)
        wait_values(gauge, 3500, 16208)
        assert gauge.proc.poll() is None
        server.stop()


def test_gauge_shows_the_server_values(session, gauges, tmp_path, target):
    server, port = session.start_server("--altitude", "-250", "--pressure", "15968")
    gauge = start_network_gauge(session, gauges, tmp_path, port, target)
    assert gauge.title() == NETWORK_TITLE
    wait_values(gauge, -250, 15968)
    geometry = gauge.client_geometry()
    assert (geometry.width, geometry.height) == (400, 400)
    server.stop()


def test_server_killed_mid_flight_and_restarted(session, gauges, tmp_path, target):
    # The port stays reserved while the server is away, for the restarted one.
    with harness.ReservedPort() as reserved:
        server, port = session.start_server("--altitude", "3500", "--pressure", "16208",
                                            port=reserved.port)
        gauge = start_network_gauge(session, gauges, tmp_path, port, target)
        wait_values(gauge, 3500, 16208)

        server.stop()  # killed: the connection ends under a running gauge
        wait_title(gauge, CONNECTING_TITLE)
        wait_values(gauge, 0, 0, flag=True)
        assert gauge.proc.poll() is None

        server, _ = session.start_server("--altitude", "7200", "--pressure", "16400", port=port)
        wait_title(gauge, RECONNECTED_TITLE)
        wait_values(gauge, 7200, 16400)
        assert gauge.proc.poll() is None
        server.stop()


def test_reply_that_is_not_a_number_ends_the_program(session, gauges, tmp_path, target):
    server, port = session.start_server("--bad-reply", "abc", "--fault-after", "20")
    gauge = start_network_gauge(session, gauges, tmp_path, port, target)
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

    server, port = session.start_server("--altitude", "3500", "--pressure", "16208")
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
        server, port = session.start_server("--altitude", "3500", "--fault-after", "1", *options)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            assert _exchange(sock, b"13092,4,1\0") == b"3500\0", options
            assert _exchange(sock, b"13092,4,1\0") == answer, options
        server.stop()

    server, port = session.start_server("--delay-ms", "700")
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
                                                      german_locale, extra_env):
    # A server that writes the separator of its own regional settings: the gauge, whose user
    # has the same, reads it. (The point is read whatever the locale: every other test.)
    # Under Wine in a prefix of the test's own: every Wine program that starts writes its
    # locale's regional settings into its prefix's registry, where the gauge reads the
    # separator, so a program of another test starting in a shared prefix meanwhile would
    # give the gauge its separator (and the German one would reach the other test's programs).
    # The server gives that reply to every request, the lights word's too, where 3500 has the
    # panel lights' bit: the gauge does not read the lights (LIGHTS=N) and keeps the day picture.
    own_prefix = extra_env or {}
    server, port = session.start_server("--bad-reply", "3500,25", "--fault-after", "0")
    run_dir = session.make_run_dir(tmp_path, target,
                                   network_ini(port) + "[DISPLAY]\nLIGHTS=N\n")
    gauge = gauges(target, run_dir, {**german_locale, **own_prefix})
    gauge.wait_window(START_TIMEOUT)
    wait_values(gauge, 3500, 3500)
    assert gauge.proc.poll() is None
    server.stop()

    # In a locale with a decimal point the same reply is no number.
    server, port = session.start_server("--bad-reply", "3500,25", "--fault-after", "0")
    run_dir = session.make_run_dir(tmp_path / "point", target, network_ini(port))
    gauge = gauges(target, run_dir, {"LC_ALL": "C", "LANG": "C", **own_prefix})
    box = gauge.message_box("Application Error", START_TIMEOUT)
    text = harness.wait_until(box.text, 30, "the text of the error box")
    assert "'3500,25' is not a valid floating point value." in text
    box.dismiss()
    assert gauge.wait_exit(60) == 1
    server.stop()

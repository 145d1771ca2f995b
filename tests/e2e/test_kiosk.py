"""The Linux gauge on an X server without a window manager (a kiosk panel): a click gives a gauge
the keys, and a window with border, which nothing frames there, is stored as it is shown."""

import pytest

import gauge_pixels
import harness
from harness import Geometry


@pytest.fixture(scope="module")
def session():
    with harness.Session(window_manager=False) as s:
        yield s


def click(session, gauge):
    """A click in the gauge's window, then the wait until the gauge has taken the keys: it takes
    them itself when it handles the click, which a loaded machine may be slow to do."""
    wid = gauge.wait_window()
    client = gauge.client_geometry()
    session.xdotool("mousemove", client.x + client.width // 2, client.y + client.height // 2)
    session.xdotool("click", "1")
    harness.wait_until(
        lambda: session.xdotool("getwindowfocus", check=False).strip() == str(wid), 60,
        "the clicked gauge to have the keys")


def test_a_click_gives_the_gauge_the_keys(session, gauges, tmp_path):
    first = gauges("linux", session.make_run_dir(
        tmp_path / "a", "linux", "[WINDOW]\r\nX=0\r\nY=0\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=300\r\n"
        "[WINBORDER]\r\nACTIVE=N\r\n"))
    first.wait_window()
    second = gauges("linux", session.make_run_dir(
        tmp_path / "b", "linux", "[WINDOW]\r\nX=400\r\nY=0\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=300\r\n"
        "[WINBORDER]\r\nACTIVE=N\r\n"))
    second.wait_window()
    # The gauge started last has the keys; a click hands them to the other, and Escape, typed
    # to whichever window has the focus, ends that one alone.
    click(session, first)
    session.xdotool("key", "Escape")
    assert first.wait_exit() == 0
    assert second.proc.poll() is None
    # With the other gone, a click gives the keys back to this one.
    click(session, second)
    session.xdotool("key", "Escape")
    assert second.wait_exit() == 0


def test_a_window_with_border_is_stored_as_shown(session, gauges, tmp_path):
    ini = ("[WINDOW]\r\nX=100\r\nY=120\r\n[WINSIZE]\r\nWIDTH=400\r\nHEIGHT=397\r\n"
           "[WINBORDER]\r\nACTIVE=Y\r\n")
    run_dir = session.make_run_dir(tmp_path, "linux", ini)
    gauge = gauges("linux", run_dir)
    # Nothing draws a frame: the window is all client area, at the stored place and size.
    gauge.wait_geometry(lambda g: g == Geometry(100, 120, 400, 397), kind="client")
    gauge.key("F11")
    gauge.key("Right")
    gauge.wait_geometry(lambda g: g == Geometry(101, 120, 400, 397), kind="client")
    gauge.key("Down")
    gauge.wait_geometry(lambda g: g == Geometry(101, 121, 400, 397), kind="client")
    # Moves stored after the steps (the guard is clear) are the window's own place.
    gauge.key("F11")
    harness.wait_until(lambda: gauge_pixels.gauge_matches(gauge.capture_client(), 0, 0,
                                                          flag=True)[0], 60, "the overlay to go")
    gauge.key("Escape", ends_program=True)
    assert gauge.wait_exit() == 0
    stored = {("WINDOW", "X"): "101", ("WINDOW", "Y"): "121",
              ("WINSIZE", "WIDTH"): "400", ("WINSIZE", "HEIGHT"): "397"}
    assert {k: gauge.ini().get(k) for k in stored} == stored
    # The next start opens exactly there.
    again = gauges("linux", run_dir)
    again.wait_geometry(lambda g: g == Geometry(101, 121, 400, 397), kind="client")
    again.key("Escape", ends_program=True)
    assert again.wait_exit() == 0
    assert {k: again.ini().get(k) for k in stored} == stored

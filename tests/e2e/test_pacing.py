"""A paced gauge ([DISPLAY] FPS) of the real program on both targets: it still takes keys and
Escape while it waits between frames, it draws its picture again when it is uncovered although
its values never change (no simulator: 0 ft, pressure setting 0, so every frame after the first
is left out), and a malformed rate ends it with the conversion error."""

import io
import subprocess

import pytest

import gauge_pixels
import harness
from harness import Geometry
from lagging_x_proxy import LaggingXProxy

# A low rate, so that a loop that slept instead of waiting for messages would lag far behind.
PACED_INI = harness.LINK_INI + "[DISPLAY]\nFPS=4\nVSYNC=Y\n"


def capture(session, wid):
    """The window's area as the X server shows it (windows over it included)."""
    from PIL import Image
    png = subprocess.run(["import", "-window", str(wid), "png:-"], env=session.env,
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                         check=True).stdout
    return Image.open(io.BytesIO(png)).convert("RGB")


def wait_picture(session, wid, mode=None, shows=True, timeout=90):
    """Polls captures of the window until it shows (or, with shows=False, no longer shows) the
    gauge at 0 ft, pressure setting 0, with the no-data flag (no simulator)."""
    last = {}

    def check():
        ok, score = gauge_pixels.gauge_matches(capture(session, wid), 0, 0, mode, flag=True)
        last["score"] = score
        return ok == shows
    try:
        harness.wait_until(check, timeout, "the picture", interval=0.3)
    except TimeoutError:
        pytest.fail(f"the window {'never' if shows else 'always'} showed the gauge "
                    f"({mode or 'no overlay'}); last score {last.get('score')}")


def test_a_paced_gauge_takes_keys_and_escape(session, gauges, target, tmp_path):
    gauge = gauges(target, session.make_run_dir(tmp_path, target, PACED_INI))
    gauge.wait_geometry(lambda g: g == Geometry(60, 50, 400, 400), timeout=120, kind="client")
    wait_picture(session, gauge.wait_window())
    gauge.key("F11")
    wait_picture(session, gauge.wait_window(), "position")
    gauge.key("Right")  # a re-creation: a new context, whose first frame must be drawn
    gauge.wait_geometry(lambda g: g == Geometry(61, 50, 400, 400), kind="client")
    wait_picture(session, gauge.wait_window(), "position")
    gauge.key("Escape", ends_program=True)
    assert gauge.wait_exit() == 0


def test_a_paced_linux_gauge_ends_cleanly_when_the_x_server_reads_its_other_connections_late(
        session, gauges, tmp_path):
    # Whatever the gauge sends on a second X connection while it waits between frames reaches
    # the server after the windows it destroys just after (F11 and Right make the window anew,
    # Escape ends the program), as a starved X server on a loaded machine may take them. No
    # such request may name one of its windows: the error would end the program with status 1.
    with LaggingXProxy(session.display, lag=0.3) as proxy:
        gauge = gauges("linux", session.make_run_dir(tmp_path, "linux", PACED_INI),
                       {"DISPLAY": proxy.display})
        gauge.wait_geometry(lambda g: g == Geometry(60, 50, 400, 400), timeout=120,
                            kind="client")
        wait_picture(session, gauge.wait_window())
        gauge.key("F11")
        gauge.key("Right")
        gauge.wait_geometry(lambda g: g == Geometry(61, 50, 400, 400), kind="client")
        wait_picture(session, gauge.wait_window(), "position")
        gauge.key("Escape", ends_program=True)
        assert gauge.wait_exit() == 0


def test_an_uncovered_paced_gauge_draws_its_unchanged_picture_again(session, gauges, target,
                                                                    tmp_path):
    gauge = gauges(target, session.make_run_dir(tmp_path, target, PACED_INI))
    gauge.wait_geometry(lambda g: g == Geometry(60, 50, 400, 400), timeout=120, kind="client")
    wid = gauge.wait_window()
    wait_picture(session, wid)
    # A smaller gauge over the middle of it (the Linux build, whatever the target), then gone.
    cover_ini = PACED_INI.replace("X=60", "X=160").replace("Y=50", "Y=150") \
        .replace("WIDTH=400", "WIDTH=200").replace("HEIGHT=400", "HEIGHT=200")
    cover = gauges("linux", session.make_run_dir(tmp_path / "cover", "linux", cover_ini))
    cover.wait_window()
    wait_picture(session, wid, shows=False)
    cover.stop()
    wait_picture(session, wid)
    gauge.key("Escape", ends_program=True)
    assert gauge.wait_exit() == 0


@pytest.mark.parametrize("value", ["sixty", "-30"])
def test_a_malformed_rate_ends_with_status_1_and_the_conversion_text(session, gauges, target,
                                                                     tmp_path, value):
    ini = PACED_INI.replace("FPS=4", f"FPS={value}")
    gauge = gauges(target, session.make_run_dir(tmp_path, target, ini))
    box = gauge.message_box("Application Error")
    text = harness.wait_until(box.text, 30, "the text of the error report")
    assert f"\r\n'{value}' is not a valid integer value.\r\n" in text
    assert gauge.window() is None
    box.dismiss()
    assert gauge.wait_exit() == 1

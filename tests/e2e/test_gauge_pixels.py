"""The live gauge draws the picture of the offscreen reference renderer: the Linux build in an
SDL window and the Windows build under Wine (WGL), in FSUIPC mode without a simulator, where
both show 0 ft and pressure setting 0 under the no-data flag, or without it with NODATAFLAG=N
(the picture as it is without the flag); and on Linux with the green position overlay after
F11.

Keys are not sent to the Windows gauge here: every Wine program of a test run shares one
wineserver, whose foreground window is one for all of them, so a key typed while another test's
Wine gauge takes the foreground can reach that gauge instead."""

import pytest

import gauge_pixels
import harness


def wait_for_picture(gauge, mode=None, timeout=90, flag=True):
    """Polls captures of the running gauge until one matches the reference."""
    last = {}

    def matches():
        captured = gauge.capture_client()
        ok, score = gauge_pixels.gauge_matches(captured, 0, 0, mode, flag=flag)
        last.update(score=score, image=captured)
        return ok
    try:
        harness.wait_until(matches, timeout, f"the gauge picture ({mode or 'no overlay'})", 0.5)
    except TimeoutError:
        pytest.fail(f"no capture matched the reference; last score {last.get('score')}")
    return last["score"]


@pytest.mark.parametrize("flag", [True, False], ids=["flag", "NODATAFLAG=N"])
def test_live_gauge_matches_the_reference_render(session, gauges, target, tmp_path, flag):
    ini = harness.LINK_INI if flag else harness.LINK_INI + "[DISPLAY]\nNODATAFLAG=N\n"
    run_dir = session.make_run_dir(tmp_path, target, ini)
    gauge = gauges(target, run_dir)
    gauge.wait_window(timeout=120)
    gauge.wait_geometry(lambda g: g.width == 400 and g.height == 400, timeout=60)
    wait_for_picture(gauge, flag=flag)
    # The other picture does not match: the flag is there or not, nothing in between.
    assert not gauge_pixels.gauge_matches(gauge.capture_client(), 0, 0, flag=not flag)[0]
    if not flag:
        return
    if target == "windows":
        return

    gauge.key("F11")  # position mode: the green overlay over the same gauge
    wait_for_picture(gauge, "position", flag=flag)
    gauge.key("F11")
    wait_for_picture(gauge, flag=flag)

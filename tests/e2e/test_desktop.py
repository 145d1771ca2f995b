"""The Linux gauge on desktops that are not the usual one: an X server that goes away under it,
no display at all, and a bare X server with no window manager (a kiosk panel)."""

import os
import subprocess
from pathlib import Path

import pytest

import harness


def free_display_number() -> int:
    """A display number that no X server on this machine has taken."""
    taken = {int(p.name[1:]) for p in Path("/tmp/.X11-unix").glob("X*") if p.name[1:].isdigit()}
    return next(n for n in range(500, 1000) if n not in taken and
                not Path(f"/tmp/.X{n}-lock").exists())


def test_the_gauge_ends_at_once_when_its_x_server_goes(tmp_path):
    with harness.Session() as session:
        gauge = session.start_gauge("linux", session.make_run_dir(tmp_path, "linux"))
        gauge.wait_window()
        session.end_x_server()
        status = gauge.wait_exit(20)
        assert status == 1
        assert f'lost the connection to the X server "{session.display}"' in gauge.stderr()


@pytest.mark.parametrize("display", [None, "free"], ids=["DISPLAY unset", "no server"])
def test_without_a_display_the_window_cannot_be_made_and_the_display_is_named(tmp_path,
                                                                               display):
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    for item in harness.stage_dir("linux").iterdir():
        (run_dir / item.name).symlink_to(item)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    if display == "free":
        display = f":{free_display_number()}"
        env["DISPLAY"] = display
    result = subprocess.run([run_dir / "TavroAltimeter"], cwd=run_dir, env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    err = result.stderr.decode(errors="replace")
    # As any window that cannot be made: the report, then the end with status 0.
    assert result.returncode == 0, err
    assert "Error: Window creation error." in err
    if display is None:
        assert "no display to open a window on (DISPLAY is not set)" in err
    else:
        assert f'cannot open the display "{display}" (DISPLAY)' in err


@pytest.mark.parametrize("border", ["Y", "N"], ids=["bordered", "borderless"])
def test_without_a_window_manager_every_key_reaches_the_gauge(tmp_path, border):
    # Typed quickly, with no wait between them: each arrow makes the window again, and the keys
    # that come meanwhile must still reach the window that follows, Escape the last of them.
    ini = f"[WINDOW]\r\nX=40\r\nY=30\r\n[WINBORDER]\r\nACTIVE={border}\r\n"
    with harness.Session(window_manager=False) as session:
        gauge = session.start_gauge("linux", session.make_run_dir(tmp_path, "linux", ini))
        wid = gauge.wait_window()
        # Nobody but the program gives its window the focus.
        harness.wait_until(lambda: session.xdotool("getwindowfocus").strip() == str(wid), 30,
                           "the gauge window to have the focus")
        session.xdotool("key", "--delay", "40", "F11", *["Right"] * 5, "Down", "Down",
                        "Escape")
        assert gauge.wait_exit(60) == 0
        values = gauge.ini()
        assert (values[("WINDOW", "X")], values[("WINDOW", "Y")]) == ("45", "32")

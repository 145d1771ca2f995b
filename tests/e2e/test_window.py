"""The gauge window of the real program on both targets: where it opens, with or without its
border, what it stores, and how the program ends (Escape, a close request, a malformed
configuration)."""

import pytest

import harness
from harness import FSUIPC_TITLE, Geometry


def ini_text(x=None, y=None, width=None, height=None, active=None):
    lines = []
    if x is not None or y is not None:
        lines.append("[WINDOW]")
        lines += [f"X={x}"] if x is not None else []
        lines += [f"Y={y}"] if y is not None else []
    if width is not None or height is not None:
        lines.append("[WINSIZE]")
        lines += [f"WIDTH={width}"] if width is not None else []
        lines += [f"HEIGHT={height}"] if height is not None else []
    if active is not None:
        lines += ["[WINBORDER]", f"ACTIVE={active}"]
    return "".join(line + "\r\n" for line in lines)


def test_without_ini_the_window_is_bordered_400_at_origin_and_no_ini_appears(
        session, gauges, target, tmp_path):
    run_dir = session.make_run_dir(tmp_path, target)
    gauge = gauges(target, run_dir)
    gauge.wait_window()
    assert gauge.title() == FSUIPC_TITLE
    gauge.wait_geometry(lambda g: g == Geometry(0, 0, 400, 400))
    assert gauge.bordered()
    client = gauge.client_geometry()
    assert client.width < 400 and client.height < 400
    gauge.key("Escape", ends_program=True)
    assert gauge.wait_exit() == 0
    assert not (run_dir / harness.INI_NAME).exists()


@pytest.mark.parametrize("x, y, width, height", [(120, 90, 300, 250), (0, 0, 200, 180)])
def test_stored_geometry_without_border_opens_exactly_there(session, gauges, target, tmp_path,
                                                            x, y, width, height):
    run_dir = session.make_run_dir(tmp_path, target, ini_text(x, y, width, height, "N"))
    before = (run_dir / harness.INI_NAME).read_bytes()
    gauge = gauges(target, run_dir)
    gauge.wait_geometry(lambda g: g == Geometry(x, y, width, height), kind="client")
    assert not gauge.bordered()
    gauge.close_request()
    assert gauge.wait_exit() == 0
    assert (run_dir / harness.INI_NAME).read_bytes() == before


def test_stored_geometry_with_border_is_the_outer_rectangle(session, gauges, target, tmp_path):
    gauge = gauges(target, session.make_run_dir(tmp_path, target, ini_text(200, 150, 360, 330)))
    outer = gauge.wait_geometry(lambda g: g == Geometry(200, 150, 360, 330))
    client = gauge.client_geometry()
    # The client area lies inside, below the caption.
    assert outer.x < client.x and outer.y < client.y
    assert client.x + client.width <= outer.x + outer.width
    assert client.y + client.height <= outer.y + outer.height
    gauge.key("Escape", ends_program=True)
    assert gauge.wait_exit() == 0


def test_close_request_ends_with_status_0(session, gauges, target, tmp_path):
    gauge = gauges(target, session.make_run_dir(tmp_path, target))
    gauge.wait_window()
    gauge.close_request()
    assert gauge.wait_exit() == 0


@pytest.mark.parametrize("value", ["abc", ""])
def test_malformed_x_ends_with_status_1_and_the_conversion_text(session, gauges, target,
                                                                  tmp_path, value):
    gauge = gauges(target, session.make_run_dir(tmp_path, target, ini_text(x=value)))
    box = gauge.message_box("Application Error")
    text = harness.wait_until(box.text, 30, "the text of the error report")
    assert text.startswith("Exception ")
    assert f"\r\n'{value}' is not a valid integer value.\r\n" in text
    assert gauge.window() is None  # the configuration is read before any window is made
    box.dismiss()
    assert gauge.wait_exit() == 1


def test_a_move_before_any_keyboard_step_is_not_stored(session, gauges, target, tmp_path):
    run_dir = session.make_run_dir(tmp_path, target, ini_text(50, 60))
    gauge = gauges(target, run_dir)
    gauge.wait_geometry(lambda g: (g.x, g.y) == (50, 60))
    session.xdotool("windowmove", gauge.window(), 300, 200)
    gauge.wait_geometry(lambda g: g.x > 200, kind="frame")
    gauge.key("Escape", ends_program=True)
    assert gauge.wait_exit() == 0
    assert harness.read_ini(run_dir) == {("WINDOW", "X"): "50", ("WINDOW", "Y"): "60"}

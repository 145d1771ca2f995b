"""Keyboard adjustment in the real program on both targets: F11 and F9 choose position or size
mode, the arrows step by one pixel (stored at once and applied by making the window again), F12
toggles the border; after a step, moves made with the mouse are stored too."""

import time

import gauge_pixels
import harness
from harness import Geometry, wait_ini


def start(session, gauges, target, tmp_path, ini):
    run_dir = session.make_run_dir(tmp_path, target, ini)
    gauge = gauges(target, run_dir)
    gauge.wait_window()
    return gauge


def end_with_escape(gauge):
    gauge.key("Escape", ends_program=True)
    assert gauge.wait_exit() == 0


def test_position_mode_right_moves_one_pixel_right_and_stores_it(session, gauges, target,
                                                                 tmp_path):
    gauge = start(session, gauges, target, tmp_path,
                  "[WINDOW]\r\nX=100\r\nY=80\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=260\r\n")
    gauge.wait_geometry(lambda g: g == Geometry(100, 80, 300, 260))
    gauge.key("F11")
    gauge.key("Right")
    gauge.wait_geometry(lambda g: g == Geometry(101, 80, 300, 260))
    wait_ini(gauge, {("WINDOW", "X"): "101", ("WINDOW", "Y"): "80"})
    # The mode stays on: the next arrow steps again.
    gauge.key("Down")
    gauge.wait_geometry(lambda g: g == Geometry(101, 81, 300, 260))
    wait_ini(gauge, {("WINDOW", "X"): "101", ("WINDOW", "Y"): "81",
                     ("WINSIZE", "WIDTH"): "300", ("WINSIZE", "HEIGHT"): "260"})
    end_with_escape(gauge)


def test_size_mode_down_makes_the_window_one_pixel_taller(session, gauges, target, tmp_path):
    gauge = start(session, gauges, target, tmp_path,
                  "[WINDOW]\r\nX=40\r\nY=30\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=250\r\n")
    gauge.wait_geometry(lambda g: g == Geometry(40, 30, 300, 250))
    gauge.key("F9")
    gauge.key("Down")
    gauge.wait_geometry(lambda g: g == Geometry(40, 30, 300, 251))
    wait_ini(gauge, {("WINSIZE", "WIDTH"): "300", ("WINSIZE", "HEIGHT"): "251"})
    end_with_escape(gauge)


def hold_right(session, gauge, steps: int) -> tuple[int, float]:
    """In position mode from X=20: holds Right until it has made `steps` steps, releases it and
    gives the X stored at the release and the longest time seen between two steps (each makes
    the window again, which takes longer on a slow or loaded machine)."""
    gauge.key("F11")
    gauge.focus()
    seen = {"x": 20, "at": None, "longest": 0.0}

    def stepped():
        x = int(gauge.ini().get(("WINDOW", "X"), "20"))
        if x != seen["x"]:
            now = time.monotonic()
            if seen["at"] is not None:
                seen["longest"] = max(seen["longest"], now - seen["at"])
            seen["x"], seen["at"] = x, now
        return x >= 20 + steps
    session.xdotool("keydown", "Right")
    try:
        harness.wait_until(stepped, 60, f"{steps} steps from one held key", interval=0.05)
    finally:
        session.xdotool("keyup", "Right")
    return int(gauge.ini()[("WINDOW", "X")]), seen["longest"]


def test_holding_an_arrow_steps_with_the_keyboard_repeat(session, gauges, target, tmp_path):
    gauge = start(session, gauges, target, tmp_path, "[WINDOW]\r\nX=20\r\nY=30\r\n")
    _, step = hold_right(session, gauge, 3)
    # Once the queued repeats are used up, the file stops changing and the window stands where
    # it says. Only then does Escape go out: on Linux a key sent while the window is being made
    # again reaches no window of the gauge. The file must stay the same for longer than a step
    # takes here (a checked build on a loaded machine takes seconds).
    quiet = max(1.5, 2 * step)

    def steps_ended():
        before = gauge.ini().get(("WINDOW", "X"))
        time.sleep(quiet)
        return gauge.ini().get(("WINDOW", "X")) == before
    harness.wait_until(steps_ended, 60, "the held key's steps to end")
    gauge.wait_geometry(lambda g: g.x == int(gauge.ini()[("WINDOW", "X")]), 60)
    end_with_escape(gauge)


def test_shift_with_an_arrow_steps_ten_pixels(session, gauges, target, tmp_path):
    gauge = start(session, gauges, target, tmp_path,
                  "[WINDOW]\r\nX=100\r\nY=80\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=260\r\n")
    gauge.wait_geometry(lambda g: g == Geometry(100, 80, 300, 260))
    gauge.key("F11")
    gauge.key("shift+Right")
    gauge.wait_geometry(lambda g: g == Geometry(110, 80, 300, 260))
    gauge.key("shift+Up")
    gauge.wait_geometry(lambda g: g == Geometry(110, 70, 300, 260))
    # Without Shift the steps are single pixels again, in size mode too.
    gauge.key("Right")
    gauge.wait_geometry(lambda g: g == Geometry(111, 70, 300, 260))
    gauge.key("F9")
    gauge.key("shift+Down")
    gauge.wait_geometry(lambda g: g == Geometry(111, 70, 300, 270))
    gauge.key("Left")
    gauge.wait_geometry(lambda g: g == Geometry(111, 70, 299, 270))
    wait_ini(gauge, {("WINDOW", "X"): "111", ("WINDOW", "Y"): "70",
                     ("WINSIZE", "WIDTH"): "299", ("WINSIZE", "HEIGHT"): "270"})
    end_with_escape(gauge)


def test_a_held_arrow_stops_at_its_release(session, gauges, target, tmp_path):
    """Each step makes the window again, slower than the keyboard repeats: the repeats that pile
    up meanwhile come as one key-down with their count, so at most a step or two follow the
    release, however long the key was held."""
    gauge = start(session, gauges, target, tmp_path, "[WINDOW]\r\nX=20\r\nY=30\r\n")
    released, _ = hold_right(session, gauge, 15)
    # A key typed after the release is taken after every repeat of the held one.
    gauge.key("Down")
    wait_ini(gauge, {("WINDOW", "Y"): "31"}, timeout=60)
    assert int(gauge.ini()[("WINDOW", "X")]) - released <= 3, (released, gauge.ini())
    gauge.wait_geometry(lambda g: g.x == int(gauge.ini()[("WINDOW", "X")]), 60)
    end_with_escape(gauge)


def test_a_key_down_without_its_key_up_toggles_the_border_once(session, gauges, target,
                                                                  tmp_path):
    """The X server repeats a key that it holds down (here one whose key-up never comes); the
    border toggle takes the press, not its repeats."""
    gauge = start(session, gauges, target, tmp_path,
                  "[WINDOW]\r\nX=60\r\nY=70\r\n[WINSIZE]\r\nWIDTH=320\r\nHEIGHT=300\r\n")
    gauge.wait_geometry(lambda g: g == Geometry(60, 70, 320, 300))
    gauge.focus()
    session.xdotool("keydown", "--window", gauge.wait_window(), "F12")
    try:
        gauge.wait_geometry(lambda g: g == Geometry(60, 70, 320, 300), kind="client")
        # Long after the keyboard's repeats have begun (well within a second), the borderless
        # window is the same one: nothing made it again. Shown by the position overlay, which
        # takes a few frames to read back.
        wid = gauge.wait_window()
        assert not gauge.bordered()
        gauge.key("F11")
        harness.wait_until(lambda: gauge_pixels.gauge_matches(gauge.capture_client(), 0, 0,
                                                              "position", flag=True)[0],
                           60, "the position overlay")
        assert gauge.window() == wid and not gauge.bordered()
        # A step still makes it again, without its border.
        gauge.key("Right")
        gauge.wait_geometry(lambda g: g == Geometry(61, 70, 320, 300), kind="client")
        assert not gauge.bordered()
    finally:
        session.xdotool("keyup", "F12")
    end_with_escape(gauge)


def test_arrow_without_a_mode_changes_nothing(session, gauges, target, tmp_path):
    ini = "[WINDOW]\r\nX=70\r\nY=50\r\n"
    gauge = start(session, gauges, target, tmp_path, ini)
    wid = gauge.wait_window()
    gauge.wait_geometry(lambda g: g == Geometry(70, 50, 400, 400))
    gauge.key("Right")
    gauge.key("Up")
    # F11 is handled after the arrows: once its overlay shows, the arrows have had their passes,
    # and they made no new window.
    gauge.key("F11")
    # Without a simulator the gauge shows zeros and the no-data flag.
    harness.wait_until(lambda: gauge_pixels.gauge_matches(gauge.capture_client(), 0, 0,
                                                          "position", flag=True)[0],
                       60, "the position overlay")
    assert gauge.window() == wid
    end_with_escape(gauge)
    assert gauge.ini_path.read_bytes() == ini.encode()


def test_f12_takes_the_border_away_and_gives_it_back(session, gauges, target, tmp_path):
    ini = "[WINDOW]\r\nX=60\r\nY=70\r\n[WINSIZE]\r\nWIDTH=320\r\nHEIGHT=300\r\n"
    gauge = start(session, gauges, target, tmp_path, ini)
    gauge.wait_geometry(lambda g: g == Geometry(60, 70, 320, 300))
    assert gauge.bordered()
    gauge.key("F12")
    gauge.wait_geometry(lambda g: g == Geometry(60, 70, 320, 300), kind="client")
    assert not gauge.bordered()
    gauge.key("F12")
    gauge.wait_geometry(lambda g: g == Geometry(60, 70, 320, 300) and gauge.bordered())
    end_with_escape(gauge)
    # The border choice is not stored.
    assert gauge.ini_path.read_bytes() == ini.encode()


def test_after_a_step_moves_minimising_and_restoring_are_stored(session, gauges, target,
                                                                tmp_path):
    gauge = start(session, gauges, target, tmp_path, "[WINDOW]\r\nX=20\r\nY=30\r\n")
    gauge.key("F11")
    gauge.key("Right")
    gauge.wait_geometry(lambda g: g == Geometry(21, 30, 400, 400))
    wait_ini(gauge, {("WINDOW", "X"): "21"})

    # A move that lands while the program is still making its window is rightly not stored
    # (the window is under construction); the test cannot see when that ends, so it moves the
    # window again until a move is stored.
    for attempt in range(10):
        x = 300 + 10 * attempt
        session.xdotool("windowmove", gauge.window(), x, 200)
        moved = gauge.wait_geometry(lambda g: g.x >= x - 10 and g.y > 100)
        # The stored position is the outer rectangle's: the next start opens where it was left.
        expected = {("WINDOW", "X"): str(moved.x), ("WINDOW", "Y"): str(moved.y)}
        try:
            wait_ini(gauge, expected, timeout=5)
            break
        except TimeoutError:
            continue
    assert {k: gauge.ini().get(k) for k in expected} == expected
    stored = gauge.ini()

    # Minimised, the window reports a client size of 0 by 0 at a position off the screen: that
    # is not stored. The program handles the close request after the minimising, so once it has
    # ended every write that the minimising could cause is in the file.
    wid = gauge.wait_window()
    session.xdotool("windowminimize", wid)
    harness.wait_until(lambda: gauge.window() is None, 30, "the window to be minimised")
    session.run_x(["wmctrl", "-i", "-c", hex(wid)])
    assert gauge.wait_exit() == 0
    assert gauge.ini() == stored

    # Started again where it was, stepped (which lets moves be stored again), minimised and
    # restored, it comes back at its place with the size it was made with.
    gauge = gauges(target, gauge.run_dir)
    gauge.wait_geometry(lambda g: (g.x, g.y) == (moved.x, moved.y))
    gauge.key("F11")
    gauge.key("Right")
    gauge.wait_geometry(lambda g: (g.x, g.y) == (moved.x + 1, moved.y))
    wait_ini(gauge, {("WINDOW", "X"): str(moved.x + 1)})
    wid = gauge.wait_window()
    session.xdotool("windowminimize", wid)
    harness.wait_until(lambda: gauge.window() is None, 30, "the window to be minimised")
    session.xdotool("windowactivate", wid, check=False)
    outer = gauge.wait_geometry(lambda g: (g.width, g.height) == (400, 400))
    assert (outer.x, outer.y) == (moved.x + 1, moved.y)
    end_with_escape(gauge)

"""The pressure knob in simulator-link mode, on both targets: keys and wheel notches on the real
gauge become write records of 0x0330 at tools/sim-host (which prints each one and holds the
value), and the readouts show the value the host reads back.

Keys: + and - of the main keyboard and of the keypad step one millibar (16 in the item's
units), S sets the standard 1013.25 hPa (16212); the wheel steps one millibar per notch.
"""

import re

import pytest

import harness
from test_simlink import GAUGE_INI, extra_env, private_wine, start_host, wait_for_values  # noqa: F401


def writes(host):
    """The pressure-setting values that the host was asked to write, in order."""
    return [int(value) for value in re.findall(r"^write 0x0330 2 (\d+)\r?$", host.stdout_text(),
                                               re.MULTILINE)]


@pytest.fixture
def linked(session, target, extra_env, gauges, tmp_path):
    """A host with fixed values and a gauge on it, showing them."""
    host = start_host(session, target, extra_env, "--fixed", "1500", "16208")
    gauge = gauges(target, session.make_run_dir(tmp_path, target, GAUGE_INI), extra_env)
    gauge.wait_window(timeout=120)
    wait_for_values(gauge, 1500, 16208)
    yield host, gauge
    host.stop()


def wait_writes(host, expected, what):
    try:
        harness.wait_until(lambda: writes(host) == expected or len(writes(host)) > len(expected),
                           60, what)
    except TimeoutError as error:
        raise TimeoutError(f"{error}; the host was asked for {writes(host)}") from None
    assert writes(host) == expected, what


def test_keys_and_wheel_notches_write_the_setting_and_the_readouts_follow(session, linked):
    host, gauge = linked
    # Each action waits for its write before the next: frames do not merge the steps then.
    steps = [
        ("key", "plus", 16224),
        ("key", "KP_Add", 16240),
        ("key", "minus", 16224),
        ("key", "KP_Subtract", 16208),
        ("wheel", 4, 16224),   # button 4: a notch away from the user
        ("wheel", 4, 16240),
        ("wheel", 5, 16224),   # button 5: towards the user
        ("key", "s", 16212),   # standard: 1013.25 hPa
        ("key", "minus", 16196),
    ]
    expected = []
    for kind, what, value in steps:
        if kind == "key":
            gauge.key(what)
        else:
            gauge.wheel(what)  # over the gauge's client area; the window has the focus as well
        expected.append(value)
        wait_writes(host, expected, f"the write of {value} after {kind} {what}")
        if value in (16240, 16212, 16196):
            # The readouts show what the host reads back: 1015 mb, 1013 mb, 1012 mb.
            wait_for_values(gauge, 1500, value)
    assert gauge.proc.poll() is None


def test_a_held_key_steps_with_the_keyboard_repeat(session, linked):
    host, gauge = linked
    gauge.focus()
    session.xdotool("keydown", "KP_Subtract")
    try:
        harness.wait_until(lambda: len(writes(host)) >= 3, 60, "three steps from one held key")
    finally:
        session.xdotool("keyup", "KP_Subtract")
    # Every repeat is a step down from the value read back, and the gauge comes to rest on the
    # last value written.
    def settled():
        done = writes(host)
        return done if wait_for_values_quietly(gauge, done[-1]) and writes(host) == done else None
    done = harness.wait_until(settled, 60, "the held key's steps to end", interval=0.5)
    assert all(b < a and (a - b) % 16 == 0 for a, b in zip([16208] + done, done)), done


def wait_for_values_quietly(gauge, pressure):
    import gauge_pixels
    return gauge_pixels.gauge_matches(gauge.capture_client(), 1500, pressure)[0]

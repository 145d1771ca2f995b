"""The pressure knob on the real gauge, both targets. Simulator-link mode: keys and wheel notches
become write records of 0x0330 at tools/sim-host (which prints each one and holds the value), and
the readouts show the value the host reads back. Network mode: the gauge's write requests through
cockpit-server reach the simulator only from the peers of --allow-writes (by default the gauges
on the server's own machine); a server that knows no
writes leaves the gauge showing what it reads, with one request per key press and no retries.

Keys: + and - of the main keyboard and of the keypad step one millibar (16 in the item's
units), S sets the standard 1013.25 hPa (16212); the wheel steps one millibar per notch.
"""

import re
import socket

import pytest

import harness
from harness import (LINK_INI, START_TIMEOUT, OlderServer, start_network_gauge, start_sim_host,
                     start_source_server, wait_values)


def writes(host):
    """The pressure-setting values that the host was asked to write, in order."""
    return [int(value) for value in re.findall(r"^write 0x0330 2 (\d+)\r?$", host.stdout_text(),
                                               re.MULTILINE)]


@pytest.fixture
def linked(session, target, extra_env, gauges, tmp_path):
    """A host with fixed values and a gauge on it, showing them."""
    host = start_sim_host(session, target, "--fixed", "1500", "16208", extra_env=extra_env)
    gauge = gauges(target, session.make_run_dir(tmp_path, target, LINK_INI), extra_env)
    gauge.wait_window(timeout=120)
    wait_values(gauge, 1500, 16208, START_TIMEOUT)
    yield host, gauge
    host.stop()


def wait_writes(host, expected, what):
    harness.wait_until(lambda: writes(host) == expected or len(writes(host)) > len(expected),
                       60, what, detail=lambda: f"the host was asked for {writes(host)}")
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
            wait_values(gauge, 1500, value, START_TIMEOUT)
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


# ---- network mode ---------------------------------------------------------------------------

def server_log(server):
    return server.stderr_text()


def test_through_the_server_the_simulator_takes_the_setting_from_a_gauge_on_its_machine(
        session, gauges, tmp_path, target):
    # The server's sim source on the stand-in simulator (Linux), the gauge of either target.
    # Without --allow-writes: a gauge on the server's own machine may write.
    host = start_sim_host(session, "linux", "--fixed", "1500", "16208")
    server, port = session.start_server("--source", "sim")
    gauge = start_network_gauge(session, gauges, tmp_path, port, target)
    wait_values(gauge, 1500, 16208)
    gauge.key("plus")
    wait_writes(host, [16224], "the stand-in to be asked for 16224")
    wait_values(gauge, 1500, 16224)
    gauge.key("s")
    wait_writes(host, [16224, 16212], "the stand-in to be asked for the standard setting")
    wait_values(gauge, 1500, 16212)
    harness.wait_until(lambda: "sets 816,2,6 to 16212" in server_log(server), 30,
                       "the server to log the accepted write")
    assert "refused" not in server_log(server)
    server.stop()
    host.stop()


def test_with_allow_writes_none_nothing_changes_and_the_log_says_so_once(session, gauges,
                                                                          tmp_path, target):
    server, port = session.start_server("--altitude", "1500", "--pressure", "16208", "--verbose",
                                        "--allow-writes", "none")
    gauge = start_network_gauge(session, gauges, tmp_path, port, target)
    wait_values(gauge, 1500, 16208)
    for key in ("plus", "plus", "KP_Subtract"):
        gauge.key(key)
    # Each press is one request (--verbose logs every request), each answered 0.
    harness.wait_until(lambda: len(re.findall(r'asks "816,2,6=\d+": 0', server_log(server))) >= 3,
                       30, "the three write requests")
    assert server_log(server).count("refused: the peer is not in --allow-writes") == 1
    with socket.create_connection(("127.0.0.1", port), timeout=10) as probe:
        probe.sendall(b"816,2,6\0")
        assert probe.recv(64) == b"16208\0"
    wait_values(gauge, 1500, 16208)
    assert gauge.proc.poll() is None
    server.stop()


def test_a_server_that_knows_no_writes_leaves_the_gauge_working(session, gauges, tmp_path,
                                                                target):
    # A server of before the write form: it answers the reads, 0 to what it does not know, and
    # to one of the writes a text that is no number (as a foreign server might).
    old = OlderServer({"13092,4,1": "1500", "816,2,6": "16208", "816,2,6=16192": "ERR"})
    try:
        gauge = start_network_gauge(session, gauges, tmp_path, old.port, target)
        wait_values(gauge, 1500, 16208)
        writes = ["816,2,6=16224", "816,2,6=16192", "816,2,6=16212"]
        for count, key in enumerate(("plus", "minus", "s"), 1):
            gauge.key(key)
            harness.wait_until(lambda: old.seen(writes[count - 1]), 30, f"the write of {key}")
        # One request per press, never again: the reads go on and the gauge shows them.
        reads = old.seen("13092,4,1")
        harness.wait_until(lambda: old.seen("13092,4,1") > reads + 20, 30, "more frames")
        assert [old.seen(w) for w in writes] == [1, 1, 1]
        wait_values(gauge, 1500, 16208)
        assert gauge.proc.poll() is None
        assert "Application Error" not in gauge.stderr()
    finally:
        old.close()


# ---- the simulators on the network: the server's flightgear and xplane sources --------------

@pytest.mark.parametrize("target", ["linux"])
@pytest.mark.parametrize("source", ["flightgear", "xplane"])
def test_the_network_simulators_take_the_setting(session, gauges, peers, tmp_path, target,
                                                  source):
    if source == "flightgear":
        peer = peers("fg_peer.py", "--altitude", "2500", "--hpa", "1013")
        asked, expected = "sets", "/instrumentation/altimeter/setting-hpa=1014"
        first, after = 16208, 16224           # 1013 hPa, then 1014 as FlightGear holds it
    else:
        peer = peers("xplane_peer.py", "--altitude", "2500", "--inhg", "29.92")
        asked = "drefs"
        # 29.92 inHg is 16211 sixteenths of a millibar; one up is 16227, 29.9489 inHg.
        expected = "sim/cockpit2/gauges/actuators/barometer_setting_in_hg_pilot=29.9489"
        first, after = 16211, 16227
    server, port = start_source_server(session, source, peer.port, "--allow-writes", "127.0.0.1")
    gauge = start_network_gauge(session, gauges, tmp_path, port, target)
    wait_values(gauge, 2500, first)
    gauge.key("plus")
    harness.wait_until(lambda: peer.ask(asked) != "none", 30, f"the {asked} at the peer")
    assert peer.ask(asked) == expected
    # The gauge shows what the simulator holds, read back through the source.
    wait_values(gauge, 2500, after)
    assert f"sets 816,2,6 to {after}" in server_log(server)


@pytest.mark.skipif("windows" not in harness.TARGETS, reason="the Windows target is not tested here")
@pytest.mark.parametrize("target", ["linux"])
def test_the_windows_server_writes_through_its_simulator_link(session, gauges, tmp_path, target,
                                                              private_wine):
    wine = private_wine()
    host = start_sim_host(session, "windows", "--fixed", "1500", "16208", extra_env=wine)
    server, port = session.start_server("--source", "sim", "--allow-writes", "127.0.0.1",
                                        target="windows", extra_env=wine)
    gauge = start_network_gauge(session, gauges, tmp_path, port, target)
    wait_values(gauge, 1500, 16208, timeout=120)
    gauge.key("KP_Add")
    wait_writes(host, [16224], "the Windows stand-in to be asked for 16224")
    wait_values(gauge, 1500, 16224)
    server.stop()
    host.stop()

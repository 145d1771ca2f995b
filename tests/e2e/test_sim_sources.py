"""Simulators on the network, end to end: the real gauge (Linux build) asks the cockpit server,
whose flightgear or xplane source follows a scripted simulator (tools/sim-peers) on 127.0.0.1.
The gauge shows the simulator's altitude and pressure setting, then their change; while the
simulator is away, stalled or silent it shows 0, and it follows again when the simulator is
back; junk from the simulator changes nothing. Each source (the stand-in simulator's and the
demo's too) answers the lights word as its simulator's panel lights stand."""

import signal
import socket
import sys
import threading

import pytest

import harness
from harness import (CHANGE_TIMEOUT, SIM_PEERS, START_TIMEOUT, ask_value, start_network_gauge,
                     start_sim_host, start_source_server, wait_values)


def log_count(server, text):
    return sum(text in line for line in server.stderr_text().splitlines())


def test_gauge_follows_flightgear(session, gauges, peers, tmp_path):
    fg = peers("fg_peer.py", "--altitude", "4321.6", "--hpa", "1013.25")
    server, port = start_source_server(session, "flightgear", fg.port, "--hold", "1")
    gauge = start_network_gauge(session, gauges, tmp_path, port)
    wait_values(gauge, 4322, 16212)  # 1013.25 hPa x 16

    fg.command("alt 7890.2")
    fg.command("hpa 990")
    wait_values(gauge, 7890, 15840)

    # Junk in place of replies changes nothing and is logged (once per connection).
    fg.command("junk 20")
    fg.command("alt 7900")
    wait_values(gauge, 7900, 15840)
    assert log_count(server, "none of the property server's answers") >= 1, server.stderr_text()

    # A stall longer than the hold, then FlightGear closes and is away for a while: 0 and the
    # no-data flag on the gauge, the server and the gauge keep running, and the gauge follows
    # again once FlightGear is back.
    fg.command("stall on")
    wait_values(gauge, 0, 0, flag=True)
    fg.command("stall off")
    fg.command("alt -250")
    wait_values(gauge, -250, 15840)
    fg.command("restart 5")  # answers once it listens again
    fg.command("alt 1234")
    fg.command("hpa 1020")
    wait_values(gauge, 1234, 16320)
    assert gauge.proc.poll() is None and server.poll() is None
    errors = server.stderr_text()
    assert log_count(server, "no property server at") == 1, errors
    server.stop()


def test_gauge_follows_xplane(session, gauges, peers, tmp_path):
    xp = peers("xplane_peer.py", "--altitude", "5000.4", "--inhg", "29.92")
    server, port = start_source_server(session, "xplane", xp.port, "--hold", "1")
    gauge = start_network_gauge(session, gauges, tmp_path, port)
    wait_values(gauge, 5000, 16211)  # 29.92 inHg x 33.8639 x 16

    xp.command("alt 12345")
    xp.command("inhg 30.12")
    wait_values(gauge, 12345, 16320)

    # Short and malformed datagrams among the replies change nothing.
    for _ in range(5):
        xp.command("short")
        xp.command("malformed")
    xp.command("alt 12000")
    wait_values(gauge, 12000, 16320)
    assert log_count(server, "xplane: ignoring") == 1, server.stderr_text()

    # X-Plane restarts: silent, it has forgotten the subscription; once the hold is over the
    # gauge shows 0 and the flag until the server has subscribed again.
    xp.command("forget")
    xp.command("silent on")
    wait_values(gauge, 0, 0, flag=True)
    xp.command("alt -300")
    xp.command("silent off")
    wait_values(gauge, -300, 16320)
    assert log_count(server, "subscribing again") == 1, server.stderr_text()
    assert gauge.proc.poll() is None and server.poll() is None

    # The server ends cleanly (SIGTERM) and unsubscribes: the gauge's three items, the
    # altitude, the pressure setting and the lights word.
    assert xp.ask("subs") == "3"
    server.terminate()
    assert server.wait(10) == 0
    harness.wait_until(lambda: xp.ask("subs") == "0", 10, "X-Plane to have no subscriptions")


def ask(port, request, timeout=10):
    """One request to a cockpit server on a connection of its own: the reply's number."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        return ask_value(sock, request)


@pytest.mark.skipif("windows" not in harness.TARGETS, reason="Wine runs x86-64 builds only")
@pytest.mark.parametrize("source", ["flightgear", "xplane"])
def test_windows_server_follows_the_simulator(session, peers, source):
    """The Windows cockpit-server under Wine (WinSock: the bounded connect, the datagrams)
    with each source against its scripted simulator, asked over 127.0.0.1."""
    if source == "flightgear":
        sim = peers("fg_peer.py", "--altitude", "2500.5", "--hpa", "1013.25")
        change = ("alt 3600", "hpa 1000", "set /controls/lighting/instruments-norm 0.9")
        first, second = (2501, 16212, 0), (3600, 16000, 32)
    else:
        sim = peers("xplane_peer.py", "--altitude", "2500.5", "--inhg", "29.92")
        change = ("alt 3600", "inhg 29.53",  # 1000.0 hPa
                  "set sim/cockpit2/switches/instrument_brightness_ratio[0] 0.9")
        first, second = (2501, 16211, 0), (3600, 16000, 32)
    extra = ["--reply-port", 0] if source == "xplane" else []
    server, port = session.start_server("--source", source, "--sim", f"127.0.0.1:{sim.port}",
                                        *extra, target="windows", timeout=START_TIMEOUT)

    def shows(values):
        return lambda: (ask(port, b"13092,4,1\0"), ask(port, b"816,2,6\0"),
                        ask(port, LIGHTS)) == values
    harness.wait_until(shows(first), 60, f"the server to answer {first}")
    for command in change:
        sim.command(command)
    harness.wait_until(shows(second), 60, f"the server to answer {second}")
    assert ask(port, b"1000,4,1\0") == 0  # an item the simulators do not give
    server.stop()


@pytest.mark.parametrize("target", harness.TARGETS)
def test_a_frozen_flightgear_keeps_its_connection_and_is_never_asked_to_watch_a_tied_property(
        session, peers, target):
    """FlightGear frozen (SIGSTOP: its connections stay open, the kernel queues what comes) for
    longer than the source's reply bound, then running again: the server follows on the same
    connection, and never subscribes to the tied setting-hpa, which FlightGear answers with an
    alert on its console."""
    fg = peers("fg_peer.py", "--altitude", "1000", "--hpa", "1013.25")
    server, port = session.start_server("--source", "flightgear", "--sim",
                                        f"127.0.0.1:{fg.port}", "--hold", "60", target=target,
                                        timeout=START_TIMEOUT)

    def shows(values):
        return lambda: (ask(port, b"13092,4,1\0"), ask(port, b"816,2,6\0")) == values
    harness.wait_until(shows((1000, 16212)), 60, "the server to answer FlightGear's values")
    fg.proc.send_signal(signal.SIGSTOP)
    try:
        harness.wait_until(lambda: log_count(server, "no reply from") == 1, 60,
                           "the server to see the stall")
    finally:
        fg.proc.send_signal(signal.SIGCONT)
    fg.command("alt 1200")
    harness.wait_until(shows((1200, 16212)), 60, "the server to follow FlightGear again")
    assert fg.ask("counts") == "connections=1 alerts=0", server.stderr_text()
    assert log_count(server, "no reply from") == 1, server.stderr_text()
    server.stop()


def test_scripted_flightgear_peer_survives_a_close_in_the_round_of_a_request():
    """The wake-up for close_all and a client's request in one select round, the wake-up first:
    the serving thread skips the client it has just closed and answers the next action."""
    sys.path.insert(0, str(SIM_PEERS))
    try:
        import fg_peer
    finally:
        sys.path.remove(str(SIM_PEERS))
    import select
    peer = fg_peer.Peer("127.0.0.1", 0, 100, 1013)
    peer.listen()
    client = socket.create_connection(("127.0.0.1", peer.port), timeout=10)
    served, _ = peer.listener.accept()
    peer.clients[served] = [b"", False]
    peer.sel.register(served, fg_peer.selectors.EVENT_READ, "client")
    closed = threading.Event()
    peer.pending.append((peer.close_all, closed))
    peer.wake_w.send(b"x")
    assert select.select([peer.wake_r], [], [], 10)[0]
    client.sendall(b"get /x\n")
    assert select.select([served], [], [], 10)[0]
    threading.Thread(target=peer.serve, daemon=True).start()
    assert closed.wait(10)
    answered = threading.Event()
    peer.pending.append((lambda: None, answered))
    peer.wake_w.send(b"x")
    assert answered.wait(10), "the serving thread died"
    client.close()


LIGHTS = b"3340,2,6\0"  # the lights word, 0x0D0C; bit 5 (32) is the instrument/panel lights


def wait_answer(port, request, value, what, timeout=60):
    harness.wait_until(lambda: ask(port, request) == value, timeout,
                       f"the server to answer {request!r} with {value} ({what})")


def set_sim_host_word(session, word):
    """Sets the running stand-in simulator's lights word, as its panel-lights switch would."""
    probe = session.start_program("linux", [harness.sim_host_tool("linux", "sim-probe"),
                                            "--exchanges", "1", "--write", "0x0D0C", "2",
                                            hex(word)])
    assert probe.wait(60) == 0, probe.stderr_text()
    probe.stop()


@pytest.mark.parametrize("source", ["flightgear", "xplane"])
def test_the_lights_word_follows_the_simulators_panel_lights_dimmer(session, peers, source):
    """The panel lights' dimmer of each simulator on the wire as the lights word: 32 while it
    is above 0.05, else 0, following its changes."""
    if source == "flightgear":
        sim = peers("fg_peer.py", "--altitude", "1500", "--hpa", "1013.25")
        dimmer = "/controls/lighting/instruments-norm"  # absent at first: no panel lights
    else:
        sim = peers("xplane_peer.py", "--altitude", "1500", "--inhg", "29.92")
        dimmer = "sim/cockpit2/switches/instrument_brightness_ratio[0]"
    server, port = start_source_server(session, source, sim.port)
    wait_answer(port, b"13092,4,1\0", 1500, "the simulator's altitude")
    assert ask(port, LIGHTS) == 0
    for ratio, word in [("0.8", 32), ("0.04", 0), ("0.06", 32), ("0", 0)]:
        sim.command(f"set {dimmer} {ratio}")
        wait_answer(port, LIGHTS, word, f"the dimmer at {ratio}")
    assert not log_count(server, "not usable"), server.stderr_text()
    server.stop()


def test_the_sim_source_serves_the_simulators_lights_word_as_it_stands(session):
    """The stand-in simulator's whole word, its other bits too: the gauge looks at bit 5."""
    host = start_sim_host(session, "linux", "--fixed", "2000", str(1013 * 16), "--lights", "0x21")
    try:
        server, port = session.start_server("--source", "sim")
        wait_answer(port, LIGHTS, 0x21, "the panel lights on")
        for word in (0, 0x20):
            set_sim_host_word(session, word)
            wait_answer(port, LIGHTS, word, f"the word set to {word:#x}")
        assert ask(port, b"13092,4,1\0") == 2000
        server.stop()
    finally:
        host.stop()


def test_the_demo_has_its_panel_lights_on_when_told_and_for_its_night_leg(session):
    for options, word in [((), 0), (("--lights", "off"), 0), (("--lights", "on"), 32),
                          (("--altitude", "100", "--pressure", "16208", "--lights", "on"), 32)]:
        server, port = session.start_server(*options)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            assert ask_value(sock, LIGHTS) == word, options
            assert ask_value(sock, b"3340,1,6\0") == word, options
        server.stop()
    # The flight 40 times as fast (a cycle in 6 s): the lights come on for the night leg, and
    # go off again at its end.
    server, port = session.start_server("--speed", "40")
    wait_answer(port, LIGHTS, 32, "the night leg")
    wait_answer(port, LIGHTS, 0, "the day after the night leg")
    server.stop()


@pytest.mark.parametrize("source", ["flightgear", "xplane", "sim"])
def test_the_gauge_dims_while_the_simulators_panel_lights_are_on(session, gauges, peers,
                                                                  tmp_path, source):
    """From the simulator's panel lights through the server's source to a real gauge: its
    picture is drawn at the night level while they are on, by day again once they are off."""
    host = None
    if source == "flightgear":
        sim = peers("fg_peer.py", "--altitude", "1240", "--hpa", "1013.25")
        server, port = start_source_server(session, source, sim.port)

        def lights(on):
            sim.command(f"set /controls/lighting/instruments-norm {0.7 if on else 0}")
    elif source == "xplane":
        sim = peers("xplane_peer.py", "--altitude", "1240", "--inhg", "29.92")
        server, port = start_source_server(session, source, sim.port)

        def lights(on):
            sim.command(f"set sim/cockpit2/switches/instrument_brightness_ratio[0] "
                        f"{0.7 if on else 0}")
    else:
        host = start_sim_host(session, "linux", "--fixed", "1240", "16212")
        server, port = session.start_server("--source", "sim")

        def lights(on):
            set_sim_host_word(session, 0x20 if on else 0)
    try:
        pressure = 16211 if source == "xplane" else 16212  # 29.92 inHg, 1013.25 hPa
        gauge = start_network_gauge(session, gauges, tmp_path, port)
        wait_values(gauge, 1240, pressure)
        lights(True)
        # The night level (35 % unless the settings say otherwise), the values still read.
        wait_values(gauge, 1240, pressure, light=35)
        lights(False)
        wait_values(gauge, 1240, pressure)
        server.stop()
    finally:
        if host:
            host.stop()

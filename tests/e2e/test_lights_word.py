"""The simulator's lights word (offset 0x0D0C, 2 bytes) on the real gauge, both targets: in
simulator-link mode a third read record in one frame's exchange a second at tools/sim-host
(whose --verbose lines list each exchange's reads), in network mode the item request 3340,2,6
at most once a second on the wire of a scripted server; a server that answers it 0, or never,
leaves the gauge drawing its values."""

import re
import time

import harness
from harness import LINK_INI, START_TIMEOUT, OlderServer, start_network_gauge, start_sim_host, \
    wait_values

PACED = "[DISPLAY]\nFPS=30\n"
ITEMS = {"13092,4,1": "2500", "816,2,6": "16208"}
LIGHTS = "3340,2,6"


def exchanges(host):
    """The read offsets of each exchange the host performed, in order."""
    return [reads.split() for reads in re.findall(r"^exchange \d+ records \d+ reads(.*?)\r?$",
                                                     host.stdout_text(), re.MULTILINE)]


def test_the_link_reads_the_lights_word_in_one_exchange_a_second(session, target, extra_env,
                                                                  gauges, tmp_path):
    host = start_sim_host(session, target, "--verbose", "--fixed", "1500", "16208",
                          extra_env=extra_env)
    try:
        started = time.monotonic()
        gauge = gauges(target, session.make_run_dir(tmp_path, target, LINK_INI + PACED),
                       extra_env)
        gauge.wait_window(timeout=120)
        wait_values(gauge, 1500, 16208, START_TIMEOUT)
        frame, lit = ["0x3324", "0x0330"], ["0x3324", "0x0330", "0x0D0C"]
        harness.wait_until(lambda: exchanges(host).count(lit) >= 3, 60,
                           "three reads of the lights word")
        seen = exchanges(host)
        seconds = time.monotonic() - started
        # The open's handshake first; then the frames, of which one a second reads the word too.
        assert all(e in (frame, lit) for e in seen[1:]), [e for e in seen if e not in (frame, lit)]
        assert seen.count(lit) <= 1 + seconds
        assert len(seen) > 2 * seen.count(lit)
    finally:
        host.stop()


def test_the_server_is_asked_for_the_lights_word_once_a_second(session, target, gauges,
                                                                tmp_path):
    # A server that knows no lights word answers it 0, as any older server does: day.
    server = OlderServer(ITEMS)
    try:
        started = time.monotonic()
        gauge = start_network_gauge(session, gauges, tmp_path, server.port, target)
        wait_values(gauge, 2500, 16208)
        harness.wait_until(lambda: server.seen(LIGHTS) >= 3, 60, "three lights requests")
        asked, frames = server.seen(LIGHTS), server.seen("13092,4,1")
        seconds = time.monotonic() - started
        assert asked <= 1 + seconds
        assert frames > 2 * asked
        wait_values(gauge, 2500, 16208)
        assert len(server.connections()) == 1
    finally:
        server.close()


def test_a_server_silent_on_the_lights_word_is_not_asked_for_it_again(session, target, gauges,
                                                                       tmp_path):
    server = OlderServer({**ITEMS, LIGHTS: None})
    try:
        gauge = start_network_gauge(session, gauges, tmp_path, server.port, target)
        # Its answer is waited for a second: then the gauge connects anew and asks the items
        # alone from then on, drawing them without the no-data flag.
        harness.wait_until(lambda: len(server.connections()) >= 2 and
                           len(server.connections()[1]) >= 100, START_TIMEOUT,
                           "100 requests on a second connection")
        wait_values(gauge, 2500, 16208)
        connections = server.connections()
        assert len(connections) == 2
        assert connections[0].count(LIGHTS) == 1
        assert LIGHTS not in connections[1]
        assert gauge.proc.poll() is None
    finally:
        server.close()

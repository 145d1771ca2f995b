"""The simulator's lights word (offset 0x0D0C, 2 bytes; bit 5, 0x20, the panel lights) on the
real gauge, both targets: in simulator-link mode a third read record in one frame's exchange a
second at tools/sim-host (whose --verbose lines list each exchange's reads), in network mode the
item request 3340,2,6 at most once a second on the wire of a scripted server; with [DISPLAY]
LIGHTS=N neither. The panel lights switched on in the simulator dim the picture; a server that
answers the request 0, or never, leaves the day picture. A gauge stopped and continued while
it waits for an answer waits on for the rest of its time: the signal is no error."""

import os
import platform
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest
import harness
from harness import LINK_INI, START_TIMEOUT, OlderServer, network_ini, start_sim_host, \
    wait_values

PACED = "[DISPLAY]\nFPS=30\n"
OFF = PACED + "LIGHTS=N\n"
ITEMS = {"13092,4,1": "2500", "816,2,6": "16208"}
LIGHTS = "3340,2,6"
FRAME = ["0x3324", "0x0330"]
LIT_FRAME = FRAME + ["0x0D0C"]


def exchanges(host):
    """The read offsets of each exchange the host performed, in order."""
    return [reads.split() for reads in re.findall(r"^exchange \d+ records \d+ reads(.*?)\r?$",
                                                  host.stdout_text(), re.MULTILINE)]


NIGHT = 35  # the default night level, per cent of the day picture's light


def set_host_lights(session, target, extra_env, word):
    """Throws the host's panel-lights switch: a link client of the test's own writes the word,
    which the host holds from then on."""
    probe = session.start_program(target, [harness.sim_host_tool(target, "sim-probe"),
                                           "--exchanges", "1", "--write", "0x0D0C", "2",
                                           hex(word)], extra_env=extra_env)
    try:
        assert probe.wait(120) == 0, probe.stderr_text()
    finally:
        probe.stop()


@pytest.mark.parametrize("lights", ["follow", "off"])
def test_the_link_reads_the_lights_word_in_one_exchange_a_second(session, target, extra_env,
                                                                  gauges, tmp_path, lights):
    # LIGHTS=N: the host's panel lights are on, and the gauge neither reads them nor dims.
    word = "0x20" if lights == "off" else "0"
    host = start_sim_host(session, target, "--verbose", "--fixed", "1500", "16208",
                          "--lights", word, extra_env=extra_env)
    try:
        started = time.monotonic()
        ini = LINK_INI + (OFF if lights == "off" else PACED)
        gauge = gauges(target, session.make_run_dir(tmp_path, target, ini), extra_env)
        gauge.wait_window(timeout=120)
        wait_values(gauge, 1500, 16208, START_TIMEOUT)
        if lights == "off":
            # Well over a second of frames.
            harness.wait_until(lambda: len(exchanges(host)) > 100, 60, "100 exchanges")
            assert all(e == FRAME for e in exchanges(host)[1:])
            wait_values(gauge, 1500, 16208)
            return
        harness.wait_until(lambda: exchanges(host).count(LIT_FRAME) >= 3, 60,
                           "three reads of the lights word")
        seen = exchanges(host)
        seconds = time.monotonic() - started
        # The open's handshake first; then the frames, of which one a second reads the word too.
        assert all(e in (FRAME, LIT_FRAME) for e in seen[1:]), \
            [e for e in seen if e not in (FRAME, LIT_FRAME)]
        assert seen.count(LIT_FRAME) <= 1 + seconds
        assert len(seen) > 2 * seen.count(LIT_FRAME)
    finally:
        host.stop()


def test_the_simulators_panel_lights_dim_the_gauge(session, target, extra_env, gauges,
                                                   tmp_path):
    host = start_sim_host(session, target, "--fixed", "1500", "16208", extra_env=extra_env)
    try:
        gauge = gauges(target, session.make_run_dir(tmp_path, target, LINK_INI + PACED),
                       extra_env)
        gauge.wait_window(timeout=120)
        wait_values(gauge, 1500, 16208, START_TIMEOUT)
        set_host_lights(session, target, extra_env, 0x20)
        wait_values(gauge, 1500, 16208, light=NIGHT)
        # Other bits of the word alone are no panel lights.
        set_host_lights(session, target, extra_env, 0xFFDF)
        wait_values(gauge, 1500, 16208)
    finally:
        host.stop()


@pytest.mark.parametrize("lights", ["follow", "off"])
def test_the_server_is_asked_for_the_lights_word_once_a_second(session, target, gauges,
                                                                tmp_path, lights):
    # A server that knows no lights word answers it 0, as any older server does: day.
    server = OlderServer(dict(ITEMS))
    try:
        started = time.monotonic()
        ini = network_ini(server.port) + (OFF if lights == "off" else PACED)
        gauge = gauges(target, session.make_run_dir(tmp_path, target, ini))
        gauge.wait_window(START_TIMEOUT)
        wait_values(gauge, 2500, 16208)
        if lights == "off":
            harness.wait_until(lambda: server.seen("13092,4,1") > 100, 60, "100 frames")
            assert server.seen(LIGHTS) == 0
            return
        harness.wait_until(lambda: server.seen(LIGHTS) >= 3, 60, "three lights requests")
        asked, frames = server.seen(LIGHTS), server.seen("13092,4,1")
        seconds = time.monotonic() - started
        assert asked <= 1 + seconds
        assert frames > 2 * asked
        # The simulator's panel lights come on at the server, and go off again.
        server.answers[LIGHTS] = "32"
        wait_values(gauge, 2500, 16208, light=NIGHT)
        server.answers[LIGHTS] = "0"
        wait_values(gauge, 2500, 16208)
        assert len(server.connections()) == 1
    finally:
        server.close()


def after_the_lights_request(connections):
    """The connections made after the first one that carried the lights request."""
    asked = [i for i, requests in enumerate(connections) if LIGHTS in requests]
    return connections[asked[0] + 1:] if asked else []


def test_a_server_silent_on_the_lights_word_is_not_asked_for_it_again(session, target, gauges,
                                                                       tmp_path):
    server = OlderServer({**ITEMS, LIGHTS: None})
    try:
        gauge = gauges(target, session.make_run_dir(tmp_path, target,
                                                    network_ini(server.port) + PACED))
        gauge.wait_window(START_TIMEOUT)

        def seen():
            # Each connection's count of requests and its first ones, the gauge's title, the
            # sockets on the server's port and where each of the gauge's threads waits.
            sockets = subprocess.run(["ss", "-tanoi", f"( sport = :{server.port} or dport = "
                                      f":{server.port} )"], capture_output=True, text=True).stdout
            return (f"the connections: {[(len(c), c[:6]) for c in server.connections()]}; "
                    f"the title: {gauge.title()!r}; the server's accept errors: "
                    f"{server.accept_errors}; the sockets:\n{sockets}\nthe gauge's threads:\n"
                    f"{threads_of(gauge.proc.pid)}")

        # Its answer is waited for two seconds: then the gauge connects anew and asks the items
        # alone from then on, drawing them without the no-data flag. On a loaded machine a
        # connection attempt may also time out, and be made again, before or after that one.
        harness.wait_until(lambda: any(len(c) >= 100 for c in after_the_lights_request(
            server.connections())), START_TIMEOUT, "100 requests on a later connection",
            detail=seen)
        wait_values(gauge, 2500, 16208)
        connections = server.connections()
        assert sum(c.count(LIGHTS) for c in connections) == 1, seen()
        # The gauge stays on the connection that serves it.
        assert len(after_the_lights_request(connections)[-1]) >= 100, seen()
        assert gauge.proc.poll() is None
    finally:
        server.close()


def threads_of(pid):
    """Each thread of the process: its name, state, system call and kernel wait channel."""
    lines = []
    for task in sorted(Path(f"/proc/{pid}/task").glob("*")):
        def read(name):
            try:
                return (task / name).read_text().strip()
            except OSError as error:
                return repr(error)
        lines.append(f"{task.name} {read('comm')} {read('stat').rsplit(')', 1)[-1].split()[:1]} "
                     f"syscall {read('syscall').split()[:1]} wchan {read('wchan')}")
    return "\n".join(lines)


def syscall_of(pid):
    """The number of the system call that the process's main thread is in, or None."""
    try:
        return int(open(f"/proc/{pid}/syscall").read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def process_state(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


RECVFROM = {"x86_64": 45, "aarch64": 207}[platform.machine()]  # recvfrom


def test_a_stop_and_continue_during_a_wait_for_an_answer_is_no_error(session, gauges, tmp_path):
    # Stopped and continued (a shell's Ctrl-Z and fg, a debugger) while it waits for the silent
    # server's answer, the gauge waits on for the rest of its time, then goes on as before.
    server = OlderServer({**ITEMS, LIGHTS: None})
    try:
        gauge = gauges("linux", session.make_run_dir(tmp_path, "linux",
                                                     network_ini(server.port) + PACED))
        gauge.wait_window(START_TIMEOUT)
        pid = gauge.proc.pid
        harness.wait_until(lambda: server.seen(LIGHTS) == 1 and syscall_of(pid) == RECVFROM,
                           START_TIMEOUT, "the gauge to wait for the lights answer")
        os.kill(pid, signal.SIGSTOP)
        try:
            harness.wait_until(lambda: process_state(pid) == "T", 30, "the gauge to stop")
        finally:
            os.kill(pid, signal.SIGCONT)
        harness.wait_until(lambda: any(len(c) >= 100 for c in after_the_lights_request(
            server.connections())), START_TIMEOUT, "100 requests on a later connection",
            detail=lambda: f"the connections: {[(len(c), c[:6]) for c in server.connections()]}; "
                           f"the gauge's stderr: {gauge.stderr()[-2000:]!r}")
        wait_values(gauge, 2500, 16208)
        assert sum(c.count(LIGHTS) for c in server.connections()) == 1
        assert gauge.proc.poll() is None and gauge.stderr() == ""
    finally:
        server.close()

"""The simulator link end to end: tools/sim-host (the stand-in simulator) against the gauge's own
link client, on Linux through the stand-in transport and on Windows through the real Win32 calls
under Wine (two wine processes).

sim-probe is the link client on its own: it opens the link and makes a number of exchanges
(two reads each, as a gauge frame does), printing one line per step:
    open ok <0|1> code <n> ms <n> version 0x<hex> simulator <n>
    process ok <0|1> code <n> ms <n> altitude <n> pressure <n>
"""

import time
from pathlib import Path

import pytest

import harness
from harness import (LINK_INI, START_TIMEOUT, native_path, sim_host_tool, start_sim_host,
                     wait_values)


def parse(lines_text):
    steps = []
    for line in lines_text.splitlines():
        fields = line.split()
        if fields and fields[0] in ("open", "process"):
            step = {"step": fields[0]}
            for key, value in zip(fields[1::2], fields[2::2]):
                step[key] = int(value, 0)
            steps.append(step)
    return steps


def run_probe(session, target, extra_env, *args, timeout=180):
    probe = session.start_program(target, [sim_host_tool(target, "sim-probe"), *args],
                                  extra_env=extra_env)
    probe.wait(timeout)
    probe.wait_output()
    assert probe.returncode == 0, probe.stderr_text()
    return parse(probe.stdout_text())


def wait_steps(probe, count, timeout=180):
    return harness.wait_until(lambda: (lambda s: s if len(s) >= count else None)(
        parse(probe.stdout_text())), timeout, f"{count} steps of sim-probe")


@pytest.fixture
def programs(session, extra_env):
    """Every host and probe a test starts is ended by pid afterwards."""
    started = []

    def start(kind, target, *args):
        if kind == "host":
            proc = start_sim_host(session, target, *args, extra_env=extra_env)
        else:
            proc = session.start_program(target, [sim_host_tool(target, "sim-probe"), *args],
                                         extra_env=extra_env)
        started.append(proc)
        return proc
    yield start
    for proc in started:
        proc.stop()


def test_link_reads_the_hosts_values(session, target, extra_env, programs):
    host = programs("host", target, "--fixed", "-250", "16208")
    steps = run_probe(session, target, extra_env, "--exchanges", "3")
    assert steps[0] == {"step": "open", "ok": 1, "code": 0, "ms": steps[0]["ms"],
                        "version": 0x19980005, "simulator": 8}
    assert steps[0]["ms"] >= 100  # the pause after the handshake exchange
    for step in steps[1:]:
        assert (step["ok"], step["code"], step["altitude"], step["pressure"]) == (1, 0, -250, 16208)
    # The client version went to 0x330A once, in the handshake.
    writes = [line.strip() for line in host.stdout_text().splitlines() if line.startswith("write")]
    assert writes == ["write 0x330A 2 1004"]


def test_one_host_serves_one_open_after_another(session, target, extra_env, programs):
    # Every client writes its version to 0x330A, inside the host's identity: the host keeps
    # its identity all the same, so the second and third opens are taken like the first.
    host = programs("host", target, "--fixed", "1200", "16000")
    for attempt in range(3):
        steps = run_probe(session, target, extra_env, "--exchanges", "1")
        assert (steps[0]["ok"], steps[0]["code"], steps[0]["simulator"]) == (1, 0, 8), attempt
        assert (steps[1]["code"], steps[1]["altitude"]) == (0, 1200), attempt
    writes = [line for line in host.stdout_text().splitlines() if line.startswith("write")]
    assert writes == ["write 0x330A 2 1004"] * 3


def block_of(pid):
    """The stand-in's shared block of a client process, in /dev/shm."""
    return Path(f"/dev/shm/tavro-sim.FsasmLib:IPC:{pid:X}:1")


# Linux only: a Win32 mapping cannot be made shorter by another process.
@pytest.mark.parametrize("target", ["linux"])
def test_a_block_cut_short_by_the_host_fails_that_exchange_only(session, target, extra_env,
                                                                programs, gauges, tmp_path):
    host = programs("host", target, "--fixed", "1200", "16000", "--truncate-at", "2")
    probe = programs("probe", target, "--exchanges", "3")
    probe.wait(120)
    probe.wait_output()
    assert probe.returncode == 0, (probe.returncode, probe.stderr_text())  # no SIGBUS
    steps = parse(probe.stdout_text())
    assert steps[0]["ok"] == 1
    # The exchange whose block was cut fails as a bad answer; the block is whole again after.
    assert (steps[1]["ok"], steps[1]["code"]) == (0, 13)
    for step in steps[2:]:
        assert (step["ok"], step["code"], step["altitude"]) == (1, 0, 1200)
    assert not block_of(probe.pid).exists()
    assert "truncated" in host.stdout_text()
    host.stop()

    # The real gauge: its block is cut at its first frame; it goes on drawing and ends normally.
    host = programs("host", target, "--fixed", "-150", str(1013 * 16), "--truncate-at", "2")
    gauge = gauges(target, session.make_run_dir(tmp_path, target, LINK_INI), extra_env)
    gauge.wait_window(timeout=120)
    wait_values(gauge, -150, 1013 * 16, START_TIMEOUT)
    assert block_of(gauge.proc.pid).exists()
    assert "truncated" in host.stdout_text()
    gauge.key("Escape", ends_program=True)
    assert gauge.wait_exit() == 0
    assert not block_of(gauge.proc.pid).exists()


def test_link_serves_the_scripted_flight(session, target, extra_env, programs):
    programs("host", target)
    steps = run_probe(session, target, extra_env, "--exchanges", "2")
    assert steps[0]["ok"] == 1
    for step in steps[1:]:
        assert step["code"] == 0
        assert -300 <= step["altitude"] <= 12000
        assert 980 * 16 <= step["pressure"] <= 1040 * 16


@pytest.mark.parametrize("host_args, probe_args, code", [
    (None, [], 2),                                            # no host window at all
    (["--class", "UIPCMAIN", "--version", "0x19980004"], [], 7),
    (["--class", "FS98MAIN", "--version", "0x19980004"], [], 14),
    (["--class", "UIPCMAIN", "--identity", "0x12340008"], [], 7),
    (["--identity", "0xFADE0007"], ["--simulator", "8"], 8),
    (["--answer", "0"], [], 13),
    ([], ["--take-name"], 5),                                 # the block name is taken
], ids=["no-host", "old-version-uipc", "old-version-fs98", "no-fade-mark", "wrong-simulator",
        "answer-0", "name-taken"])
def test_open_is_refused(session, target, extra_env, programs, host_args, probe_args, code):
    if host_args is not None:
        programs("host", target, *host_args)
    steps = run_probe(session, target, extra_env, *probe_args)
    assert (steps[0]["ok"], steps[0]["code"]) == (0, code)
    assert (steps[1]["ok"], steps[1]["code"]) == (0, 9)  # the link stayed closed


def test_host_killed_fails_exchanges_and_is_not_renewed(session, target, extra_env, programs,
                                                        tmp_path):
    host = programs("host", target, "--fixed", "1200", "16000")
    probe = programs("probe", target, "--exchanges", "3", "--step-dir",
                     native_path(target, tmp_path))
    steps = wait_steps(probe, 2)
    assert (steps[1]["code"], steps[1]["altitude"]) == (0, 1200)

    host.stop()
    (tmp_path / "step2").touch()
    steps = wait_steps(probe, 3)
    # Ten sends that fail at once, with a 100 ms pause after each.
    assert (steps[2]["ok"], steps[2]["code"], steps[2]["altitude"]) == (0, 12, 0)
    assert 900 <= steps[2]["ms"] <= 15000

    # A new host does not renew the open link.
    programs("host", target, "--fixed", "3000", "16000")
    (tmp_path / "step3").touch()
    steps = wait_steps(probe, 4)
    assert (steps[3]["ok"], steps[3]["code"]) == (0, 12)
    # ...but a client that opens now reaches it.
    fresh = run_probe(session, target, extra_env)
    assert (fresh[1]["code"], fresh[1]["altitude"]) == (0, 3000)


def test_host_that_does_not_answer(session, target, extra_env, programs):
    programs("host", target, "--no-answer")
    steps = run_probe(session, target, extra_env, timeout=300)
    # The handshake exchange: ten sends of 2,000 ms each, 100 ms apart. The stand-in leaves the
    # last error 0 after a time-out (code 11); Windows sets ERROR_TIMEOUT, so there it is 12.
    expected = 11 if target == "linux" else 12
    assert (steps[0]["ok"], steps[0]["code"]) == (0, expected)
    assert 20000 <= steps[0]["ms"] <= 60000


def pixels():
    # The renderer's reference pictures and comparison (tests/e2e/gauge_pixels.py).
    return pytest.importorskip("gauge_pixels")


def shows_values(gauge, altitude, pressure, flag=False):
    return pixels().gauge_matches(gauge.capture_client(), altitude, pressure, flag=flag)[0]


def test_gauge_follows_the_host_and_keeps_drawing_without_it(session, target, extra_env, programs,
                                                             gauges, tmp_path):
    pixels()
    host = programs("host", target, "--fixed", "2730", str(1021 * 16))
    gauge = gauges(target, session.make_run_dir(tmp_path, target, LINK_INI), extra_env)
    gauge.wait_window(timeout=120)
    wait_values(gauge, 2730, 1021 * 16, START_TIMEOUT)

    # The host goes: every frame's exchange fails (about a second each) and the frames go on
    # drawing zeros, under the no-data flag.
    host.stop()
    wait_values(gauge, 0, 0, START_TIMEOUT, flag=True)
    # A new host is not reached: the open link is not renewed.
    programs("host", target, "--fixed", "5000", str(998 * 16))
    time.sleep(4)  # a few frames with the new host there; nothing to poll for when nothing changes
    assert shows_values(gauge, 0, 0, flag=True)
    assert gauge.proc.poll() is None


def test_two_gauges_at_once_and_a_restarted_one_read_one_host(session, target, extra_env,
                                                               programs, gauges, tmp_path):
    pixels()
    programs("host", target, "--fixed", "3300", str(1008 * 16))
    started = []
    for index, x in enumerate((20, 600)):
        run_dir = session.make_run_dir(tmp_path / str(index), target,
                                       LINK_INI.replace("X=60", f"X={x}"))
        started.append(gauges(target, run_dir, extra_env))
    for gauge in started:
        gauge.wait_window(timeout=120)
    for gauge in started:
        wait_values(gauge, 3300, 1008 * 16, START_TIMEOUT)
    # The first one ends and starts again while the host runs on: it is served as well. (Ended
    # by pid: under Wine the two windows, of one title, cannot be told apart for a key.)
    started[0].stop()
    again = gauges(target, started[0].run_dir, extra_env)
    again.wait_window(timeout=120)
    wait_values(again, 3300, 1008 * 16, START_TIMEOUT)
    wait_values(started[1], 3300, 1008 * 16, timeout=30)
    assert started[1].proc.poll() is None


def test_gauge_reaches_a_host_started_later_at_the_next_window_creation(session, target, extra_env,
                                                                       programs, gauges, tmp_path):
    pixels()
    gauge = gauges(target, session.make_run_dir(tmp_path, target, LINK_INI), extra_env)
    gauge.wait_window(timeout=120)
    wait_values(gauge, 0, 0, START_TIMEOUT, flag=True)
    programs("host", target, "--fixed", "-150", str(1013 * 16))
    assert shows_values(gauge, 0, 0, flag=True)  # no new open while the window lives
    gauge.key("F12")  # the border toggle makes the window anew, which opens the link
    wait_values(gauge, -150, 1013 * 16, START_TIMEOUT)

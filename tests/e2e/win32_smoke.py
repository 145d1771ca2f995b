"""The 32-bit Windows build end to end under Wine, on what a 32-bit build can get wrong that the
x86-64 one cannot: the width of socket handles and of the window messages' parameters, and the
layout of the simulator link's records, which a gauge and a simulator of different widths must
read alike, write records and the lights word's read included. Each case reads the gauge's
values back from its pixels.

- network mode: the 32-bit gauge against the Linux cockpit server, and the Linux gauge against
  the 32-bit server (whose one loop waits on its sockets with WSAPoll, looked up at run time);
- simulator link: the 32-bit gauge against the 32-bit stand-in simulator, and each width of gauge
  against the other width of stand-in (32-bit programs run beside 64-bit ones in the 64-bit
  Wine prefix, as on 64-bit Windows).

Run from the 32-bit build's ctest, which sets TAVRO_WIN32_BUILD and TAVRO_LINUX_BUILD; the
x86-64 build comes from TAVRO_WIN_BUILD (./test sets it)."""

import pytest

import harness
from harness import (CHANGE_TIMEOUT, LINK_INI, NETWORK_TITLE, START_TIMEOUT, network_ini,
                     start_sim_host, wait_title, wait_values)


@pytest.mark.parametrize("gauge_target, server_target", [("win32", "linux"), ("linux", "win32")])
def test_gauge_on_the_network(session, gauges, tmp_path, gauge_target, server_target):
    server, port = session.start_server("--altitude", "-1295", "--pressure", "15968",
                                target=server_target)
    gauge = gauges(gauge_target, session.make_run_dir(tmp_path, gauge_target, network_ini(port)))
    gauge.wait_window(START_TIMEOUT)
    wait_title(gauge, NETWORK_TITLE, CHANGE_TIMEOUT)
    wait_values(gauge, -1295, 15968, CHANGE_TIMEOUT)
    assert gauge.proc.poll() is None and server.poll() is None
    server.stop()


def writes(host) -> list[str]:
    """The write records that the stand-in simulator was asked to perform, in order."""
    return [line.strip() for line in host.stdout_text().splitlines() if line.startswith("write")]


@pytest.mark.parametrize("gauge_target, host_target",
                         [("win32", "win32"), ("win32", "windows"), ("windows", "win32")])
def test_gauge_on_the_simulator_link(session, gauges, tmp_path, gauge_target, host_target):
    host = start_sim_host(session, host_target, "--fixed", "35460", str(1021 * 16))
    try:
        gauge = gauges(gauge_target, session.make_run_dir(tmp_path, gauge_target, LINK_INI))
        gauge.wait_window(START_TIMEOUT)
        wait_values(gauge, 35460, 1021 * 16, CHANGE_TIMEOUT)
        # The handshake's write record came through whole: offset, size and the client version.
        assert writes(host) == ["write 0x330A 2 1004"]
        # The pressure knob: a key (WM_KEYDOWN) and a wheel notch towards the user
        # (WM_MOUSEWHEEL: a signed distance in wParam's high word, the cursor in lParam) become
        # write records of 0x0330, and the readouts show what the host reads back.
        steps = [("key", "plus", 1022 * 16), ("wheel", 5, 1021 * 16), ("wheel", 4, 1022 * 16)]
        expected = ["write 0x330A 2 1004"]
        for kind, what, value in steps:
            if kind == "key":
                gauge.key(what)
            else:
                gauge.wheel(what)
            expected.append(f"write 0x0330 2 {value}")
            harness.wait_until(lambda: len(writes(host)) >= len(expected), CHANGE_TIMEOUT,
                               f"the write of {value} after {kind} {what}")
            assert writes(host) == expected
        wait_values(gauge, 35460, 1022 * 16, CHANGE_TIMEOUT)
        # The lights word, a third read record once a second: the panel lights switched on at
        # the host (by a link client of the host's width, whose write the host holds) dim the
        # picture to the night level.
        probe = session.start_program(host_target, [
            harness.sim_host_tool(host_target, "sim-probe"), "--exchanges", "1",
            "--write", "0x0D0C", "2", "0x20"])
        try:
            assert probe.wait(120) == 0, probe.stderr_text()
        finally:
            probe.stop()
        wait_values(gauge, 35460, 1022 * 16, CHANGE_TIMEOUT, light=35)
        # Escape ends the gauge normally: the link is closed and the window procedure saw the key.
        gauge.key("Escape", ends_program=True)
        assert gauge.wait_exit() == 0
    finally:
        host.stop()

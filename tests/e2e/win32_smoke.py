"""The 32-bit Windows build end to end under Wine, on what a 32-bit build can get wrong that the
x86-64 one cannot: the width of socket handles and of the window messages' parameters, and the
layout of the simulator link's records, which a gauge and a simulator of different widths must
read alike. Each case reads the gauge's values back from its pixels.

- network mode: the 32-bit gauge against the Linux cockpit server, and the Linux gauge against
  the 32-bit server (whose one loop waits on its sockets with WSAPoll, looked up at run time);
- simulator link: the 32-bit gauge against the 32-bit stand-in simulator, and each width of gauge
  against the other width of stand-in (32-bit programs run beside 64-bit ones in the 64-bit
  Wine prefix, as on 64-bit Windows).

Run from the 32-bit build's ctest, which sets TAVRO_WIN32_BUILD and TAVRO_LINUX_BUILD; the
x86-64 build comes from TAVRO_WIN_BUILD (./test sets it)."""

import os
from pathlib import Path

import pytest

import harness
from test_network import NETWORK_TITLE, network_ini, wait_title, wait_values
from test_simlink import GAUGE_INI

START_TIMEOUT = 120
CHANGE_TIMEOUT = 60
BUILD_VARIABLES = {"linux": "TAVRO_LINUX_BUILD", "windows": "TAVRO_WIN_BUILD",
                   "win32": "TAVRO_WIN32_BUILD"}


def program(target: str, *parts: str) -> Path:
    build = os.environ.get(BUILD_VARIABLES[target])
    if not build:
        pytest.fail(f"{BUILD_VARIABLES[target]} is not set")
    path = Path(build, *parts)
    return path.with_name(path.name + ".exe") if target in harness.WINE_TARGETS else path


def start_server(session, target, *options):
    proc = session.start_program(target, [program(target, "server", "cockpit-server"),
                                          "--listen", "127.0.0.1", "--port", 0, *options])

    def listening():
        if proc.poll() is not None:
            raise RuntimeError(f"the {target} server ended: {proc.stderr_text()}")
        for line in proc.stdout_text().splitlines():
            if line.startswith("listening on "):
                return int(line.rsplit(":", 1)[1])
        return None
    return proc, harness.wait_until(listening, START_TIMEOUT, f"the {target} server to listen")


@pytest.mark.parametrize("gauge_target, server_target", [("win32", "linux"), ("linux", "win32")])
def test_gauge_on_the_network(session, gauges, tmp_path, gauge_target, server_target):
    server, port = start_server(session, server_target, "--altitude", "-1295",
                                "--pressure", "15968")
    gauge = gauges(gauge_target, session.make_run_dir(tmp_path, gauge_target, network_ini(port)))
    gauge.wait_window(START_TIMEOUT)
    wait_title(gauge, NETWORK_TITLE, CHANGE_TIMEOUT)
    wait_values(gauge, -1295, 15968, CHANGE_TIMEOUT)
    assert gauge.proc.poll() is None and server.poll() is None
    server.stop()


@pytest.mark.parametrize("gauge_target, host_target",
                         [("win32", "win32"), ("win32", "windows"), ("windows", "win32")])
def test_gauge_on_the_simulator_link(session, gauges, tmp_path, gauge_target, host_target):
    host = session.start_program(host_target, [program(host_target, "tools", "sim-host",
                                                       "sim-host"),
                                               "--fixed", "35460", str(1021 * 16)])
    try:
        harness.wait_until(lambda: "ready class" in host.stdout_text() or host.poll() is not None,
                           START_TIMEOUT, "sim-host to be ready")
        assert "ready class" in host.stdout_text(), host.stderr_text()
        gauge = gauges(gauge_target, session.make_run_dir(tmp_path, gauge_target, GAUGE_INI))
        gauge.wait_window(START_TIMEOUT)
        wait_values(gauge, 35460, 1021 * 16, CHANGE_TIMEOUT)
        # The handshake's write record came through whole: offset, size and the client version.
        writes = [line.strip() for line in host.stdout_text().splitlines()
                  if line.startswith("write")]
        assert writes == ["write 0x330A 2 1004"]
        # Escape ends the gauge normally: the link is closed and the window procedure saw the key.
        gauge.key("Escape", ends_program=True)
        assert gauge.wait_exit() == 0
    finally:
        host.stop()

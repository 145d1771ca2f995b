"""The arm64 build end to end under user-mode emulation, in a real X server: the arm64 gauge
against the build machine's cockpit server, and the build machine's gauge against the arm64
server. Each gauge opens its window, takes the NETWORK title and shows the server's values
(read back from its pixels). Run from the arm64 build's ctest, which sets TAVRO_ARM64_BUILD and
TAVRO_LINUX_BUILD (the native build)."""

import os
from pathlib import Path

import pytest

import harness
from test_network import NETWORK_TITLE, network_ini, wait_title, wait_values

# Emulation makes start-up and every frame many times slower than native.
START_TIMEOUT = 180
CHANGE_TIMEOUT = 120


def server_program(target: str) -> Path:
    build = os.environ[{"linux": "TAVRO_LINUX_BUILD", "arm64": "TAVRO_ARM64_BUILD"}[target]]
    return Path(build) / "server" / "cockpit-server"


def start_server(session, target, *options):
    proc = session.start_program(target, [server_program(target), "--listen", "127.0.0.1",
                                          "--port", 0, *options])

    def listening():
        if proc.poll() is not None:
            raise RuntimeError(f"the {target} server ended: {proc.stderr_text()}")
        for line in proc.stdout_text().splitlines():
            if line.startswith("listening on "):
                return int(line.rsplit(":", 1)[1])
        return None
    return proc, harness.wait_until(listening, START_TIMEOUT, f"the {target} server to listen")


@pytest.mark.parametrize("gauge_target, server_target",
                         [("arm64", "linux"), ("linux", "arm64")])
def test_gauge_on_the_network(session, gauges, tmp_path, gauge_target, server_target):
    server, port = start_server(session, server_target, "--altitude", "1295",
                                "--pressure", "15968")
    run_dir = session.make_run_dir(tmp_path, gauge_target, network_ini(port))
    gauge = gauges(gauge_target, run_dir)
    gauge.wait_window(START_TIMEOUT)
    wait_title(gauge, NETWORK_TITLE, CHANGE_TIMEOUT)
    wait_values(gauge, 1295, 15968, CHANGE_TIMEOUT)
    geometry = gauge.client_geometry()
    assert (geometry.width, geometry.height) == (400, 400)
    assert gauge.proc.poll() is None and server.poll() is None
    server.stop()

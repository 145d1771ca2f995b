"""The arm64 build end to end under user-mode emulation, in a real X server: the arm64 gauge
against the build machine's cockpit server, and the build machine's gauge against the arm64
server. Each gauge opens its window, takes the NETWORK title and shows the server's values
(read back from its pixels). Run from the arm64 build's ctest, which sets TAVRO_ARM64_BUILD and
TAVRO_LINUX_BUILD (the native build)."""

import pytest

from harness import NETWORK_TITLE, network_ini, wait_title, wait_values

# Emulation makes start-up and every frame many times slower than native.
START_TIMEOUT = 180
CHANGE_TIMEOUT = 120


@pytest.mark.parametrize("gauge_target, server_target",
                         [("arm64", "linux"), ("linux", "arm64")])
def test_gauge_on_the_network(session, gauges, tmp_path, gauge_target, server_target):
    server, port = session.start_server("--altitude", "1295", "--pressure", "15968",
                                        target=server_target, timeout=START_TIMEOUT)
    run_dir = session.make_run_dir(tmp_path, gauge_target, network_ini(port))
    gauge = gauges(gauge_target, run_dir)
    gauge.wait_window(START_TIMEOUT)
    wait_title(gauge, NETWORK_TITLE, CHANGE_TIMEOUT)
    wait_values(gauge, 1295, 15968, CHANGE_TIMEOUT)
    geometry = gauge.client_geometry()
    assert (geometry.width, geometry.height) == (400, 400)
    assert gauge.proc.poll() is None and server.poll() is None
    server.stop()

"""The no-data flag on the live Linux gauge in network mode, read back from its pixels: a
simulator that stalls for less than the server's hold keeps the gauge's values, a longer stall
gives 0 and the flag, and the flag goes when values come back; a server that does not know the
status request (an older one, which answers 0 to it) never raises the flag and is asked only
once; with NODATAFLAG=N the gauge never asks and draws the picture without the flag."""

import time

import harness
from harness import OlderServer, network_ini, start_network_gauge, start_source_server, wait_values


def shows(gauge, altitude, pressure, flag):
    import gauge_pixels
    return gauge_pixels.gauge_matches(gauge.capture_client(), altitude, pressure, flag=flag)[0]


def keeps_showing(gauge, altitude, pressure, flag, seconds):
    """Every capture within the time shows the picture (the time is the span observed)."""
    end = time.monotonic() + seconds
    captures = 0
    while time.monotonic() < end:
        assert shows(gauge, altitude, pressure, flag), \
            f"the gauge left {altitude} ft / {pressure} (flag {flag}) after {captures} captures"
        captures += 1
    assert captures >= 2


def test_a_stall_shorter_than_the_hold_keeps_the_values_a_longer_one_raises_the_flag(
        session, gauges, peers, tmp_path):
    fg = peers("fg_peer.py", "--altitude", "3333", "--hpa", "1013")
    server, port = start_source_server(session, "flightgear", fg.port, "--hold", "6")
    gauge = start_network_gauge(session, gauges, tmp_path, port)
    wait_values(gauge, 3333, 16208)

    # Stalled for less than the hold: the gauge keeps its values and shows no flag.
    fg.command("stall on")
    keeps_showing(gauge, 3333, 16208, False, 3)
    fg.command("stall off")
    fg.command("alt 3400")
    wait_values(gauge, 3400, 16208)

    # Stalled for longer: 0 and the flag; back: the values, and the flag is gone.
    fg.command("stall on")
    wait_values(gauge, 0, 0, flag=True)
    fg.command("stall off")
    fg.command("alt 3500")
    wait_values(gauge, 3500, 16208)
    assert gauge.proc.poll() is None and server.poll() is None
    server.stop()


def test_the_flag_while_flightgears_flight_model_is_not_running(session, gauges, peers,
                                                               tmp_path):
    fg = peers("fg_peer.py", "--altitude", "0", "--hpa", "1013.25")
    fg.command("set /sim/fdm-initialized false")
    server, port = start_source_server(session, "flightgear", fg.port)
    gauge = start_network_gauge(session, gauges, tmp_path, port)
    # FlightGear's made-up start values are not shown as real ones.
    wait_values(gauge, 0, 0, flag=True)
    fg.command("alt 5120")
    fg.command("set /sim/fdm-initialized true")
    wait_values(gauge, 5120, 16212)
    server.stop()


def test_an_older_server_never_raises_the_flag(session, gauges, tmp_path):
    old = OlderServer({"13092,4,1": "0", "816,2,6": "0"})
    try:
        gauge = start_network_gauge(session, gauges, tmp_path, old.port)
        wait_values(gauge, 0, 0)
        harness.wait_until(lambda: old.seen("?status") == 1, 30, "the status request")
        # Well beyond the status interval: no flag, and the server is not asked again.
        keeps_showing(gauge, 0, 0, False, 3)
        assert old.seen("?status") == 1
        assert old.seen("13092,4,1") > 10
    finally:
        old.close()


def test_nodataflag_n_draws_without_the_flag_and_never_asks(session, gauges, tmp_path):
    old = OlderServer({"13092,4,1": "1200", "816,2,6": "16208", "?status": "2"})
    try:
        ini = network_ini(old.port) + "[DISPLAY]\nNODATAFLAG=N\n"
        run_dir = session.make_run_dir(tmp_path, "linux", ini)
        gauge = gauges("linux", run_dir)
        gauge.wait_window(120)
        wait_values(gauge, 1200, 16208)
        harness.wait_until(lambda: old.seen("13092,4,1") > 20, 30, "frames")
        assert old.seen("?status") == 0
    finally:
        old.close()

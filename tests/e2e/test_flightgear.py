"""The real FlightGear end to end, where it is installed (Debian's package "flightgear"; run
./test with TAVRO_WITH_FLIGHTGEAR=1 to have it installed): FlightGear flies a Cessna 172 at
5,000 ft over KSFO, headless on an X server of its own, with its property server on; the
cockpit server's flightgear source reads it and the Linux gauge shows what FlightGear's
altimeter indicates. The simulation is frozen so that the altitude holds still while the
gauge's picture is compared; then the altimeter setting is changed through the property
server and the gauge follows both values."""

import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import harness
from test_network import network_ini, wait_values, START_TIMEOUT
from test_sim_sources import start_source_server

FGFS = shutil.which("fgfs") or ("/usr/games/fgfs" if os.path.exists("/usr/games/fgfs") else None)
ALT = "/instrumentation/altimeter/indicated-altitude-ft"
HPA = "/instrumentation/altimeter/setting-hpa"
# FlightGear's property server answers about a minute after start; give a loaded machine more.
FG_START_TIMEOUT = 420

pytestmark = pytest.mark.skipif(FGFS is None, reason="FlightGear is not installed "
                                "(TAVRO_WITH_FLIGHTGEAR=1 ./test installs it)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PropertyClient:
    """A data-mode client of FlightGear's property server, for the test's own readings."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.file = self.sock.makefile("rb")
        self.sock.sendall(b"data\r\n")

    def get(self, path):
        self.sock.sendall(b"get " + path.encode() + b"\r\n")
        return self.file.readline().decode().strip()

    def set(self, path, value):  # data mode: no reply
        self.sock.sendall(("set %s %s\r\n" % (path, value)).encode())

    def close(self):
        self.sock.close()


@pytest.fixture
def flightgear(tmp_path):
    """FlightGear on an Xvfb of its own; yields its property server's port."""
    home = tmp_path / "fg-home"
    runtime = tmp_path / "fg-runtime"
    home.mkdir()
    runtime.mkdir(mode=0o700)
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd, "rb") as numbers:
        display = numbers.readline().decode().strip()
    assert display, "FlightGear's X server did not start"
    port = free_port()
    env = dict(os.environ, DISPLAY=":" + display, HOME=str(home), XDG_RUNTIME_DIR=str(runtime))
    log = open(tmp_path / "fgfs.log", "wb")
    # Its own process group (dbus-run-session and FlightGear), ended by that group's id.
    fg = subprocess.Popen(["dbus-run-session", "--", FGFS, "--disable-sound",
                           "--disable-terrasync", "--disable-real-weather-fetch",
                           "--disable-splash-screen", "--geometry=320x240", "--aircraft=c172p",
                           "--airport=KSFO", "--in-air", "--altitude=5000",
                           "--telnet=%d" % port],
                          env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                          start_new_session=True)

    def answering():
        if fg.poll() is not None:
            raise RuntimeError("FlightGear ended: " + (tmp_path / "fgfs.log").read_text()[-3000:])
        try:
            client = PropertyClient(port)
        except OSError:
            return None
        try:
            # Up once the scenery is in and the altimeter has a value.
            return client.get("/sim/sceneryloaded") == "true" and client.get(ALT) != ""
        except OSError:
            return None
        finally:
            client.close()
    try:
        harness.wait_until(answering, FG_START_TIMEOUT, "FlightGear's property server",
                           interval=2)
        yield port
    finally:
        try:
            os.killpg(fg.pid, signal.SIGTERM)
            fg.wait(30)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(fg.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            fg.wait(10)
        log.close()
        xvfb.kill()
        xvfb.wait(10)


def test_gauge_shows_flightgears_altimeter(session, gauges, tmp_path, flightgear):
    fg = PropertyClient(flightgear)
    fg.set("/sim/freeze/master", 1)
    fg.set("/sim/freeze/clock", 1)
    time.sleep(2)
    altitude, hpa = float(fg.get(ALT)), float(fg.get(HPA))
    print("FlightGear, frozen: %.3f ft, %.3f hPa" % (altitude, hpa))

    server, port = start_source_server(session, "flightgear", flightgear)
    run_dir = session.make_run_dir(tmp_path, "linux", network_ini(port))
    gauge = gauges("linux", run_dir)
    gauge.wait_window(START_TIMEOUT)
    wait_values(gauge, round(altitude), round(hpa * 16))
    print("gauge: %d ft, %d/16 mb" % (round(altitude), round(hpa * 16)))

    fg.set(HPA, 1000)
    time.sleep(2)
    altitude2, hpa2 = float(fg.get(ALT)), float(fg.get(HPA))
    print("FlightGear, setting 1000 hPa: %.3f ft, %.3f hPa" % (altitude2, hpa2))
    assert abs(altitude2 - altitude) > 100  # the indicated altitude followed the setting
    wait_values(gauge, round(altitude2), round(hpa2 * 16))
    print("gauge: %d ft, %d/16 mb" % (round(altitude2), round(hpa2 * 16)))
    fg.close()
    assert gauge.proc.poll() is None
    server.stop()

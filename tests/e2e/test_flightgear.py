"""The real FlightGear end to end, where it is installed (Debian's package "flightgear"; run
./test with TAVRO_WITH_FLIGHTGEAR=1 to have it installed): FlightGear flies a Cessna 172 at
5,000 ft over KSFO, headless on an X server of its own, with its property server on
(--props=socket,bi,60,,PORT,tcp, the recommended form); the cockpit server's flightgear source
reads it from the start, so that FlightGear's made-up values before its flight model runs are
seen to be withheld (the server's status says it has no values until then). In a descent the
server's altitude is compared with FlightGear's own, read over a subscription of the test's
own, ten times a second for 30 s: the server may trail it by 0.25 s at most (a loose bound for
a loaded machine; bench/simlag holds the goal). Then the simulation is frozen so that the
altitude holds still while the gauge's picture is compared, the altimeter setting is changed
through the property server and the gauge follows both values; last a key press on the gauge
(its knob, through the server's --allow-writes) sets FlightGear's setting-hpa one hPa up, and the
gauge shows what FlightGear then holds, and FlightGear's panel lights switch the gauge to its
night level and back. FlightGear frozen (SIGSTOP) for longer than the source's
reply bound keeps the server's connection, and the server follows it again on that connection."""

import os
import random
import shutil
import statistics
import threading
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import browser
import harness
from flightgear_line import Subscription
from harness import START_TIMEOUT, network_ini, start_source_server, wait_values
from harness import ask_value as ask

FGFS = shutil.which("fgfs") or ("/usr/games/fgfs" if os.path.exists("/usr/games/fgfs") else None)
ALT = "/instrumentation/altimeter/indicated-altitude-ft"
HPA = "/instrumentation/altimeter/setting-hpa"
LIGHTS = "/controls/lighting/instruments-norm"  # the panel lights' dimmer
# FlightGear's property server answers about a minute after start; give a loaded machine more.
FG_START_TIMEOUT = 420

pytestmark = pytest.mark.skipif(FGFS is None, reason="FlightGear is not installed "
                                "(TAVRO_WITH_FLIGHTGEAR=1 ./test installs it)")


def property_server_port():
    """A port for FlightGear's property server, free a moment ago, from below the range that the
    system hands out as local ports. FlightGear binds it some seconds after it starts, on every
    address; a port from that range may be taken meanwhile by any socket on the machine (a
    listener on port 0, an outgoing connection), and FlightGear then runs without its server."""
    low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    while True:
        with socket.socket() as probe:
            try:
                probe.bind(("0.0.0.0", random.randrange(10000, low) if low > 11000 else 0))
            except OSError:
                continue
            return probe.getsockname()[1]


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


class StartupWatch(threading.Thread):
    """Asks the server for the altitude, the pressure setting and the status every 50 ms from
    before FlightGear answers: (altitude, pressure, status) as answered."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.answers = []
        self.stopped = False
        self.start()

    def run(self):
        while not self.stopped:
            try:
                self.answers.append((ask(self.sock, b"13092,4,1\0"), ask(self.sock, b"816,2,6\0"),
                                     ask(self.sock, b"?status\0")))
            except OSError:
                return
            time.sleep(0.05)

    def stop(self):
        if not self.stopped:
            self.stopped = True
            self.join(10)
            self.sock.close()


# FlightGear's words when its property server's port is taken.
PORT_TAKEN = b"FGProps: Failed to open port"


@pytest.fixture
def flightgear(tmp_path):
    """FlightGear on an Xvfb of its own, and a cockpit server that reads it from the start;
    yields (property server's port, cockpit server's port, the StartupWatch, FlightGear's
    process, FlightGear's home)."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd, "rb") as numbers:
        display = numbers.readline().decode().strip()
    running = []  # what the current attempt started, ended in reverse order
    try:
        assert display, "FlightGear's X server did not start"
        # A port taken before FlightGear binds it (by a socket of another program) is a new
        # attempt on another port; three such in a row would be a machine out of ports.
        for attempt in range(3):
            home = tmp_path / ("fg-home-%d" % attempt)
            runtime = tmp_path / ("fg-runtime-%d" % attempt)
            home.mkdir()
            runtime.mkdir(mode=0o700)
            log_path = tmp_path / ("fgfs-%d.log" % attempt)
            port = property_server_port()
            # The server is there before FlightGear answers: it sees FlightGear from its first
            # answer.
            server = subprocess.Popen([str(harness.server_program("linux")), "--listen",
                                       "127.0.0.1", "--port", "0", "--source", "flightgear",
                                       "--sim", "127.0.0.1:%d" % port],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)
            running.append(lambda server=server: (server.terminate(), server.wait(10)))
            server_port = int(server.stdout.readline().rsplit(":", 1)[1])
            watch = StartupWatch(server_port)
            running.append(watch.stop)
            env = dict(os.environ, DISPLAY=":" + display, HOME=str(home),
                       XDG_RUNTIME_DIR=str(runtime))
            with open(log_path, "wb") as log:
                # Its own process group (dbus-run-session and FlightGear), ended by that
                # group's id.
                fg = subprocess.Popen(["dbus-run-session", "--", FGFS, "--disable-sound",
                                       "--disable-terrasync", "--disable-real-weather-fetch",
                                       "--disable-splash-screen", "--geometry=320x240",
                                       "--aircraft=c172p", "--airport=KSFO", "--in-air",
                                       "--altitude=5000", "--props=socket,bi,60,,%d,tcp" % port],
                                      env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                      start_new_session=True)
            # dbus-run-session is reaped once nothing of its group is left but zombies:
            # FlightGear outlives it for a moment after the signal.
            running.append(lambda fg=fg: (browser.end_process_group(fg.pid), fg.wait(10)))
            seen = ["no answer yet"]

            def answering():
                if fg.poll() is not None:
                    raise RuntimeError("FlightGear ended: " + log_path.read_text()[-3000:])
                if PORT_TAKEN in log_path.read_bytes():
                    return "port taken"
                try:
                    client = PropertyClient(port)
                except OSError as error:
                    seen[0] = "no connection (%s)" % error
                    return None
                try:
                    # Up once the scenery is in and the altimeter has a value.
                    scenery, altitude = client.get("/sim/sceneryloaded"), client.get(ALT)
                    seen[0] = "sceneryloaded %r, altitude %r" % (scenery, altitude)
                    return scenery == "true" and altitude != "" and "up"
                except OSError as error:
                    seen[0] = "a connection that failed (%s)" % error
                    return None
                finally:
                    client.close()
            state = harness.wait_until(
                answering, FG_START_TIMEOUT, "FlightGear's property server on port %d" % port,
                interval=2,
                detail=lambda: "%s; FlightGear's output ends: %s"
                               % (seen[0], log_path.read_text(errors="replace")[-3000:]))
            if state == "up":
                break
            print("FlightGear's property server port %d was taken; again on another" % port)
            while running:
                running.pop()()
        else:
            pytest.fail("FlightGear found its property server's port taken three times")
        yield port, server_port, watch, fg, home
    finally:
        while running:
            running.pop()()
        xvfb.kill()
        xvfb.wait(10)


def test_server_withholds_the_start_values_and_follows_flightgear_closely(flightgear):
    port, server_port, watch, *_ = flightgear
    # Until the flight model ran, the server had no values: 0 and status 2, never FlightGear's
    # made-up 1013 hPa; then FlightGear's values and status 1.
    def values_for_a_while():
        answers = list(watch.answers)
        return sum(a[2] == 1 for a in answers) >= 5
    harness.wait_until(values_for_a_while, 120, "the server to have FlightGear's values")
    watch.stop()
    answers = watch.answers
    assert answers and answers[0] == (0, 0, 2), answers[:5]
    first = next(i for i, a in enumerate(answers) if a[2] == 1)
    assert all(a == (0, 0, 2) for a in answers[:first]), answers[:first]
    assert all(a[1] != 0 for a in answers[first + 1:]), answers[first:first + 5]
    print("withheld for %d answers, then %s" % (first, answers[first]))

    fg = PropertyClient(port)
    fg.set("/controls/flight/elevator", "0.12")  # a descent of some 30 ft/s
    sub = Subscription(port, time.monotonic)
    time.sleep(3)
    samples = []
    with socket.create_connection(("127.0.0.1", server_port), timeout=10) as sock:
        end = time.monotonic() + 30
        while time.monotonic() < end:
            value = ask(sock, b"13092,4,1\0")
            samples.append((time.monotonic(), value))
            time.sleep(0.1)
    sub.stop()
    fg.set("/controls/flight/elevator", "0")
    fg.close()
    # Answers given while FlightGear sent nothing for a moment (a long frame) cannot trail it:
    # they are left out.
    lags = [t - at for t, v in samples
            if not sub.stalled(t) and (at := sub.crossed(v, t)) is not None]
    assert len(lags) > 0.5 * len(samples), (len(lags), len(samples))
    lags.sort()
    p95 = lags[int(0.95 * (len(lags) - 1))]
    print("lag behind FlightGear over %d of %d answers: median %.3f s, 95th percentile %.3f s"
          % (len(lags), len(samples), statistics.median(lags), p95))
    assert statistics.median(lags) <= 0.25
    assert p95 <= 0.5  # single late answers on a loaded machine


def test_gauge_shows_flightgears_altimeter(session, gauges, tmp_path, flightgear):
    flightgear[2].stop()
    flightgear = flightgear[0]
    fg = PropertyClient(flightgear)
    fg.set("/sim/freeze/master", 1)
    fg.set("/sim/freeze/clock", 1)
    time.sleep(2)
    altitude, hpa = float(fg.get(ALT)), float(fg.get(HPA))
    print("FlightGear, frozen: %.3f ft, %.3f hPa" % (altitude, hpa))

    server, port = start_source_server(session, "flightgear", flightgear,
                                       "--allow-writes", "127.0.0.1")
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

    # The knob: + on the gauge, one hPa up from the value read back, into FlightGear itself.
    gauge.key("plus")
    harness.wait_until(lambda: abs(float(fg.get(HPA)) - (hpa2 + 1)) < 0.01, 60,
                       "FlightGear's setting-hpa to go one up")
    time.sleep(2)
    altitude3, hpa3 = float(fg.get(ALT)), float(fg.get(HPA))
    print("FlightGear, after the knob: %.3f ft, %.3f hPa" % (altitude3, hpa3))
    assert altitude3 > altitude2  # a higher setting reads higher
    wait_values(gauge, round(altitude3), round(hpa3 * 16))

    # FlightGear's panel lights: the dimmer up, the gauge at its night level; down, by day.
    assert float(fg.get(LIGHTS) or 0) <= 0.05
    fg.set(LIGHTS, 0.8)
    wait_values(gauge, round(altitude3), round(hpa3 * 16), light=35)
    fg.set(LIGHTS, 0)
    wait_values(gauge, round(altitude3), round(hpa3 * 16))
    fg.close()
    assert gauge.proc.poll() is None
    server.stop()


def accepted_connections(home):
    """The connections FlightGear's property server accepted so far, from its log file."""
    log = home / ".fgfs" / "fgfs.log"
    return log.read_bytes().count(b"Props server accepted connection") if log.exists() else 0


def test_server_keeps_its_connection_through_a_frozen_flightgear(flightgear):
    port, server_port, watch, fg_proc, fg_home = flightgear
    harness.wait_until(lambda: any(a[2] == 1 for a in watch.answers), 120,
                       "the server to have FlightGear's values")
    watch.stop()
    before = accepted_connections(fg_home)
    fg = PropertyClient(port)
    fg.set("/controls/flight/elevator", "0.12")  # a descent: a new altitude in every frame
    sub = Subscription(port, time.monotonic)
    samples = []
    polling = threading.Event()

    def poll():
        with socket.create_connection(("127.0.0.1", server_port), timeout=120) as sock:
            while not polling.is_set():
                samples.append((time.monotonic(), ask(sock, b"13092,4,1\0")))
                time.sleep(0.01)
    poller = threading.Thread(target=poll, daemon=True)
    poller.start()
    try:
        harness.wait_until(lambda: len({v for _, v in samples[-50:]}) > 1, 60,
                           "the server's altitude to follow the descent")
        # FlightGear writes its log lines a while after the accept: the count is taken once
        # the test's own two connections are in it.
        accepted = harness.wait_until(
            lambda: (n := accepted_connections(fg_home)) >= before + 2 and n, 60,
            "FlightGear to log the test's own connections")
        print("FlightGear accepted %d connections before the test's own, %d with them"
              % (before, accepted))
        # Frozen for several of the source's reply bounds (2 s): the stimulus, not a wait.
        os.killpg(fg_proc.pid, signal.SIGSTOP)
        try:
            stopped = time.monotonic()
            time.sleep(8)
            last = [v for t, v in samples if t < stopped][-1]
        finally:
            os.killpg(fg_proc.pid, signal.SIGCONT)
        resumed = time.monotonic()
        new = harness.wait_until(
            lambda: next((t for t, v in samples if t > resumed and v not in (0, last)), None),
            60, "the server's first new altitude")
        fg_first = harness.wait_until(lambda: next((t for t in sub.times if t > resumed), None),
                                      60, "FlightGear's first new altitude")
        print("after the freeze: FlightGear's first new altitude at +%.3f s, the server's at "
              "+%.3f s" % (fg_first - resumed, new - resumed))
        # No connection was made meanwhile: the source kept its own.
        assert accepted_connections(fg_home) == accepted
    finally:
        polling.set()
        poller.join(10)
        sub.stop()
        fg.set("/controls/flight/elevator", "0")
        fg.close()

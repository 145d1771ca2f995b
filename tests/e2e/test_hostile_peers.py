"""Hostile and careless peers against the real cockpit server (Linux, and the Windows build under
Wine where the weakness would be there too), one case each: a log flood, a log nobody reads, a
source that cannot start, an item flood, an idle hoarder of connections, the first answer of a
one-shot client, and a gauge whose reconnection attempts could connect it to itself."""

import os
import resource
import signal
import socket
import subprocess
import threading
import time

import pytest

import harness
from harness import (CONNECTING_TITLE, RECONNECTED_TITLE, START_TIMEOUT, ask, log_lines,
                     network_ini, start_network_gauge, start_sim_host, wait_listening, wait_log,
                     wait_title, wait_values)

ALTITUDE = b"13092,4,1\0"


def netns_argv(argv):
    """The argv run in a network namespace of its own with only loopback (an unknown name
    fails there at once, without a query leaving the machine)."""
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    return unshare + ["sh", "-c", 'ip link set lo up 2>/dev/null; exec "$@"', "netns"] + \
        [str(a) for a in argv]


def env_for(target, private_wine):
    return private_wine() if target == "windows" else None


def drain(sock):
    """Reads and drops what comes until the connection ends."""
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


class Honest:
    """A client that asks and reads in a loop on a thread, counting answers and the slowest."""

    def __init__(self, port, expected):
        self.answers = 0
        self.wrong = 0
        self.slowest = 0.0
        self._stop = threading.Event()
        self._sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._expected = expected
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            started = time.monotonic()
            reply = ask(self._sock, ALTITUDE, 30)
            self.slowest = max(self.slowest, time.monotonic() - started)
            self.answers += 1
            self.wrong += reply != self._expected

    def stop(self):
        self._stop.set()
        self._thread.join(60)
        self._sock.close()


@pytest.mark.parametrize("target", harness.TARGETS)
def test_a_flood_of_bad_requests_and_connections_leaves_the_log_small(session, target,
                                                                      private_wine):
    server, port = session.start_server("--altitude", "3500", target=target,
                                extra_env=env_for(target, private_wine))
    honest = Honest(port, b"3500\0")
    harness.wait_until(lambda: honest.answers > 50, 60, "the honest client to be served")
    before = len(server.stderr_text())

    # One peer: zero bytes as fast as it can send them (each is a bad request), then a flood
    # of connections that close at once.
    flooder = socket.create_connection(("127.0.0.1", port), timeout=30)
    threading.Thread(target=drain, args=(flooder,), daemon=True).start()
    sent = 0
    end = time.monotonic() + 5
    while time.monotonic() < end:
        flooder.sendall(b"\0" * 4096)
        sent += 4096
    for _ in range(300):
        socket.create_connection(("127.0.0.1", port), timeout=30).close()
    answers_during = honest.answers
    flooder.close()

    # The limits' summary comes within its interval.
    wait_log(server, "left out", timeout=60)
    grown = len(server.stderr_text()) - before
    honest.stop()
    assert honest.wrong == 0
    assert answers_during > 100, answers_during
    assert honest.slowest < 10, honest.slowest
    # Without limits: about 77 bytes per bad request. The bound: 30 lines at once and 30 a
    # minute for the peer, lines of at most about 200 bytes, and the summaries.
    assert sent > 1_000_000
    assert grown < 16_000, server.stderr_text()[-3000:]
    assert len(log_lines(server, "bad request")) <= 31


@pytest.mark.parametrize("target", harness.TARGETS)
def test_a_log_that_nobody_reads_stops_neither_serving_nor_the_stop_signal(
        session, target, tmp_path, private_wine):
    fifo = tmp_path / "log.fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # open, and never read
    writer = os.open(fifo, os.O_WRONLY)
    argv = [str(harness.server_program(target)), "--listen", "127.0.0.1", "--port", "0", "--verbose",
            "--log-per-peer", "0", "--log-total", "0", "--altitude", "3500"]
    env = dict(session.env)
    if target == "windows":
        env.update(private_wine())
        argv = [harness.WINE] + argv
    server = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=writer, env=env)
    os.close(writer)
    try:
        port = wait_listening(server, START_TIMEOUT, "the cockpit server")
        # --verbose: a line per request, far more than the pipe holds.
        with socket.create_connection(("127.0.0.1", port), timeout=30) as busy:
            for _ in range(5000):
                assert ask(busy, ALTITUDE, 30) == b"3500\0"
        with socket.create_connection(("127.0.0.1", port), timeout=30) as late:
            assert ask(late, ALTITUDE, 30) == b"3500\0"
        # Wine hands SIGINT to the console's handler (SIGTERM would end Wine itself).
        server.send_signal(signal.SIGINT if target == "windows" else signal.SIGTERM)
        assert server.wait(60) == 0
    finally:
        if server.poll() is None:
            server.kill()
            server.wait(60)
        os.close(reader)


@pytest.mark.parametrize("target", harness.TARGETS)
@pytest.mark.parametrize("source", ["xplane", "flightgear"])
def test_a_source_that_cannot_start_ends_the_server_with_status_1(session, target, source,
                                                                   private_wine):
    argv = [harness.server_program(target), "--listen", "127.0.0.1", "--port", "0", "--source", source,
            "--sim", "nohost.invalid"]
    if target == "windows":
        argv = [harness.WINE] + argv
    proc = session.start_program(target, netns_argv(argv),
                                 extra_env=env_for(target, private_wine))
    assert proc.wait(120) == 1
    proc.wait_output()
    assert "cannot start" in proc.stderr_text() and "nohost.invalid" in proc.stderr_text()
    assert "terminate" not in proc.stderr_text()
    proc.stop()


def test_a_flood_of_items_leaves_the_gauges_their_values(session, gauges, tmp_path):
    host = start_sim_host(session, "linux", "--fixed", "4321", str(1002 * 16))
    server, port = session.start_server("--source", "sim", "--log-per-peer", "0")
    wait_log(server, "sim: link open")
    # One connection asks for 1,100 items; twenty more from another address fill the rest of
    # the table with 64 items each, and stay.
    with socket.create_connection(("127.0.0.1", port), timeout=30) as greedy:
        for i in range(1100):
            assert ask(greedy, b"%d,4,1\0" % (20000 + 4 * i), 30) != b""
    wait_log(server, "asks for more than 64 items")
    holders = []
    for h in range(20):
        holder = socket.create_connection(("127.0.0.1", port), timeout=30,
                                          source_address=("127.0.0.2", 0))
        for i in range(64):
            assert ask(holder, b"%d,2,6\0" % (40000 + 2 * (h * 64 + i)), 30) != b""
        holders.append(holder)
    wait_log(server, "further items get 0")

    gauge = start_network_gauge(session, gauges, tmp_path / "gauge", port)
    wait_values(gauge, 4321, 1002 * 16)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as probe:
        assert ask(probe, ALTITUDE) == b"4321\0"
    for holder in holders:
        holder.close()
    server.stop()
    host.stop()  # the next test's host takes its window class


def test_an_idle_hoarder_of_connections_locks_out_no_gauge(session, gauges, tmp_path):
    # The server as a service at ulimit -n 1024, which it cannot raise.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096 <= hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))
    argv = ["prlimit", "--nofile=1024:1024", harness.server_program("linux"), "--listen", "127.0.0.1",
            "--port", "0", "--altitude", "2500", "--pressure", "16208", "--idle-limit", "3", "--log-per-peer", "0", "--log-total", "0"]
    server = session.start_program("linux", argv)
    port = wait_listening(server, START_TIMEOUT, "the cockpit server")

    # 1,100 connections from 127.0.0.2 that never ask: beyond the 64 of --peer-limit they are
    # refused at once.
    hoard = [socket.create_connection(("127.0.0.1", port), timeout=30,
                                      source_address=("127.0.0.2", 0)) for _ in range(1100)]
    wait_log(server, "already 64 connections from that address")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as probe:
        assert ask(probe, ALTITUDE, 10) == b"2500\0"
    gauge = start_network_gauge(session, gauges, tmp_path / "gauge", port)
    wait_values(gauge, 2500, 16208)

    # The idle limit closes the 64 that were accepted; the gauge asks in every frame and stays.
    wait_log(server, "no request for 3 s", 64)
    assert len(log_lines(server, "already 64 connections from that address")) == 1100 - 64
    for sock in hoard:
        sock.close()
    assert not [line for line in log_lines(server, "no request for") if "127.0.0.1:" in line]
    wait_values(gauge, 2500, 16208)
    assert "[NETWORK]" in gauge.title()


@pytest.mark.parametrize("target", harness.TARGETS)
def test_a_one_shot_client_gets_the_simulators_value(session, target, private_wine):
    extra = env_for(target, private_wine)
    host = start_sim_host(session, target, "--fixed", "4321", str(1002 * 16), extra_env=extra)
    server, port = session.start_server("--source", "sim", target=target, extra_env=extra)
    wait_log(server, "sim: link open", timeout=START_TIMEOUT)
    # Each a first request for its item: answered with the simulator's value, not 0.
    for request, reply in [(ALTITUDE, b"4321\0"), (b"816,2,6\0", b"16032\0"),
                           (b"13092,4,6\0", b"4321\0")]:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as one_shot:
            assert ask(one_shot, request, 30) == reply
    server.stop()
    host.stop()


def ephemeral_free_port() -> int:
    """A port in the range that the system hands out as local ports, free a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("target", harness.TARGETS)
def test_a_gauge_on_a_free_ephemeral_port_never_connects_to_itself(
        session, gauges, tmp_path, target):
    port = ephemeral_free_port()
    low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    assert low <= port <= high
    run_dir = session.make_run_dir(tmp_path, target, network_ini(port))
    gauge = gauges(target, run_dir)
    gauge.wait_window(START_TIMEOUT)
    wait_title(gauge, CONNECTING_TITLE, START_TIMEOUT)
    # Thousands of attempts, each from a port of that range: none may be taken for a server.
    end = time.monotonic() + 10
    while time.monotonic() < end:
        assert gauge.proc.poll() is None, gauge.stderr()[-2000:]
        assert gauge.title() == CONNECTING_TITLE
        time.sleep(0.2)
    server = session.start_program("linux", [harness.server_program("linux"), "--listen", "127.0.0.1",
                                             "--port", port, "--altitude", "3500",
                                             "--pressure", "16208"])
    harness.wait_until(lambda: server.stdout_text() or server.poll() is not None, START_TIMEOUT,
                       "the server to listen")
    sockets = subprocess.run(["ss", "-tan", f"( sport = :{port} or dport = :{port} )"],
                             capture_output=True, text=True).stdout
    assert server.stdout_text() == f"listening on 127.0.0.1:{port}\n", \
        f"{server.stderr_text()}\n{sockets}"
    try:
        wait_title(gauge, RECONNECTED_TITLE)
    except TimeoutError as error:
        sockets = subprocess.run(["ss", "-tan", f"( sport = :{port} or dport = :{port} )"],
                                 capture_output=True, text=True).stdout
        raise TimeoutError(f"{error}\nserver: {server.stderr_text()[-2000:]}\n{sockets}") from None
    wait_values(gauge, 3500, 16208)
    assert server.poll() is None, server.stderr_text()



@pytest.mark.parametrize("target", harness.TARGETS)
def test_an_allowed_writer_turning_fast_keeps_the_log_small(session, target,
                                                            private_wine):  # noqa: F811
    """Accepted writes are logged under an allowance of their own, with a summary of what it
    left out; another peer's lines still come."""
    server, port = session.start_server("--allow-writes", "127.0.0.2", target=target,
                                        extra_env=env_for(target, private_wine))
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30,
                                      source_address=("127.0.0.2", 0)) as writer:
            accepted = 0
            step = 0
            end = time.monotonic() + 6
            while time.monotonic() < end:
                step += 1
                accepted += ask(writer, b"816,2,6=%d\0" % (16000 + step % 200)) != b"0\0"
        with socket.create_connection(("127.0.0.1", port), timeout=30,
                                      source_address=("127.0.0.3", 0)) as other:
            assert ask(other, b"816,2,6=16100\0") == b"0\0"
        wait_log(server, "(127.0.0.3:", timeout=30)
        wait_log(server, "lines about accepted writes", timeout=60)
        assert accepted > 60, accepted
        # 30 at once and then 30 a minute (without the allowance: every one, over 150).
        assert 10 <= len(log_lines(server, ") sets 816,2,6 to ")) <= 40
        assert "(the last: client" in log_lines(server, "lines about accepted writes")[0]
    finally:
        server.stop()

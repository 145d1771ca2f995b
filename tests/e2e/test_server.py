"""The cockpit server end to end: the real server program (Linux, and the Windows build under
Wine) with real gauges and plain sockets on 127.0.0.1 — a panel of eight gauges beside a client
that sends garbage, the `sim` source against sim-host on both targets, a client that never reads
its replies, --allow, the log and the stop signals."""

import os
import re
import signal
import socket
import threading
import time

import pytest

import harness
from harness import (NETWORK_TITLE, START_TIMEOUT, ask, log_lines, start_network_gauge,
                     start_sim_host, wait_log, wait_values)

STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} cockpit-server: ")


def closed_by_server(sock, timeout=10.0) -> bool:
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(4096):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def end_with(proc, sig):
    proc.send_signal(sig)
    status = proc.wait(timeout=60)
    proc.wait_output()
    return status


def test_a_panel_of_eight_gauges_carries_on_beside_a_client_that_sends_garbage(
        session, gauges, tmp_path):
    server, port = session.start_server("--altitude", "-250", "--pressure", "15968")
    panel = [start_network_gauge(session, gauges, tmp_path / f"gauge{i}", port,
                                 x=10 + (i % 4) * 310, y=10 + (i // 4) * 330, size=300)
             for i in range(8)]
    for gauge in panel:
        wait_values(gauge, -250, 15968)
    wait_log(server, "connected from 127.0.0.1:", 8)

    # One more client: garbage with zero bytes (answered 0), then a request that never ends,
    # then it is gone without a word (a reset).
    rogue = socket.create_connection(("127.0.0.1", port), timeout=10)
    assert ask(rogue, b"\xff\xfegarbage,,\0") == b"0\0"
    rogue.sendall(os.urandom(200).replace(b"\0", b"x"))
    rogue.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
    rogue.close()
    wait_log(server, "client 9 (127.0.0.1:")
    assert len(log_lines(server, "bad request")) == 1

    # The eight carry on: still connected and served, still showing the values.
    before = {g: g.title() for g in panel}
    for gauge in panel:
        wait_values(gauge, -250, 15968)
        assert gauge.proc.poll() is None
        assert before[gauge] == NETWORK_TITLE == gauge.title()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as probe:
        assert ask(probe, b"13092,4,1\0") == b"-250\0"
    wait_log(server, "client 10 (127.0.0.1:")
    assert not [line for line in log_lines(server, "(127.0.0.1:")
                if re.search(r"client [1-8] \(", line)]

    # The server's own count of each gauge's requests, as it closes them on SIGTERM.
    assert end_with(server, signal.SIGTERM) == 0
    closed = {}
    for line in log_lines(server, "the server stops"):
        match = re.search(r"client (\d+) \(127\.0\.0\.1:\d+\) closed after (\d+) requests", line)
        closed[int(match.group(1))] = int(match.group(2))
    assert sorted(closed) == list(range(1, 9)), server.stderr_text()[-3000:]
    assert min(closed.values()) > 100, closed
    for line in server.stderr_text().splitlines():
        assert STAMP.match(line), line


@pytest.mark.skipif("windows" not in harness.TARGETS, reason="the Windows target is not tested here")
def test_windows_server_reads_the_windows_sim_host_for_a_linux_gauge(
        session, gauges, tmp_path, private_wine):
    wine = private_wine()
    # The simulator's panel lights on: the gauge shows its night level.
    host = start_sim_host(session, "windows", "--fixed", "4321", str(1002 * 16), "--lights",
                          "0x20", extra_env=wine)
    server, port = session.start_server("--source", "sim", target="windows", extra_env=wine)
    gauge = start_network_gauge(session, gauges, tmp_path / "gauge", port)
    wait_values(gauge, 4321, 1002 * 16, timeout=START_TIMEOUT, light=35)
    wait_log(server, "sim: link open")
    # The server opened the link once; its handshake wrote the client version once.
    writes = [line.strip() for line in host.stdout_text().splitlines()
              if line.startswith("write")]
    assert writes == ["write 0x330A 2 1004"]

    # Ctrl+C (Wine hands SIGINT to the console's handler): the gauge's connection is closed, the
    # server ends with status 0.
    assert end_with(server, signal.SIGINT) == 0
    assert log_lines(server, "closed after") and log_lines(server, "the server stops")
    assert log_lines(server, "stopped after")


def test_linux_server_follows_the_linux_sim_host_through_its_absences(session, gauges, tmp_path):
    server, port = session.start_server("--source", "sim", "--hold", "1")
    gauge = start_network_gauge(session, gauges, tmp_path / "gauge", port)
    # No simulator yet: zeros and the no-data flag, and the server keeps trying.
    wait_values(gauge, 0, 0, flag=True)
    wait_log(server, "sim: no link (code 2")

    host = start_sim_host(session, "linux", "--fixed", "2730", str(1021 * 16))
    wait_values(gauge, 2730, 1021 * 16)
    host.stop()
    wait_values(gauge, 0, 0, flag=True)  # once the values are no longer held
    wait_log(server, "sim: link lost")
    start_sim_host(session, "linux", "--fixed", "-150", str(1013 * 16))
    wait_values(gauge, -150, 1013 * 16)
    assert len(log_lines(server, "sim: link open")) == 2
    # Said once per absence, not at every attempt.
    assert len(log_lines(server, "sim: no link (code 2")) == 2
    assert gauge.proc.poll() is None
    assert not log_lines(server, "disconnected")  # the gauge stayed connected throughout


def test_a_client_that_never_reads_is_dropped_while_the_others_keep_going(session):
    server, port = session.start_server("--altitude", "3500")
    stop = threading.Event()
    results = {"answers": 0, "wrong": 0, "slowest": 0.0}

    def ping_pong():
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while not stop.is_set():
                started = time.monotonic()
                reply = ask(sock, b"13092,4,1\0")
                results["slowest"] = max(results["slowest"], time.monotonic() - started)
                results["answers"] += 1
                results["wrong"] += reply != b"3500\0"

    readers = [threading.Thread(target=ping_pong) for _ in range(3)]
    for reader in readers:
        reader.start()
    harness.wait_until(lambda: results["answers"] > 100, 30, "the readers to run")

    flooder = socket.create_connection(("127.0.0.1", port), timeout=30)
    burst = b"816,2,6\0" * 4096
    sent = 0
    answers_before = results["answers"]
    try:
        while not log_lines(server, "does not read its replies"):
            flooder.sendall(burst)
            sent += len(burst)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the server has closed it
    wait_log(server, "does not read its replies (more than 65536 bytes waiting)")
    assert closed_by_server(flooder, 30)
    flooder.close()
    # The readers go on being answered after the drop.
    dropped = results["answers"]
    harness.wait_until(lambda: results["answers"] > dropped + 50, 30,
                       "the readers' answers after the drop")
    stop.set()
    for reader in readers:
        reader.join(30)
    assert results["wrong"] == 0
    assert results["answers"] > answers_before
    assert results["slowest"] < 5.0, results  # nobody waited on the flooder
    wait_log(server, "disconnected", 3)
    assert sent > 0


def test_allow_refuses_every_other_peer(session):
    server, port = session.start_server("--altitude", "3500", "--allow", "127.0.0.2",
                                "--allow", "10.0.0.0/8")
    outsider = socket.create_connection(("127.0.0.1", port), timeout=10)
    assert closed_by_server(outsider)
    outsider.close()
    wait_log(server, "refused 127.0.0.1:")
    insider = socket.create_connection(("127.0.0.1", port), timeout=10,
                                       source_address=("127.0.0.2", 0))
    assert ask(insider, b"13092,4,1\0") == b"3500\0"
    insider.close()
    # The accepting thread logs the connection; the reply may come back before that line
    # reaches the pipe.
    wait_log(server, "connected from 127.0.0.2:")
    assert len(log_lines(server, "connected from 127.0.0.2:")) == 1
    assert not log_lines(server, "connected from 127.0.0.1:")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stop_signal_closes_every_client_and_ends_cleanly(session, sig):
    server, port = session.start_server("--verbose", "--altitude", "12")
    assert server.stdout_text().splitlines()[0] == f"listening on 127.0.0.1:{port}"
    clients = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(3)]
    assert ask(clients[0], b"13092,4,1\0") == b"12\0"
    wait_log(server, "connected from", 3)
    assert end_with(server, sig) == 0
    for client in clients:
        assert closed_by_server(client)
        client.close()
    assert len(log_lines(server, "the server stops")) == 3
    assert log_lines(server, 'client 1 asks "13092,4,1": 12')  # --verbose logs every request
    assert server.stdout_text().splitlines() == [f"listening on 127.0.0.1:{port}"]


@pytest.mark.parametrize("target", harness.TARGETS)
def test_version_and_a_port_in_use(session, target, private_wine):
    extra = private_wine() if target == "windows" else None
    proc = session.start_program(target, [harness.server_program(target), "--version"],
                                 extra_env=extra)
    assert proc.wait(60) == 0
    proc.wait_output()
    assert proc.stdout_text().strip() == "cockpit-server 1.2.0"
    proc.stop()

    first, port = session.start_server("--altitude", "1", target=target, extra_env=extra)
    second = session.start_program(target, [harness.server_program(target), "--listen",
                                            "127.0.0.1", "--port", port], extra_env=extra)
    assert second.wait(60) == 1
    second.wait_output()
    # The system's words for the error (WinSock's too, under Wine), and what to do about it.
    assert re.search(rf"cannot listen on 127\.0\.0\.1:{port} \(Address already in use "
                     rf"\(error (98|10048)\)\): another program \(another cockpit-server\?\) "
                     rf"listens on that port", second.stderr_text()), second.stderr_text()
    assert second.stdout_text() == ""
    second.stop()
    first.stop()


@pytest.mark.parametrize("target", harness.TARGETS)
def test_a_mistake_on_the_command_line_says_what_is_wrong_and_one_usage_line(
        session, target, private_wine):  # noqa: F811
    extra = private_wine() if target == "windows" else None
    usage = ("usage: cockpit-server [--source demo|sim|flightgear|xplane] [OPTION...]; "
             "cockpit-server --help lists the options")
    cases = [
        (["--sourc", "demo"], 2, ["unknown option --sourc; did you mean --source?", usage]),
        (["--port", "80x"], 2, ["--port wants a number from 0 to 65535, not '80x'", usage]),
        (["--lights", "dim"], 2, ["--lights wants on or off, not 'dim'", usage]),
        (["--source", "flightgear", "--sim", "127.0.0.1:99999"], 2,
         ["flightgear: --sim wants HOST or HOST:PORT (port 5401 when not given), not "
          "'127.0.0.1:99999'",
          usage]),
        # An address of no interface here: bind fails at once, nothing goes on the network.
        # The words are the system's: under Wine the WinSock table's where its FormatMessage
        # knows no WinSock numbers (Wine 8), else Wine's own (Wine 10).
        (["--listen", "10.9.9.9", "--port", "0"], 1,
         [r"cannot listen on 10\.9\.9\.9:0 \(Cannot assign requested address \(error 99\)\): "
          r"that is not an address of this machine" if target != "windows" else
          r"cannot listen on 10\.9\.9\.9:0 \((Address not available|Cannot assign requested "
          r"address) \(error 10049\)\): that is not an address of this machine"]),
    ]
    for args, status, lines in cases:
        proc = session.start_program(target, [harness.server_program(target), *args],
                                     extra_env=extra)
        assert proc.wait(60) == status, args
        proc.wait_output()
        said = [STAMP.sub("", line).rstrip("\r") for line in proc.stderr_text().splitlines()]
        if status == 2:
            assert said == ["cockpit-server: " + lines[0], lines[1]], args
        else:
            assert len(said) == 1 and re.match(lines[0], said[0]), said
        proc.stop()


@pytest.mark.parametrize("target", harness.TARGETS)
def test_a_gauge_on_this_machine_may_write_unless_told_otherwise(session, target,
                                                                  private_wine):  # noqa: F811
    extra = private_wine() if target == "windows" else None
    for options, answer in [((), b"16224\0"), (("--allow-writes", "none"), b"0\0"),
                            (("--allow-writes", "192.168.1.0/24"), b"0\0")]:
        server, port = session.start_server("--pressure", "16208", *options, target=target,
                                            extra_env=extra)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as gauge:
            assert ask(gauge, b"816,2,6=16224\0", timeout=30) == answer, options
            assert ask(gauge, b"816,2,6\0", timeout=30) == (
                b"16224\0" if answer != b"0\0" else b"16208\0"), options
        server.stop()

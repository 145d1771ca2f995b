"""Servers that do not answer, against the real gauge on both targets: a listener whose queue is
full (what a server PC that is off, or a firewall that drops the connection, looks like to the
gauge: the connection is never accepted, never refused) and a scripted server that answers the
items but never the status request, as a server that does not know it may."""

import socket
import threading

import pytest

import gauge_pixels
import harness
from harness import CONNECTING_TITLE, START_TIMEOUT


def network_ini(port: int) -> str:
    return harness.network_ini(port) + "[DISPLAY]\nFPS=30\n"


class FullListener:
    """A listener on 127.0.0.1 that never accepts, with its queue filled: the system drops every
    further connection request, so a connect neither succeeds nor fails."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        # Fill until a probe stays unanswered.
        while True:
            probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            probe.setblocking(False)
            probe.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(probe)
            try:
                harness.wait_until(lambda: probe.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0
                                   and _connected(probe), 0.5, "a filler to connect")
            except TimeoutError:
                break
            if len(self.fillers) > 64:
                raise RuntimeError("the listen queue does not fill")

    def close(self):
        for s in self.fillers:
            s.close()
        self.listener.close()


def _connected(sock) -> bool:
    try:
        sock.getpeername()
        return True
    except OSError:
        return False


class StatusSilentServer:
    """Answers the altitude and the pressure setting, and never the status request. Records the
    requests of each connection."""

    VALUES = {b"13092,4,1": b"3500", b"816,2,6": b"16208"}

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.connections = []  # one list of requests per connection
        self.closing = False
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                if self.closing:
                    conn.close()
                    return
                requests = []
                self.connections.append(requests)
            thread = threading.Thread(target=self._serve, args=(conn, requests), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, conn, requests):
        pending = b""
        with conn:
            while True:
                try:
                    data = conn.recv(4096)
                except OSError:
                    return
                if not data:
                    return
                pending += data
                while b"\0" in pending:
                    request, pending = pending.split(b"\0", 1)
                    with self.lock:
                        requests.append(request)
                    if request in self.VALUES:
                        conn.sendall(self.VALUES[request] + b"\0")

    def snapshot(self):
        with self.lock:
            return [list(r) for r in self.connections]

    def close(self):
        with self.lock:
            self.closing = True
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()


def test_a_server_whose_queue_is_full_leaves_the_window_answering(session, gauges, tmp_path,
                                                                  target):
    listener = FullListener()
    try:
        run_dir = session.make_run_dir(tmp_path, target, network_ini(listener.port))
        gauge = gauges(target, run_dir)
        gauge.wait_window(START_TIMEOUT)
        harness.wait_until(lambda: gauge.title() == CONNECTING_TITLE, START_TIMEOUT,
                           "the connecting title")
        # The window draws and takes keys while its attempts go on: the position overlay comes
        # and goes with F11 (over zeros and the no-data flag).
        for mode in ("position", None):
            gauge.key("F11")
            harness.wait_until(lambda: gauge_pixels.gauge_matches(
                gauge.capture_client(), 0, 0, mode, flag=True)[0], 60,
                f"the frame with overlay {mode}")
        assert gauge.title() == CONNECTING_TITLE
        # Escape ends it as it ends a gauge with a server: a connect held for the system's
        # minutes would keep it waiting far beyond this.
        gauge.key("Escape", ends_program=True)
        assert gauge.wait_exit(15) == 0
    finally:
        listener.close()


def test_a_server_silent_on_the_status_request_is_not_asked_again(session, gauges, tmp_path,
                                                                   target):
    server = StatusSilentServer()
    try:
        run_dir = session.make_run_dir(tmp_path, target, network_ini(server.port))
        gauge = gauges(target, run_dir)
        gauge.wait_window(START_TIMEOUT)
        # The status request goes unanswered: the gauge connects anew, and asks the items alone
        # from then on.
        harness.wait_until(lambda: len(server.snapshot()) >= 2 and
                           len(server.snapshot()[1]) >= 200, START_TIMEOUT,
                           "200 requests on a second connection")
        connections = server.snapshot()
        asked = [c.count(b"?status") for c in connections]
        assert asked[0] == 1 and sum(asked) == 1, asked
        assert set(connections[1]) == set(StatusSilentServer.VALUES)
        # Its values show, without the no-data flag.
        harness.wait_until(lambda: gauge_pixels.gauge_matches(gauge.capture_client(), 3500,
                                                              16208)[0], 60,
                           "the server's values")
        assert len(server.snapshot()) == 2
        gauge.key("Escape", ends_program=True)
        assert gauge.wait_exit() == 0
    finally:
        server.close()

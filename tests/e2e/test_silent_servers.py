"""Servers that do not answer, against the real gauge on both targets: a listener whose queue is
full (what a server PC that is off, or a firewall that drops the connection, looks like to the
gauge: the connection is never accepted, never refused) and a scripted server that answers the
items but never the status request, as a server that does not know it may."""

import socket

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


# The items, and no answer at all to the status request.
SILENT_ON_STATUS = {"13092,4,1": "3500", "816,2,6": "16208", "?status": None}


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
    server = harness.OlderServer(SILENT_ON_STATUS)
    try:
        run_dir = session.make_run_dir(tmp_path, target, network_ini(server.port))
        gauge = gauges(target, run_dir)
        gauge.wait_window(START_TIMEOUT)
        # The status request goes unanswered: the gauge connects anew, and asks the items alone
        # from then on.
        harness.wait_until(lambda: len(server.connections()) >= 2 and
                           len(server.connections()[1]) >= 200, START_TIMEOUT,
                           "200 requests on a second connection")
        connections = server.connections()
        asked = [c.count("?status") for c in connections]
        assert asked[0] == 1 and sum(asked) == 1, asked
        # (3340,2,6, the lights word, which this server answers 0.)
        assert set(connections[1]) == {"13092,4,1", "816,2,6", "3340,2,6"}
        # Its values show, without the no-data flag.
        harness.wait_until(lambda: gauge_pixels.gauge_matches(gauge.capture_client(), 3500,
                                                              16208)[0], 60,
                           "the server's values")
        assert len(server.connections()) == 2
        gauge.key("Escape", ends_program=True)
        assert gauge.wait_exit() == 0
    finally:
        server.close()

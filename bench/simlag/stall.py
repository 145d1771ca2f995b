#!/usr/bin/env python3
"""How soon the cockpit server follows the real FlightGear again after FlightGear froze.

FlightGear (headless, on an Xvfb of its own, both property-server ports open, in a dive so that
its altitude changes in every frame) is stopped with SIGSTOP for each of the stall lengths, then
continued with SIGCONT. Its connections stay open meanwhile, as they do while FlightGear is busy
(a long frame, a scenery load). For each stall the bench takes:

  recovery  the first altitude the server answers after SIGCONT from FlightGear's running again
            (after a stall longer than the server's hold, 10 s, the first that is not 0; after
            a shorter one, the first that differs from the last before it), minus the moment
            FlightGear's own first new altitude arrived over a subscription of the bench's own
            (both stamped on arrival; the server is asked 200 times a second, so the figure has
            about 5 ms of grain). The server reads the --props port or the --telnet one, which
            FlightGear serves at its own times: a figure below 0 is an answer that came through
            that port before the bench's subscription had its push.
  connects  connections that FlightGear's property server accepted from the server while it
            ran (its log's "Props server accepted connection" lines, less the bench's own)
  alerts    lines "Tied properties cannot register listeners" in FlightGear's logs while that
            server ran (one per refused subscription to a tied property)

usage: bench/simlag/stall.py [--stalls 20,30] [--server PATH] [--before PATH] [--ports LIST]
--before measures a second cockpit-server (an older build) the same way, as "@before"; LIST is
"props,telnet" (the default) or one of them. Needs FlightGear (TAVRO_WITH_FLIGHTGEAR=1
scripts/deps.sh installs it) and the Linux build in build/linux of this tree (or --server).
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from simlag import FGFS, SERVER, FlightGear, Subscription  # noqa: E402
import harness  # noqa: E402  (tests/e2e, on the path that simlag sets)

ALERT = b"Tied properties cannot register listeners"
ACCEPTED = b"Props server accepted connection"
HOLD_SECONDS = 10  # the server's default --hold


class Poller(threading.Thread):
    """Asks the server for the altitude 200 times a second: (time, value) of every answer."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.samples = []
        self.stopped = False
        self.start()

    def run(self):
        while not self.stopped:
            self.sock.sendall(b"13092,4,1\0")
            reply = b""
            while not reply.endswith(b"\0"):
                chunk = self.sock.recv(64)
                if not chunk:
                    return
                reply += chunk
            self.samples.append((time.time(), int(reply[:-1])))
            time.sleep(0.005)

    def stop(self):
        self.stopped = True
        self.join(10)
        self.sock.close()


def counts(fg):
    """(connections accepted, alerts) so far, from FlightGear's console and its log file."""
    console = (Path(fg.dir) / "fgfs.log").read_bytes()
    log_file = Path(fg.dir) / "home" / ".fgfs" / "fgfs.log"
    logged = log_file.read_bytes() if log_file.exists() else b""
    return logged.count(ACCEPTED), console.count(ALERT) + logged.count(ALERT)


def tied_answer(port):
    """What FlightGear's property server sends back to "subscribe" of the tied setting-hpa."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"subscribe /instrumentation/altimeter/setting-hpa\r\n")
        time.sleep(1)
        s.settimeout(1)
        try:
            return s.recv(4096).decode(errors="replace")
        except socket.timeout:
            return ""


def measure(fg, binary, port, stall):
    """(recovery seconds or None, connections, alerts) of one stall with this server."""
    time.sleep(1)  # the bench's probe and earlier servers are in FlightGear's log
    before = counts(fg)
    server = subprocess.Popen([binary, "--listen", "127.0.0.1", "--port", "0", "--source",
                               "flightgear", "--sim", "127.0.0.1:%d" % port],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        server_port = harness.wait_listening(server, 60, "the cockpit server")
        fg.set("/controls/flight/elevator", "0.12")  # a dive: a new altitude in every frame
        poller = Poller(server_port)
        deadline = time.time() + 60
        while time.time() < deadline and not any(v for _, v in poller.samples[-1:]):
            time.sleep(0.1)
        time.sleep(2)
        sub = Subscription(fg.props, time.time)
        time.sleep(1)
        os.killpg(fg.proc.pid, signal.SIGSTOP)
        try:
            stopped = time.time()
            time.sleep(stall)
            last = next(v for t, v in reversed(poller.samples) if t < stopped)
        finally:
            os.killpg(fg.proc.pid, signal.SIGCONT)
        resumed = time.time()
        time.sleep(10)
        poller.stop()
        sub.stop()
        fg_first = next((t for t in sub.times if t > resumed), None)
        held = stall < HOLD_SECONDS
        server_first = next((t for t, v in poller.samples
                             if t > resumed and v != 0 and (not held or v != last)), None)
        recovery = server_first - fg_first if fg_first and server_first else None
    finally:
        server.terminate()
        server.wait(10)
    time.sleep(1)  # FlightGear's log catches up
    after = counts(fg)
    fg.set("/controls/flight/elevator", "-0.05")
    # The bench's own connections in that time: the dive's set and the subscription.
    return recovery, after[0] - before[0] - 2, after[1] - before[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--stalls", default="20,30")
    ap.add_argument("--server", default=str(SERVER))
    ap.add_argument("--before", help="an older cockpit-server, measured the same way")
    ap.add_argument("--ports", default="props,telnet")
    args = ap.parse_args()
    if not FGFS:
        print("FlightGear is not installed (TAVRO_WITH_FLIGHTGEAR=1 scripts/deps.sh)")
        return
    servers = [("", args.server)] + ([("@before", args.before)] if args.before else [])
    fg = FlightGear(8000)
    rows = []
    try:
        print("FlightGear answers a subscription to the tied setting-hpa with: %r"
              % tied_answer(fg.props), flush=True)
        for stall in (float(s) for s in args.stalls.split(",")):
            for kind in args.ports.split(","):
                port = fg.props if kind == "props" else fg.telnet
                for suffix, binary in servers:
                    recovery, connects, alert_count = measure(fg, binary, port, stall)
                    rows.append(("--%s%s" % (kind, suffix), stall, recovery, connects,
                                 alert_count))
                    print("%-18s stall %4.0f s: recovery %s, %d connects, %d alerts" % (
                        rows[-1][0], stall, "%.3f s" % recovery if recovery is not None
                        else "none", connects, alert_count), flush=True)
    finally:
        fg.close()
    print("alerts in FlightGear's logs after it ended: %d" % counts(fg)[1])
    print("%-18s %7s %10s %9s %7s" % ("server", "stall", "recovery", "connects", "alerts"))
    for name, stall, recovery, connects, alert_count in rows:
        print("%-18s %6.0fs %10s %9d %7d" % (name, stall, "%.3fs" % recovery
                                             if recovery is not None else "none", connects,
                                             alert_count))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""How soon the cockpit server follows the real FlightGear again after FlightGear froze.

FlightGear (headless, on an Xvfb of its own, both property-server ports open, in a dive so that
its altitude changes in every frame) is stopped with SIGSTOP for each of the stall lengths, then
continued with SIGCONT. Its connections stay open meanwhile, as they do while FlightGear is busy
(a long frame, a scenery load). For each stall the bench takes:

  recovery  the first altitude the server answers after SIGCONT that is new (neither 0 nor the
            last one before the stall), minus the moment FlightGear's own first new altitude
            arrived over a subscription of the bench's own (both stamped on arrival; the server
            is asked 200 times a second, so the figure has about 5 ms of grain)
  alerts    lines "Tied properties cannot register listeners" that FlightGear printed on its
            console while that server ran (one per refused subscription, so one per
            connection of a source that subscribes to the tied setting-hpa)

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


def alerts(fg):
    return (Path(fg.dir) / "fgfs.log").read_bytes().count(ALERT)


def measure(fg, binary, port, stall):
    """(recovery seconds or None, alerts) of one stall with this server."""
    before = alerts(fg)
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
        stopped = time.time()
        time.sleep(stall)
        last = next(v for t, v in reversed(poller.samples) if t < stopped)
        os.killpg(fg.proc.pid, signal.SIGCONT)
        resumed = time.time()
        time.sleep(10)
        poller.stop()
        sub.stop()
        fg_first = next((t for t in sub.times if t > resumed), None)
        server_first = next((t for t, v in poller.samples
                             if t > resumed and v not in (0, last)), None)
        recovery = server_first - fg_first if fg_first and server_first else None
    finally:
        server.terminate()
        server.wait(10)
        fg.set("/controls/flight/elevator", "-0.05")
    return recovery, alerts(fg) - before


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
        for stall in (float(s) for s in args.stalls.split(",")):
            for kind in args.ports.split(","):
                port = fg.props if kind == "props" else fg.telnet
                for suffix, binary in servers:
                    recovery, alert_count = measure(fg, binary, port, stall)
                    rows.append(("--%s%s" % (kind, suffix), stall, recovery, alert_count))
                    print("%-18s stall %4.0f s: recovery %s, %d alerts" % (
                        rows[-1][0], stall, "%.3f s" % recovery if recovery is not None
                        else "none", alert_count), flush=True)
    finally:
        fg.close()
    print("%-18s %7s %10s %7s" % ("server", "stall", "recovery", "alerts"))
    for name, stall, recovery, alert_count in rows:
        print("%-18s %6.0fs %10s %7d" % (name, stall, "%.3fs" % recovery
                                         if recovery is not None else "none", alert_count))


if __name__ == "__main__":
    main()

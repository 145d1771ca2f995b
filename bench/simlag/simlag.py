#!/usr/bin/env python3
"""How far the cockpit server's altitude trails the simulator's, and how often it changes.

A client asks the server for the altitude ("13092,4,1") 100 times a second while the simulator
descends; each answer, stamped when it arrives, is compared with what the simulator showed:

  lag      for an answer v at time t, t minus the moment the simulator's altitude passed v
           (its altitude read through a time line of its own; with a descent of D ft/s the
           whole-foot answers blur this by +-0.5/D s, so a fresh answer can have a small
           negative lag); median and 95th percentile, leaving out answers given while the
           simulator sent nothing for 0.25 s (a stalled frame: nothing to trail)
  updates  changes of the answer per second (the descent is fast enough that every frame of
           the simulator changes the whole-foot value)

Peers:
  fg-props, fg-telnet  the real FlightGear (when installed): one fgfs, headless on an Xvfb of
           its own, with both --props=socket,bi,60,,P,tcp and --telnet=T; the server reads one
           of the two ports. The simulator's time line: a subscription to the altitude on the
           --props port (FlightGear pushes it once per frame), stamped on arrival. The aircraft
           is put into a dive for each round.
  fg-direct  the baseline: no server; the bench's own client asks FlightGear's --props port
           "get" one request at a time, the best a polling reader can do on that port.
  fg-peer, xplane-peer  the scripted peers of tools/sim-peers with --descend: the simulator's
           time line is the descent itself (altitude - rate * time since its printed start).
Rounds alternate between the peers' modes, so that every mode sees the same machine.

usage: bench/simlag/simlag.py [--rounds N] [--seconds S] [--modes LIST] [--server PATH]
       [--before PATH]
--before runs a second cockpit-server (an older build) beside --server, as "MODE@before".
Needs the Linux build in build/linux of this tree (or --server).
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402
from flightgear_line import ALT, AltitudeLine, Subscription  # noqa: E402
SERVER = ROOT / "build" / "linux" / "server" / "cockpit-server"
PEERS = ROOT / "tools" / "sim-peers"
FGFS = shutil.which("fgfs") or ("/usr/games/fgfs" if os.path.exists("/usr/games/fgfs") else None)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(argv, lines=1):
    """A process that prints "listening on HOST:PORT" first; its port and the lines after."""
    proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        port = harness.wait_listening(proc, 60, str(argv[0]))
    except (RuntimeError, TimeoutError):
        proc.kill()
        raise
    more = [proc.stdout.readline().strip() for _ in range(lines - 1)]
    return proc, port, more


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Descent(AltitudeLine):
    """The scripted peers' simulator: altitude - rate * (t - since)."""

    def __init__(self, altitude, rate, since):
        super().__init__()
        self.altitude, self.rate, self.since = altitude, rate, since

    def crossed(self, v, t):
        return self.since + (self.altitude - v) / self.rate

    def stalled(self, t, gap=0.25):
        return False


def ask_server(port, seconds, rate=100):
    """(time, value) of the altitude answers, asked `rate` times a second."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    samples = []
    end = time.time() + seconds
    next_ask = time.time()
    while time.time() < end:
        s.sendall(b"13092,4,1\0")
        reply = b""
        while not reply.endswith(b"\0"):
            reply += s.recv(64)
        samples.append((time.time(), int(float(reply[:-1]))))
        next_ask += 1.0 / rate
        pause = next_ask - time.time()
        if pause > 0:
            time.sleep(pause)
    s.close()
    return samples


def ask_direct(port, seconds):
    """The baseline: "get" of the altitude, one at a time, straight from FlightGear."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")
    s.sendall(b"data\r\n")
    samples = []
    end = time.time() + seconds
    while time.time() < end:
        s.sendall(("get %s\r\n" % ALT).encode())
        line = f.readline().strip()
        try:
            samples.append((time.time(), int(round(float(line)))))
        except ValueError:
            pass
    s.close()
    return samples


def figures(samples, line, seconds):
    lags = []
    for t, v in samples:
        if line.stalled(t):
            continue
        at = line.crossed(v, t)
        if at is not None:
            lags.append(t - at)
    changes = sum(1 for a, b in zip(samples, samples[1:]) if a[1] != b[1])
    return lags, changes / seconds


class FlightGear:
    """fgfs on an Xvfb of its own, with both property-server ports."""

    def __init__(self, altitude):
        self.dir = tempfile.mkdtemp(prefix="simlag-fg-")
        (Path(self.dir) / "home").mkdir()
        runtime = Path(self.dir) / "run"
        runtime.mkdir(mode=0o700)
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                      "1024x768x24", "-nolisten", "tcp"], pass_fds=(write_fd,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd, "rb") as numbers:
            display = numbers.readline().decode().strip()
        self.props, self.telnet = free_port(), free_port()
        env = dict(os.environ, DISPLAY=":" + display, HOME=self.dir + "/home",
                   XDG_RUNTIME_DIR=str(runtime))
        self.log = open(Path(self.dir) / "fgfs.log", "wb")
        self.proc = subprocess.Popen(
            ["dbus-run-session", "--", FGFS, "--disable-sound", "--disable-terrasync",
             "--disable-real-weather-fetch", "--disable-splash-screen", "--geometry=320x240",
             "--aircraft=c172p", "--airport=KSFO", "--in-air", "--altitude=%d" % altitude,
             "--props=socket,bi,60,,%d,tcp" % self.props, "--telnet=%d" % self.telnet],
            env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            start_new_session=True)
        deadline = time.time() + 600
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("fgfs ended; see " + self.dir + "/fgfs.log")
            try:
                if self.get("/sim/sceneryloaded") == "true" and self.get("/sim/fdm-initialized") == "true":
                    return
            except OSError:
                pass
            time.sleep(2)
        raise RuntimeError("FlightGear did not come up")

    def get(self, path):
        with socket.create_connection(("127.0.0.1", self.props), timeout=120) as s:
            s.sendall(("data\r\nget %s\r\n" % path).encode())
            return s.makefile("rb").readline().decode().strip()

    def set(self, path, value):
        with socket.create_connection(("127.0.0.1", self.props), timeout=120) as s:
            s.sendall(("data\r\nset %s %s\r\nget %s\r\n" % (path, value, path)).encode())
            s.makefile("rb").readline()

    def close(self):
        if self.proc is None:  # not ours
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(30)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.xvfb.kill()
        self.xvfb.wait()
        self.log.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=15.0)
    ap.add_argument("--modes", default="fg-props,fg-telnet,fg-direct,fg-peer,xplane-peer")
    ap.add_argument("--server", default=str(SERVER))
    ap.add_argument("--before", help="an older cockpit-server, measured beside --server")
    ap.add_argument("--elevator", type=float, default=0.12,
                    help="FlightGear's elevator in the dive (0.12: some 30 ft/s; more, faster)")
    ap.add_argument("--fg-ports", metavar="PROPS,TELNET",
                    help="a FlightGear that runs already, with these two ports")
    args = ap.parse_args()
    modes = args.modes.split(",")
    if not FGFS:
        dropped = [m for m in modes if m.startswith("fg-") and m != "fg-peer"]
        if dropped:
            print("FlightGear is not installed: leaving out " + ", ".join(dropped))
        modes = [m for m in modes if m not in dropped]
    servers = [("", args.server)] + ([("@before", args.before)] if args.before else [])

    fg = None
    if any(m in ("fg-props", "fg-telnet", "fg-direct") for m in modes):
        if args.fg_ports:
            fg = FlightGear.__new__(FlightGear)
            fg.props, fg.telnet = (int(p) for p in args.fg_ports.split(","))
            fg.proc = None
        else:
            fg = FlightGear(12000)
    results = {}
    try:
        for _ in range(args.rounds):
            for mode in modes:
                for suffix, binary in servers if mode != "fg-direct" else [("", None)]:
                    name = mode + suffix
                    lags, rate, frames = run_round(mode, binary, fg, args.seconds,
                                                   args.elevator)
                    entry = results.setdefault(name, {"lags": [], "rates": [], "fps": []})
                    entry["lags"] += lags
                    entry["rates"].append(rate)
                    if frames:
                        entry["fps"].append(frames)
    finally:
        if fg:
            fg.close()
    print("%-22s %9s %9s %9s %8s %8s" % ("mode", "lag p50", "lag p95", "updates/s", "answers",
                                          "sim fps"))
    for name, e in results.items():
        lags = sorted(e["lags"])
        if not lags:
            print("%-22s no answers matched the simulator" % name)
            continue
        p95 = lags[min(len(lags) - 1, int(0.95 * len(lags)))]
        fps = "%.0f" % statistics.median(e["fps"]) if e["fps"] else "-"
        print("%-22s %8.3fs %8.3fs %9.1f %8d %8s" % (name, statistics.median(lags), p95,
                                                   statistics.median(e["rates"]), len(lags), fps))


def run_round(mode, binary, fg, seconds, elevator):
    if mode in ("fg-props", "fg-telnet", "fg-direct"):
        sub = Subscription(fg.props, time.time)
        server = None
        try:
            if mode != "fg-direct":
                port = fg.props if mode == "fg-props" else fg.telnet
                server, server_port, _ = start([binary, "--port", "0", "--source", "flightgear",
                                                "--sim", "127.0.0.1:%d" % port])
            fg.set("/controls/flight/elevator", str(elevator))  # a dive
            time.sleep(3)  # the dive sets in, the server has its values
            frames = float(fg.get("/sim/frame-rate") or 0)
            samples = ask_direct(fg.props, seconds) if mode == "fg-direct" else \
                ask_server(server_port, seconds)
            return figures(samples, sub, seconds) + (frames,)
        finally:
            fg.set("/controls/flight/elevator", "-0.05")
            sub.stop()
            if server:
                stop(server)
    peer_script = "fg_peer.py" if mode == "fg-peer" else "xplane_peer.py"
    peer, peer_port, more = start([sys.executable, PEERS / peer_script, "--altitude", "20000",
                                   "--descend", "40", "--no-commands"], lines=2)
    try:
        line = Descent(20000.0, 40.0, float(more[0].split()[-1]))
        source = "flightgear" if mode == "fg-peer" else "xplane"
        takes_reply_port = "--reply-port" in subprocess.run(
            [binary, "--help"], capture_output=True, text=True).stdout
        extra = ["--reply-port", "0"] if source == "xplane" and takes_reply_port else []
        server, server_port, _ = start([binary, "--port", "0", "--source", source, "--sim",
                                        "127.0.0.1:%d" % peer_port] + extra)
        try:
            time.sleep(1)
            return figures(ask_server(server_port, seconds), line, seconds) + (30.0,)
        finally:
            stop(server)
    finally:
        stop(peer)


if __name__ == "__main__":
    main()

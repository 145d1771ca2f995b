#!/usr/bin/env python3
"""The cockpit server's answer time with the simulator sources against the demo source.

One cockpit-server per source, side by side: demo (fixed values), flightgear against the
scripted property server of tools/sim-peers, xplane against the scripted X-Plane. Clients are
processes, each a blocking ping-pong of the gauge's own two requests ("13092,4,1" and
"816,2,6", each with its zero byte). Rounds alternate between the servers, so that all see the
same machine; per source and client count the median and 90th percentile round trip over all
rounds are printed, with the ratio to demo (goal: at most 1.1), and the server's CPU time per
request (which, for the simulator sources, includes their polling of the simulator).

usage: bench/server/sources.py [--rounds N] [--requests N] [--clients 1,8]
Needs the Linux build in build/linux of this tree.
"""
import argparse
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402
SERVER = ROOT / "build" / "linux" / "server" / "cockpit-server"
PEERS = ROOT / "tools" / "sim-peers"
REQUESTS = (b"13092,4,1\0", b"816,2,6\0")


def start(argv):
    proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return proc, harness.wait_listening(proc, 20, " ".join(map(str, argv[:2])))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def client(port, count, start_at, out):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    while time.monotonic() < start_at:
        time.sleep(0.001)
    for i in range(count):
        request = REQUESTS[i % 2]
        t0 = time.perf_counter_ns()
        s.sendall(request)
        reply = s.recv(64)
        while not reply.endswith(b"\0"):
            reply += s.recv(64)
        times.append(time.perf_counter_ns() - t0)
        if reply == b"0\0" and i > count // 2:
            out.put(("zero", None))
    s.close()
    out.put(("times", times))


def run_round(port, clients, requests):
    out = multiprocessing.Queue()
    start_at = time.monotonic() + 0.2
    procs = [multiprocessing.Process(target=client, args=(port, requests, start_at, out))
             for _ in range(clients)]
    for p in procs:
        p.start()
    times, zeros, done = [], 0, 0
    while done < clients:
        kind, value = out.get()
        if kind == "times":
            times += value
            done += 1
        else:
            zeros += 1
    for p in procs:
        p.join()
    return times, zeros


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--clients", default="1,8")
    args = ap.parse_args()
    client_counts = [int(c) for c in args.clients.split(",")]

    fg_peer, fg_port = start([sys.executable, PEERS / "fg_peer.py", "--altitude", "5000",
                              "--hpa", "1013.25"])
    xp_peer, xp_port = start([sys.executable, PEERS / "xplane_peer.py", "--altitude", "5000",
                              "--inhg", "29.92"])
    servers = {
        "demo": start([SERVER, "--listen", "127.0.0.1", "--port", 0, "--source", "demo",
                       "--altitude", "5000", "--pressure", "16212"]),
        "flightgear": start([SERVER, "--listen", "127.0.0.1", "--port", 0, "--source",
                             "flightgear", "--sim", "127.0.0.1:%d" % fg_port]),
        "xplane": start([SERVER, "--listen", "127.0.0.1", "--port", 0, "--source", "xplane",
                         "--reply-port", 0,
                         "--sim", "127.0.0.1:%d" % xp_port]),
    }
    try:
        # Let each source get its first values before anything is timed.
        for proc, port in servers.values():
            run_round(port, 1, 50)
        time.sleep(1)
        results = {(name, n): [] for name in servers for n in client_counts}
        cpu = {(name, n): 0.0 for name in servers for n in client_counts}
        zeros = {name: 0 for name in servers}
        for _ in range(args.rounds):
            for n in client_counts:
                for name, (proc, port) in servers.items():
                    before = cpu_seconds(proc.pid)
                    times, z = run_round(port, n, args.requests)
                    cpu[(name, n)] += cpu_seconds(proc.pid) - before
                    results[(name, n)] += times
                    zeros[name] += z
        print("cockpit-server round trip, %d rounds x %d requests per client, alternating"
              % (args.rounds, args.requests))
        print("%-11s %7s %11s %11s %9s %14s" % ("source", "clients", "median us", "p90 us",
                                                  "vs demo", "CPU us/request"))
        for n in client_counts:
            demo_median = statistics.median(results[("demo", n)])
            for name in servers:
                t = sorted(results[(name, n)])
                median = statistics.median(t)
                p90 = t[int(len(t) * 0.9)]
                per_request = cpu[(name, n)] / len(t) * 1e6
                print("%-11s %7d %11.1f %11.1f %9.3f %14.2f" % (
                    name, n, median / 1000, p90 / 1000, median / demo_median, per_request))
        for name, z in zeros.items():
            if z:
                print("warning: %s answered 0 in the second half of %d client runs" % (name, z))
        # The simulator sources keep polling with no gauge asking: their idle cost.
        idle = {}
        for name, (proc, _) in servers.items():
            idle[name] = cpu_seconds(proc.pid)
        time.sleep(2)
        print("idle CPU (no gauge asking, sources still polling): " + ", ".join(
            "%s %.1f%%" % (name, (cpu_seconds(proc.pid) - idle[name]) / 2 * 100)
            for name, (proc, _) in servers.items()))
    finally:
        for proc, _ in list(servers.values()) + [(fg_peer, 0), (xp_peer, 0)]:
            proc.terminate()
            proc.wait(10)


if __name__ == "__main__":
    main()

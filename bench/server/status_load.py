#!/usr/bin/env python3
"""What clients that fetch /status.json in a loop cost a browser gauge on the same server.

One cockpit-server (demo source, fixed values) with --gauges native gauges connected, each of
which asked for the altitude once, so that the status lists them all; one browser gauge (a
WebSocket on /query) asks for the altitude in a ping-pong and its round trips are timed: first
quiet, then while --fetchers processes fetch /status.json back to back on keep-alive
connections. Printed per phase: the browser gauge's median, 99th percentile and worst round
trip, and for the loaded phase the document's size, the fetches a second and how many distinct
documents they got (the server builds at most two a second).

usage: bench/server/status_load.py [--server PATH] [--gauges 3000] [--fetchers 8] [--seconds 10]
Needs the Linux build in build/linux of this tree (or --server).
"""
import argparse
import hashlib
import http.client
import multiprocessing
import os
import resource
import socket
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402
SERVER = ROOT / "build" / "linux" / "server" / "cockpit-server"


def start_server(program):
    proc = subprocess.Popen([str(program), "--listen", "127.0.0.1", "--port", "0",
                             "--peer-limit", "0", "--idle-limit", "0", "--altitude", "12345",
                             "--pressure", "16212"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, text=True)
    return proc, harness.wait_listening(proc, 30, "the cockpit server")


def native_gauges(port, count):
    socks = []
    for i in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(b"13092,4,1\0")
        socks.append(sock)
    for sock in socks:
        reply = b""
        while not reply.endswith(b"\0"):
            reply += sock.recv(64)
    return socks


def ws_round_trip(sock, payload=b"13092,4,1\0"):
    mask = os.urandom(4)
    frame = struct.pack("!BB", 0x82, 0x80 | len(payload)) + mask + \
        bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    started = time.perf_counter()
    sock.sendall(frame)
    head = sock.recv(2)
    while len(head) < 2:
        head += sock.recv(2 - len(head))
    length = head[1] & 0x7F
    body = b""
    while len(body) < length:
        body += sock.recv(length - len(body))
    return time.perf_counter() - started


def fetcher(port, until, results):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    count, size, digests = 0, 0, set()
    while time.time() < until:
        connection.request("GET", "/status.json")
        body = connection.getresponse().read()
        count += 1
        size = len(body)
        digests.add(hashlib.sha1(body).digest())
    results.put((count, size, digests))


def phase(sock, seconds):
    times = []
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        times.append(ws_round_trip(sock))
    times.sort()
    return times


def show(name, times):
    ms = [t * 1000 for t in times]
    print(f"{name:8} browser gauge round trip: median {statistics.median(ms):6.3f} ms, "
          f"99% {ms[int(len(ms) * 0.99)]:7.3f} ms, worst {ms[-1]:7.3f} ms ({len(ms)} requests)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=str(SERVER))
    parser.add_argument("--gauges", type=int, default=3000)
    parser.add_argument("--fetchers", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.gauges + 256)), hard))
    proc, port = start_server(args.server)
    try:
        gauges = native_gauges(port, args.gauges)
        browser = harness.open_websocket(port)
        show("quiet", phase(browser, args.seconds))
        results = multiprocessing.Queue()
        until = time.time() + args.seconds + 1
        workers = [multiprocessing.Process(target=fetcher, args=(port, until, results))
                   for _ in range(args.fetchers)]
        for worker in workers:
            worker.start()
        time.sleep(0.5)  # the fetchers under way
        loaded = phase(browser, args.seconds)
        got = [results.get() for _ in workers]
        for worker in workers:
            worker.join()
        show("loaded", loaded)
        digests = set().union(*(d for _, _, d in got))
        fetches = sum(c for c, _, _ in got)
        print(f"         {args.fetchers} fetchers: {fetches / (args.seconds + 1):.0f} fetches/s "
              f"of {max(s for _, s, _ in got) / 1024:.0f} KB, {len(digests)} distinct documents "
              f"in {args.seconds + 1:.0f} s; {args.gauges} native gauges listed")
        browser.close()
        for sock in gauges:
            sock.close()
    finally:
        proc.kill()
        proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The cockpit server's memory under page downloads that are never read.

Many connections from many loopback addresses (127.0.0.2 and up, at most --per-address each, so
under the server's --peer-limit) each ask for the largest file of the gauge page and then read
nothing, with a small receive buffer, so that the server's sends stall. The server's resident
memory (VmRSS) is printed at start, with every connection open and its request sent (once it
stops growing), and after all have closed (once it stops shrinking). Two rounds: a browser that
takes gzip, and one that refuses it (the file sent uncompressed).

usage: bench/server/slow_readers.py [--server PATH] [--web DIR] [--connections N]
                                    [--addresses N] [--mode gzip,identity]
Defaults: build/linux/server/cockpit-server and build/web/web of this tree, 3000 connections
from 47 addresses. Goal: under 64 MB with the readers connected, under 16 MB after they close.
"""
import argparse
import os
import resource
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settled_rss(pid, growing, timeout=25.0, quiet=1.5):
    """The resident size once it has not moved in its direction for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    best = rss_kb(pid)
    since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = rss_kb(pid)
        if (now > best) if growing else (now < best):
            best, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return best


def start_server(path, web):
    proc = subprocess.Popen([str(path), "--port", "0", "--listen", "127.0.0.1", "--web", str(web),
                             "--log-total", "5"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return proc, harness.wait_listening(proc, 30, "the cockpit server")


def largest_file(web):
    """The largest file of the page as a browser names it (NAME for NAME.gz)."""
    names = {}
    for f in Path(web).iterdir():
        name = f.name[:-3] if f.name.endswith(".gz") else f.name
        names[name] = max(names.get(name, 0), f.stat().st_size if f.name.endswith(".gz") else 0)
    return max(names, key=lambda n: (names[n], n))


def one_round(server, web, connections, addresses, per_address, mode):
    proc, port = start_server(server, web)
    socks = []
    try:
        name = largest_file(web)
        accept = "gzip, deflate" if mode == "gzip" else "identity"
        request = (f"GET /{name} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   f"Accept-Encoding: {accept}\r\n\r\n").encode()
        time.sleep(0.5)
        before = rss_kb(proc.pid)
        for i in range(connections):
            address = f"127.0.0.{2 + (i % addresses)}"
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind((address, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            socks.append(s)
        loaded = settled_rss(proc.pid, growing=True)
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            s.close()
        socks.clear()
        after = settled_rss(proc.pid, growing=False)
        print(f"{mode:9s} /{name}: {connections} readers from {addresses} addresses: "
              f"{before / 1024:.1f} MB at start, {loaded / 1024:.1f} MB with them, "
              f"{after / 1024:.1f} MB after they closed")
        return loaded, after
    finally:
        for s in socks:
            s.close()
        proc.terminate()
        proc.wait(10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=ROOT / "build" / "linux" / "server" / "cockpit-server")
    parser.add_argument("--web", default=ROOT / "build" / "web" / "web")
    parser.add_argument("--connections", type=int, default=3000)
    parser.add_argument("--addresses", type=int, default=47)
    parser.add_argument("--mode", default="gzip,identity")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    per_address = -(-args.connections // args.addresses)
    ok = True
    for mode in args.mode.split(","):
        loaded, after = one_round(args.server, args.web, args.connections, args.addresses,
                                  per_address, mode)
        ok = ok and loaded < 64 * 1024 and after < 16 * 1024
    print("goal (under 64 MB with them, under 16 MB after):", "met" if ok else "NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

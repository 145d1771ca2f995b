#!/usr/bin/env python3
"""A scripted X-Plane UDP data interface (RREF subscriptions), for tests.

It takes RREF requests ("RREF\\0", int32 frequency, int32 index, 400-byte dataref path,
little-endian) and sends each subscriber RREF replies ("RREF," then int32 index and float32
value pairs) at the highest frequency asked; frequency 0 ends a subscription. A DREF datagram
("DREF\\0", float32 value, 500-byte dataref path) sets the dataref; every one is kept for the
"drefs" command.

With --descend FTPS the altitude falls at that rate from --altitude, from the wall-clock time
printed after the listening line ("descent since T", T in seconds since the epoch); each reply
carries the value of the moment it is sent.

It prints "listening on 127.0.0.1:PORT" once it takes requests, then takes commands on stdin:

  set DATAREF VALUE   the dataref's value (a float)
  alt FEET            sim/cockpit2/gauges/indicators/altitude_ft_pilot
  inhg INHG           sim/cockpit2/gauges/actuators/barometer_setting_in_hg_pilot
  silent on|off       send nothing (requests are still taken)
  forget              drop every subscription (what a restarted X-Plane knows)
  short               send each subscriber a datagram shorter than the header
  malformed           send each subscriber an RREF reply cut inside a pair, a datagram of
                      another kind, and a reply with an index never asked for
  drefs               print the DREFs received, "PATH=VALUE" joined by blanks ("none")
  quit                end
Every command is answered on stdout with "ok"; "subs" first prints the number of live
subscriptions.
"""
import socket
import struct
import threading
import time

import peer_common

ALT = "sim/cockpit2/gauges/indicators/altitude_ft_pilot"
INHG = "sim/cockpit2/gauges/actuators/barometer_setting_in_hg_pilot"


class Peer:
    def __init__(self, port, altitude, inhg):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.values = {ALT: altitude, INHG: inhg}
        self.subs = {}  # (client address) -> {index: (frequency, path)}
        self.silent = False
        self.log = []
        self.drefs = []  # (path, value) of the DREF datagrams, in order
        self.descent = None  # (altitude, feet a second, since)

    def receive(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(2048)
            except OSError:  # an error a datagram left behind: the next one counts
                continue
            if len(data) == 509 and data[:5] == b"DREF\0":
                value = struct.unpack("<f", data[5:9])[0]
                path = data[9:].split(b"\0", 1)[0].decode("latin-1")
                with self.lock:
                    self.drefs.append((path, value))
                    self.values[path] = value
                continue
            if len(data) != 413 or data[:5] != b"RREF\0":
                continue
            freq, index = struct.unpack("<ii", data[5:13])
            path = data[13:].split(b"\0", 1)[0].decode("latin-1")
            with self.lock:
                self.log.append((addr, freq, index, path))
                client = self.subs.setdefault(addr, {})
                if freq == 0:
                    client.pop(index, None)
                else:
                    client[index] = (freq, path)

    def send_loop(self):
        next_send = {}
        while True:
            now = time.monotonic()
            with self.lock:
                clients = {a: dict(s) for a, s in self.subs.items() if s}
                silent = self.silent
                values = dict(self.values)
                if self.descent:
                    altitude, rate, since = self.descent
                    values[ALT] = altitude - rate * (time.time() - since)
            for addr, subs in clients.items():
                freq = max(f for f, _ in subs.values())
                if silent or now < next_send.get(addr, 0):
                    continue
                body = b"".join(struct.pack("<if", i, values.get(p, 0.0))
                                for i, (_, p) in sorted(subs.items()))
                self.sock.sendto(b"RREF," + body, addr)
                next_send[addr] = now + 1.0 / freq
            time.sleep(0.002)

    def to_all(self, datagrams):
        with self.lock:
            addrs = [a for a, s in self.subs.items() if s]
        for addr in addrs:
            for d in datagrams:
                self.sock.sendto(d, addr)


def main():
    args = peer_common.parse_args(__doc__, {"altitude": 5000.0, "inhg": 29.92})
    peer = Peer(args.port, args.altitude, args.inhg)
    threading.Thread(target=peer.receive, daemon=True).start()
    threading.Thread(target=peer.send_loop, daemon=True).start()

    def serving():
        if args.descend:
            with peer.lock:
                peer.descent = (args.altitude, args.descend, time.time())
            print("descent since %.6f" % peer.descent[2], flush=True)

    def handle(line, words):
        cmd = words[0]
        with peer.lock:
            if cmd == "set":
                peer.values[words[1]] = float(words[2])
            elif cmd == "alt":
                peer.values[ALT] = float(words[1])
            elif cmd == "inhg":
                peer.values[INHG] = float(words[1])
            elif cmd == "silent":
                peer.silent = words[1] == "on"
            elif cmd == "forget":
                peer.subs.clear()
            elif cmd == "subs":
                print(sum(len(s) for s in peer.subs.values()), flush=True)
            elif cmd == "drefs":
                print(" ".join("%s=%.4f" % d for d in peer.drefs) or "none", flush=True)
        if cmd == "short":
            peer.to_all([b"RRE"])
        elif cmd == "malformed":
            peer.to_all([b"RREF," + struct.pack("<if", 0, 1.0)[:6],
                         b"DATA*" + struct.pack("<if", 0, 1.0),
                         b"RREF," + struct.pack("<if", 77, 123.0)])
    peer_common.run_commands(args, peer.port, handle, serving)


if __name__ == "__main__":
    main()

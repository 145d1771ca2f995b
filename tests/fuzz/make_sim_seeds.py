#!/usr/bin/env python3
"""Writes seed inputs for the two simulator fuzz targets: typical property-server replies
(the first byte picks the delivery size) and typical X-Plane RREF datagrams."""
import os
import struct
import sys

out = sys.argv[1]
fg = os.path.join(out, "flightgear")
xp = os.path.join(out, "xplane")
os.makedirs(fg, exist_ok=True)
os.makedirs(xp, exist_ok=True)

fg_seeds = [
    b"\x07" + b"5000.123456\r\n1013.25\r\n",
    b"\x01" + b"-250\r\n\r\n",
    b"\x20" + b"/> \r\n/instrumentation/altimeter = '5000' (double)\r\n",
    b"\x03" + b"1e3\n+7\nnan\ninf\n0x10\n",
    b"\x3f" + b"9" * 600 + b"\r\n42\r\n",
]
for i, seed in enumerate(fg_seeds):
    with open(os.path.join(fg, "seed%d" % i), "wb") as f:
        f.write(seed)


def reply(pairs, header=b"RREF,"):
    return header + b"".join(struct.pack("<if", i, v) for i, v in pairs)


xp_seeds = [
    reply([(0, 5000.5), (1, 29.92)]),
    reply([]),
    reply([(1, 29.92)], b"RREF\0"),
    reply([(0, float("nan")), (-1, 1e30)]),
    reply([(0, 1.0)])[:-3],
    b"RREF\0" + struct.pack("<ii", 30, 0) + b"sim/cockpit2/gauges/indicators/altitude_ft_pilot".ljust(400, b"\0"),
]
for i, seed in enumerate(xp_seeds):
    with open(os.path.join(xp, "seed%d" % i), "wb") as f:
        f.write(seed)

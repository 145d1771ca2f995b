"""Writes the query fuzz target's starting inputs into the folder given: a mode byte (top bits
00/01: the gauge's read, the byte is the offset; 10: the gauge's write; 11: the server's checks
of a write). Gauge modes: events (kind in the low 3 bits: 0-3 delivery, 4 time-out, 5 close, 6
failing receive, 7 failing wait; a delivery's length minus one in the high 5 bits, then its
bytes). Server mode: a byte (peer in the low 2 bits, --allow-writes setting in the next 2), then
the request text."""

import sys
from pathlib import Path


def delivery(data):
    assert 1 <= len(data) <= 32
    return bytes([(len(data) - 1) << 3]) + data


TIMEOUT, CLOSE, RECV_FAILS, SELECT_FAILS = b"\x04", b"\x05", b"\x0e", b"\x07"

SEEDS = {
    "number": b"\x74" + delivery(b"1013.25\0"),
    "split": b"\x74" + delivery(b"-12") + delivery(b".5e1") + delivery(b"\0rest"),
    "late": b"\x74" + TIMEOUT + TIMEOUT + delivery(b"42\0"),
    "silent": b"\x74" + TIMEOUT * 3,
    "closed": b"\x74" + delivery(b"1") + CLOSE,
    "reset": b"\x74" + RECV_FAILS[:1] + b"x",
    "wait_fails": b"\x74" + SELECT_FAILS,
    "long": b"\x74" + delivery(b"1" * 32) + delivery(b"2" * 32) + delivery(b"3" * 32),
    "not_a_number": b"\x74" + delivery(b"abc\0"),
    "empty": b"\x74" + delivery(b"\0"),
    "write_held": b"\x90" + delivery(b"13616\0"),
    "write_refused": b"\x90" + delivery(b"0\0"),
    "write_unknown": b"\x90" + delivery(b"ERR\0"),
    "write_closed": b"\x90" + CLOSE,
    "server_allowed": b"\xc0\x04" + b"816,2,6=16224",
    "server_stranger": b"\xc0\x05" + b"816,2,6=16224",
    "server_nobody": b"\xc0\x00" + b"816,2,6=16224",
    "server_not_in_table": b"\xc0\x0c" + b"13092,4,1=5000",
    "server_out_of_range": b"\xc0\x0c" + b"816,2,6=99",
    "server_lowest": b"\xc0\x0c" + b"816,2,6=13600",
    "server_below": b"\xc0\x0c" + b"816,2,6=13599",
    "server_highest": b"\xc0\x0c" + b"816,2,6=17600",
    "server_above": b"\xc0\x0c" + b"816,2,6=17601",
    "server_not_exact": b"\xc0\x0c" + b"816,2,6= 16224",
    "server_wide": b"\xc0\x0c" + b"-2147483648,2,6=-9223372036854775808",
}


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])

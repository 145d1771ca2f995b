"""Writes the query fuzz target's starting inputs into the folder given: an offset byte, then
events (kind in the low 3 bits: 0-3 delivery, 4 time-out, 5 close, 6 failing receive, 7
failing wait; a delivery's length minus one in the high 5 bits, then its bytes)."""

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
}


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])

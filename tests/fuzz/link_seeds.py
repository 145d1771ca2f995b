"""Writes the link fuzz target's starting inputs into the folder given: a count byte, two bytes
per record, then the bytes the host leaves at the start of the answered block."""

import struct
import sys
from pathlib import Path


def record(size, write=False, no_destination=False):
    return bytes([size & 0xFF, (size >> 8) | (0x80 if write else 0) | (0x40 if no_destination else 0)])


def read_record(offset, size, destination, payload=b""):
    return struct.pack("<IIII", 1, offset, size, destination) + payload


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    seeds = {
        # the host's answer left as it performed it
        "honest": bytes([2]) + record(4) + record(8),
        # a read record claiming more than the client's destination holds
        "longer": bytes([0]) + record(4) + read_record(0x100, 600, 1, bytes(range(256)) * 3),
        # a record that claims to run past the block
        "past_end": bytes([0]) + record(2) + read_record(0x100, 0xFFFFFFF0, 1, b"xy"),
        # a write record, then a read, then an unknown kind
        "mixed": bytes([2]) + record(3, write=True) + record(5)
                 + struct.pack("<III", 2, 0x100, 3) + b"abc" + read_record(0x1100, 5, 2, b"hello")
                 + struct.pack("<I", 7),
        "no_destination": bytes([1]) + record(16) + record(16, no_destination=True),
        "too_large": bytes([4]) + record(0x1FFF) * 5,
    }
    for name, data in seeds.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])

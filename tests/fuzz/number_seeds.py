"""Writes the number fuzz target's starting inputs into the folder given: a separator byte, eight
bytes of a number, then a text."""

import struct
import sys
from pathlib import Path

TEXTS = ["0", "-0", "+12", "2147483647", "-2147483648", "2147483648", "007", " 1.5 ", "-.5e-3",
         "5.", ".", "1e", "1e+308", "1e309", "4.9e-324", "1e-400", "1,5", "1\xd9\xab5", "+-1",
         "0x10", "inf", "1.5e3 ", "  -3.25E+2", "12 34", ""]
NUMBERS = [0.5, 1.5, 2.5, -2.5, 2147483647.5, -2147483648.5, 1e300, float("nan"), float("inf"),
           -0.0, 123456789.0]


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    for i, text in enumerate(TEXTS):
        number = NUMBERS[i % len(NUMBERS)]
        data = bytes([i % 4]) + struct.pack("<d", number) + text.encode("latin-1")
        (out / f"seed{i:02}").write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])

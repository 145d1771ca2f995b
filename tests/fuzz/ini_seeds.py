"""Writes the configuration fuzz target's starting inputs into the folder given: a section, a
key and a value line, then the file's bytes."""

import sys
from pathlib import Path

FULL = (b"[LAN]\r\nUSELAN=Y\r\nVELQOSERVER=127.0.0.1\r\nVELQOPORT=2501\r\n\r\n"
        b"[WINDOW]\r\nX=10\r\nY=20\r\n\r\n[WINSIZE]\r\nWIDTH=400\r\nHEIGHT=400\r\n\r\n"
        b"[WINBORDER]\r\nACTIVE=Y\r\n")
SEEDS = {
    "empty": (b"WINDOW", b"X", b"1", b""),
    "full": (b"WINDOW", b"X", b"-32000", FULL),
    "new_key": (b"WINSIZE", b"DEPTH", b"3", FULL),
    "new_section": (b"EXTRA", b"KEY", b"value with = and ; inside", FULL),
    "bom": (b"LAN", b"USELAN", b"N", b"\xef\xbb\xbf" + FULL),
    "lf_no_end": (b"window", b"x", b"5", b"[Window]\nX = 1\n; comment\ny='quoted'"),
    "duplicates": (b"A", b"k", b"2", b"[A]\r\nk=1\r\nk=9\r\n[a]\r\nk=3\r\n\r\n\r\n[B]\r\n"),
    "brackets": (b"x]y", b"k", b"v", b"[x]y]\r\n[z\r\nk=no section\r\n=empty key\r\n"),
    "cr_inside": (b"S", b"K", b"V", b"[S]\rK=1\r\n\r\r\nK\r\n"),
}


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    for name, (section, key, value, contents) in SEEDS.items():
        (out / name).write_bytes(b"\n".join([section, key, value, contents]))


if __name__ == "__main__":
    main(sys.argv[1])

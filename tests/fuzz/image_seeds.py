"""Writes small bitmaps of every kind the reader knows into the folder given, as the fuzzer's
starting corpus."""

import struct
import sys
from pathlib import Path


def bmp(width, height, bits, rows, palette=(), compression=0, masks=(), header=40):
    info = struct.pack("<I", header)
    if header == 12:
        info += struct.pack("<HHHH", width, height & 0xFFFF, 1, bits)
    else:
        info += struct.pack("<iiHHIIiiII", width, height, 1, bits, compression, 0, 2835, 2835,
                            len(palette) if bits <= 8 else 0, 0)
        if header > 40:
            info += b"".join(struct.pack("<I", m) for m in (list(masks) + [0] * 4)[:4])
            info += bytes(header - len(info))
        else:
            info += b"".join(struct.pack("<I", m) for m in masks)
    entry = 3 if header == 12 else 4
    pal = b"".join(bytes([c & 0xFF, (c >> 8) & 0xFF, c >> 16, 0][:entry]) for c in palette)
    data = b""
    for row in rows:
        data += row + bytes((-len(row)) % 4)
    offset = 14 + len(info) + len(pal)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + pal + data


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    seeds = {
        "rgb24.bmp": bmp(3, 2, 24, [bytes(range(9)), bytes(range(9, 18))]),
        "rgb24_topdown.bmp": bmp(3, -2, 24, [bytes(range(9)), bytes(range(9, 18))]),
        "rgb32.bmp": bmp(2, 2, 32, [bytes(range(8)), bytes(range(8, 16))]),
        "bitfields32.bmp": bmp(2, 1, 32, [bytes(range(8))], compression=3,
                               masks=(0xFF0000, 0xFF00, 0xFF)),
        "v5_bitfields.bmp": bmp(2, 1, 32, [bytes(range(8))], compression=3,
                                masks=(0xFF, 0xFF00, 0xFF0000), header=124),
        "rgb16.bmp": bmp(3, 1, 16, [bytes(range(6))]),
        "rgb565.bmp": bmp(3, 1, 16, [bytes(range(6))], compression=3,
                          masks=(0xF800, 0x07E0, 0x001F)),
        "pal8.bmp": bmp(4, 2, 8, [bytes([0, 1, 2, 3]), bytes([3, 2, 1, 0])],
                        palette=(0xFF0000, 0xFF00, 0xFF, 0xFFFFFF)),
        "pal4.bmp": bmp(5, 1, 4, [bytes([0x01, 0x23, 0x40])], palette=(0, 0xFF, 0xFF00, 0xFF0000, 1)),
        "pal1.bmp": bmp(9, 1, 1, [bytes([0xA5, 0x80])], palette=(0, 0xFFFFFF)),
        "core8.bmp": bmp(2, 1, 8, [bytes([0, 1])], palette=tuple(range(256)), header=12),
    }
    for name, data in seeds.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])

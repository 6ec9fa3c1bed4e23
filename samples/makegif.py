#!/usr/bin/env python3
"""Writes samples/vexmarl.gif: a 16 x 16 four-colour GIF made for the
project, so that the sample run needs nothing from outside.

The image data is LZW with a clear code before every pair of pixels, which
keeps every code 3 bits wide: valid GIF that any decoder reads, without a
compressor here."""
import os
import struct

W = H = 16
PALETTE = [(0x1B, 0x4F, 0x72), (0xF2, 0xA1, 0x3A), (0xFF, 0xFF, 0xFF), (0x20, 0x20, 0x20)]


def pixels():
    for y in range(H):
        for x in range(W):
            yield ((x // 4) + (y // 4)) % 2 if 4 <= x < 12 and 4 <= y < 12 else (2 if (x + y) % 2 else 3)


def lzw(data, min_size=2):
    clear, end, width = 1 << min_size, (1 << min_size) + 1, min_size + 1
    codes = []
    for i, p in enumerate(data):
        if i % 2 == 0:
            codes.append(clear)
        codes.append(p)
    codes.append(end)
    bits, nbits, out = 0, 0, bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits)
    return bytes(out)


def gif():
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", W, H, 0x80 | 0x01, 0, 0)  # global table of 4 colours
    for rgb in PALETTE:
        out += bytes(rgb)
    out += b","
    out += struct.pack("<HHHHB", 0, 0, W, H, 0)
    out.append(2)
    data = lzw(list(pixels()))
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out += b"\x00;"
    return bytes(out)


if __name__ == "__main__":
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vexmarl.gif")
    with open(path, "wb") as f:
        f.write(gif())

#!/usr/bin/env python3
"""Draws the SDK screens' image assets once, as small PNG files under sdk/ui/resources/images/.

  draw_assets.py <output folder>

The pictures are plain: keypad digits from a 5x7 dot font on a light disc, and simple marks for the other
assets. Standard library only; the output is committed, so the build needs no drawing step.
"""

import math
import os
import struct
import sys
import zlib

DIGITS = {
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "1": ["00100", "01100", "00100", "00100", "00100", "00100", "01110"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    "3": ["11111", "00010", "00100", "00010", "00001", "10001", "01110"],
    "4": ["00010", "00110", "01010", "10010", "11111", "00010", "00010"],
    "5": ["11111", "10000", "11110", "00001", "00001", "10001", "01110"],
    "6": ["00110", "01000", "10000", "11110", "10001", "10001", "01110"],
    "7": ["11111", "00001", "00010", "00100", "01000", "01000", "01000"],
    "8": ["01110", "10001", "10001", "01110", "10001", "10001", "01110"],
    "9": ["01110", "10001", "10001", "01111", "00001", "00010", "01100"],
}

INK = (0x00, 0x04, 0x1B)
KEY = (0xF1, 0xF3, 0xFC)
GREEN = (0x19, 0xBB, 0x4F)
GREY = (0x8E, 0x92, 0xAC)


def png(path, size, pixel):
    """Writes an RGBA image whose pixel (x, y) is pixel(x, y) -> (r, g, b, a)."""
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(size)) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        f.write(chunk(b"IEND", b""))


def disc(size, x, y, inset=0):
    c = (size - 1) / 2
    return math.hypot(x - c, y - c) <= c - inset


def glyph(rows, size, x, y, cell):
    width, height = len(rows[0]) * cell, len(rows) * cell
    gx, gy = x - (size - width) // 2, y - (size - height) // 2
    return 0 <= gx < width and 0 <= gy < height and rows[gy // cell][gx // cell] == "1"


def key(rows, size=75, cell=5):
    def pixel(x, y):
        if glyph(rows, size, x, y, cell):
            return INK + (255,)
        return KEY + (255,) if disc(size, x, y) else (0, 0, 0, 0)
    return size, pixel


def mark(test, colour, size=24):
    return size, lambda x, y: colour + (255,) if test(x, y, size) else (0, 0, 0, 0)


def tick(x, y, s):
    return abs((y - s * 0.7) + (x - s * 0.4)) < 1.6 and x < s * 0.45 or abs((y - s * 0.7) - (x - s * 0.4) * 0.9) < 1.6 and x >= s * 0.38


def ring(x, y, s):
    return abs(math.hypot(x - s / 2, y - s / 2) - s / 2 + 2) < 1.5


def chevron(x, y, s):
    return abs(abs(y - s / 2) - (x - s * 0.35)) < 1.5 and s * 0.3 < x < s * 0.7


def dots(x, y, s):
    return any(math.hypot(x - cx, y - s / 2) < 2.2 for cx in (s * 0.25, s * 0.5, s * 0.75))


def info(x, y, s):
    return ring(x, y, s) or (abs(x - s / 2) < 1.2 and (s * 0.42 < y < s * 0.75 or abs(y - s * 0.3) < 1.2))


def face(x, y, s):
    return ring(x, y, s) or any(math.hypot(x - cx, y - s * 0.4) < 1.5 for cx in (s * 0.37, s * 0.63)) or (
        abs(math.hypot(x - s / 2, y - s * 0.45) - s * 0.22) < 1 and y > s * 0.55)


def finger(x, y, s):
    r = math.hypot(x - s / 2, y - s * 0.55)
    return y < s * 0.85 and any(abs(r - k) < 0.9 for k in (s * 0.12, s * 0.24, s * 0.36))


def delete(x, y, s):
    return abs(abs(y - s / 2) - abs(x - s / 2)) < 1.5 and abs(x - s / 2) < s * 0.3


def main(out):
    os.makedirs(out, exist_ok=True)
    assets = {"num_%s" % d: key(rows) for d, rows in DIGITS.items()}
    assets.update({
        "num_del": mark(delete, INK, 75),
        "num_face_id": mark(face, INK, 75),
        "num_touch_id": mark(finger, INK, 75),
        "passed": mark(tick, GREEN, 48),
        "popup_face_id": mark(face, GREEN, 96),
        "popup_touch_id": mark(finger, GREEN, 96),
        "button_back": mark(lambda x, y, s: chevron(s - 1 - x, y, s), INK),
        "icon_operation_info": mark(info, GREY),
        "button_more": mark(dots, INK),
        "pan_indicator": (36, lambda x, y: GREY + (255,) if 15 <= y < 20 and 2 <= x < 34 else (0, 0, 0, 0)),
    })
    for name, (size, pixel) in sorted(assets.items()):
        png(os.path.join(out, name + ".png"), size, pixel)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../sdk/ui/resources/images"))

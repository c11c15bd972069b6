#!/usr/bin/env python3
"""Draws the console icon (a white check mark on a rounded teal square) and the student agent's
tray icon (the same mark on a rounded green square) in every size the console loads, as RGBA PNG
files beside this script. Run it again after changing the drawing."""

import math
import os
import struct
import zlib

SIZES = [16, 22, 24, 32, 48, 64, 128, 256]
FALLBACK_SIZE = 128
HERE = os.path.dirname(os.path.abspath(__file__))
SUPERSAMPLE = 4

TEACHER = ((38, 150, 170), (20, 92, 120))   # top and bottom colour of the square
STUDENT = ((62, 178, 122), (30, 120, 80))
MARK = (255, 255, 255)
CHECK = [(0.27, 0.52), (0.44, 0.69), (0.75, 0.35)]   # polyline in unit coordinates
STROKE = 0.11                                        # stroke width, in units
CORNER = 0.2                                         # corner radius, in units


def inside_rounded_square(x, y):
    m = 0.04
    lo, hi = m + CORNER, 1.0 - m - CORNER
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER ** 2 and m <= x <= 1 - m and m <= y <= 1 - m


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def on_check(x, y):
    d = min(segment_distance(x, y, *CHECK[i], *CHECK[i + 1]) for i in range(len(CHECK) - 1))
    return d <= STROKE / 2


def pixel(size, px, py, colours):
    top, bottom = colours
    r = g = b = a = 0.0
    n = SUPERSAMPLE
    for sy in range(n):
        for sx in range(n):
            x = (px + (sx + 0.5) / n) / size
            y = (py + (sy + 0.5) / n) / size
            if not inside_rounded_square(x, y):
                continue
            if on_check(x, y):
                c = MARK
            else:
                c = tuple(top[k] + (bottom[k] - top[k]) * y for k in range(3))
            r += c[0]; g += c[1]; b += c[2]; a += 1
    if a == 0:
        return (0, 0, 0, 0)
    return (round(r / a), round(g / a), round(b / a), round(255 * a / (n * n)))


def png(size, colours):
    rows = bytearray()
    for py in range(size):
        rows.append(0)  # no filter
        for px in range(size):
            rows.extend(pixel(size, px, py, colours))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


def main():
    for size in SIZES:
        with open(os.path.join(HERE, "mivo_teacher_%d.png" % size), "wb") as f:
            f.write(png(size, TEACHER))
        with open(os.path.join(HERE, "mivo_student_%d.png" % size), "wb") as f:
            f.write(png(size, STUDENT))
    with open(os.path.join(HERE, "mivo_teacher.png"), "wb") as f:
        f.write(png(FALLBACK_SIZE, TEACHER))


if __name__ == "__main__":
    main()

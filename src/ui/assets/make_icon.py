#!/usr/bin/python3
"""Draws the window icon (1024 x 1024 RGBA PNG): a phone with two linked rings on a rounded square.

Run it from anywhere to regenerate icon.png next to this script. Only the standard library is used.
"""
import math
import os
import struct
import zlib

SIZE = 1024
BACKGROUND = (35, 96, 122)
PHONE = (255, 255, 255)
RINGS = (246, 173, 85)


def rounded_box(x, y, cx, cy, half_w, half_h, radius):
    """Signed distance from (x, y) to a rounded rectangle; negative inside."""
    qx = abs(x - cx) - half_w + radius
    qy = abs(y - cy) - half_h + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def coverage(distance):
    """Anti-aliased coverage of a shape at one pixel from its signed distance."""
    return min(1.0, max(0.0, 0.5 - distance))


def blend(under, over, alpha):
    return tuple(u + (o - u) * alpha for u, o in zip(under, over))


def pixel(x, y):
    background = coverage(rounded_box(x, y, 512, 512, 480, 480, 190))
    if background <= 0.0:
        return (0, 0, 0, 0)
    colour = BACKGROUND
    # Phone: an outline with a speaker slot.
    outer = rounded_box(x, y, 512, 520, 210, 360, 70)
    inner = rounded_box(x, y, 512, 520, 170, 320, 40)
    colour = blend(colour, PHONE, coverage(max(outer, -inner)))
    colour = blend(colour, PHONE, coverage(rounded_box(x, y, 512, 230, 50, 10, 10)))
    # Two linked rings inside the screen.
    for cx in (445, 579):
        ring = abs(math.hypot(x - cx, y - 540) - 95) - 22
        colour = blend(colour, RINGS, coverage(ring))
    return tuple(int(round(c)) for c in colour) + (int(round(255 * background)),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            row.extend(pixel(x + 0.5, y + 0.5))
        rows.append(row)
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.png")
    with open(target, "wb") as out:
        out.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()

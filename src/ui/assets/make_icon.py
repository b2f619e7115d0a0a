#!/usr/bin/python3
"""Draws the window icon: a phone with two linked rings on a rounded square, as RGBA PNGs at the sizes window
managers show (icon-16.png ... icon-256.png). The shapes are laid out on a 1024-point square and drawn at each size.

Run it from anywhere to regenerate the files next to this script. Only the standard library is used.
"""
import math
import os
import struct
import zlib

DESIGN = 1024
SIZES = (16, 32, 48, 64, 128, 256)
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


def pixel(x, y, scale):
    """The colour at design point (x, y); one output pixel spans 1 / scale design points."""

    def cover(distance):
        return coverage(distance * scale)

    background = cover(rounded_box(x, y, 512, 512, 480, 480, 190))
    if background <= 0.0:
        return (0, 0, 0, 0)
    colour = BACKGROUND
    # Phone: an outline with a speaker slot.
    outer = rounded_box(x, y, 512, 520, 210, 360, 70)
    inner = rounded_box(x, y, 512, 520, 170, 320, 40)
    colour = blend(colour, PHONE, cover(max(outer, -inner)))
    colour = blend(colour, PHONE, cover(rounded_box(x, y, 512, 230, 50, 10, 10)))
    # Two linked rings inside the screen.
    for cx in (445, 579):
        ring = abs(math.hypot(x - cx, y - 540) - 95) - 22
        colour = blend(colour, RINGS, cover(ring))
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
    folder = os.path.dirname(os.path.abspath(__file__))
    for size in SIZES:
        scale = size / DESIGN
        rows = []
        for y in range(size):
            row = []
            for x in range(size):
                row.extend(pixel((x + 0.5) / scale, (y + 0.5) / scale, scale))
            rows.append(row)
        with open(os.path.join(folder, f"icon-{size}.png"), "wb") as out:
            out.write(png(size, size, rows))


if __name__ == "__main__":
    main()

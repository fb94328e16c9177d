#!/usr/bin/env python3
"""Draws kivuro's icon: a journey on a transit map, two stations joined by a
line that runs across, turns at 45 degrees and climbs, in the manner of a
route diagram. One variant for light backgrounds (deep red ink) and one for
dark ones (light red ink), both on a transparent background, at each size
that is shipped:

  make.py DIR          writes kivuro-{light,dark}-{64,512}.png into DIR
  make.py --check DIR  fails, naming the file, when a PNG in DIR does not
                       hold the image this script draws

The 64-pixel PNGs go into kivuro-mcp itself (the server's icons, as data:
URIs), the 512-pixel ones into the MCP bundles. The check compares the
decoded pixels, not the bytes, so that another zlib (which may compress the
same pixels differently) does not fail it.

Only the standard library: the shape is a signed distance field, so each
pixel's coverage (its alpha) is computed in closed form at any size, without
a rasteriser, and the same on every machine.
"""
import math
import os
import struct
import sys
import zlib

SIZES = (64, 512)
# name: (red, green, blue) of the ink
THEMES = {"light": (0xB0, 0x17, 0x2D), "dark": (0xFF, 0x8A, 0x93)}

# The shape in a unit square, y downwards: the line's segments, its width,
# and the two stations as rings.
LINE = [((0.25, 0.75), (0.50, 0.75)), ((0.50, 0.75), (0.75, 0.50)), ((0.75, 0.50), (0.75, 0.25))]
LINE_WIDTH = 0.10
STATIONS = [(0.25, 0.75), (0.75, 0.25)]
RING_OUTER = 0.15
RING_INNER = 0.07


def segment_distance(p, a, b):
    ax, ay = a
    bx, by = b
    px, py = p
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(1.0, max(0.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def distance(p):
    """Signed distance from p to the shape's edge: negative inside."""
    d = min(segment_distance(p, a, b) for a, b in LINE) - LINE_WIDTH / 2
    for c in STATIONS:
        d = min(d, math.dist(p, c) - RING_OUTER)
    # The rings are hollow: the line stops at them.
    for c in STATIONS:
        d = max(d, RING_INNER - math.dist(p, c))
    return d


def pixels(size, ink):
    """Rows of RGBA bytes; the alpha is the pixel's coverage."""
    r, g, b = ink
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            d = distance(((x + 0.5) / size, (y + 0.5) / size)) * size
            alpha = round(255 * min(1.0, max(0.0, 0.5 - d)))
            # A pixel that is not there at all has no colour either, which
            # compresses better.
            row += bytes((r, g, b, alpha)) if alpha else bytes(4)
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(size, rows):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + row for row in rows)  # filter "None" on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def decoded(data):
    """The header and the raw image data of a PNG written by png()."""
    pos, header, idat = 8, None, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    return header, zlib.decompress(idat)


def images():
    for theme, ink in THEMES.items():
        for size in SIZES:
            yield f"kivuro-{theme}-{size}.png", png(size, pixels(size, ink))


def main(argv):
    if len(argv) == 2:
        for name, data in images():
            with open(os.path.join(argv[1], name), "wb") as f:
                f.write(data)
        return 0
    if len(argv) == 3 and argv[1] == "--check":
        bad = 0
        for name, data in images():
            path = os.path.join(argv[2], name)
            try:
                with open(path, "rb") as f:
                    ok = decoded(f.read()) == decoded(data)
            except (OSError, zlib.error, struct.error):
                ok = False
            if not ok:
                print(f"{path} is not what {argv[0]} draws: run it again and commit the result", file=sys.stderr)
                bad = 1
        return bad
    print("usage: make.py DIR | make.py --check DIR", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

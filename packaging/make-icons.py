#!/usr/bin/python3
"""Draws the application icons of velmora and tovrel into a hicolor tree.

  make-icons.py OUTPUT_DIR

writes OUTPUT_DIR/hicolor/NxN/apps/{velmora,tovrel}.png for every size below
and OUTPUT_DIR/hicolor/scalable/apps/{velmora,tovrel}.svg. Only the standard
library is used. Both pictures are described once, as shapes in a unit square;
the PNGs are rendered from the shapes with analytic anti-aliasing, and the SVGs
are the same shapes written out.

velmora: a drive with an eject mark above it (its tray picture's theme).
tovrel: two opposed arrows, one for each direction of the relay.
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


# Shapes: (kind, colour, parameters). Coordinates are fractions of the side,
# y growing downwards as in both PNG and SVG.
def rounded(x0, y0, x1, y1, r, colour):
    return ("rect", colour, (x0, y0, x1, y1, r))


def circle(cx, cy, r, colour):
    return ("circle", colour, (cx, cy, r))


def polygon(points, colour):
    return ("polygon", colour, tuple(points))


VELMORA = [
    rounded(0.08, 0.50, 0.92, 0.90, 0.08, "#1c2434"),      # body outline
    rounded(0.11, 0.53, 0.89, 0.87, 0.06, "#4a5d7e"),      # body
    rounded(0.11, 0.53, 0.89, 0.66, 0.06, "#6279a0"),      # lit top edge
    rounded(0.19, 0.70, 0.63, 0.76, 0.025, "#10141c"),     # slot
    circle(0.76, 0.73, 0.045, "#1c2434"),                  # LED rim
    circle(0.76, 0.73, 0.032, "#5adc6e"),                  # LED
    polygon([(0.50, 0.08), (0.82, 0.34), (0.18, 0.34)], "#f0a030"),  # eject
    rounded(0.18, 0.38, 0.82, 0.45, 0.02, "#f0a030"),
]

TOVREL = [
    rounded(0.06, 0.06, 0.94, 0.94, 0.16, "#1f4d42"),
    rounded(0.09, 0.09, 0.91, 0.91, 0.13, "#2f7a66"),
    rounded(0.17, 0.31, 0.64, 0.41, 0.02, "#f4f1e8"),      # to the server
    polygon([(0.62, 0.21), (0.85, 0.36), (0.62, 0.51)], "#f4f1e8"),
    rounded(0.36, 0.59, 0.83, 0.69, 0.02, "#ffd166"),      # back to the client
    polygon([(0.38, 0.49), (0.15, 0.64), (0.38, 0.79)], "#ffd166"),
]

ICONS = {"velmora": VELMORA, "tovrel": TOVREL}


# ------------------------------------------------------------------ geometry

def signed_distance(kind, p, x, y):
    """Distance from (x, y) to the shape's edge, negative inside."""
    if kind == "circle":
        cx, cy, r = p
        return math.hypot(x - cx, y - cy) - r
    if kind == "rect":
        x0, y0, x1, y1, r = p
        hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
        dx = abs(x - (x0 + x1) / 2) - hx
        dy = abs(y - (y0 + y1) / 2) - hy
        outside = math.hypot(max(dx, 0.0), max(dy, 0.0))
        return outside + min(max(dx, dy), 0.0) - r
    # A convex polygon: the largest distance to the lines of its edges, exact
    # inside and close enough outside for a 1-pixel blend.
    n = len(p)
    area = sum(p[i][0] * p[(i + 1) % n][1] - p[(i + 1) % n][0] * p[i][1] for i in range(n))
    turn = 1.0 if area > 0 else -1.0  # either winding order
    worst = -1e9
    for i in range(n):
        (ax, ay), (bx, by) = p[i], p[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        length = math.hypot(ex, ey)
        worst = max(worst, turn * ((x - ax) * ey - (y - ay) * ex) / length)
    return worst


def bounds(kind, p):
    if kind == "circle":
        cx, cy, r = p
        return cx - r, cy - r, cx + r, cy + r
    if kind == "rect":
        return p[:4]
    xs, ys = [q[0] for q in p], [q[1] for q in p]
    return min(xs), min(ys), max(xs), max(ys)


def rgb(colour):
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


# ---------------------------------------------------------------------- PNG

def render(shapes, size):
    """RGBA rows, each shape blended over the ones before it."""
    pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]
    for kind, colour, p in shapes:
        r, g, b = (c / 255.0 for c in rgb(colour))
        x0, y0, x1, y1 = bounds(kind, p)
        for py in range(max(0, int(y0 * size) - 1), min(size, int(y1 * size) + 2)):
            for px in range(max(0, int(x0 * size) - 1), min(size, int(x1 * size) + 2)):
                d = signed_distance(kind, p, (px + 0.5) / size, (py + 0.5) / size) * size
                cover = min(1.0, max(0.0, 0.5 - d))
                if cover <= 0.0:
                    continue
                dst = pixels[py * size + px]
                a = cover + dst[3] * (1.0 - cover)
                for i, c in enumerate((r, g, b)):
                    dst[i] = (c * cover + dst[i] * dst[3] * (1.0 - cover)) / a
                dst[3] = a
    return pixels


def png_bytes(pixels, size):
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # no filter
        for r, g, b, a in pixels[y * size:(y + 1) * size]:
            raw += bytes(int(round(v * 255)) for v in (r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


# ---------------------------------------------------------------------- SVG

def svg_text(shapes):
    side = 256

    def n(v):
        return "%g" % round(v * side, 2)

    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             'viewBox="0 0 %d %d">' % (side, side, side, side)]
    for kind, colour, p in shapes:
        if kind == "circle":
            parts.append('<circle cx="%s" cy="%s" r="%s" fill="%s"/>'
                         % (n(p[0]), n(p[1]), n(p[2]), colour))
        elif kind == "rect":
            x0, y0, x1, y1, r = p
            parts.append('<rect x="%s" y="%s" width="%s" height="%s" rx="%s" fill="%s"/>'
                         % (n(x0), n(y0), n(x1 - x0), n(y1 - y0), n(r), colour))
        else:
            points = " ".join("%s,%s" % (n(x), n(y)) for x, y in p)
            parts.append('<polygon points="%s" fill="%s"/>' % (points, colour))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) != 2:
        print("usage: make-icons.py OUTPUT_DIR", file=sys.stderr)
        return 2
    top = os.path.join(argv[1], "hicolor")
    for name, shapes in ICONS.items():
        for size in SIZES:
            write(os.path.join(top, "%dx%d" % (size, size), "apps", name + ".png"),
                  png_bytes(render(shapes, size), size))
        write(os.path.join(top, "scalable", "apps", name + ".svg"),
              svg_text(shapes).encode())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

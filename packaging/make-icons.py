#!/usr/bin/python3
"""Draws the application icons of velmora and tovrel into a hicolor tree.

  make-icons.py OUTPUT_DIR

writes OUTPUT_DIR/hicolor/NxN/apps/{velmora,tovrel}.png for every size below
and OUTPUT_DIR/hicolor/scalable/apps/{velmora,tovrel}.svg. Only the standard
library is used. Each picture is described once, as shapes (packaging/icons);
the PNGs are rendered from the shapes with analytic anti-aliasing, and the
SVGs are the same shapes written out.

velmora: its tray picture, a drive with an eject mark above it
(icons.velmora_picture, which also gives velmora's tools.gif).
tovrel: two opposed arrows, one for each direction of the relay.
"""

import os
import sys

from icons.imagefiles import png_bytes
from icons.pictures import Picture
from icons.shapes import Polygon, RoundedRect
from icons.velmora_picture import PICTURE as VELMORA

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

# Coordinates are fractions of the side.
TOVREL = Picture(
    [
        (RoundedRect(0.06, 0.06, 0.94, 0.94, 0.16), "#1f4d42"),
        (RoundedRect(0.09, 0.09, 0.91, 0.91, 0.13), "#2f7a66"),
        (RoundedRect(0.17, 0.31, 0.64, 0.41, 0.02), "#f4f1e8"),  # to the server
        (Polygon((0.62, 0.21), (0.85, 0.36), (0.62, 0.51)), "#f4f1e8"),
        (RoundedRect(0.36, 0.59, 0.83, 0.69, 0.02), "#ffd166"),  # back to the client
        (Polygon((0.38, 0.49), (0.15, 0.64), (0.38, 0.79)), "#ffd166"),
    ],
    view=(0, 0, 1),
)

ICONS = {"velmora": VELMORA, "tovrel": TOVREL}


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) != 2:
        print("usage: make-icons.py OUTPUT_DIR", file=sys.stderr)
        return 2
    top = os.path.join(argv[1], "hicolor")
    for name, picture in ICONS.items():
        for size in SIZES:
            write(
                os.path.join(top, "%dx%d" % (size, size), "apps", name + ".png"),
                png_bytes(picture.rgba(size), size),
            )
        write(os.path.join(top, "scalable", "apps", name + ".svg"), picture.svg().encode())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

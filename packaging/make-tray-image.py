#!/usr/bin/python3
"""Writes velmora's tray picture (packaging/icons/velmora_picture.py, the same
drawing as its application icons) as velmora/resources/images/tools.gif.

Run from anywhere: ./packaging/make-tray-image.py [OUTPUT]
Only the standard library is used, so the picture can be remade on a bare
machine. The output is a 171 x 183 GIF89a with one frame and a 256-colour
global palette whose last entry is the transparent colour;
tests/velmora/tray_image_test.py checks both, and that the file in the tree
is what the drawing gives.
"""

import os
import sys

from icons.velmora_picture import tray_image_bytes


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "velmora", "resources", "images", "tools.gif")
    target = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else default)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    data = tray_image_bytes()
    temporary = target + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, target)
    print(f"{target}: {len(data)} bytes")


if __name__ == "__main__":
    main()

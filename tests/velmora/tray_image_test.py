#!/usr/bin/python3
"""velmora's tray image, velmora/resources/images/tools.gif: it is what
packaging/make-tray-image.py writes from the drawing, and it is a 171 x 183
GIF89a with one frame, a 256-colour global palette and index 255
transparent, whose frame decodes to the drawing's pixels.

Usage: tray_image_test.py SOURCE_DIR [unittest arguments]  (PYTHONPATH holding packaging/)
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

from icons.velmora_picture import PICTURE

SOURCE = None


def sub_blocks(data, pos):
    """The bytes of the sub-blocks starting at `pos`, and where they end."""
    out = bytearray()
    while data[pos]:
        out += data[pos + 1 : pos + 1 + data[pos]]
        pos += 1 + data[pos]
    return bytes(out), pos + 1


def parse_gif(data):
    """The logical screen, the global palette and each frame, as a decoder
    walks the file; every block up to the trailer must be known."""
    if data[:6] != b"GIF89a":
        raise ValueError(f"signature {data[:6]!r}")
    width, height, packed, _, _ = struct.unpack("<HHBBB", data[6:13])
    pos, palette = 13, None
    if packed & 0x80:
        entries = 2 << (packed & 0x07)
        palette = [tuple(data[13 + 3 * i : 16 + 3 * i]) for i in range(entries)]
        pos += 3 * entries
    frames, control = [], None
    while True:
        kind = data[pos]
        if kind == 0x3B:
            if pos + 1 != len(data):
                raise ValueError(f"{len(data) - pos - 1} bytes after the trailer")
            return {"size": (width, height), "palette": palette, "frames": frames}
        if kind == 0x21:
            label = data[pos + 1]
            body, pos = sub_blocks(data, pos + 2)
            if label == 0xF9:
                flags, _, index = struct.unpack("<BHB", body)
                control = {"transparent": index if flags & 0x01 else None}
        elif kind == 0x2C:
            left, top, w, h, flags = struct.unpack("<HHHHB", data[pos + 1 : pos + 10])
            if flags & 0x80:
                raise ValueError("a frame with a palette of its own")
            code_size = data[pos + 10]
            stream, pos = sub_blocks(data, pos + 11)
            frames.append(
                {
                    "rect": (left, top, w, h),
                    "control": control,
                    "indices": lzw_decode(stream, code_size),
                }
            )
            control = None
        else:
            raise ValueError(f"unknown block 0x{kind:02x} at {pos}")


def lzw_decode(stream, min_code_size):
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    bits = int.from_bytes(stream, "little")
    available = 8 * len(stream)
    pos, size, table, previous, out = 0, min_code_size + 1, None, None, bytearray()
    while pos + size <= available:
        code = (bits >> pos) & ((1 << size) - 1)
        pos += size
        if code == clear:
            table = [bytes([i]) for i in range(clear)] + [b"", b""]
            size, previous = min_code_size + 1, None
            continue
        if code == end:
            return bytes(out)
        if previous is None:
            entry = table[code]
        else:
            entry = table[code] if code < len(table) else previous + previous[:1]
            if len(table) < 4096:
                table.append(previous + entry[:1])
        out += entry
        previous = entry
        if len(table) == (1 << size) and size < 12:
            size += 1
    raise ValueError("the image data has no end code")


class TrayImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.in_tree = os.path.join(SOURCE, "velmora", "resources", "images", "tools.gif")
        with open(cls.in_tree, "rb") as f:
            cls.data = f.read()
        cls.gif = parse_gif(cls.data)

    def test_the_file_in_the_tree_is_what_the_drawing_gives(self):
        with tempfile.TemporaryDirectory() as scratch:
            written = os.path.join(scratch, "tools.gif")
            subprocess.run(
                [sys.executable, os.path.join(SOURCE, "packaging", "make-tray-image.py"), written],
                check=True,
                stdout=subprocess.DEVNULL,
                timeout=120,
            )
            with open(written, "rb") as f:
                self.assertEqual(
                    f.read(),
                    self.data,
                    "tools.gif differs from the drawing; run packaging/make-tray-image.py",
                )

    def test_format(self):
        self.assertEqual(self.gif["size"], (171, 183))
        self.assertEqual(len(self.gif["palette"]), 256)
        self.assertEqual(len(self.gif["frames"]), 1)
        frame = self.gif["frames"][0]
        self.assertEqual(frame["rect"], (0, 0, 171, 183))
        self.assertEqual(frame["control"], {"transparent": 255})

    def test_the_frame_holds_the_drawing_on_a_transparent_ground(self):
        indices = self.gif["frames"][0]["indices"]
        self.assertEqual(indices, bytes(PICTURE.indexed()))
        for corner in (0, 170, 182 * 171, 183 * 171 - 1):
            self.assertEqual(indices[corner], 255)
        # Only the surround is transparent: the drive and the mark are opaque.
        self.assertNotIn(255, indices[153 * 171 + 10 : 153 * 171 + 160])
        self.assertNotIn(255, indices[40 * 171 + 80 : 40 * 171 + 90])


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()

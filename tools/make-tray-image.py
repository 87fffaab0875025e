#!/usr/bin/python3
"""Draws velmora's tray picture, a drive with an eject mark above it, and
writes it as velmora/resources/images/tools.gif.

Run from anywhere: ./tools/make-tray-image.py [OUTPUT]
Only the standard library is used, so the picture can be remade on a bare
machine. The output is a 171 x 183 GIF89a with one frame and a 256-colour
global palette whose last entry is the transparent colour.
"""

import os
import struct
import sys

WIDTH = 171
HEIGHT = 183
TRANSPARENT = 255

# Palette indices of the flat colours; the shaded ramps come after them.
OUTLINE = 0
SLOT = 1
LED = 2
LED_RIM = 3
EJECT = 4
EJECT_EDGE = 5
LABEL = 6
FLAT_COLOURS = [
    (28, 36, 52),     # outline
    (16, 20, 28),     # slot
    (90, 220, 110),   # led
    (30, 110, 50),    # led rim
    (240, 140, 30),   # eject mark
    (150, 70, 10),    # eject edge
    (225, 230, 238),  # label
]
BODY_RAMP = 16        # first index of the body's shading, top to bottom
BODY_STEPS = 64
FACE_RAMP = BODY_RAMP + BODY_STEPS
FACE_STEPS = 32


def build_palette():
    palette = list(FLAT_COLOURS)
    palette += [(0, 0, 0)] * (BODY_RAMP - len(palette))
    for i in range(BODY_STEPS):           # steel blue, lighter at the top
        t = i / (BODY_STEPS - 1)
        palette.append((int(120 - 70 * t), int(150 - 80 * t), int(200 - 90 * t)))
    for i in range(FACE_STEPS):           # the darker front face
        t = i / (FACE_STEPS - 1)
        palette.append((int(60 - 25 * t), int(72 - 30 * t), int(100 - 40 * t)))
    while len(palette) < TRANSPARENT:     # unused entries: a grey ramp
        g = (len(palette) * 37) % 256
        palette.append((g, g, g))
    palette.append((255, 0, 255))         # transparent; never shown
    assert len(palette) == 256
    return palette


def inside_rounded_rect(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_triangle(x, y, apex, base_left, base_right):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    d1 = side(apex, base_left)
    d2 = side(base_left, base_right)
    d3 = side(base_right, apex)
    has_neg = d1 < 0 or d2 < 0 or d3 < 0
    has_pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (has_neg and has_pos)


def draw():
    pixels = bytearray([TRANSPARENT]) * (WIDTH * HEIGHT)

    def put(x, y, index):
        pixels[y * WIDTH + x] = index

    # The drive: a rounded box in the lower half with a front face.
    body = (6, 96, 164, 176, 14)
    face = (16, 138, 154, 168, 6)
    # The eject mark: a triangle over a bar, centred above the drive.
    apex, tri_left, tri_right = (85, 6), (25, 62), (145, 62)
    bar = (25, 70, 145, 86, 3)

    for y in range(HEIGHT):
        for x in range(WIDTH):
            if inside_rounded_rect(x, y, *body):
                edge = not inside_rounded_rect(x, y, body[0] + 3, body[1] + 3,
                                               body[2] - 3, body[3] - 3, body[4] - 3)
                if edge:
                    put(x, y, OUTLINE)
                elif inside_rounded_rect(x, y, *face):
                    t = (y - face[1]) / (face[3] - face[1])
                    put(x, y, FACE_RAMP + int(t * (FACE_STEPS - 1)))
                else:
                    t = (y - body[1]) / (body[3] - body[1])
                    put(x, y, BODY_RAMP + int(t * (BODY_STEPS - 1)))
            elif inside_triangle(x, y, apex, tri_left, tri_right):
                inner = inside_triangle(x, y, (apex[0], apex[1] + 6),
                                        (tri_left[0] + 6, tri_left[1] - 3),
                                        (tri_right[0] - 6, tri_right[1] - 3))
                put(x, y, EJECT if inner else EJECT_EDGE)
            elif inside_rounded_rect(x, y, *bar):
                inner = inside_rounded_rect(x, y, bar[0] + 3, bar[1] + 3,
                                            bar[2] - 3, bar[3] - 3, 1)
                put(x, y, EJECT if inner else EJECT_EDGE)

    # Details on the front face: the slot, a label and the activity light.
    for y in range(150, 156):
        for x in range(28, 110):
            put(x, y, SLOT)
    for y in range(108, 128):
        for x in range(22, 100):
            put(x, y, LABEL)
    for y in range(HEIGHT):
        for x in range(WIDTH):
            d = (x - 134) ** 2 + (y - 153) ** 2
            if d <= 49:
                put(x, y, LED if d <= 20 else LED_RIM)
    return pixels


def lzw_encode(indices, min_code_size=8):
    """Variable-width LZW as GIF decoders expect it, restarting the table
    with a clear code when it is full."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    bit_buffer = 0
    bit_count = 0

    def emit(code, size):
        nonlocal bit_buffer, bit_count
        bit_buffer |= code << bit_count
        bit_count += size
        while bit_count >= 8:
            out.append(bit_buffer & 0xFF)
            bit_buffer >>= 8
            bit_count -= 8

    def fresh_table():
        return {bytes([i]): i for i in range(clear)}

    table = fresh_table()
    next_code = end + 1
    code_size = min_code_size + 1
    emit(clear, code_size)
    current = b""
    for value in indices:
        extended = current + bytes([value])
        if extended in table:
            current = extended
            continue
        emit(table[current], code_size)
        if next_code < 4096:
            table[extended] = next_code
            next_code += 1
            # The decoder adds its entry one code later than we do, so it
            # widens its codes only after reading the next one.
            if next_code > (1 << code_size) and code_size < 12:
                code_size += 1
        else:
            emit(clear, code_size)
            table = fresh_table()
            next_code = end + 1
            code_size = min_code_size + 1
        current = bytes([value])
    if current:
        emit(table[current], code_size)
    emit(end, code_size)
    if bit_count:
        out.append(bit_buffer & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for start in range(0, len(data), 255):
        chunk = data[start:start + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def gif_bytes(pixels, palette):
    out = bytearray(b"GIF89a")
    # Logical screen: global table present, 8 bits of colour, 256 entries.
    out += struct.pack("<HHBBB", WIDTH, HEIGHT, 0xF7, TRANSPARENT, 0)
    for r, g, b in palette:
        out += bytes((r, g, b))
    # Graphic control: no disposal, no delay, transparency on.
    out += struct.pack("<BBBBHBB", 0x21, 0xF9, 4, 0x01, 0, TRANSPARENT, 0)
    out += struct.pack("<BHHHHB", 0x2C, 0, 0, WIDTH, HEIGHT, 0)
    out.append(8)
    out += sub_blocks(lzw_encode(pixels, 8))
    out.append(0x3B)
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "velmora", "resources", "images", "tools.gif")
    target = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else default)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    data = gif_bytes(draw(), build_palette())
    temporary = target + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, target)
    print(f"{target}: {len(data)} bytes")


if __name__ == "__main__":
    main()

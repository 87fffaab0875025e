"""Image files written with the standard library alone, so that the pictures
can be remade on a bare machine: GIF89a with one frame, a 256-colour global
palette and one transparent index, and 8-bit RGBA PNG."""

import struct
import zlib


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
        chunk = data[start : start + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def gif_bytes(indices, width, height, palette, transparent):
    out = bytearray(b"GIF89a")
    # Logical screen: global table present, 8 bits of colour, 256 entries.
    out += struct.pack("<HHBBB", width, height, 0xF7, transparent, 0)
    for r, g, b in palette:
        out += bytes((r, g, b))
    # Graphic control: no disposal, no delay, transparency on.
    out += struct.pack("<BBBBHBB", 0x21, 0xF9, 4, 0x01, 0, transparent, 0)
    out += struct.pack("<BHHHHB", 0x2C, 0, 0, width, height, 0)
    out.append(8)
    out += sub_blocks(lzw_encode(indices, 8))
    out.append(0x3B)
    return bytes(out)


def png_bytes(pixels, size):
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # no filter
        for r, g, b, a in pixels[y * size : (y + 1) * size]:
            raw += bytes(int(round(v * 255)) for v in (r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        + chunk(b"IEND", b"")
    )

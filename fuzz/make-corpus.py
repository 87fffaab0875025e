#!/usr/bin/python3
"""Writes the seed corpus: the example messages of the "velmora" channel, bare
for fuzz_messages and framed (with the configuration prefix that
framing_fuzzer.cpp reads) for fuzz_framing. Run it again after changing the
examples; the files are committed."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))

messages = {
    "list-request": "01 00 00 00 01",
    "list-answer-empty": "05 00 00 00 01 00 00 00 00",
    "list-answer-usb1-cd": "0D 00 00 00 01 00 00 00 02 75 73 62 31 00 63 64 00",
    "unmount-request-usb1": "09 00 00 00 02 00 00 00 75 73 62 31 00",
    "unmount-answer-busy": "05 00 00 00 02 00 00 00 01",
    "unmount-answer-status-6": "05 00 00 00 02 00 00 00 06",
    "unmount-answer-12-bytes-length-8": "08 00 00 00 02 00 00 00 00 AA BB CC",
    "list-answer-command-2": "0D 00 00 00 02 00 00 00 02 75 73 62 31 00 63 64 00",
    "list-answer-latin1-name": "09 00 00 00 01 00 00 00 01 E9 FF 80 00",
}


def hexbytes(text):
    return bytes(int(b, 16) for b in text.split())


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def config(pieces, buffers):
    """The prefix framing_fuzzer.cpp reads: piece sizes, then buffer sizes
    (a buffer byte below 128 is that size, from 128 on (b - 128) * 64)."""
    return bytes([len(pieces) - 1, *pieces, len(buffers) - 1, *buffers])


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


whole = config([0], [128 + 128 - 1])  # whole stream at once, 8128-byte buffers
bytewise = config([1], [4])  # one byte at a time, 4-byte buffers

for name, text in messages.items():
    message = hexbytes(text)
    write("messages", name, message)
    write("framing", name + "-whole", whole + frame(message))
    write("framing", name + "-bytewise", bytewise + frame(message))

stream = b"".join(frame(hexbytes(t)) for t in messages.values())
write("framing", "all-messages-mixed-pieces", config([1, 7, 3, 0], [0, 9, 200]) + stream)
write(
    "framing",
    "empty-frames-between",
    whole + frame(b"") + frame(hexbytes(messages["list-request"])) + frame(b"") + frame(b""),
)
write(
    "framing",
    "length-above-limit",
    whole + frame(hexbytes(messages["list-request"])) + struct.pack("<I", 1048577) + b"\x00" * 8,
)
write("framing", "length-at-limit-partial", whole + struct.pack("<I", 1048576) + b"\x55" * 64)
write(
    "framing",
    "closed-mid-header",
    bytewise + frame(hexbytes(messages["list-request"])) + b"\x05\x00",
)

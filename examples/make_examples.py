#!/usr/bin/env python3
"""Writes the example firmware files of this folder.

blinky.hex: 24 KiB of application code at 0x1D000000 (0x9D000000 on the device) in 16-byte
records, a gap, a 1 KiB constant table at 0x1D008000, and a configuration word in boot flash
(0x1FC02FF0) that the updater leaves out of the image, as a real build output has.
"""
import random
import sys
from pathlib import Path


def record(rtype, offset, data):
    body = bytes([len(data), offset >> 8, offset & 0xFF, rtype]) + bytes(data)
    return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper()


def extended_linear(upper):
    return record(0x04, 0, [upper >> 8, upper & 0xFF])


def data_block(address, data, width=16):
    lines = []
    upper = None
    for k in range(0, len(data), width):
        a = address + k
        if a >> 16 != upper:
            upper = a >> 16
            lines.append(extended_linear(upper))
        lines.append(record(0x00, a & 0xFFFF, data[k:k + width]))
    return lines


def blinky():
    rng = random.Random(20261215)
    code = bytes(rng.randrange(256) for _ in range(24 * 1024))
    table = bytes((k * 7) & 0xFF for k in range(1024))
    lines = data_block(0x1D000000, code)
    lines += data_block(0x1D008000, table)
    lines += data_block(0x1FC02FF0, bytes([0xD9, 0xFF, 0xF8, 0xFF]))
    lines.append(record(0x05, 0, [0x9D, 0x00, 0x10, 0x00]))
    lines.append(":00000001FF")
    return "\n".join(lines) + "\n"


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent
    (out / "blinky.hex").write_text(blinky())


if __name__ == "__main__":
    main()

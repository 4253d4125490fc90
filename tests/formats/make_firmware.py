#!/usr/bin/env python3
"""Writes a small firmware file from pieces of data, each ADDRESS:SIZE (hexadecimal address,
decimal size), in the order given and without checks, so that hostile files can be made:
pieces that overlap, run past an edge or lie in another alias of the same flash.

    make_firmware.py OUT srec|ihex|elf|bin ADDRESS:SIZE...

A piece's bytes are (its index * 37 + offset * 7 + 1) & 0xFF. Record lines carry 16 bytes each,
counted from the piece's own address (so a piece may cross any boundary inside one line); an
Intel HEX line never crosses a 64 KiB boundary, as its format requires. The ELF file is a 32-bit
little-endian executable with one PT_LOAD segment a piece, at that physical address. A raw
binary is the pieces one after the other."""

import struct
import sys


def piece_bytes(index, size):
    return bytes((index * 37 + k * 7 + 1) & 0xFF for k in range(size))


def srec(pieces):
    lines = []
    for address, data in pieces:
        for k in range(0, len(data), 16):
            chunk = data[k:k + 16]
            body = bytes([len(chunk) + 5]) + struct.pack(">I", address + k) + chunk
            lines.append("S3" + body.hex().upper() + "%02X" % (~sum(body) & 0xFF))
    lines.append("S70500000000FA")
    return "\n".join(lines) + "\n"


def ihex_line(kind, offset, data):
    body = bytes([len(data)]) + struct.pack(">H", offset) + bytes([kind]) + data
    return ":" + body.hex().upper() + "%02X" % (-sum(body) & 0xFF)


def ihex(pieces):
    lines = []
    for address, data in pieces:
        k = 0
        while k < len(data):
            at = address + k
            n = min(16, len(data) - k, 0x10000 - (at & 0xFFFF))
            lines.append(ihex_line(4, 0, struct.pack(">H", at >> 16)))
            lines.append(ihex_line(0, at & 0xFFFF, data[k:k + n]))
            k += n
    lines.append(":00000001FF")
    return "\n".join(lines) + "\n"


def elf(pieces):
    header_size, entry_size = 52, 32
    offset = header_size + entry_size * len(pieces)
    table, blobs = b"", b""
    for address, data in pieces:
        table += struct.pack("<IIIIIIII", 1, offset + len(blobs), address, address, len(data),
                             len(data), 5, 4)
        blobs += data
    ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    header = ident + struct.pack("<HHIIIIIHHHHHH", 2, 8, 1, 0, header_size, 0, 0, header_size,
                                 entry_size, len(pieces), 40, 0, 0)
    return header + table + blobs


def main():
    out, kind = sys.argv[1], sys.argv[2]
    pieces = []
    for index, spec in enumerate(sys.argv[3:]):
        address, size = spec.split(":")
        pieces.append((int(address, 16), piece_bytes(index, int(size))))
    if kind == "srec":
        content = srec(pieces).encode()
    elif kind == "ihex":
        content = ihex(pieces).encode()
    elif kind == "elf":
        content = elf(pieces)
    else:
        content = b"".join(data for _, data in pieces)
    with open(out, "wb") as f:
        f.write(content)


main()

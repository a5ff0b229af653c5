#!/usr/bin/env python3
"""Writes a PARAM.SFO image, independently of the emulator, as one line of hex on stdout.

Each input line on stdin is: key kind max_length value, where kind is i (decimal integer),
s (text, the rest of the line) or b (bytes as hex, '-' for none).
Optional flags: --version N (header version), --unsorted (keep the input order of the entries).
"""
import struct
import sys


def main():
    version = 0x101
    ordered = True
    args = sys.argv[1:]
    while args:
        flag = args.pop(0)
        if flag == "--version":
            version = int(args.pop(0), 0)
        elif flag == "--unsorted":
            ordered = False
    entries = []
    for line in sys.stdin.read().splitlines():
        if not line.strip():
            continue
        key, kind, max_length, *rest = line.split(" ", 3)
        value = rest[0] if rest else ""
        entries.append((key.encode(), kind, int(max_length), value))
    if ordered:
        entries.sort(key=lambda e: e[0])
    keys = b"".join(k + b"\0" for k, _, _, _ in entries)
    keys += b"\0" * (-len(keys) % 4)
    key_table = 20 + 16 * len(entries)
    data_table = key_table + len(keys)
    index = b""
    data = b""
    key_pos = 0
    for key, kind, max_length, value in entries:
        if kind == "i":
            fmt, payload = 0x0404, struct.pack("<i", int(value))
            used = 4
        elif kind == "s":
            fmt, payload = 0x0204, value.encode() + b"\0"
            used = len(payload)
        else:
            fmt, payload = 0x0004, b"" if value == "-" else bytes.fromhex(value)
            used = len(payload)
        index += struct.pack("<HHIII", key_pos, fmt, used, max_length, len(data))
        data += payload + b"\0" * (max_length - len(payload))
        key_pos += len(key) + 1
    header = struct.pack("<IIIII", 0x46535000, version, key_table, data_table, len(entries))
    sys.stdout.write((header + index + keys + data).hex() + "\n")


main()

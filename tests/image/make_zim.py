#!/usr/bin/python3
"""Writes ZIM files for the reader's tests and the fuzzer's seeds.

usage: make_zim.py DIR RECIPE...

RECIPE is name:width:height:flags[:key=value...] (numbers may be hex, 0x...). The payload is the
levels' bytes in order, payload byte k being k % 251, zlib-compressed when flags has 0x100.
Keys that spoil a file on purpose:
  delta=N   add N pattern bytes to the payload, or drop -N, before compressing
  cut=N     drop the last N bytes of the file
  length=N  keep only the first N bytes of the file
  magic=XXXX  four other magic bytes
  dict=1    compress with a preset dictionary
  junk=1    a payload of bytes that are no zlib stream
  level=N   zlib compression level (default 9)
"""

import os
import struct
import sys
import zlib


def level_sizes(width, height, flags):
    """Byte counts of the levels in file order."""
    if flags & 0x10:
        count = min(width, height).bit_length()
    else:
        count = 1
    fmt = flags & 0xF
    sizes = []
    w, h = width, height
    for _ in range(count):
        if fmt == 0:
            sizes.append(4 * w * h)
        elif fmt in (1, 2):
            sizes.append(2 * w * h)
        elif fmt == 3:
            # 4 bits a pixel; sides below 4 count as 4, others are not rounded up.
            sizes.append(max(w, 4) * max(h, 4) // 2)
        else:
            sizes.append(0)
        w, h = w // 2, h // 2
    return sizes


def pattern(count):
    return bytes(k % 251 for k in range(count))


def build(width, height, flags, opts):
    total = sum(level_sizes(max(width, 0), max(height, 0), flags))
    count = max(total + int(opts.get("delta", "0"), 0), 0)
    if "length" in opts and (int(opts["length"], 0) <= 16 or not flags & 0x100):
        # Only the kept bytes are needed (huge headers are tested this way).
        count = min(count, max(int(opts["length"], 0) - 16, 0))
    payload = pattern(count)
    if opts.get("junk") == "1":
        payload = b"\x13\x37 not a zlib stream " * 4
    elif flags & 0x100:
        level = int(opts.get("level", "9"), 0)
        if opts.get("dict") == "1":
            packer = zlib.compressobj(level, zdict=b"ZIM dictionary")
        else:
            packer = zlib.compressobj(level)
        payload = packer.compress(payload) + packer.flush()
    magic = opts.get("magic", "ZIMG").encode("latin-1")
    data = magic + struct.pack("<iiI", width, height, flags & 0xFFFFFFFF) + payload
    cut = int(opts.get("cut", "0"), 0)
    if cut:
        data = data[:-cut]
    if "length" in opts:
        data = data[: int(opts["length"], 0)]
    return data


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    outdir = argv[1]
    for recipe in argv[2:]:
        fields = recipe.split(":")
        name = fields[0]
        width, height, flags = (int(f, 0) for f in fields[1:4])
        opts = dict(item.split("=", 1) for item in fields[4:])
        with open(os.path.join(outdir, name), "wb") as out:
            out.write(build(width, height, flags, opts))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

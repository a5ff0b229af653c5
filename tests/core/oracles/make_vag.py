#!/usr/bin/env python3
"""Writes a mono VAG file ("VAGp" header, 16-byte ADPCM blocks, flags 0) for the decoder tests.

usage: make_vag.py OUT KIND BLOCKS SEED
KIND  unfiltered  predictor 0 with every shift 0-15 in turn, random nibbles
      rising      predictors 1-4 with nibbles chosen so that every prediction sum stays
                  non-negative (there flooring and truncating division by 64 agree) and no
                  sample needs clamping
      random      any predictor 0-4, any shift 0-12, random nibbles
"""
import random
import struct
import sys

COEF = [(0, 0), (60, 0), (115, 52), (98, 55), (122, 60)]


def nib(v):
    """Signed 4-bit value of a nibble, scaled to 16 bits."""
    return (v - 16 if v >= 8 else v) << 12


def rising_block(rng, hist):
    """A block whose decode keeps hist1*c0 - hist2*c1 >= 0 before every sample, or None."""
    pred = rng.randrange(1, 5)
    shift = rng.randrange(0, 13)
    c0, c1 = COEF[pred]
    h1, h2 = hist
    nibbles = []
    for _ in range(28):
        s = h1 * c0 - h2 * c1
        if s < 0:
            return None
        ok = []
        for v in range(16):
            x = (nib(v) >> shift) + (s >> 6)
            if -32768 <= x <= 32767 and x * c0 - h1 * c1 >= 0:
                ok.append((v, x))
        if not ok:
            return None
        v, x = rng.choice(ok)
        nibbles.append(v)
        h2, h1 = h1, x
    data = bytes(nibbles[2 * i] | (nibbles[2 * i + 1] << 4) for i in range(14))
    return bytes([(pred << 4) | shift, 0]) + data, (h1, h2)


def main():
    out, kind, count, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    blocks = b""
    hist = (0, 0)
    for i in range(count):
        if kind == "unfiltered":
            blocks += bytes([i % 16, 0]) + bytes(rng.randrange(256) for _ in range(14))
        elif kind == "rising":
            while True:
                made = rising_block(rng, hist)
                if made:
                    block, hist = made
                    blocks += block
                    break
        else:
            header = (rng.randrange(5) << 4) | rng.randrange(13)
            blocks += bytes([header, 0]) + bytes(rng.randrange(256) for _ in range(14))
    header = b"VAGp" + struct.pack(">III", 0x20, 0, len(blocks)) + struct.pack(">I", 44100)
    header += b"\0" * 12 + b"sas test".ljust(16, b"\0")
    with open(out, "wb") as f:
        f.write(header + blocks)


if __name__ == "__main__":
    main()

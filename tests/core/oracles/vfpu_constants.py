#!/usr/bin/python3
"""Nearest float32 bit patterns of the VFPU's constants, from Python's double-precision math.

Prints two lines of hex words: the 32 entries of the constant table (entries 20-31 are 0),
then the 8 source-prefix constants.
"""
import math
import struct


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


table = [0.0, 3.4028234663852886e38, math.sqrt(2), math.sqrt(0.5), 2 / math.sqrt(math.pi), 2 / math.pi,
         1 / math.pi, math.pi / 4, math.pi / 2, math.pi, math.e, math.log2(math.e), math.log10(math.e),
         math.log(2), math.log(10), 2 * math.pi, math.pi / 6, math.log10(2), math.log2(10),
         math.sqrt(3) / 2] + [0.0] * 12
prefix = [0.0, 1.0, 2.0, 0.5, 3.0, 1 / 3, 0.25, 1 / 6]
print(" ".join("%08x" % bits(x) for x in table))
print(" ".join("%08x" % bits(x) for x in prefix))

#!/usr/bin/python3
"""The VFPU random numbers as two of Marsaglia's multiply-with-carry generators.

  vfpu_random.py seed S COUNT   seeds as the seed instruction does from the word S, then steps
  vfpu_random.py state W Z COUNT   steps from the state words w (first) and z (second)
Prints "w z" after seeding, then one line per step: "w z r f1 f2" in hex, where
z = 36969 (z & 0xFFFF) + (z >> 16), w = 18000 (w & 0xFFFF) + (w >> 16), r = (z << 16) + w
(all modulo 2^32), f1 = float32(r) x 2^-32 + 1 and f2 = 2 f1 in float32.
"""
import struct
import sys

MASK = 0xFFFFFFFF


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def main():
    if sys.argv[1] == "seed":
        seed = int(sys.argv[2], 0)
        count = int(sys.argv[3])
        w = 1337 if seed == 0 else (seed ^ (seed << 16)) & MASK
        z = 31337 if seed == MASK else (~seed) & MASK
    else:
        w, z, count = int(sys.argv[2], 0), int(sys.argv[3], 0), int(sys.argv[4])
    print("%08x %08x" % (w, z))
    for _ in range(count):
        z = (36969 * (z & 0xFFFF) + (z >> 16)) & MASK
        w = (18000 * (w & 0xFFFF) + (w >> 16)) & MASK
        r = ((z << 16) + w) & MASK
        f1 = f32(f32(f32(float(r)) * 2.0 ** -32) + 1.0)
        f2 = f32(f1 * 2.0)
        print("%08x %08x %08x %08x %08x" % (w, z, r, bits(f1), bits(f2)))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Half-precision reference values from numpy's float16 (IEEE 754 binary16, ties to even).

Writes little-endian binary records to standard output:
  vfpu_half.py h2f   65536 x u32: the float32 bits numpy gives for half 0, 1, ... 65535
  vfpu_half.py f2h   records of u32 input float bits, u16 numpy half, u16 away half, u32 tie;
                     tie is 1 when the input lies exactly halfway between two finite halves,
                     and away is then the one of the two with the larger magnitude (otherwise
                     away = numpy's half).
  vfpu_half.py f2h-list W...   one line per float32 word W (hex, NaNs allowed): numpy's half
Samples of f2h: every finite half value exactly, every midpoint between neighbouring halves
(up to the overflow boundary 65520) and the floats just beside it, both signs, a few fixed
values, the infinities, and random non-NaN floats from a fixed seed.
"""
import sys

import numpy as np


def all_halves():
    return np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16)


def h2f():
    sys.stdout.buffer.write(all_halves().astype(np.float32).view(np.uint32).astype("<u4").tobytes())


def f2h():
    halves = all_halves()
    parts = [halves[np.isfinite(halves)].astype(np.float32).view(np.uint32).astype(np.int64)]
    lo = halves[0:0x7C00].astype(np.float64)
    hi = halves[1:0x7C01].astype(np.float64)
    mid = ((lo + hi) / 2).astype(np.float32).view(np.uint32).astype(np.int64)
    for delta in (-1, 0, 1):
        for sign in (0, 0x80000000):
            parts.append((mid + delta) | sign)
    fixed = np.array([65504.0, 65519.0, 65520.0, 65536.0, 1e10, 3.0e38, 2.0 ** -25, 2.0 ** -26, 1e-8,
                      np.inf], dtype=np.float32).view(np.uint32).astype(np.int64)
    parts += [fixed, fixed | 0x80000000, np.array([0x7F7FFFFF, 0x00000001], dtype=np.int64)]
    rand = np.random.default_rng(20240601).integers(0, 2 ** 32, size=100000, dtype=np.int64)
    parts.append(rand[(rand & 0x7F800000) != 0x7F800000])
    inputs = np.unique(np.concatenate(parts) & 0xFFFFFFFF).astype(np.uint32)
    inputs = inputs[(inputs & 0x7FFFFFFF) <= 0x7F800000]  # no NaNs

    floats = inputs.view(np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        h = floats.astype(np.float16)
        v = floats.astype(np.float64)
        hv = h.astype(np.float64)
        # The neighbour of numpy's half on the other side of the input.
        toward = np.where(v > hv, np.float16(np.inf), np.float16(-np.inf)).astype(np.float16)
        other = np.nextafter(h, toward)
        ov = other.astype(np.float64)
        tie = (v != hv) & np.isfinite(hv) & np.isfinite(ov) & (np.abs(v - hv) == np.abs(ov - v))
    away = np.where(tie & (np.abs(ov) > np.abs(hv)), other.view(np.uint16), h.view(np.uint16))

    records = np.zeros(len(inputs), dtype=[("input", "<u4"), ("half", "<u2"), ("away", "<u2"), ("tie", "<u4")])
    records["input"] = inputs
    records["half"] = h.view(np.uint16)
    records["away"] = away
    records["tie"] = tie
    sys.stdout.buffer.write(records.tobytes())


def f2h_list():
    words = np.array([int(w, 16) for w in sys.argv[2:]], dtype=np.uint32)
    with np.errstate(over="ignore", invalid="ignore"):
        halves = words.view(np.float32).astype(np.float16).view(np.uint16)
    sys.stdout.write("".join("%04x\n" % h for h in halves.tolist()))


if __name__ == "__main__":
    {"h2f": h2f, "f2h": f2h, "f2h-list": f2h_list}[sys.argv[1]]()

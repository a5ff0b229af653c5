#!/usr/bin/env python3
"""Reference model of the SAS reverb network, for the golden impulse-response tests.

usage: sas_reverb.py PRESET VOL_LEFT VOL_RIGHT IN OUT [CHUNK]
IN holds interleaved s16le stereo frames; OUT receives one s16le record of four values per frame.
The input is processed in calls of CHUNK frames (default: all at once), so that the position
carried between calls is part of what is compared. PRESET -1 is the plain volume stage.
"""
import struct
import sys

NAMES = ["Room", "Studio Small", "Studio Medium", "Studio Large", "Hall", "Space Echo",
         "Echo (almost infinite)", "Delay (one - shot echo)", "Half Echo"]

# One row per parameter, one column per preset.
ROWS = """
size    9920 8000 18496 28640 44512 63168 98368 98368 15360
dAPF1   125 51 177 227 421 829 1 1 23
dAPF2   91 37 127 169 313 561 1 1 19
vIIR    28032 28912 28912 28512 24576 32256 32767 32767 28912
vCOMB1  21688 20392 20392 20392 20480 20480 32767 32767 20392
vCOMB2  -16688 -17184 -17184 -17184 19456 -19456 0 0 -17184
vCOMB3  0 17424 17680 17680 -18432 -20480 0 0 17680
vCOMB4  0 -16144 -16656 -16656 -17408 19456 0 0 -16656
vWALL   -17792 -25600 -19264 -22912 -16384 -20480 -16256 0 -31488
vAPF1   22528 21120 21120 22144 24576 24576 0 0 24448
vAPF2   21248 20160 20160 21184 23552 21504 0 0 21696
mLSAME  1238 996 2308 3579 5562 7894 8191 8191 881
mRSAME  819 795 1899 2904 4539 6705 4095 4095 687
mLCOMB1 1008 932 2084 3337 5314 7444 4101 4101 741
mRCOMB1 551 687 1631 2620 4285 6203 5 5 479
mLCOMB2 884 882 1954 3033 4540 7106 0 0 688
mRCOMB2 495 614 1558 2419 3521 5810 0 0 471
dLSAME  820 796 1900 2905 4544 6706 4101 4101 856
dRSAME  437 605 1517 2266 3523 5615 5 5 618
mLDIFF  0 604 1516 2265 3520 5614 0 0 470
mRDIFF  0 398 1070 1513 2497 4181 0 0 286
mLCOMB3 0 559 1295 2028 3012 4916 0 0 301
mRCOMB3 0 309 773 1200 1985 3885 0 0 177
mLCOMB4 0 466 1122 1775 2560 4598 0 0 287
mRCOMB4 0 183 695 978 1741 3165 0 0 89
dLDIFF  0 399 1071 1514 2498 4182 0 0 416
dRDIFF  0 181 613 797 1473 2785 0 0 227
mLAPF1  436 180 612 796 1472 2784 4100 4100 88
mRAPF1  310 128 434 568 1050 1954 4098 4098 64
mLAPF2  184 76 256 340 628 1124 4 4 40
mRAPF2  92 38 128 170 314 562 2 2 20
"""

WORKSPACE = 0x20000


def table():
    params = [dict() for _ in NAMES]
    for line in ROWS.strip().splitlines():
        name, *values = line.split()
        for p, v in zip(params, values):
            p[name] = int(v)
    return params


def sat(v):
    return -32768 if v < -32768 else 32767 if v > 32767 else v


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


class Reverb:
    def __init__(self, preset):
        self.preset = preset
        self.ws = [0] * WORKSPACE
        if preset >= 0:
            self.p = table()[preset]
            self.pos = WORKSPACE - self.p["size"]
        else:
            self.pos = 0

    def index(self, offset):
        size = self.p["size"]
        i = self.pos + offset
        if i >= WORKSPACE:
            i -= size
        if i < WORKSPACE - size:
            i += size
        return i

    def get(self, offset):
        return self.ws[self.index(offset)]

    def put(self, offset, value):
        self.ws[self.index(offset)] = sat(value)

    def run(self, frames, vol_l, vol_r):
        out = []
        if self.preset < 0:
            for l, r in frames:
                a, b = sat((l * vol_l) >> 15), sat((r * vol_r) >> 15)
                out.append((a, b, a, b))
            return out
        p = self.p
        size = p["size"]
        for l, r in frames:
            g = lambda off, gain: (self.get(off) * gain) >> 15
            l_in, r_in = l >> 1, r >> 1
            for dst, src, x in (("mLSAME", "dLSAME", l_in), ("mRSAME", "dRSAME", r_in),
                                ("mLDIFF", "dRDIFF", l_in), ("mRDIFF", "dLDIFF", r_in)):
                m = p[dst]
                self.put(m, x + g(p[src], p["vWALL"]) - g(m - 1, p["vIIR"]) + self.get(m - 1))
            combs = []
            for side in "LR":
                total = sum(self.get(p["m%sCOMB%d" % (side, k)]) * p["vCOMB%d" % k] for k in (1, 2, 3, 4))
                combs.append(wrap32(total) >> 15)
            outs = []
            for side, x in zip("LR", combs):
                for stage in (1, 2):
                    m, d, gain = p["m%sAPF%d" % (side, stage)], p["dAPF%d" % stage], p["vAPF%d" % stage]
                    self.put(m, x - g(m - d, gain))
                    x = self.get(m - d) + g(m, gain)
                outs.append(x)
            out.append((sat((vol_l * outs[0]) >> 15), sat((vol_r * outs[1]) >> 15), 0, 0))
            self.pos += 1
            if self.pos == WORKSPACE:
                self.pos = WORKSPACE - size
        return out


def main():
    preset, vol_l, vol_r = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    data = open(sys.argv[4], "rb").read()
    samples = struct.unpack("<%dh" % (len(data) // 2), data)
    frames = list(zip(samples[0::2], samples[1::2]))
    chunk = int(sys.argv[6]) if len(sys.argv) > 6 else len(frames)
    reverb = Reverb(preset)
    records = []
    for start in range(0, len(frames), chunk):
        records += reverb.run(frames[start:start + chunk], vol_l, vol_r)
    with open(sys.argv[5], "wb") as f:
        for rec in records:
            f.write(struct.pack("<4h", *rec))


if __name__ == "__main__":
    main()

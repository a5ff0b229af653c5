#!/usr/bin/env python3
"""Independent model of the GE vertex decoder, for the C++ tests.

  vertex_oracle.py layouts OUT   every vertex type combination: sizes and decoded layout
  vertex_oracle.py decode OUT    random vertices of random types, with the expected output

All records are little-endian; the C++ side reads them in the same order.
"""
import random
import struct
import sys

# Guest component sizes and alignments by format value.
WT_SIZE = [0, 1, 2, 4]
TC_SIZE = [0, 2, 4, 8]
TC_ALIGN = [0, 1, 2, 4]
COL_SIZE = [0, 0, 0, 0, 2, 2, 2, 4]
NRM_SIZE = [0, 3, 6, 12]
NRM_ALIGN = [0, 1, 2, 4]
POS_SIZE = [3, 3, 6, 12]
POS_ALIGN = [1, 1, 2, 4]

# Decoded formats.
FLOAT1, FLOAT2, FLOAT3, FLOAT4 = 1, 2, 3, 4
S8X3, S16X3 = 5, 6
U8X1, U8X2, U8X3, U8X4 = 7, 8, 9, 10
U16X1, U16X2, U16X3, U16X4 = 11, 12, 13, 14
U8X2RAW, U16X2RAW = 15, 16
DEC_SIZE = {0: 0, 1: 4, 2: 8, 3: 12, 4: 16, 5: 4, 6: 8, 7: 4, 8: 4, 9: 4, 10: 4,
            11: 4, 12: 4, 13: 8, 14: 8, 15: 4, 16: 4}

# Flag bits of a case.
EXPAND_UV, EXPAND_WEIGHTS, EXPAND_S8_NORMALS, SW_SKINNING, PRESCALE, DOUBLE_TC = (
    1, 2, 4, 8, 16, 32)

# Comparison kinds of a decoded 32-bit word.
EXACT, FLOAT, BYTES_NEAR = 0, 1, 2


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def rep5(c):
    return c << 3 | c >> 2


def fields(vt):
    return dict(tc=vt & 3, col=(vt >> 2) & 7, nrm=(vt >> 5) & 3, pos=(vt >> 7) & 3,
                wt=(vt >> 9) & 3, nw=((vt >> 14) & 7) + 1, mc=((vt >> 18) & 7) + 1,
                thr=(vt >> 23) & 1)


class Layout:
    """Source offsets, sizes and the decoded layout of one vertex type."""

    def __init__(self, vt, flags, uvgen):
        f = fields(vt)
        self.f = f
        morph = f['mc'] > 1
        self.skin = bool(f['wt']) and bool(flags & SW_SKINNING) and not morph
        size = 0
        biggest = 0
        self.src = {}
        self.dec = {}  # component -> (format, offset)
        self.steps = 0
        dec_off = 0

        def put(name, fmt):
            nonlocal dec_off
            self.dec[name] = (fmt, dec_off)
            dec_off += DEC_SIZE[fmt]

        def align(a):
            nonlocal size, biggest
            if a == 0:
                return 0
            size = -(-size // a) * a
            biggest = max(biggest, a)
            return size

        if f['wt']:
            self.src['w'] = 0
            size += WT_SIZE[f['wt']] * f['nw']
            biggest = WT_SIZE[f['wt']]
            self.steps += 1
            if not self.skin:
                if flags & EXPAND_WEIGHTS or f['wt'] == 3:
                    base = FLOAT1
                else:
                    base = U8X1 if f['wt'] == 1 else U16X1
                put('w0', base + 3)
                if f['nw'] > 4:
                    put('w1', base + f['nw'] - 5)
        self.prescale = False
        if f['tc']:
            self.src['uv'] = align(TC_ALIGN[f['tc']])
            size += TC_SIZE[f['tc']]
            self.steps += 1
            self.prescale = bool(flags & PRESCALE) and not f['thr'] and uvgen in (0, 3)
            if self.prescale or flags & EXPAND_UV or f['tc'] == 3:
                fmt = FLOAT2
            elif f['tc'] == 1:
                fmt = U8X2RAW if f['thr'] else U8X2
            else:
                fmt = U16X2RAW if f['thr'] else U16X2
            put('uv', fmt)
        if f['col']:
            self.src['c'] = align(COL_SIZE[f['col']])
            size += COL_SIZE[f['col']]
            self.steps += 1
            put('c', U8X4)
        if f['nrm']:
            self.src['n'] = align(NRM_ALIGN[f['nrm']])
            size += NRM_SIZE[f['nrm']]
            self.steps += 1
            if self.skin or morph or f['nrm'] == 3:
                fmt = FLOAT3
            elif f['nrm'] == 1:
                fmt = FLOAT3 if flags & EXPAND_S8_NORMALS else S8X3
            else:
                fmt = S16X3
            put('n', fmt)
        pos = f['pos'] or 1
        self.src['p'] = align(POS_ALIGN[pos])
        size += POS_SIZE[pos]
        self.steps += 1
        put('p', FLOAT3)
        self.stride = dec_off
        self.target = -(-size // biggest) * biggest
        self.vertex = self.target * f['mc']

    def packed(self):
        out = []
        for name in ('w0', 'w1', 'uv', 'c', None, 'n', 'p'):
            out += list(self.dec.get(name, (0, 0)))
        return struct.pack('<14BH', *out, self.stride)


def write_layouts(path):
    recs = []
    index = 0
    for thr in (0, 1):
        for mc in range(1, 9):
            for wt in range(4):
                for nw in (range(1, 9) if wt else (1,)):
                    for pos in (1, 2, 3):
                        for nrm in range(4):
                            for col in range(8):
                                for tc in range(4):
                                    vt = (tc | col << 2 | nrm << 5 | pos << 7 | wt << 9 |
                                          (nw - 1) << 14 | (mc - 1) << 18 | thr << 23)
                                    flags = index % 32
                                    uvgen = index % 4
                                    index += 1
                                    lay = Layout(vt, flags, uvgen)
                                    recs.append(struct.pack('<IBBHHB', vt, flags, uvgen,
                                                            lay.vertex, lay.target, lay.steps)
                                                + lay.packed())
    with open(path, 'wb') as fh:
        fh.write(struct.pack('<I', len(recs)))
        fh.write(b''.join(recs))


class Case:
    def __init__(self, rng):
        f = dict(tc=rng.randrange(4), col=rng.choice([0, 1, 2, 4, 5, 6, 7]),
                 nrm=rng.randrange(4), pos=rng.randrange(1, 4), wt=rng.randrange(4),
                 nw=rng.randrange(1, 9), mc=rng.choice([1, 1, 2, 3, 8]),
                 thr=rng.randrange(4) == 0, idx=rng.randrange(4))
        self.vt = (f['tc'] | f['col'] << 2 | f['nrm'] << 5 | f['pos'] << 7 | f['wt'] << 9 |
                   f['idx'] << 11 | (f['nw'] - 1) << 14 | (f['mc'] - 1) << 18 | f['thr'] << 23)
        self.flags = rng.randrange(64)
        self.uvgen = rng.randrange(4)
        # Multiples of 1/8: weighted integer sums are exact, so their truncation is too.
        self.morph = [rng.randrange(0, 11) / 8 for _ in range(8)]
        self.uv_scale = [f32(rng.uniform(-4, 4)) for _ in range(4)]
        self.bones = [f32(rng.uniform(-2, 2)) for _ in range(96)]
        self.lay = Layout(self.vt, self.flags, self.uvgen)
        self.count = rng.randrange(1, 5)
        self.data = bytearray()
        for _ in range(self.count):
            self.data += self.random_vertex(rng)
        self.bounds = [0xFFFF, 0xFFFF, 0, 0]
        self.full_alpha = 1
        self.out = bytearray()
        self.kinds = bytearray()
        for i in range(self.count):
            o, k = self.decode(self.data[i * self.lay.vertex:(i + 1) * self.lay.vertex])
            self.out += o
            self.kinds += k

    def random_vertex(self, rng):
        lay, f = self.lay, self.lay.f
        v = bytearray(rng.randrange(256) for _ in range(lay.vertex))

        def put_floats(off, n):
            for i in range(n):
                struct.pack_into('<f', v, off + 4 * i, f32(rng.uniform(-300, 300)))

        for t in range(f['mc']):
            base = t * lay.target
            if f['wt'] == 3:
                for i in range(f['nw']):
                    # Some zero and negative weights: the skinning steps skip those.
                    w = rng.choice([0.0, -0.5, rng.uniform(0, 1), rng.uniform(0, 1)])
                    struct.pack_into('<f', v, base + 4 * i, f32(w))
            if f['tc'] == 3:
                put_floats(base + lay.src['uv'], 2)
            if f['nrm'] == 3:
                put_floats(base + lay.src['n'], 3)
            if f['pos'] == 3:
                put_floats(base + lay.src['p'], 3)
        return v

    # Reads n values of a struct code at a source component, for each morph target.
    def values(self, vert, comp, code, n):
        sz = struct.calcsize(code)
        return [list(struct.unpack_from('<%d%s' % (n, code), vert,
                                        t * self.lay.target + self.lay.src[comp]))
                for t in range(self.lay.f['mc'])]

    def blend(self, per_target):
        n = len(per_target[0])
        return [sum(self.morph[t] * per_target[t][i] for t in range(len(per_target)))
                for i in range(n)]

    def decode(self, vert):
        lay, f = self.lay, self.lay.f
        out = bytearray(lay.stride)
        kinds = bytearray(lay.stride // 4)
        morph = f['mc'] > 1

        def put(off, code, vals, kind=EXACT):
            struct.pack_into('<%d%s' % (len(vals), code), out, off, *vals)
            for w in range(off // 4, (off + len(vals) * struct.calcsize(code) + 3) // 4):
                kinds[w] = kind

        # Skinning matrix.
        skin = [0.0] * 12
        if f['wt']:
            code = 'xBHf'[f['wt']]
            raw = self.values(vert, 'w', code, f['nw'])[0]
            if lay.skin:
                for i, r in enumerate(raw):
                    w = r if f['wt'] == 3 else r / (128 if f['wt'] == 1 else 32768)
                    if (f['wt'] == 3 and w > 0) or (f['wt'] != 3 and r != 0):
                        for j in range(12):
                            skin[j] += w * self.bones[12 * i + j]
            else:
                fmt0, off0 = lay.dec['w0']
                padded = raw + [0] * (-len(raw) % 4)
                if fmt0 == FLOAT4 and f['wt'] != 3:
                    padded = [r / (128 if f['wt'] == 1 else 32768) for r in padded]
                put(off0, 'f' if fmt0 == FLOAT4 else code, padded)

        if f['tc']:
            fmt, off = lay.dec['uv']
            code = 'xBHf'[f['tc']]
            per = self.values(vert, 'uv', code, 2)
            single = not morph or f['thr']
            dbl = bool(self.flags & DOUBLE_TC) and f['tc'] == 2
            uv = per[0] if single else self.blend(per)
            if lay.prescale:
                norm = {1: 1 / 128, 2: 1 / (16384 if dbl else 32768), 3: 1}[f['tc']]
                us, vs, uo, vo = self.uv_scale
                put(off, 'f', [uv[0] * norm * us + uo, uv[1] * norm * vs + vo], FLOAT)
            elif fmt == FLOAT2:
                if f['tc'] == 3:
                    vals = uv
                elif f['tc'] == 1:
                    vals = [x / 128 for x in uv]
                elif f['thr']:
                    vals = [x * 2 for x in uv] if dbl else uv
                else:
                    vals = [x / (16384 if dbl else 32768) for x in uv]
                put(off, 'f', vals, FLOAT)
            elif f['tc'] == 1:
                put(off, 'B', [int(x) & 0xFF for x in uv] + [0, 0])
            else:
                put(off, 'H', [int(x * (2 if dbl else 1)) & 0xFFFF for x in uv])
            if f['thr'] and (f['tc'] == 3 or (f['tc'] == 2 and not dbl)):
                iu, iv = (int(x) & 0xFFFF for x in uv)
                self.bounds = [min(self.bounds[0], iu), min(self.bounds[1], iv),
                               max(self.bounds[2], iu), max(self.bounds[3], iv)]

        if f['col']:
            _, off = lay.dec['c']
            col = f['col']
            if col < 4:
                put(off, 'I', [0xFFFFFFFF])
            else:
                code = 'H' if col < 7 else 'I'
                per = []
                for (c,) in self.values(vert, 'c', code, 1):
                    if col == 4:
                        ch = [(c & 31) * 255 / 31, (c >> 5 & 63) * 255 / 63,
                              (c >> 11 & 31) * 255 / 31, 255]
                    elif col == 5:
                        ch = [(c & 31) * 255 / 31, (c >> 5 & 31) * 255 / 31,
                              (c >> 10 & 31) * 255 / 31, 255 if c & 0x8000 else 0]
                    elif col == 6:
                        ch = [(c >> (4 * i) & 15) * 17 for i in range(4)]
                    else:
                        ch = [c >> (8 * i) & 255 for i in range(4)]
                    per.append(ch)
                if morph:
                    rgba = [max(0, min(255, int(x))) for x in self.blend(per)]
                    if col == 4:
                        rgba[3] = 255
                    kind = BYTES_NEAR
                else:
                    # Without morphing, 5- and 6-bit channels widen by bit replication.
                    (c,), = self.values(vert, 'c', code, 1)[:1]
                    if col == 4:
                        rgba = [rep5(c & 31), (c >> 5 & 63) << 2 | (c >> 5 & 63) >> 4,
                                rep5(c >> 11 & 31), 255]
                    elif col == 5:
                        rgba = [rep5(c & 31), rep5(c >> 5 & 31), rep5(c >> 10 & 31),
                                255 if c & 0x8000 else 0]
                    else:
                        rgba = per[0]
                    kind = EXACT
                put(off, 'B', rgba, kind)
                if col != 4 and rgba[3] != 255:
                    self.full_alpha = 0

        if f['nrm']:
            fmt, off = lay.dec['n']
            code = 'xbhf'[f['nrm']]
            scale = [0, 1 / 128, 1 / 32768, 1][f['nrm']]
            per = self.values(vert, 'n', code, 3)
            if lay.skin:
                n = [x * scale for x in per[0]]
                put(off, 'f', [skin[k] * n[0] + skin[3 + k] * n[1] + skin[6 + k] * n[2]
                               for k in range(3)], FLOAT)
            elif morph:
                put(off, 'f', [x * scale for x in self.blend(per)], FLOAT)
            elif fmt == S8X3:
                put(off, 'b', per[0] + [0])
            elif fmt == S16X3:
                put(off, 'h', per[0] + [0])
            else:
                put(off, 'f', [x * scale for x in per[0]])

        _, off = lay.dec['p']
        pos = f['pos'] or 1
        if f['thr']:
            if pos == 2:
                (x, y, _), = self.values(vert, 'p', 'h', 3)[:1]
                (_, _, z), = self.values(vert, 'p', 'H', 3)[:1]
                put(off, 'f', [x, y, z])
            else:
                put(off, 'f', self.values(vert, 'p', 'xbhf'[pos], 3)[0])
        else:
            scale = [0, 1 / 128, 1 / 32768, 1][pos]
            per = self.values(vert, 'p', 'xbhf'[pos], 3)
            if lay.skin:
                p = [x * scale for x in per[0]]
                put(off, 'f', [skin[k] * p[0] + skin[3 + k] * p[1] + skin[6 + k] * p[2] +
                               skin[9 + k] for k in range(3)], FLOAT)
            elif morph:
                put(off, 'f', [x * scale for x in self.blend(per)], FLOAT)
            else:
                put(off, 'f', [x * scale for x in per[0]])
        return out, kinds

    def packed(self):
        lay = self.lay
        head = struct.pack('<IBB8f4f96fHHHI', self.vt, self.flags, self.uvgen, *self.morph,
                           *self.uv_scale, *self.bones, lay.vertex, lay.target, lay.stride,
                           self.count)
        tail = struct.pack('<4HB', *self.bounds, self.full_alpha)
        return head + bytes(self.data) + bytes(self.out) + bytes(self.kinds) + tail


def write_decode(path, seed=20261227, count=4000):
    rng = random.Random(seed)
    cases = [Case(rng).packed() for _ in range(count)]
    with open(path, 'wb') as fh:
        fh.write(struct.pack('<I', len(cases)))
        fh.write(b''.join(cases))


if __name__ == '__main__':
    {'layouts': write_layouts, 'decode': write_decode}[sys.argv[1]](sys.argv[2])

#!/usr/bin/env python3
"""Writes PGF bitmap fonts from PGM glyph images, and the pictures a renderer should draw of them.

  make_pgf.py font RECIPE.json OUT.pgf
  make_pgf.py render GLYPH.pgm OUT.pgm --x X --y Y --width W --height H [--clip X,Y,W,H] [--depth 8|4]

RECIPE.json describes the font (every key optional):
  revision (2; 3 adds the 20-byte extension and tables "rev3A", "rev3B": lists of [a, b] u16 pairs,
    "rev3Junk": a u16 written after each of their lengths), name ("Test"), first (code of map entry
    0, 32), bpp (4), sizes ([4 ints] at 36), fontMetrics ([10 ints] at 212), maxima ([2 ints] at 252),
  dimension / xadjust / yadjust / advance: metric tables, lists of [horizontal, vertical],
  charMap (glyph index per code offset; default one entry per glyph), charMapBits (16),
  pointerBits (32), shadowMap (default 0, 1, 2, ...), shadowMapBits (16),
  glyphs: list of {pgm, direction (1 rows, 2 columns), left, top, encoding ("mixed", "runs" or
    "literals"), dimension / xadjust / yadjust / advance (a table index or [h, v]; default [0, 0]),
    shadowFlags, shadowId, flags (raw 6-bit value instead of the derived one),
    shadow: {pgm, left, top, encoding}},
  patch: list of [offset, struct format, value] written over the finished file,
  truncate: the file's final length; pad: zero bytes appended to the glyph data (16).

Coverage values must be multiples of 17: the format keeps 4 bits per pixel.
"""
import json
import struct
import sys

HEADER_SIZE = 392


def read_pgm(path):
    with open(path, 'rb') as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b'#':
            while data[pos:pos + 1] not in (b'\n', b''):
                pos += 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b'P5' or int(fields[3]) != 255:
        sys.exit(f'{path}: not an 8-bit binary PGM')
    w, h = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:pos + 1 + w * h]
    rows = [list(pixels[y * w:(y + 1) * w]) for y in range(h)]
    return w, h, rows


def write_pgm(path, rows, w, h):
    with open(path, 'wb') as f:
        f.write(b'P5\n%d %d\n255\n' % (w, h))
        for row in rows:
            f.write(bytes(row))


class BitWriter:
    """Little-endian bit stream: the first bit written is bit 0 of byte 0."""

    def __init__(self):
        self.bits = []

    def put(self, value, width):
        for i in range(width):
            self.bits.append((value >> i) & 1)

    def pad_to(self, multiple):
        while len(self.bits) % multiple:
            self.bits.append(0)

    def tobytes(self):
        self.pad_to(8)
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            out.append(sum(b << k for k, b in enumerate(self.bits[i:i + 8])))
        return bytes(out)


def packed(values, width):
    w = BitWriter()
    for v in values:
        w.put(v, width)
    w.pad_to(32)
    return w.tobytes()


def nibbles_of(rows, direction):
    h = len(rows)
    w = len(rows[0]) if h else 0
    if direction == 2:
        seq = [rows[y][x] for x in range(w) for y in range(h)]
    else:
        seq = [rows[y][x] for y in range(h) for x in range(w)]
    for v in seq:
        if v % 17:
            sys.exit(f'coverage {v} is not a multiple of 17')
    return [v // 17 for v in seq]


def encode(values, mode, first_low_bits=None):
    """Control nibble n < 8: the next nibble n + 1 times; n >= 8: 16 - n literal nibbles.

    first_low_bits forces the low two bits of the first control nibble (a shadow bitmap starts
    two bits before the end of its record's top field)."""
    out = []
    i = 0
    first = True
    while i < len(values):
        run = 1
        while i + run < len(values) and values[i + run] == values[i] and run < 8:
            run += 1
        if first and first_low_bits is not None:
            t = first_low_bits
            options = [(8 + t, 8 - t), (12 + t, 4 - t)]
            options = [(c, n) for c, n in options if n <= len(values)]
            if options:
                c, n = options[0]
                out += [c] + values[i:i + n]
                i += n
            elif run >= t + 1:
                out += [t, values[i]]
                i += t + 1
            else:
                sys.exit('cannot start this shadow bitmap with the wanted top field')
            first = False
            continue
        first = False
        if mode == 'runs' or (mode == 'mixed' and run >= 3):
            out += [run - 1, values[i]]
            i += run
            continue
        # Literals until a run of three begins, at most eight.
        n = 0
        while i + n < len(values) and n < 8:
            if mode == 'mixed' and n > 0:
                ahead = values[i + n:i + n + 3]
                if len(ahead) == 3 and ahead[0] == ahead[1] == ahead[2]:
                    break
            n += 1
        out += [16 - n] + values[i:i + n]
        i += n
    return out


def signed7(v):
    if not -64 <= v <= 63:
        sys.exit(f'{v} does not fit a signed 7-bit field')
    return v & 0x7F


def metric_field(writer, value):
    if isinstance(value, int):
        writer.put(value, 8)
    else:
        writer.put(value[0] & 0xFFFFFFFF, 32)
        writer.put(value[1] & 0xFFFFFFFF, 32)


def glyph_record(g):
    """The record bytes (a multiple of 4 long) with the glyph's shadow record behind it."""
    w, h, rows = read_pgm(g['pgm'])
    direction = g.get('direction', 1)
    metrics = [g.get(k, [0, 0]) for k in ('dimension', 'xadjust', 'yadjust', 'advance')]
    flags = direction | sum(4 << n for n, m in enumerate(metrics) if isinstance(m, int))
    flags = g.get('flags', flags)
    shadow_flags = g.get('shadowFlags', 0)

    def body(shadow_offset):
        r = BitWriter()
        r.put(shadow_offset, 14)
        r.put(w, 7)
        r.put(h, 7)
        r.put(signed7(g.get('left', 0)), 7)
        r.put(signed7(g.get('top', 0)), 7)
        r.put(flags, 6)
        r.put((shadow_flags >> 5) & 3, 2)
        r.put((shadow_flags >> 3) & 3, 2)
        r.put(shadow_flags & 7, 3)
        r.put(g.get('shadowId', 0), 9)
        for m in metrics:
            metric_field(r, m)
        for n in encode(nibbles_of(rows, direction), g.get('encoding', 'mixed')):
            r.put(n, 4)
        return r.tobytes()

    record = body(0)
    shadow = g.get('shadow')
    if not shadow:
        return record + bytes(-len(record) % 4)
    sw, sh, srows = read_pgm(shadow['pgm'])
    top = signed7(shadow.get('top', 0))
    s = BitWriter()
    s.put(0, 14)
    s.put(sw, 7)
    s.put(sh, 7)
    s.put(signed7(shadow.get('left', 0)), 7)
    s.put(top & 0x1F, 5)  # the bitmap's first nibble supplies the top field's two high bits
    for n in encode(nibbles_of(srows, direction), shadow.get('encoding', 'mixed'), top >> 5):
        s.put(n, 4)
    record = body(len(record))
    out = record + s.tobytes()
    return out + bytes(-len(out) % 4)


def build_font(recipe):
    revision = recipe.get('revision', 2)
    glyphs = recipe.get('glyphs', [])
    tables = [recipe.get(k, []) for k in ('dimension', 'xadjust', 'yadjust', 'advance')]
    char_map = recipe.get('charMap', list(range(len(glyphs))))
    char_bits = recipe.get('charMapBits', 16)
    pointer_bits = recipe.get('pointerBits', 32)
    shadow_map = recipe.get('shadowMap', list(range(len(glyphs))))
    shadow_bits = recipe.get('shadowMapBits', 16)

    header = bytearray(HEADER_SIZE)
    struct.pack_into('<i', header, 8, revision)
    struct.pack_into('<iiii', header, 16, len(char_map), len(glyphs), char_bits, pointer_bits)
    header[34] = recipe.get('bpp', 4)
    struct.pack_into('<4i', header, 36, *recipe.get('sizes', [640, 640, 8192, 8192]))
    name = recipe.get('name', 'Test').encode('ascii')
    header[53:53 + len(name)] = name
    struct.pack_into('<H', header, 182, recipe.get('first', 32))
    struct.pack_into('<10i', header, 212, *recipe.get('fontMetrics', [0] * 10))
    struct.pack_into('<2H', header, 252, *recipe.get('maxima', [0, 0]))
    for n, t in enumerate(tables):
        header[258 + n] = len(t)
    struct.pack_into('<ii', header, 364, len(shadow_map), shadow_bits)

    out = bytearray(header)
    if revision == 3:
        a, b = recipe.get('rev3A', []), recipe.get('rev3B', [])
        junk = recipe.get('rev3Junk', 0)
        out += struct.pack('<IHHIHHI', 0, len(a), junk, 0, len(b), junk, 0)
    for t in tables:
        for hv in t:
            out += struct.pack('<II', hv[0] & 0xFFFFFFFF, hv[1] & 0xFFFFFFFF)
    out += packed(shadow_map, shadow_bits)
    if revision == 3:
        for pair in recipe.get('rev3A', []) + recipe.get('rev3B', []):
            out += struct.pack('<HH', *pair)
    out += packed(char_map, char_bits)

    data = bytearray()
    pointers = []
    for g in glyphs:
        pointers.append(len(data) // 4)
        data += glyph_record(g)
    data += bytes(recipe.get('pad', 16))
    out += packed(pointers, pointer_bits)
    out += data

    for offset, fmt, value in recipe.get('patch', []):
        struct.pack_into('<' + fmt, out, offset, value)
    if 'truncate' in recipe:
        out = out[:recipe['truncate']]
    return bytes(out)


def render(args):
    """The buffer a glyph drawn at 26.6 position (x, y) leaves, as an image of the buffer's size."""
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument('pgm')
    ap.add_argument('out')
    ap.add_argument('--x', type=lambda s: int(s, 0), default=0)
    ap.add_argument('--y', type=lambda s: int(s, 0), default=0)
    ap.add_argument('--width', type=int, required=True)
    ap.add_argument('--height', type=int, required=True)
    ap.add_argument('--clip', default='-1,-1,-1,-1')
    ap.add_argument('--depth', type=int, default=8)
    a = ap.parse_args(args)
    gw, gh, rows = read_pgm(a.pgm)
    cx, cy, cw, ch = (int(v) for v in a.clip.split(','))
    cx, cy = max(cx, 0), max(cy, 0)
    cw = 8192 if cw < 0 else cw
    ch = 8192 if ch < 0 else ch
    ox, oy, fx, fy = a.x // 64, a.y // 64, a.x % 64, a.y % 64

    def p(x, y):
        return rows[y][x] if 0 <= x < gw and 0 <= y < gh else 0

    image = [[0] * a.width for _ in range(a.height)]
    for by in range(a.height):
        for bx in range(a.width):
            if not (cx <= bx < cx + cw and cy <= by < cy + ch):
                continue
            x, y = bx - ox, by - oy
            # Everything the glyph covers, one more column and row when shifted by a fraction.
            if not (0 <= x < gw + (fx != 0) and 0 <= y < gh + (fy != 0)):
                continue
            top = p(x, y) * (64 - fx) + p(x - 1, y) * fx
            above = p(x, y - 1) * (64 - fx) + p(x - 1, y - 1) * fx
            c = (top * (64 - fy) + above * fy) // 4096
            image[by][bx] = (c >> 4) * 17 if a.depth == 4 else c
    write_pgm(a.out, image, a.width, a.height)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == 'render':
        render(sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == 'font':
        with open(sys.argv[2]) as f:
            recipe = json.load(f)
        with open(sys.argv[3], 'wb') as f:
            f.write(build_font(recipe))
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()

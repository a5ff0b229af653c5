#!/usr/bin/env python3
"""Builds the dialog font-and-symbol atlas: "dabo_atlas.zim" and the C++ metadata that goes with it.

The font is a small bitmap font of our own (5 x 9 cells, 7 rows above the baseline) drawn three
times larger; the four button symbols are drawn from their shapes. The output depends on nothing
but this file, so the metadata kept in the tree always matches the texture built from it.

Usage: make_dabo_atlas.py [--zim OUT.zim] [--source OUT.cpp] [--coverage OUT.pgm]
(--coverage: the drawn 4-bit coverage as a binary PGM, for checking the atlas read back.)
"""

import argparse
import struct
import sys
import zlib

ATLAS_W = 2048
ATLAS_H = 2048
SCALE = 3                  # atlas pixels per font cell
CELL_ROWS_ABOVE = 7        # rows above the baseline
LINE_HEIGHT = 37.4375
ASCENT = 27.875

# (first, end, first glyph) of the code-point ranges, in lookup order.
RANGES = [
    (0x20, 0x80, 0), (0x80, 0x81, 96), (0xA2, 0x100, 97), (0x370, 0x400, 191), (0x400, 0x500, 335),
    (0x590, 0x600, 591), (0x2010, 0x2313, 703), (0x2116, 0x2117, 1474), (0x2121, 0x2123, 1475),
    (0x2500, 0x254C, 1477), (0x25A0, 0x2670, 1553), (0x3000, 0x3040, 1761), (0x3041, 0x3098, 1825),
    (0x3099, 0x30A0, 1912), (0x30A0, 0x3100, 1919), (0x31F0, 0x3200, 2015), (0x3231, 0x3232, 2031),
    (0x33CD, 0x33CE, 2032), (0x4E00, 0xA000, 2033), (0xFF00, 0xFFF0, 23025), (0xFFFD, 0xFFFE, 23265),
    (0x100, 0x180, 23266), (0x180, 0x251, 23394), (0xE00, 0xE5C, 23603), (0xAC00, 0xD7A4, 23695),
]

# Rows top to bottom; '#' is ink. Rows 0-6 stand above the baseline, 7-8 below it.
FONT = {
    ' ': "..... ..... ..... ..... ..... ..... ..... ..... .....",
    '!': "..#.. ..#.. ..#.. ..#.. ..#.. ..... ..#.. ..... .....",
    '"': ".#.#. .#.#. ..... ..... ..... ..... ..... ..... .....",
    '#': ".#.#. .#.#. ##### .#.#. ##### .#.#. .#.#. ..... .....",
    '$': "..#.. .#### #.#.. .###. ..#.# ####. ..#.. ..... .....",
    '%': "##... ##..# ...#. ..#.. .#... #..## ...## ..... .....",
    '&': ".##.. #..#. #.#.. .#... #.#.# #..#. .##.# ..... .....",
    "'": "..#.. ..#.. ..... ..... ..... ..... ..... ..... .....",
    '(': "...#. ..#.. .#... .#... .#... ..#.. ...#. ..... .....",
    ')': ".#... ..#.. ...#. ...#. ...#. ..#.. .#... ..... .....",
    '*': "..... ..#.. #.#.# .###. #.#.# ..#.. ..... ..... .....",
    '+': "..... ..#.. ..#.. ##### ..#.. ..#.. ..... ..... .....",
    ',': "..... ..... ..... ..... ..... .##.. .##.. ..#.. .#...",
    '-': "..... ..... ..... ##### ..... ..... ..... ..... .....",
    '.': "..... ..... ..... ..... ..... .##.. .##.. ..... .....",
    '/': "....# ....# ...#. ..#.. .#... #.... #.... ..... .....",
    '0': ".###. #...# #..## #.#.# ##..# #...# .###. ..... .....",
    '1': "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###. ..... .....",
    '2': ".###. #...# ....# ...#. ..#.. .#... ##### ..... .....",
    '3': "####. ....# ....# .###. ....# ....# ####. ..... .....",
    '4': "...#. ..##. .#.#. #..#. ##### ...#. ...#. ..... .....",
    '5': "##### #.... ####. ....# ....# #...# .###. ..... .....",
    '6': "..##. .#... #.... ####. #...# #...# .###. ..... .....",
    '7': "##### ....# ...#. ..#.. .#... .#... .#... ..... .....",
    '8': ".###. #...# #...# .###. #...# #...# .###. ..... .....",
    '9': ".###. #...# #...# .#### ....# ...#. .##.. ..... .....",
    ':': "..... .##.. .##.. ..... .##.. .##.. ..... ..... .....",
    ';': "..... .##.. .##.. ..... .##.. .##.. ..#.. .#... .....",
    '<': "...#. ..#.. .#... #.... .#... ..#.. ...#. ..... .....",
    '=': "..... ..... ##### ..... ##### ..... ..... ..... .....",
    '>': ".#... ..#.. ...#. ....# ...#. ..#.. .#... ..... .....",
    '?': ".###. #...# ....# ...#. ..#.. ..... ..#.. ..... .....",
    '@': ".###. #...# #.### #.#.# #.### #.... .###. ..... .....",
    'A': ".###. #...# #...# ##### #...# #...# #...# ..... .....",
    'B': "####. #...# #...# ####. #...# #...# ####. ..... .....",
    'C': ".###. #...# #.... #.... #.... #...# .###. ..... .....",
    'D': "###.. #..#. #...# #...# #...# #..#. ###.. ..... .....",
    'E': "##### #.... #.... ####. #.... #.... ##### ..... .....",
    'F': "##### #.... #.... ####. #.... #.... #.... ..... .....",
    'G': ".###. #...# #.... #.### #...# #...# .#### ..... .....",
    'H': "#...# #...# #...# ##### #...# #...# #...# ..... .....",
    'I': ".###. ..#.. ..#.. ..#.. ..#.. ..#.. .###. ..... .....",
    'J': "..### ...#. ...#. ...#. ...#. #..#. .##.. ..... .....",
    'K': "#...# #..#. #.#.. ##... #.#.. #..#. #...# ..... .....",
    'L': "#.... #.... #.... #.... #.... #.... ##### ..... .....",
    'M': "#...# ##.## #.#.# #.#.# #...# #...# #...# ..... .....",
    'N': "#...# #...# ##..# #.#.# #..## #...# #...# ..... .....",
    'O': ".###. #...# #...# #...# #...# #...# .###. ..... .....",
    'P': "####. #...# #...# ####. #.... #.... #.... ..... .....",
    'Q': ".###. #...# #...# #...# #.#.# #..#. .##.# ..... .....",
    'R': "####. #...# #...# ####. #.#.. #..#. #...# ..... .....",
    'S': ".#### #.... #.... .###. ....# ....# ####. ..... .....",
    'T': "##### ..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..... .....",
    'U': "#...# #...# #...# #...# #...# #...# .###. ..... .....",
    'V': "#...# #...# #...# #...# #...# .#.#. ..#.. ..... .....",
    'W': "#...# #...# #...# #.#.# #.#.# #.#.# .#.#. ..... .....",
    'X': "#...# #...# .#.#. ..#.. .#.#. #...# #...# ..... .....",
    'Y': "#...# #...# .#.#. ..#.. ..#.. ..#.. ..#.. ..... .....",
    'Z': "##### ....# ...#. ..#.. .#... #.... ##### ..... .....",
    '[': ".###. .#... .#... .#... .#... .#... .###. ..... .....",
    '\\': "#.... #.... .#... ..#.. ...#. ....# ....# ..... .....",
    ']': ".###. ...#. ...#. ...#. ...#. ...#. .###. ..... .....",
    '^': "..#.. .#.#. #...# ..... ..... ..... ..... ..... .....",
    '_': "..... ..... ..... ..... ..... ..... ..... ##### .....",
    '`': ".#... ..#.. ..... ..... ..... ..... ..... ..... .....",
    'a': "..... ..... .###. ....# .#### #...# .#### ..... .....",
    'b': "#.... #.... #.##. ##..# #...# #...# ####. ..... .....",
    'c': "..... ..... .###. #.... #.... #...# .###. ..... .....",
    'd': "....# ....# .##.# #..## #...# #...# .#### ..... .....",
    'e': "..... ..... .###. #...# ##### #.... .###. ..... .....",
    'f': "..##. .#..# .#... ###.. .#... .#... .#... ..... .....",
    'g': "..... ..... .#### #...# #...# .#### ....# ....# .###.",
    'h': "#.... #.... #.##. ##..# #...# #...# #...# ..... .....",
    'i': "..#.. ..... .##.. ..#.. ..#.. ..#.. .###. ..... .....",
    'j': "...#. ..... ..##. ...#. ...#. ...#. ...#. #..#. .##..",
    'k': "#.... #.... #..#. #.#.. ##... #.#.. #..#. ..... .....",
    'l': ".##.. ..#.. ..#.. ..#.. ..#.. ..#.. .###. ..... .....",
    'm': "..... ..... ##.#. #.#.# #.#.# #...# #...# ..... .....",
    'n': "..... ..... #.##. ##..# #...# #...# #...# ..... .....",
    'o': "..... ..... .###. #...# #...# #...# .###. ..... .....",
    'p': "..... ..... ####. #...# #...# ####. #.... #.... #....",
    'q': "..... ..... .##.# #..## #...# .#### ....# ....# ....#",
    'r': "..... ..... #.##. ##..# #.... #.... #.... ..... .....",
    's': "..... ..... .###. #.... .###. ....# ####. ..... .....",
    't': ".#... .#... ###.. .#... .#... .#..# ..##. ..... .....",
    'u': "..... ..... #...# #...# #...# #..## .##.# ..... .....",
    'v': "..... ..... #...# #...# #...# .#.#. ..#.. ..... .....",
    'w': "..... ..... #...# #...# #.#.# #.#.# .#.#. ..... .....",
    'x': "..... ..... #...# .#.#. ..#.. .#.#. #...# ..... .....",
    'y': "..... ..... #...# #...# #...# .#### ....# ....# .###.",
    'z': "..... ..... ##### ...#. ..#.. .#... ##### ..... .....",
    '{': "...#. ..#.. ..#.. .#... ..#.. ..#.. ...#. ..... .....",
    '|': "..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..... .....",
    '}': ".#... ..#.. ..#.. ...#. ..#.. ..#.. .#... ..... .....",
    '~': "..... ..... .#... #.#.# ...#. ..... ..... ..... .....",
    '\ufffd': "##### #...# #.#.# #...# ##.## #...# ##### ..... .....",
    # Three ideographs, one, two and three strokes, so that text of ideographs can be laid out.
    '\u4e00': "....... ....... ....... ####### ....... ....... ....... ....... .......",
    '\u4e8c': "....... .#####. ....... ....... ....... ####### ....... ....... .......",
    '\u4e09': "####### ....... ....... .#####. ....... ....... ####### ....... .......",
}

GLYPH_TOP = 48        # first row of the glyph area, below the button symbols
GLYPH_GAP = 2         # blank pixels between cells, so filtering never picks up a neighbour


def glyph_index(cp):
    for first, end, first_glyph in RANGES:
        if first <= cp < end:
            return first_glyph + cp - first
    raise ValueError("no range holds U+%04X" % cp)


def glyph_count():
    return max(first_glyph + end - first for first, end, first_glyph in RANGES)


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.pixels = bytearray(w * h)  # 4-bit coverage, 0..15

    def put(self, x, y, value):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.pixels[y * self.w + x] = max(self.pixels[y * self.w + x], value)


def draw_symbols(canvas):
    """The four button symbols at the positions their texture rectangles name; returns
    (name, x, y, w, h) per image, in image-number order."""
    # Integer geometry only: the texture must not depend on float formatting.
    def ring(x0, y0, w, h):
        # A circle of thickness about 5 pixels.
        cx2, cy2 = 2 * x0 + w - 1, 2 * y0 + h - 1  # doubled centre
        outer = w * w
        inner = (w - 10) * (w - 10)
        for y in range(y0, y0 + h):
            for x in range(x0, x0 + w):
                d = (2 * x - cx2) ** 2 + (2 * y - cy2) ** 2
                if inner <= d <= outer:
                    canvas.put(x, y, 15)

    def cross(x0, y0, w, h):
        for y in range(h):
            for x in range(w):
                if abs(x - y) <= 2 or abs(x - (w - 1 - y)) <= 2:
                    canvas.put(x0 + x, y0 + y, 15)

    def square(x0, y0, w, h):
        for y in range(h):
            for x in range(w):
                if x < 4 or y < 4 or x >= w - 4 or y >= h - 4:
                    canvas.put(x0 + x, y0 + y, 15)

    def triangle(x0, y0, w, h):
        # Apex at the top centre, base along the bottom; edges 4 pixels thick.
        for y in range(h):
            half = (y * (w - 1)) // (2 * (h - 1))
            left = (w - 1) // 2 - half
            right = (w - 1) - left
            for x in range(w):
                edge = (left <= x < left + 4) or (right - 4 < x <= right) or (y >= h - 4 and left <= x <= right)
                if edge:
                    canvas.put(x0 + x, y0 + y, 15)

    images = [("I_CROSS", 82, 0, 37, 37), ("I_CIRCLE", 0, 0, 39, 39), ("I_SQUARE", 120, 0, 35, 35),
              ("I_TRIANGLE", 40, 0, 41, 35)]
    drawers = {"I_CROSS": cross, "I_CIRCLE": ring, "I_SQUARE": square, "I_TRIANGLE": triangle}
    for name, x, y, w, h in images:
        drawers[name](x, y, w, h)
    return images


def draw_glyphs(canvas):
    """Draws every glyph of FONT; returns {glyph index: (cp, x, y, pw, ph, advance)}."""
    placed = {}
    x, y = 0, GLYPH_TOP
    row_height = 9 * SCALE
    for ch in sorted(FONT, key=ord):
        rows = FONT[ch].split()
        cols = len(rows[0])
        assert len(rows) == 9 and all(len(r) == cols for r in rows), ch
        pw, ph = cols * SCALE, 9 * SCALE
        if x + pw > canvas.w:
            x, y = 0, y + row_height + GLYPH_GAP
        for ry, row in enumerate(rows):
            for rx, cell in enumerate(row):
                if cell == '#':
                    for dy in range(SCALE):
                        for dx in range(SCALE):
                            canvas.put(x + rx * SCALE + dx, y + ry * SCALE + dy, 15)
        advance = (cols + 1) * SCALE
        placed[glyph_index(ord(ch))] = (ord(ch), x, y, pw, ph, advance)
        x += pw + GLYPH_GAP
    return placed


def zim_bytes(canvas):
    # 16-bit pixels (format 1): the coverage in the lowest 4 bits, white above it.
    low = bytes(canvas.pixels).translate(bytes((0xF0 | (i & 15)) for i in range(256)))
    raw = bytearray(canvas.w * canvas.h * 2)
    raw[0::2] = low
    raw[1::2] = b"\xff" * len(low)
    flags = 1 | 0x100
    return b"ZIMG" + struct.pack("<iii", canvas.w, canvas.h, flags) + zlib.compress(bytes(raw), 9)


def f(value):
    text = repr(float(value))
    return text + "f"


def source_text(images, glyphs):
    out = []
    out.append("// Generated by scripts/make_dabo_atlas.py together with dabo_atlas.zim; do not edit.\n")
    out.append('#include "Core/Util/DaboAtlas.h"\n\n')
    out.append("const int kDaboAtlasWidth = %d;\n" % ATLAS_W)
    out.append("const int kDaboAtlasHeight = %d;\n" % ATLAS_H)
    out.append("const float kDaboFontHeight = %s;\n" % f(LINE_HEIGHT))
    out.append("const float kDaboFontAscent = %s;\n" % f(ASCENT))
    out.append("const int kDaboGlyphCount = %d;\n\n" % glyph_count())
    out.append("const AtlasCodeRange kDaboFontRanges[kDaboFontRangeCount] = {\n")
    for first, end, first_glyph in RANGES:
        out.append("    {0x%X, 0x%X, %d},\n" % (first, end, first_glyph))
    out.append("};\n\n")
    out.append("const DaboAtlasImageInfo kDaboAtlasImages[kDaboAtlasImageCount] = {\n")
    for name, x, y, w, h in images:
        # Texel centres of the first and last column and row.
        out.append("    {%s, %s, %s, %s, %d, %d, \"%s\"},\n" %
                   (f((x + 0.5) / ATLAS_W), f((y + 0.5) / ATLAS_H), f((x + w - 0.5) / ATLAS_W),
                    f((y + h - 0.5) / ATLAS_H), w, h, name))
    out.append("};\n\n")
    out.append("const DaboGlyphEntry kDaboGlyphEntries[] = {\n")
    for index in sorted(glyphs):
        cp, x, y, pw, ph, advance = glyphs[index]
        oy = -CELL_ROWS_ABOVE * SCALE
        out.append("    {%d, {%s, %s, %s, %s, 0.0f, %s, %s, %d | (%d << 16)}},  // U+%04X\n" %
                   (index, f((x + 0.5) / ATLAS_W), f((y + 0.5) / ATLAS_H), f((x + pw - 0.5) / ATLAS_W),
                    f((y + ph - 0.5) / ATLAS_H), f(oy), f(advance), pw, ph, cp))
    out.append("};\n")
    out.append("const int kDaboGlyphEntryCount = sizeof(kDaboGlyphEntries) / sizeof(kDaboGlyphEntries[0]);\n")
    return "".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zim")
    parser.add_argument("--source")
    parser.add_argument("--coverage")
    args = parser.parse_args()
    canvas = Canvas(ATLAS_W, ATLAS_H)
    images = draw_symbols(canvas)
    glyphs = draw_glyphs(canvas)
    if args.zim:
        with open(args.zim, "wb") as out:
            out.write(zim_bytes(canvas))
    if args.source:
        with open(args.source, "w") as out:
            out.write(source_text(images, glyphs))
    if args.coverage:
        with open(args.coverage, "wb") as out:
            out.write(b"P5\n%d %d\n15\n" % (canvas.w, canvas.h) + bytes(canvas.pixels))
    return 0


if __name__ == "__main__":
    sys.exit(main())

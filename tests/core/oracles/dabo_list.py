#!/usr/bin/env python3
"""Decodes one frame of the dialog drawing library from a guest memory dump and checks it.

Usage: dabo_list.py DUMP FRAME.json

DUMP holds guest memory from frame["dumpBase"] on. The display list runs from frame["listBase"]
to frame["listEnd"] (the stall address). The decoder follows the GE commands the way the GE
reads them (vertex type, base and vertex address, texture enable, primitives), takes each
primitive's vertices from the dump, and compares them with what frame["calls"] should have
drawn, one primitive per call, computed here from the calls' arguments and from where the atlas
script put each glyph and symbol. Prints "ok" and exits 0, or lists the differences and exits 1.
"""

import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts"))
import make_dabo_atlas as atlas  # noqa: E402  (where the glyphs and symbols are in the texture)

TOLERANCE = 1e-3
PROLOGUE = [0x13000000, 0x21000001, 0xDF000032, 0x22000000, 0x27000000, 0x23000000, 0x17000000,
            0x1F000000, 0x24000000, 0x1D000000, 0xD3000000, 0xE8000000, 0xE9000000]
# Commands the library may write after the prologue, by command byte.
KNOWN = {0x01, 0x04, 0x0C, 0x0F, 0x10, 0x12, 0x13, 0x17, 0x1D, 0x1E, 0x1F, 0x21, 0x22, 0x23, 0x24, 0x27,
         0xA0, 0xA8, 0xB0, 0xB1, 0xB8, 0xC0, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC9, 0xCB, 0xD3, 0xD4,
         0xD5, 0xD6, 0xD7, 0xDF, 0xE8, 0xE9}


class Memory:
    def __init__(self, data, base):
        self.data, self.base = data, base

    def bytes(self, address, size):
        offset = address - self.base
        if offset < 0 or offset + size > len(self.data):
            raise ValueError("read of %d bytes at %08x leaves the dump" % (size, address))
        return self.data[offset:offset + size]

    def word(self, address):
        return struct.unpack("<I", self.bytes(address, 4))[0]


def decode_vertex(memory, address, vtype):
    """(u, v, colour, x, y, z, size) of one through-mode vertex."""
    tc, col, pos = vtype & 3, (vtype >> 2) & 7, (vtype >> 7) & 3
    if not (vtype & (1 << 23)) or col != 7 or pos != 3 or tc not in (2, 3):
        raise ValueError("unexpected vertex type %06x" % vtype)
    if tc == 2:
        u, v = struct.unpack("<HH", memory.bytes(address, 4))
        # 16-bit coordinates are signed on the way in; none of ours is negative.
        offset = 4
    else:
        u, v = struct.unpack("<ff", memory.bytes(address, 8))
        offset = 8
    colour = struct.unpack("<I", memory.bytes(address + offset, 4))[0]
    x, y, z = struct.unpack("<fff", memory.bytes(address + offset + 4, 12))
    return (u, v, colour, x, y, z, offset + 16)


def decode_list(memory, frame):
    problems = []
    start, end = frame["listBase"], frame["listEnd"]
    words = [memory.word(a) for a in range(start, end, 4)]
    if words[:len(PROLOGUE)] != PROLOGUE:
        problems.append("prologue differs: %s" % ["%08x" % w for w in words[:len(PROLOGUE)]])
    if words[-2:] != [0x0F000000, 0x0C000000]:
        problems.append("list does not end with FINISH, END: %s" % ["%08x" % w for w in words[-2:]])

    # The atlas binding right after the prologue.
    pal, tex, w, h = frame["paletteAddr"], frame["atlasTexture"], frame["atlasWidth"], frame["atlasHeight"]
    log2 = lambda n: max(0, (n - 1).bit_length())
    binding = [0x1E000001, 0xB0000000 | (pal & 0xFFFFF0), 0xB1000000 | ((pal >> 8) & 0xFF0000), 0xC500FF02,
               0xC4000002, 0xB8000000 | (log2(h) << 8) | log2(w), 0xC0000100, 0xC2000000, 0xC3000004,
               0xC6000101, 0xC7000101, 0xC9000100, 0xA0000000 | (tex & 0xFFFFF0),
               0xA8000000 | ((tex >> 8) & 0xFF0000) | w, 0xCB000000]
    at = len(PROLOGUE)
    if words[at:at + len(binding)] != binding:
        problems.append("atlas binding differs: %s" % ["%08x" % x for x in words[at:at + len(binding)]])
    at += len(binding)
    tail = [0xD4000000, 0xD5043DDF, 0xD6000000, 0xD700FFFF]
    if words[at:at + 4] != tail:
        problems.append("scissor and depth range differ")

    prims = []
    vtype, base, vaddr, texture = 0, 0, 0, False
    for index, word in enumerate(words):
        cmd, data = word >> 24, word & 0xFFFFFF
        if cmd not in KNOWN:
            problems.append("unexpected command %08x at word %d" % (word, index))
        if cmd == 0x12:
            vtype = data
        elif cmd == 0x10:
            base = (data & 0xFF0000) << 8
        elif cmd == 0x01:
            vaddr = base | data
        elif cmd == 0x1E:
            texture = bool(data & 1)
        elif cmd == 0x04:
            kind, count = (data >> 16) & 7, data & 0xFFFF
            vertices = []
            for _ in range(count):
                vertex = decode_vertex(memory, vaddr, vtype)
                vertices.append(vertex[:6])
                vaddr += vertex[6]
            prims.append({"type": kind, "texture": texture, "vertices": vertices, "vtype": vtype})
    return prims, problems


def glyph_places():
    canvas = atlas.Canvas(atlas.ATLAS_W, atlas.ATLAS_H)
    return {cp: (x, y, pw, ph, adv) for cp, x, y, pw, ph, adv in atlas.draw_glyphs(canvas).values()}


def symbol_places():
    canvas = atlas.Canvas(atlas.ATLAS_W, atlas.ATLAS_H)
    return [(x, y, w, h) for _, x, y, w, h in atlas.draw_symbols(canvas)]


def texcoord(value, vtype):
    # What the library stores for a texel position p: p itself for floats, cut toward zero for
    # 16-bit values.
    return value if vtype & 3 == 3 else float(int(value))


def expected_vertices(call, glyphs, symbols, vtype):
    """The list of (u, v, colour, x, y) the call should give."""
    colour = call["color"]
    if call["kind"] == "rect":
        t = texcoord(-0.5, vtype)
        return [(t, t, colour, call["x1"] - 0.5, call["y1"] - 0.5),
                (t, t, colour, call["x2"] - 0.5, call["y2"] - 0.5)]
    if call["kind"] == "texels":
        # A rectangle of the bound texture given by the texel positions the library stores.
        x, y = call["x"], call["y"]
        return [(texcoord(call["u1"], vtype), texcoord(call["v1"], vtype), colour, x - 0.5, y - 0.5),
                (texcoord(call["u2"], vtype), texcoord(call["v2"], vtype), colour, x + call["w"] - 0.5,
                 y + call["h"] - 0.5)]
    if call["kind"] == "image":
        sx, sy, sw, sh = symbols[call["image"]]
        x, y = call["x"], call["y"]
        return [(sx, sy, colour, x - 0.5, y - 0.5),
                (sx + sw - 1, sy + sh - 1, colour, x + call["w"] - 0.5, y + call["h"] - 0.5)]
    # Text: the lines as the layout should have cut them.
    s = call["scale"]
    lines = call["lines"]
    line_height = atlas.LINE_HEIGHT * s
    widths = [sum(glyphs[ord(c)][4] for c in line) * s for line in lines]
    widest = call.get("width", max(widths) if widths else 0.0)
    dx = dy = 0.0
    align = call["align"]
    if align & 0x04:
        dx = -widest / 2
    elif align & 0x10:
        dx = -widest
    if align & 0x08:
        dy = -len(lines) * line_height / 2
    elif align & 0x01:
        dy = -len(lines) * line_height
    out = []
    top = -atlas.CELL_ROWS_ABOVE * atlas.SCALE
    for i, line in enumerate(lines):
        baseline = call["y"] + atlas.ASCENT * s + i * line_height
        pen = call["x"]
        for c in line:
            gx, gy, pw, ph, adv = glyphs[ord(c)]
            qx, qy = pen + dx, baseline + top * s + dy
            out.append((gx, gy, colour, qx - 0.5, qy - 0.5))
            out.append((gx + pw - 1, gy + ph - 1, colour, qx + pw * s - 0.5, qy + ph * s - 0.5))
            pen += adv * s
    return out


def main():
    dump_path, frame_path = sys.argv[1], sys.argv[2]
    with open(frame_path) as f:
        frame = json.load(f)
    with open(dump_path, "rb") as f:
        memory = Memory(f.read(), frame["dumpBase"])
    prims, problems = decode_list(memory, frame)
    glyphs, symbols = glyph_places(), symbol_places()
    calls = frame["calls"]
    if len(prims) != len(calls):
        problems.append("%d primitives for %d calls" % (len(prims), len(calls)))
    for n, (prim, call) in enumerate(zip(prims, calls)):
        name = "call %d (%s)" % (n, call.get("name", call["kind"]))
        if prim["type"] != 6:
            problems.append("%s: primitive type %d, not rectangles" % (name, prim["type"]))
        if prim["texture"] != (call["kind"] != "rect"):
            problems.append("%s: texture mapping %s" % (name, "on" if prim["texture"] else "off"))
        want = expected_vertices(call, glyphs, symbols, prim["vtype"])
        got = prim["vertices"]
        if len(want) != len(got):
            problems.append("%s: %d vertices, expected %d" % (name, len(got), len(want)))
            continue
        for i, (g, w) in enumerate(zip(got, want)):
            u, v, colour, x, y, z = g
            wu, wv, wcolour, wx, wy = w
            if colour != wcolour or z != 0.0 or any(abs(a - b) > TOLERANCE for a, b in
                                                    ((u, wu), (v, wv), (x, wx), (y, wy))):
                problems.append("%s vertex %d: got uv (%g, %g) colour %08x at (%g, %g, %g), expected uv (%g, %g) "
                                "colour %08x at (%g, %g)" % (name, i, u, v, colour, x, y, z, wu, wv, wcolour, wx, wy))
    if problems:
        print("\n".join(problems))
        return 1
    print("ok %d primitives" % len(prims))
    return 0


if __name__ == "__main__":
    sys.exit(main())

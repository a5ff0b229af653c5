#!/usr/bin/env python3
"""Writes the save-state byte images that ChunkFileTest loads and compares against.

Built here with struct, independently of the C++ stream, one "name hex" line per image.
"""
import struct

MARKER = 0x42
TIME_MARKER = 0x13376D74


def title(text):
    # 16 bytes, zero-filled, cut without a terminator.
    return struct.pack('<16s', text.encode('utf-8'))


def section(name, version, body):
    return title(name) + struct.pack('<i', version) + body + struct.pack('<I', MARKER)


def text(s):
    data = s.encode('utf-8') + b'\0'
    return struct.pack('<I', len(data)) + data


def wide_text(s):
    data = s.encode('utf-16-le') + b'\0\0'
    return struct.pack('<I', len(data)) + data


def calendar_time(fields, marked=True):
    record = struct.pack('<9i', *fields)
    return (struct.pack('<I', TIME_MARKER) if marked else b'') + record


def id_vector(ids):
    return struct.pack('<I', len(ids)) + b''.join(struct.pack('<I', i) for i in ids)


def deadline_map(entries):
    out = struct.pack('<I', len(entries))
    for key in sorted(entries):
        out += struct.pack('<IQ', key, entries[key])
    return out


# The values of the test's Thing.
A = 0x01020304
B = 0x1122334455667788
NAME = 'hello'
WIDE = 'Gr\u00fc\u00dfe \U0001D11E'
TIME = (5, 59, 23, 31, 11, 124, 2, 365, -1)
IDS = [5, 1, 0xFFFFFFFF]
DEADLINES = {7: (1 << 40) + 3, 2: 100, 0xFFFFFFF0: 0xFFFFFFFFFFFFFFFF}


def thing(version, marked_time=True):
    body = struct.pack('<I', A)
    if version >= 2:
        body += struct.pack('<Q', B)
    body += text(NAME) + text('') + wide_text(WIDE) + calendar_time(TIME, marked_time)
    body += id_vector(IDS)
    if version >= 3:
        body += deadline_map(DEADLINES)
    return section('Thing', version, body)


BLOCK_VALUE = struct.pack('<I', 0xDEADBEEF)

images = {
    'block_v1': section('Block', 1, BLOCK_VALUE),
    'block_v3': section('Block', 3, BLOCK_VALUE),
    'block_other_title': section('Blocks', 1, BLOCK_VALUE),
    # The oldest layout: the word 1 and a marker in place of title and version.
    'block_untitled': struct.pack('<II', 1, MARKER) + BLOCK_VALUE + struct.pack('<I', MARKER),
    # Saved by a layout with one word more than the reader expects.
    'block_extra_word': section('Block', 1, BLOCK_VALUE + struct.pack('<I', 7)),
    'long_title': section('ABCDEFGHIJKLMNOPQRST', 1, BLOCK_VALUE),
    'thing_v3': thing(3),
    'thing_v1_unmarked_time': thing(1, marked_time=False),
    'state': section('Block', 1, BLOCK_VALUE) + thing(3),
    'empty_text': text(''),
    'ids_empty': id_vector([]),
    'deadlines_empty': deadline_map({}),
}

for name, data in images.items():
    print(name, data.hex())

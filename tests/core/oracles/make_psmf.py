#!/usr/bin/env python3
"""Writes a PSMF movie file: a 2048-byte header describing the given streams, then the stream data.

Usage: make_psmf.py OUT [--stream FILE] [--version 0015] [--offset 2048] [--first 90000]
                        [--last 900810] [--magic PSMF] [--entry RECIPE]...

Each --entry adds one 16-byte stream-table entry, comma-separated key=value pairs:
  id=0xE0,priv=0,w=480,h=272,ep=T:P;T:P   a video entry; ep lists EP map entries (time, position in
                                           2048-byte units); the maps follow the stream table
  id=0xBD,priv=0,ch=2,rate=2               an audio entry
  epoff=N,epnum=N                          override the EP map offset and count written
The stream size field is the size of --stream (0 without one); the file is the header followed by
--stream padded with zeros up to the stream offset.
"""
import argparse
import struct
import sys

HEADER_SIZE = 2048
TABLE = 0x82


def time48(value):
    return struct.pack('>HI', (value >> 32) & 0xFFFF, value & 0xFFFFFFFF)


def parse_entry(text):
    fields = {}
    for part in text.split(','):
        key, _, value = part.partition('=')
        fields[key.strip()] = value.strip()
    return fields


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('out')
    ap.add_argument('--stream')
    ap.add_argument('--version', default='0015')
    ap.add_argument('--offset', type=int, default=HEADER_SIZE)
    ap.add_argument('--first', type=int, default=90000)
    ap.add_argument('--last', type=int, default=900810)
    ap.add_argument('--magic', default='PSMF')
    ap.add_argument('--entry', action='append', default=[])
    args = ap.parse_args()

    stream = b''
    if args.stream:
        with open(args.stream, 'rb') as f:
            stream = f.read()

    entries = [parse_entry(e) for e in args.entry]
    header = bytearray(HEADER_SIZE)
    header[0:4] = args.magic.encode('ascii')[:4].ljust(4, b'\0')
    header[4:8] = args.version.encode('ascii')[:4].ljust(4, b'\0')
    struct.pack_into('>II', header, 8, args.offset, len(stream))
    table_end = TABLE + 16 * len(entries)
    struct.pack_into('>I', header, 0x50, table_end - 0x54)
    header[0x54:0x5A] = time48(args.first)
    header[0x5A:0x60] = time48(args.last)
    struct.pack_into('>II', header, 0x60, 25000, 90000)
    header[0x68:0x6A] = b'\x02\x01'
    struct.pack_into('>I', header, 0x6A, table_end - 0x6E)
    header[0x6E:0x74] = time48(args.first)
    header[0x74:0x7A] = time48(args.last)
    struct.pack_into('>H', header, 0x7A, 1)
    struct.pack_into('>I', header, 0x7C, table_end - 0x80)
    struct.pack_into('>H', header, 0x80, len(entries))

    maps_at = table_end
    for i, e in enumerate(entries):
        at = TABLE + 16 * i
        sid = int(e.get('id', '0'), 0)
        header[at] = sid
        header[at + 1] = int(e.get('priv', '0'), 0)
        if 'w' in e or 'ep' in e or 'epoff' in e:
            header[at + 2:at + 4] = b'\x20\xfb'
            points = [p.split(':') for p in e.get('ep', '').split(';') if p]
            offset, count = (maps_at, len(points)) if points else (0, 0)
            for n, (t, pos) in enumerate(points):
                struct.pack_into('>BBiI', header, maps_at, n, 1, int(t, 0), int(pos, 0))
                maps_at += 10
            offset = int(e['epoff'], 0) if 'epoff' in e else offset
            count = int(e['epnum'], 0) if 'epnum' in e else count
            struct.pack_into('>II', header, at + 4, offset, count)
            header[at + 12] = int(e.get('w', '0'), 0) // 16
            header[at + 13] = int(e.get('h', '0'), 0) // 16
        else:
            header[at + 2:at + 4] = b'\x20\x04'
            header[at + 14] = int(e.get('ch', '0'), 0)
            header[at + 15] = int(e.get('rate', '0'), 0)
    if maps_at > HEADER_SIZE:
        sys.exit('EP maps do not fit in the header')

    with open(args.out, 'wb') as f:
        f.write(header)
        f.write(b'\0' * max(0, args.offset - HEADER_SIZE))
        f.write(stream)


if __name__ == '__main__':
    main()

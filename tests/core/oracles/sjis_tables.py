#!/usr/bin/env python3
"""Shift-JIS reference data from Python's codecs, written into a directory:

jis_to_ucs.bin, ucs_to_jis.bin  the two 65536-entry little-endian u16 tables a guest hands to the
                                 conversion module (JIS X 0208 through shift_jis and euc_jp; single
                                 bytes map as themselves, half-width katakana included)
pairs.txt                        "sjis jis ucs" in hex for every double-byte code of shift_jis, and
                                 the lead-0xF0 codes of plane 2 of shift_jis_2004 / euc_jis_2004
"""
import struct
import sys


def jis_of_euc(euc):
    if len(euc) == 2:
        return ((euc[0] & 0x7F) << 8) | (euc[1] & 0x7F)
    # Plane 2: 0x8F then the two bytes; the row keeps its high bit.
    return ((euc[1] & 0x7F) | 0x80) << 8 | (euc[2] & 0x7F)


def double_byte_codes(leads):
    for lead in leads:
        for trail in range(0x40, 0xFD):
            if trail != 0x7F:
                yield bytes([lead, trail])


def main():
    out = sys.argv[1]
    jis_to_ucs = [0] * 65536
    ucs_to_jis = [0] * 65536
    pairs = []
    for b in list(range(0x20, 0x7F)) + list(range(0xA1, 0xE0)):
        ch = bytes([b]).decode('shift_jis')
        jis_to_ucs[b] = ord(ch)
        ucs_to_jis[ord(ch)] = b
    leads = list(range(0x81, 0xA0)) + list(range(0xE0, 0xF0))
    for sjis in double_byte_codes(leads):
        try:
            ch = sjis.decode('shift_jis')
        except UnicodeDecodeError:
            continue
        jis = jis_of_euc(ch.encode('euc_jp'))
        jis_to_ucs[jis] = ord(ch)
        if ucs_to_jis[ord(ch)] == 0:
            ucs_to_jis[ord(ch)] = jis
        pairs.append((sjis, jis, ord(ch)))
    for sjis in double_byte_codes([0xF0]):
        try:
            ch = sjis.decode('shift_jis_2004')
        except UnicodeDecodeError:
            continue
        if len(ch) != 1:
            continue
        pairs.append((sjis, jis_of_euc(ch.encode('euc_jis_2004')), ord(ch)))
    with open(out + '/jis_to_ucs.bin', 'wb') as f:
        f.write(struct.pack('<65536H', *jis_to_ucs))
    with open(out + '/ucs_to_jis.bin', 'wb') as f:
        f.write(struct.pack('<65536H', *ucs_to_jis))
    with open(out + '/pairs.txt', 'w') as f:
        for sjis, jis, ucs in pairs:
            f.write('%s %04x %x\n' % (sjis.hex(), jis, ucs))


main()

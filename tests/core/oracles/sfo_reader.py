#!/usr/bin/env python3
"""Reads a PARAM.SFO file, independently of the emulator, and prints one line per entry:

    key<TAB>kind<TAB>max_length<TAB>value

kind is i (value in decimal), s (the text up to its first NUL) or b (the used bytes as hex).
Exits with 1 and prints nothing for a file that is not a PARAM.SFO image.
"""
import struct
import sys


def main():
    with open(sys.argv[1], "rb") as f:
        image = f.read()
    if len(image) < 20:
        sys.exit(1)
    magic, _version, key_table, data_table, count = struct.unpack_from("<IIIII", image, 0)
    if magic != 0x46535000:
        sys.exit(1)
    for n in range(count):
        key_pos, fmt, used, max_length, data_pos = struct.unpack_from("<HHIII", image, 20 + 16 * n)
        key_start = key_table + key_pos
        key = image[key_start:image.index(b"\0", key_start)].decode()
        data = image[data_table + data_pos:data_table + data_pos + max_length]
        if fmt == 0x0404:
            value = str(struct.unpack_from("<i", data, 0)[0])
            kind = "i"
        elif fmt == 0x0204:
            value = data[:used].split(b"\0")[0].decode("utf-8", "replace")
            kind = "s"
        else:
            value = data[:used].hex()
            kind = "b"
        print(f"{key}\t{kind}\t{max_length}\t{value}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Lists the rows of the kernel's system-module tables, one line each:
module number NID name return arguments flags wrapper

Tables begin with a line 'Table "<module>"'; rows are '| no. | NID | name | ret | args | flags |
wrapper |'. An empty return or argument mask ("-" or "(none)") is printed as "-", flags in decimal.
"""
import re
import sys


def main():
    module = None
    expected = 0
    with open(sys.argv[1]) as table:
        for line in table:
            header = re.match(r'Table "([^"]+)"', line)
            if header:
                module, expected = header.group(1), 0
                continue
            if not line.startswith('|'):
                continue
            cells = [c.strip() for c in line.strip().strip('|').split('|')]
            if len(cells) != 7 or module is None:
                sys.exit('bad row: ' + line.strip())
            number, nid, name, ret, args, flags, wrapper = cells
            if int(number) != expected:
                sys.exit('row %s of %s where %d was due' % (number, module, expected))
            expected += 1
            empty = ('-', '(none)')
            print(module, int(number), nid.upper(), name, '-' if ret in empty else ret,
                  '-' if args in empty else args, 0 if flags == '-' else int(flags, 16), wrapper)


main()

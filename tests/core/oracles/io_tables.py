#!/usr/bin/env python3
"""Expands the I/O module tables into one line per row: module, row, NID, name, return, arguments.

A table starts with its quoted name. Its rows are either table lines ("| 0 | B29DDF9C | `sceIoDopen` | i | s |")
or one line of "NID `name`" pairs for tables whose rows have no implementation (return '?', no arguments).
An empty argument list is printed as "-".
"""
import re
import sys


def main():
    module = None
    with open(sys.argv[1]) as table:
        for line in table:
            line = line.strip()
            named = re.fullmatch(r'"([^"]+)"', line)
            if named:
                module, row = named.group(1), 0
                continue
            if not line or module is None:
                continue
            if line.startswith('|'):
                cells = [c.strip() for c in line.strip('|').split('|')]
                if not cells[0].isdigit():
                    continue
                if int(cells[0]) != row:
                    sys.exit('row %s of %s where %d was due' % (cells[0], module, row))
                args = cells[4].replace('(none)', '') or '-'
                print(module, row, cells[1], cells[2].strip('`'), cells[3], args)
                row += 1
            else:
                for nid, name in re.findall(r'([0-9A-F]{8}) `([^`]+)`', line):
                    print(module, row, nid, name, '?', '-')
                    row += 1


main()

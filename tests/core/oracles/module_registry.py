#!/usr/bin/env python3
"""Expands the module registration table into one line per module: number, name, row count.

Rows name one module ("| 5 | "SysMemUserForUser" | 29 |") or a numbered range of them, with each
module's count beside its name or one count (or "0 each") for all of them.
"""
import re
import sys


def expand(line):
    cells = [c.strip() for c in line.strip().strip('|').split('|')]
    numbers, modules, rows = cells[0], cells[1], cells[2] if len(cells) > 2 else ''
    first, _, last = numbers.partition('-')
    first = int(first)
    last = int(last) if last else first
    # A count that follows a name belongs to that name; otherwise the rows cell gives it.
    named = re.findall(r'"([^"]+)"(?:\s+(\d+))?', modules)
    shared = re.match(r'\s*(\d+)', rows)
    out = []
    for name, count in named:
        if count:
            out.append((name, int(count)))
        elif shared:
            out.append((name, int(shared.group(1))))
        else:
            sys.exit('no row count for %s in: %s' % (name, line.strip()))
    if len(out) != last - first + 1:
        sys.exit('%d modules for numbers %s in: %s' % (len(out), numbers, line.strip()))
    return [(first + i, name, count) for i, (name, count) in enumerate(out)]


def main():
    expected = 0
    with open(sys.argv[1]) as table:
        for line in table:
            if not line.startswith('|'):
                continue
            for number, name, count in expand(line):
                if number != expected:
                    sys.exit('number %d where %d was due' % (number, expected))
                expected += 1
                print(number, name, count)


main()

#!/usr/bin/env python3
"""Lists the on-screen keyboard's tables from their written description.

Usage: osk_tables.py TABLES.txt

TABLES.txt is the prose description of the languages, layouts, kana voicing tables, jamo lists
and Hangul joins (tests/data/osk/keyboard_tables.txt). Prints one line per item, units in hex:
  language N CODE FIRST SECOND
  layout N COLUMNS ROWS
  row N R U0 .. U13        (14 units, 0 where there is no key)
  voiced FROM TO / semivoiced FROM TO   (in search order)
  initials|vowels|finals U ...
  voweljoin|finaljoin TYPED CURRENT JOINED
  split FINAL KEPT INITIAL
"""

import re
import sys

ROW_UNITS = 14


def units(text):
    return " ".join("%04x" % ord(c) for c in text)


def parse_row(row):
    # Characters named by their code ("U+005C") stand for themselves.
    row = re.sub(r" ?U\+([0-9A-F]{4})", lambda m: chr(int(m.group(1), 16)), row)
    extra = re.search(r" \((?:the table holds )?a 13th unit (\S) [^)]*\)", row)
    if extra:
        row = row[:extra.start()] + extra.group(1) + row[extra.end():]
    return row.rstrip(".")


def listing(path):
    """The lines described above."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    out = []

    for n, code, first, second in re.findall(r'(\d) "([^"]+)" \{(\d), (\d)\}', text):
        out.append("language %s %s %s %s" % (n, code.replace(" ", "_"), first, second))

    for line in text.splitlines():
        m = re.match(r"- Layout (\d) \((\d+) x (\d+)[^)]*\): (.*)$", line)
        if not m:
            continue
        n, columns, rows = m.group(1), int(m.group(2)), int(m.group(3))
        out.append("layout %s %d %d" % (n, columns, rows))
        parts = [parse_row(r) for r in m.group(4).split(" / ")]
        if len(parts) != rows:
            sys.exit("layout %s: %d rows, expected %d" % (n, len(parts), rows))
        for r in range(5):
            row = parts[r] if r < rows else ""
            if r < rows and len(row) not in (columns, columns + 1):
                sys.exit("layout %s row %d: %d units for %d columns" % (n, r, len(row), columns))
            padded = [ord(c) for c in row] + [0] * (ROW_UNITS - len(row))
            out.append("row %s %d %s" % (n, r, " ".join("%04x" % u for u in padded)))

    for name, label in (("voiced", r"Voiced-mark table[^:]*: (.*?)\. "),
                        ("semivoiced", r"Semi-voiced-mark table[^:]*: (.*?)\.\n")):
        for pair in re.search(label, text).group(1).split():
            a, b = pair.split(">")
            out.append("%s %04x %04x" % (name, ord(a), ord(b)))

    jamo = re.search(r"initials \(19\): (.*?); vowels \(21\): (.*?) \(the spaced.*?; finals \(27\): (.*?)\. ", text)
    out.append("initials " + units(jamo.group(1).replace(" ", "")))
    # The vowels: letters, and runs of places "held by a space".
    vowels = []
    for piece in re.split(r", (?![^()]*\))", jamo.group(2)):
        held = re.match(r"(?:three places \([\d, ]+\) held by a space|three spaces \([\d, ]+\))$", piece)
        if held:
            vowels += [" "] * 3
        elif piece.startswith("a space"):
            vowels.append(" ")
        else:
            vowels += piece.split()
    if len(vowels) != 21:
        sys.exit("%d vowels" % len(vowels))
    out.append("vowels " + units("".join(vowels)))
    out.append("finals " + units(jamo.group(3).replace(" ", "")))

    for name, label in (("voweljoin", "Vowel joins"), ("finaljoin", "Final joins"), ("split", "Final splits")):
        line = next(l for l in text.splitlines() if l.startswith(label))
        for triple in re.findall(r"\{(\d+), (\d+), (\d+)\}", line):
            out.append("%s %s %s %s" % ((name,) + triple))

    return out


if __name__ == "__main__":
    print("\n".join(listing(sys.argv[1])))

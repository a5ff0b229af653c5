#!/usr/bin/env python3
"""Compares the GE command tables a backend program dumped with the listing beside this script.

Usage: check_command_tables.py LISTING DUMP
The dump has a section for each backend it holds ("table gl", "table dx9" or "table vk"), each
followed by that table's entries in table order: command, flags, mask ("-" for none), handler
("none" for none).
Prints every difference and exits 1 when there is one.
"""
import sys

BACKENDS = ("gl", "dx9", "vk")


def read_listing(path):
    expected = {b: {} for b in BACKENDS}
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) != 10:
                raise SystemExit(f"{path}: bad line {' '.join(line)}")
            cmd = int(line[0], 16)
            for i, b in enumerate(BACKENDS):
                flags, mask, handler = line[1 + 3 * i: 4 + 3 * i]
                if cmd in expected[b]:
                    raise SystemExit(f"{path}: command 0x{cmd:02x} listed twice")
                expected[b][cmd] = (int(flags, 16), mask if mask == "-" else int(mask, 16), handler)
    return expected


def read_dump(path):
    tables = {}
    current = None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "table":
                current = tables.setdefault(parts[1], [])
                continue
            cmd, flags, mask, handler = parts
            current.append((int(cmd, 16), int(flags, 16), mask if mask == "-" else int(mask, 16), handler))
    return tables


def main():
    expected = read_listing(sys.argv[1])
    dumped = read_dump(sys.argv[2])
    problems = []
    if not dumped:
        problems.append("no table dumped")
    for b, entries in dumped.items():
        if b not in expected:
            problems.append(f"{b}: not a backend of the listing")
            continue
        commands = [e[0] for e in entries]
        if len(entries) != 256:
            problems.append(f"{b}: {len(entries)} entries, not 256")
        if len(set(commands)) != len(commands):
            twice = sorted({c for c in commands if commands.count(c) > 1})
            problems.append(f"{b}: commands listed twice: {', '.join(f'0x{c:02x}' for c in twice)}")
        if set(commands) != set(range(256)):
            problems.append(f"{b}: commands missing: "
                            + ", ".join(f"0x{c:02x}" for c in sorted(set(range(256)) - set(commands))))
        for cmd, flags, mask, handler in entries:
            want = expected[b].get(cmd)
            got = (flags, mask, handler)
            if want is not None and got != want:
                problems.append(f"{b} 0x{cmd:02x}: table has {fmt(got)}, listing has {fmt(want)}")
    for p in problems:
        print(p)
    print(f"{len(problems)} differences")
    return 1 if problems else 0


def fmt(entry):
    flags, mask, handler = entry
    return f"flags 0x{flags:02x} mask {mask if mask == '-' else hex(mask)} handler {handler}"


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# Writes the seeds of the PGF font fuzzer into fuzz/seeds/pgf/: small fonts from the test fixture
# writer, with row and column bitmaps, shadow glyphs, metric tables and a revision-3 font.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
make_pgf="/usr/bin/python3 $here/../tests/core/oracles/make_pgf.py"
out="$here/seeds/pgf"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
rm -f "$out"/*

/usr/bin/python3 - "$tmp" <<'PY'
import sys
for name, w, h, seed in (('a', 6, 5, 1), ('b', 9, 7, 4), ('c', 3, 12, 7), ('d', 1, 1, 2)):
    px = bytes(((x * 3 + y * 5 + seed + (x * y) % 7) % 16) * 17 for y in range(h) for x in range(w))
    open(f'{sys.argv[1]}/{name}.pgm', 'wb').write(b'P5\n%d %d\n255\n' % (w, h) + px)
PY

cat >"$tmp/rows.json" <<JSON
{"first": 32, "dimension": [[384, 448]], "xadjust": [[64, 64]], "yadjust": [[640, 640]],
 "advance": [[576, 0], [640, 0]], "charMap": [0, 1, 5, 2, 3], "charMapBits": 8, "pointerBits": 16,
 "shadowMapBits": 8,
 "glyphs": [
  {"pgm": "$tmp/a.pgm", "left": 1, "top": 9, "dimension": 0, "xadjust": 0, "yadjust": 0, "advance": 1,
   "shadowId": 0, "shadow": {"pgm": "$tmp/b.pgm", "left": -1, "top": 10}},
  {"pgm": "$tmp/b.pgm", "direction": 2, "encoding": "literals", "advance": 0, "shadowId": 1,
   "shadow": {"pgm": "$tmp/c.pgm", "top": 40}},
  {"pgm": "$tmp/c.pgm", "encoding": "runs", "advance": [512, 0]},
  {"pgm": "$tmp/d.pgm", "left": -3, "top": -2}]}
JSON
$make_pgf font "$tmp/rows.json" "$out/rows-and-columns.pgf"

sed 's/"first": 32,/"first": 32, "name": "Sazanami",/' "$tmp/rows.json" >"$tmp/own.json"
$make_pgf font "$tmp/own.json" "$out/own-metrics.pgf"

cat >"$tmp/rev3.json" <<JSON
{"revision": 3, "rev3A": [[1, 2], [3, 4]], "rev3B": [[5, 6]], "rev3Junk": 65535, "first": 65,
 "glyphs": [{"pgm": "$tmp/b.pgm", "shadowId": 0, "shadow": {"pgm": "$tmp/a.pgm", "top": -20}},
            {"pgm": "$tmp/c.pgm", "direction": 2}]}
JSON
$make_pgf font "$tmp/rev3.json" "$out/revision-3.pgf"

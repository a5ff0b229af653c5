#!/usr/bin/env bash
# Writes the ATRAC header fuzzer's seeds into fuzz/seeds/atrac_header/: RIFF/WAVE and EA3 files
# from tests/core/oracles/make_atrac.py, each behind the fuzzer's 9 bytes (mode byte: 0 RIFF,
# 1 EA3; the buffer size and the EA3 file size, little-endian), with small filler payloads.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
make=$here/../tests/core/oracles/make_atrac.py
out="$here/seeds/atrac_header"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
rm -f "$out"/*.bin

# seed NAME MODE BUFFER-SIZE (0: the file's length) RECIPE
seed() {
  local name=$1 mode=$2 buffer=$3 recipe=$4
  /usr/bin/python3 "$make" "$tmp/$name" "$recipe" >/dev/null
  /usr/bin/python3 - "$tmp/$name" "$out/$name.bin" "$mode" "$buffer" <<'PY'
import struct, sys
src, dst, mode, buffer = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = open(src, "rb").read()
size = buffer or len(data)
open(dst, "wb").write(struct.pack("<BII", mode, size, len(data)) + data)
PY
}

at3='{"fmt":{"codec":"at3","bpf":384,"joint":1}}'
plus='{"fmt":{"codec":"at3plus","bpf":376}}'
seed riff-at3 0 0 "{\"riff\":[$at3,{\"fact\":[5000,0]},{\"data\":4}]}"
seed riff-at3-mono 0 0 '{"riff":[{"fmt":{"codec":"at3","channels":1,"bpf":192}},{"data":3}]}'
seed riff-at3plus-loops 0 0 "{\"riff\":[$plus,{\"fact\":[0,400,300]},{\"smpl\":[[100,2000],[300,900]]},{\"data\":3}]}"
seed riff-streamed 0 1024 "{\"riff\":[$plus,{\"fact\":[0,0]},{\"smpl\":[[100,2000]]},{\"data\":8}]}"
seed riff-list-odd 0 0 "{\"riff\":[$plus,{\"tag\":\"LIST\",\"bytes\":7},{\"data\":2}]}"
seed riff-prefix 0 0 "{\"riff\":[$at3,{\"data\":2}],\"prefix\":20}"
seed riff-fmt-after-data 0 0 "{\"riff\":[{\"data\":1},$plus]}"
seed riff-big-sizes 0 0 "{\"riff\":[$plus,{\"data\":1,\"size\":4000000}],\"riff_size\":4000000}"
seed ea3-at3plus 1 0 '{"ea3":{"codec":1,"params":11310,"tag":0,"frames":3,"bpf":376}}'
seed ea3-at3-tag 1 0 '{"ea3":{"codec":0,"params":139312,"tag":130,"frames":2,"bpf":384}}'
seed ea3-header-only 1 0 '{"ea3":{"codec":1,"params":9239,"tag":16,"frames":0,"bpf":0}}'
echo "wrote $(ls "$out" | wc -l) seeds to $out"

#!/usr/bin/env bash
# Writes the seeds of the media engine fuzzer into fuzz/seeds/media_engine/: short libx264 movies
# behind a PSMF header from the test fixture script, each after the fuzzer's six option bytes
# (ring size / 16, piece size, pixel mode, frame width, destination).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
make_psmf="/usr/bin/python3 $here/../tests/core/oracles/make_psmf.py"
seeds="$here/seeds/media_engine"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$seeds"
rm -f "$seeds"/*

clip() {  # name size frames
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=$2:rate=30000/1001" -frames:v "$3" \
    -c:v libx264 -preset ultrafast -g 4 -pix_fmt yuv420p -f vob "$tmp/$1.vob"
  local w=${2%x*} h=${2#*x}
  $make_psmf "$tmp/$1.psmf" --stream "$tmp/$1.vob" --entry "id=0xE0,w=$w,h=$h"
}
clip small 32x32 8
clip wide 88x48 6
# Ring 0x4000, pieces of 1 + 16 * 64 bytes, RGBA, frame width 48, RAM.
{ printf '\x00\x04\x10\x03\x02\x00'; cat "$tmp/small.psmf"; } >"$seeds/small-rgba-ram.bin"
# Ring 0x8000, pieces of 1 + 32 * 64 bytes, 5551, frame width 96, swizzled video memory.
{ printf '\x00\x08\x20\x01\x05\x02'; cat "$tmp/wide.psmf"; } >"$seeds/wide-5551-swizzled.bin"

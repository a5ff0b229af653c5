#!/usr/bin/env bash
# Writes the seeds of the PSMF module's stream fuzzer into fuzz/seeds/psmf_streams/: four bytes of
# a lookup time (little-endian), then a header from the test fixture script, whole or cut inside
# its stream table or EP map.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
make_psmf="/usr/bin/python3 $here/../tests/core/oracles/make_psmf.py"
seeds="$here/seeds/psmf_streams"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$seeds"
rm -f "$seeds"/*

# seed NAME TIME BYTES: the time word and the first BYTES bytes of $tmp/h.
seed() {
    /usr/bin/python3 -c 'import struct, sys; sys.stdout.buffer.write(struct.pack("<i", int(sys.argv[1])))' "$2" >"$seeds/$1"
    head -c "$3" "$tmp/h" >>"$seeds/$1"
}
$make_psmf "$tmp/h" --entry 'id=0xE0,w=480,h=272,ep=90000:0;93003:4;96006:9' --entry id=0x42 \
  --entry id=0xBD,ch=2,rate=2 --entry id=0xBF,ch=1,rate=1
seed video-audio 94000 2048
seed map-cut 93003 $((0xC2 + 15))
seed table-cut 90000 $((0x82 + 20))
$make_psmf "$tmp/h" --first 0 --entry 'id=0xE0,w=16,h=16,ep=5000:1;8000:2' --entry id=0xFD,w=32,h=32,ep=0:0 \
  --entry 'id=0xE1,w=16,h=16,epoff=2028,epnum=5'
seed three-video 100 2048
$make_psmf "$tmp/h" --entry 'id=0xE0,w=16,h=16,epoff=0xFFFFFFFA,epnum=0xFFFFFFFF'
seed huge-map -1 2048
$make_psmf "$tmp/h" --first 0 --last 0
seed no-streams 0 2048

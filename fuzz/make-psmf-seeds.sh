#!/usr/bin/env bash
# Writes the seeds of the PSMF header and program-stream demultiplexer fuzzers into
# fuzz/seeds/psmf_header/ and fuzz/seeds/mpeg_demux/: headers from the test fixture script, and
# short program streams from FFmpeg (libx264 video, AC-3 in private stream 1) and of ATRAC3plus-style
# frames, each behind the demux fuzzer's six option bytes (buffer length, start position, channel,
# chunk size).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
make_psmf="/usr/bin/python3 $here/../tests/core/oracles/make_psmf.py"
headers="$here/seeds/psmf_header"
demux="$here/seeds/mpeg_demux"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$headers" "$demux"
rm -f "$headers"/* "$demux"/*

head_only() { head -c 2048 "$1" >"$2"; }
$make_psmf "$tmp/a" --entry 'id=0xE0,w=480,h=272,ep=0:0;3003:4;6006:9' --entry id=0xBD,ch=2,rate=2
head_only "$tmp/a" "$headers/video-audio.psmf"
$make_psmf "$tmp/b" --version 0012 --entry 'id=0xE0,w=16,h=16,ep=5:1' --entry id=0x42 --entry id=0xFD,w=32,h=32 \
  --entry 'id=0xE1,w=16,h=16,epoff=2028,epnum=5' --entry id=0xBF
head_only "$tmp/b" "$headers/mixed-ids.psmf"
$make_psmf "$tmp/c" --first 0 --last 0
head_only "$tmp/c" "$headers/no-streams.psmf"

ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x32:rate=30000/1001 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
  -c:a ac3 -b:a 64k -f vob "$tmp/clip.vob"
$make_psmf "$tmp/clip.psmf" --stream "$tmp/clip.vob" --entry id=0xE0,w=64,h=32 --entry id=0xBD,ch=2,rate=2
# Buffer 0x2800, start 2048, any channel, chunks of 1 + 40 * 64 bytes.
{ printf '\x28\x00\x08\x00\xff\x28'; head -c 16384 "$tmp/clip.psmf"; } >"$demux/ac3-vob.bin"

/usr/bin/python3 - "$tmp/atrac.ps" <<'PY'
import struct, sys
def pts(v):
    return bytes([0x21 | ((v >> 29) & 0x0E), (v >> 22) & 0xFF, ((v >> 14) & 0xFE) | 1, (v >> 7) & 0xFF, ((v << 1) & 0xFE) | 1])
def frame(fill):
    return bytes([0x0F, 0xD0, 0x03, 0x01, 0, 0, 0, 0]) + bytes([fill]) * 784
out = b''
for i in range(4):
    body = bytes([0x81, 0x80, 5]) + pts(90000 + 4180 * i) + bytes([0, 0xFF, 0, 0]) + frame(0x10 + i)
    out += b'\x00\x00\x01\xba' + bytes([0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xc3, 0xf8])
    out += b'\x00\x00\x01\xbd' + struct.pack('>H', len(body)) + body
    out += b'\x00\x00\x01\xbe' + struct.pack('>H', 40) + b'\xff' * 40
open(sys.argv[1], 'wb').write(out + bytes(2048))
PY
# Buffer 0x1800, start 0, channel 0, chunks of 1 + 9 * 64 bytes.
{ printf '\x18\x00\x00\x00\x00\x09'; cat "$tmp/atrac.ps"; } >"$demux/atrac-frames.bin"

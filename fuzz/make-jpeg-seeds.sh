#!/usr/bin/env bash
# Writes the JPEG fuzzer's seeds into fuzz/seeds/jpeg/: small real files from cjpeg and jpegtran
# (libjpeg-turbo-progs) made from pictures that ImageMagick draws or takes from the sample textures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
textures=$here/../tests/data/textures
out="$here/seeds/jpeg"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
rm -f "$out"/*.jpg
im=/usr/bin/convert

$im -size 17x9 -seed 1 plasma:red-blue "$tmp/p17x9.ppm"
$im -size 24x16 -seed 2 plasma:green-yellow "$tmp/p24x16.ppm"
$im -size 8x8 gradient:black-white "$tmp/g8.pgm"
$im -size 1x1 xc:orange "$tmp/one.ppm"
$im "$textures/brick.png" -background gray50 -flatten "$tmp/brick.ppm"
$im "$textures/snowball.png" -background gray50 -flatten -colorspace Gray "$tmp/snowball.pgm"

cj() { local name=$1 input=$2; shift 2; cjpeg "$@" "$input" >"$out/$name.jpg"; }
cj grey-8 "$tmp/g8.pgm" -quality 75
cj grey-snowball "$tmp/snowball.pgm" -quality 60 -optimize
cj grey-q5-16bit "$tmp/snowball.pgm" -quality 5
cj grey-restart "$tmp/g8.pgm" -quality 90 -restart 1b
cj one-pixel "$tmp/one.ppm" -quality 80
cj h1v1 "$tmp/p17x9.ppm" -quality 85 -sample 1x1
cj h2v1-restart "$tmp/p17x9.ppm" -quality 70 -sample 2x1 -restart 1
cj h1v2 "$tmp/p24x16.ppm" -quality 80 -sample 1x2
cj h2v2 "$tmp/p17x9.ppm" -quality 75 -sample 2x2
cj h2v2-brick "$tmp/brick.ppm" -quality 50 -sample 2x2 -optimize
cj arithmetic "$tmp/p17x9.ppm" -quality 75 -arithmetic
jpegtran -progressive "$out/grey-snowball.jpg" >"$out/progressive-grey.jpg"
jpegtran -progressive "$out/h2v2-brick.jpg" >"$out/progressive-h2v2.jpg"
jpegtran -progressive -restart 1 "$out/h1v2.jpg" >"$out/progressive-h1v2-restart.jpg"
printf '0,1,2: 0-0, 0, 1;\n0: 1-5, 0, 2;\n1: 1-63, 0, 1;\n2: 1-63, 0, 1;\n0: 6-63, 0, 2;\n0: 1-63, 2, 1;\n0,1,2: 0-0, 1, 0;\n1: 1-63, 1, 0;\n2: 1-63, 1, 0;\n0: 1-63, 1, 0;\n' >"$tmp/scans"
jpegtran -scans "$tmp/scans" "$out/h1v1.jpg" >"$out/progressive-approximation.jpg"
printf '0;\n1;\n2;\n' >"$tmp/separate"
jpegtran -scans "$tmp/separate" "$out/h1v1.jpg" >"$out/sequential-separate-scans.jpg"
$im "$tmp/p17x9.ppm" -colorspace CMYK -quality 70 "$out/cmyk.jpg"
wrjpgcom -comment "a comment" "$out/h2v1-restart.jpg" >"$out/comment.jpg"
ls -l "$out"

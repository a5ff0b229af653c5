#!/usr/bin/env bash
# Whole-process wall time and peak memory of the upscaler next to programs that do the same job:
# ffmpeg's xbr filter for xBRZ and ImageMagick's Mitchell resize for bicubic, plus the default
# hybrid method, and the floor: decoding and re-encoding the tool's own output with its libpng
# calls. Medians of RUNS runs; every run starts from a fresh copy of the input, since the tool
# overwrites it in place.
#
# Needs Debian's ffmpeg, imagemagick and time (for /usr/bin/time).
# Usage: bench/compare.sh [build-dir]   (RUNS=5, INPUT=<textures>/bench-1024.png by default)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$here/build}}
runs=${RUNS:-5}
input=${INPUT:-$here/tests/data/textures/bench-1024.png}

for tool in ffmpeg /usr/bin/convert /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install ffmpeg imagemagick time)" >&2; exit 1; }
done
[ -f "$input" ] || { echo "missing input: $input" >&2; exit 1; }
mkdir -p "$build"
build=$(cd "$build" && pwd)
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build/.compare-build.log" 2>&1 ||
    { cat "$build/.compare-build.log" >&2; exit 1; }
fi
ninja -C "$build" upscale bench_png_floor >"$build/.compare-build.log" 2>&1 ||
  { cat "$build/.compare-build.log" >&2; exit 1; }
upscale=$build/upscale
floor=$build/bench/bench_png_floor

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run NAME COMMAND...: the command runs in $work with a fresh in.png; IN and OUT name its files.
# Appends "wall_seconds peak_kib" per run to $work/NAME.times.
run() {
  local name=$1; shift
  local i
  : >"$work/$name.times"
  for ((i = 0; i < runs; i++)); do
    cp "$input" "$work/in.png"
    rm -f "$work/out.png" "$work/in.png~"
    local start end
    start=$(date +%s%N)
    (cd "$work" && /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt") || {
      echo "$name failed:" >&2; cat "$work/err.txt" >&2; exit 1; }
    end=$(date +%s%N)
    local peak
    peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    echo "$(( (end - start) / 1000 )) $peak" >>"$work/$name.times"
  done
}

median() {  # column number, file
  sort -n -k"$1","$1" "$2" | awk -v c="$1" '{v[NR]=$c} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}

declare -A wall peak
measure() {
  local name=$1; shift
  run "$name" "$@"
  wall[$name]=$(median 1 "$work/$name.times")
  peak[$name]=$(median 2 "$work/$name.times")
}

measure upscale_xbrz "$upscale" --type xbrz --no-deposterize --scale 4 in.png
cp "$work/in.png" "$work/scaled4.png"  # the tool's own 4096 × 4096 output, for the floor
measure ffmpeg_xbr ffmpeg -nostdin -y -v error -i in.png -vf xbr=n=4 -threads 1 out.png
measure upscale_bicubic "$upscale" --type bicubic --no-deposterize --scale 4 in.png
measure convert_mitchell_1t env MAGICK_THREAD_LIMIT=1 /usr/bin/convert in.png -filter Mitchell -resize 400% out.png
measure convert_mitchell /usr/bin/convert in.png -filter Mitchell -resize 400% out.png
measure upscale_hybrid "$upscale" --scale 4 in.png
measure png_floor "$floor" "$work/scaled4.png" out.png

row() {  # label, name, [reference name]
  local ratio="" memratio=""
  if [ -n "${3:-}" ]; then
    ratio=$(awk -v a="${wall[$2]}" -v b="${wall[$3]}" 'BEGIN {printf "%.2f", a / b}')
    memratio=$(awk -v a="${peak[$2]}" -v b="${peak[$3]}" 'BEGIN {printf "%.2f", a / b}')
  fi
  awk -v l="$1" -v w="${wall[$2]}" -v p="${peak[$2]}" -v r="$ratio" -v m="$memratio" \
    'BEGIN {printf "%-52s %9.3f %9.1f %9s %9s\n", l, w / 1e6, p / 1024, r, m}'
}

echo "input: $input ($(/usr/bin/identify -format '%w x %h' "$input")), scale 4, median of $runs runs"
printf '%-52s %9s %9s %9s %9s\n' "program" "wall s" "peak MiB" "x wall" "x mem"
row "upscale --type xbrz --no-deposterize" upscale_xbrz
row "ffmpeg -vf xbr=n=4 -threads 1" ffmpeg_xbr upscale_xbrz
row "upscale --type bicubic --no-deposterize" upscale_bicubic
row "convert -filter Mitchell -resize 400% (1 thread)" convert_mitchell_1t upscale_bicubic
row "convert -filter Mitchell -resize 400% (all threads)" convert_mitchell upscale_bicubic
row "upscale (hybrid, deposterize)" upscale_hybrid
row "floor: decode + encode 4096 x 4096 with libpng" png_floor
echo "x wall, x mem: the other program's median over the upscaler's (above 1: the upscaler is faster / smaller)"

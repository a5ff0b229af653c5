#!/usr/bin/env bash
# Whole-process wall time and peak memory of the upscaler next to programs that do the same job:
# ffmpeg's xbr filter for xBRZ and ImageMagick's Mitchell resize for bicubic. And for every
# method its floor: decoding the input and encoding that method's own output pixels with the
# tool's libpng calls, no scaling in between (bench_png_floor). Each run of a method is followed
# at once by a run of its floor, and the floor ratio is taken run by run, so load from other
# work on the machine falls on both sides alike. Every run starts from a fresh copy of the input,
# since the tool overwrites it in place.
#
# Needs Debian's ffmpeg, imagemagick and time (for /usr/bin/time).
# Usage: bench/compare.sh [build-dir]   (RUNS=5, INPUT=<textures>/bench-1024.png by default)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$here/build}}
runs=${RUNS:-5}
input=${INPUT:-$here/tests/data/textures/bench-1024.png}
scale=4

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

# The methods with the tool's options; hybrid and hybrid_bicubic keep the default deposterize.
methods=(xbrz hybrid bicubic hybrid_bicubic)
declare -A options=(
  [xbrz]="--type xbrz --no-deposterize"
  [hybrid]="--type hybrid"
  [bicubic]="--type bicubic --no-deposterize"
  [hybrid_bicubic]="--type hybrid_bicubic"
)

# once NAME COMMAND...: one run in $work with a fresh in.png; appends "wall_us peak_kib cpu_s"
# (cpu: user + system) to $work/NAME.times.
once() {
  local name=$1; shift
  cp "$input" "$work/in.png"
  rm -f "$work/out.png" "$work/in.png~"
  local start end peak cpu
  start=$(date +%s%N)
  (cd "$work" && /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt") || {
    echo "$name failed:" >&2; cat "$work/err.txt" >&2; exit 1; }
  end=$(date +%s%N)
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  cpu=$(awk -F': ' '/User time|System time/ {t += $2} END {print t}' "$work/time.txt")
  echo "$(( (end - start) / 1000 )) $peak $cpu" >>"$work/$name.times"
}

# Each method's output once (also a warm-up), as raw pixels for its floor.
for m in "${methods[@]}"; do
  once warmup "$upscale" ${options[$m]} --scale $scale in.png
  "$floor" --raw "$work/in.png" "$work/$m.rgba"
done

for ((i = 0; i < runs; i++)); do
  for m in "${methods[@]}"; do
    once "upscale_$m" "$upscale" ${options[$m]} --scale $scale in.png
    once "floor_$m" "$floor" in.png "$work/$m.rgba" $scale out.png
  done
  once ffmpeg_xbr ffmpeg -nostdin -y -v error -i in.png -vf xbr=n=$scale -threads 1 out.png
  once convert_mitchell_1t env MAGICK_THREAD_LIMIT=1 /usr/bin/convert in.png -filter Mitchell -resize $((scale * 100))% out.png
  once convert_mitchell /usr/bin/convert in.png -filter Mitchell -resize $((scale * 100))% out.png
done

median() {  # column number, file
  sort -n -k"$1","$1" "$2" | awk -v c="$1" '{v[NR]=$c} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}

row() {  # label, name, [reference name]
  local w p ratio="" memratio=""
  w=$(median 1 "$work/$2.times")
  p=$(median 2 "$work/$2.times")
  if [ -n "${3:-}" ]; then
    ratio=$(awk -v a="$w" -v b="$(median 1 "$work/$3.times")" 'BEGIN {printf "%.2f", a / b}')
    memratio=$(awk -v a="$p" -v b="$(median 2 "$work/$3.times")" 'BEGIN {printf "%.2f", a / b}')
  fi
  awk -v l="$1" -v w="$w" -v p="$p" -v r="$ratio" -v m="$memratio" \
    'BEGIN {printf "%-52s %9.3f %9.1f %9s %9s\n", l, w / 1e6, p / 1024, r, m}'
}

# ratio_stats METHOD COLUMN: median, min and max over the runs of the method's value in that
# column of its .times over its floor's (the runs pair up: each floor run follows its method's).
ratio_stats() {
  paste -d' ' "$work/upscale_$1.times" "$work/floor_$1.times" | awk -v c="$2" '{print $c / $(c + 3)}' |
    sort -g | awk '{r[NR] = $1}
      END {printf "%8.3f %8.3f %8.3f", (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2, r[1], r[NR]}'
}

echo "input: $input ($(/usr/bin/identify -format '%w x %h' "$input")), scale $scale, median of $runs runs"
printf '%-52s %9s %9s %9s %9s\n' "program" "wall s" "peak MiB" "x wall" "x mem"
row "upscale --type xbrz --no-deposterize" upscale_xbrz
row "ffmpeg -vf xbr=n=$scale -threads 1" ffmpeg_xbr upscale_xbrz
row "upscale --type bicubic --no-deposterize" upscale_bicubic
row "convert -filter Mitchell -resize $((scale * 100))% (1 thread)" convert_mitchell_1t upscale_bicubic
row "convert -filter Mitchell -resize $((scale * 100))% (all threads)" convert_mitchell upscale_bicubic
row "upscale --type hybrid (deposterize)" upscale_hybrid
row "upscale --type hybrid_bicubic (deposterize)" upscale_hybrid_bicubic
for m in "${methods[@]}"; do
  row "floor of $m: decode input, encode its output" "floor_$m"
done
echo "x wall, x mem: the other program's median over the upscaler's (above 1: the upscaler is faster / smaller)"
echo
echo "upscaler time over its floor's, run by run ($runs runs; cpu: user + system, less disturbed by other load)"
printf '%-16s %8s %8s %8s   %8s %8s %8s\n' "method" "wall med" "min" "max" "cpu med" "min" "max"
for m in "${methods[@]}"; do
  printf '%-16s %s   %s\n' "$m" "$(ratio_stats "$m" 1)" "$(ratio_stats "$m" 3)"
done

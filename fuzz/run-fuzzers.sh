#!/usr/bin/env bash
# Builds every fuzz/<name>_fuzzer.cpp with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# and runs each for the given number of seconds (default 60) on its seeds in fuzz/seeds/<name>/,
# all at the same time. Fails when a fuzzer does not build or finds a crash, a leak or a timeout.
#
# A fuzzer may name the library sources it is built with in comment lines, paths relative to the
# repository, globs allowed, and the libraries to link:
#   // fuzz-sources: framework/image/jpeg_*.cpp
#   // fuzz-libs: -lpng -lz
# Without a fuzz-sources line it is built with the image readers and everything they use
# (framework/image, common, platform) and linked with libpng, zlib and pthread.
# fuzz/<name>.dict, when present, is handed to libFuzzer as its dictionary.
# Builds, working corpora and crash inputs go to build-fuzz/ (or $FUZZ_BUILD_DIR).
# Usage: fuzz/run-fuzzers.sh [seconds]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-60}
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
cxx=${FUZZ_CXX:-clang++}
jobs=$(nproc)
default_sources="framework/image/*.cpp common/*.cpp framework/file/*.cpp framework/util/*.cpp
  framework/base/timeutil.cpp platform/*.cpp"
default_libs="-lpng -lz -lpthread"
compile_flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -I$root"
link_flags=(-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
mkdir -p "$out"
shopt -s nullglob

# Every source is compiled once, whichever fuzzers share it (the flags are the same for all),
# through ccache when it is installed; then each fuzzer links its own objects.
launcher=()
command -v ccache >/dev/null && launcher=(ccache)
objects="$out/obj"
mkdir -p "$objects"
object_of() { local rel=${1#"$root"/}; echo "$objects/$(echo "$rel" | tr / _).o"; }

names=()
status=0
declare -A fuzzer_sources fuzzer_libs
all_sources=()
for src in "$here"/*_fuzzer.cpp; do
  name=$(basename "$src" _fuzzer.cpp)
  patterns=$(sed -n 's|^// fuzz-sources:||p' "$src")
  libs=$(sed -n 's|^// fuzz-libs:||p' "$src" | tr '\n' ' ')
  if [ -z "$patterns" ]; then
    patterns=$default_sources
    libs=$default_libs
  fi
  sources=("$src")
  for pattern in $patterns; do
    matches=("$root"/$pattern)
    if [ ${#matches[@]} -eq 0 ]; then
      echo "fuzz $name: no source matches $pattern" >&2
      status=1
      continue 2
    fi
    sources+=("${matches[@]}")
  done
  fuzzer_sources[$name]=$(printf '%s\n' "${sources[@]}")
  fuzzer_libs[$name]=$libs
  all_sources+=("${sources[@]}")
  names+=("$name")
done

echo "== compiling the fuzzers' sources"
log="$out/compile.log"
if ! printf '%s\n' "${all_sources[@]}" | sort -u |
  CXX="${launcher[*]} $cxx" FLAGS=$compile_flags OBJ=$objects ROOT=$root xargs -P "$jobs" -I{} sh -c '
    rel=${1#"$ROOT"/}; exec $CXX $FLAGS -c "$1" -o "$OBJ/$(echo "$rel" | tr / _).o"' sh {} >"$log" 2>&1; then
  cat "$log" >&2
  echo "fuzz: sources FAILED to compile" >&2
  exit 1
fi

built=()
for name in "${names[@]}"; do
  echo "== linking $name fuzzer"
  objs=()
  while IFS= read -r src; do objs+=("$(object_of "$src")"); done <<<"${fuzzer_sources[$name]}"
  # shellcheck disable=SC2086 # the libraries are separate words
  if ! $cxx "${link_flags[@]}" "${objs[@]}" ${fuzzer_libs[$name]} -o "$out/$name" >"$out/$name.build.log" 2>&1; then
    cat "$out/$name.build.log" >&2
    echo "fuzz $name: FAILED to build" >&2
    status=1
    continue
  fi
  built+=("$name")
done
names=("${built[@]}")

pids=()
for name in "${names[@]}"; do
  seeds="$here/seeds/$name"
  corpus="$out/corpus/$name"
  mkdir -p "$corpus" "$out/artifacts/$name"
  dict=()
  [ -f "$here/$name.dict" ] && dict=(-dict="$here/$name.dict")
  dirs=("$corpus")
  if [ -d "$seeds" ]; then
    dirs+=("$seeds")
  else
    echo "fuzz $name: no seeds in $seeds, starting from nothing" >&2
  fi
  echo "== running $name fuzzer for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$out/$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$name/" "${dict[@]}" "${dirs[@]}" >"$out/$name.log" 2>&1 &
  pids+=($!)
done

for i in "${!names[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log")
    echo "fuzz $name: clean, ${runs:-?} inputs in ${seconds}s"
  else
    echo "fuzz $name: FAILED (log: $out/$name.log, inputs: $out/artifacts/$name/)" >&2
    tail -n 60 "$out/$name.log" >&2
    status=1
  fi
done
exit $status

#!/usr/bin/env bash
# Regenerates the README's pictures in docs/images/: for each scaling method, a sample sprite
# enlarged x4 by the tool itself, shown beside the source (enlarged by plain pixel repetition),
# with and without deposterize. Needs ImageMagick (installed by scripts/deps.sh test).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sprite=$here/tests/data/textures/snowball.png
out=$here/docs/images
"$here/scripts/deps.sh" test
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
convert=/usr/bin/convert
# -strip and a fixed PNG layout keep the files the same from run to run.
save() { "$convert" "$@" -strip -define png:exclude-chunks=date,time "PNG32:$out/$name.png"; }

"$convert" "$sprite" -filter point -resize 400% "$tmp/source.png"
for method in xbrz hybrid bicubic hybrid_bicubic; do
  for deposterize in on off; do
    cp "$sprite" "$tmp/$method-$deposterize.png"
    flags=(--type "$method" --scale 4)
    [ "$deposterize" = off ] && flags+=(--no-deposterize)
    "$here/upscale" "${flags[@]}" "$tmp/$method-$deposterize.png"
  done
  name=$method
  save "$tmp/source.png" "$tmp/$method-off.png" "$tmp/$method-on.png" -background none -splice 8x0 +append -chop 8x0
  echo "$out/$name.png"
done

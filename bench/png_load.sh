#!/bin/sh
# PNG against PNM, side by side in one interleaved run per image: a load to
# PNG against a load to PNM, the PNG's size against libpng's default writer
# (pnmtopng -force), and a save from the PNG against a save from the PNM,
# with the PNG reader's own decoder and with libpng alone
# (EPSFILTER_PNG_READER=libpng), and from pnmtopng's PNG (one zlib stream,
# no sync flushes: inflated in order).  Given a second build, its load to
# PNG is timed in the same run.
#   bench/png_load.sh [BUILD] [SIDE] [BASE_BUILD]   (defaults: build, 4096)
# Images: a noisy one (a diagonal ramp with full-scale noise over it), a
# smooth one (ppmforge clouds, RGB), a photograph-like one (the clouds with
# sensor-like noise of 0 to 7 levels on each channel), and noise.
set -eu
build=${1:-build}
side=${2:-4096}
base=${3:-}
runs=${RUNS:-9}
tool="$build/bin/epsfilter"
alternate="$build/bench/alternate"
[ -x "$alternate" ] || { echo "png_load: build $alternate first" >&2; exit 1; }
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
pgmramp -diagonal "$side" "$side" > "$d/ramp.pgm"
# Seeded: the same images every run.
pgmnoise -randomseed 1 "$side" "$side" | pamarith -add - "$d/ramp.pgm" 2>/dev/null |
  pamdepth 255 > "$d/noisy.pgm"
pgmnoise -randomseed 2 "$side" "$side" > "$d/noise.pgm"
ppmforge -clouds -seed 1 -width "$side" -height "$side" > "$d/clouds.ppm" 2>/dev/null
seed=3
for c in r g b; do
  pgmnoise -randomseed $seed "$side" "$side" | pamfunc -divisor 32 > "$d/$c.pgm"
  seed=$((seed + 1))
done
rgb3toppm "$d/r.pgm" "$d/g.pgm" "$d/b.pgm" | pamarith -add "$d/clouds.ppm" - > "$d/photo.ppm"
rm -f "$d/r.pgm" "$d/g.pgm" "$d/b.pgm" "$d/ramp.pgm"
# The medians of a run, in ms, one a command, in order: the commands
# taken in turn (bench/alternate), so that the machine's slow spells fall on
# each alike.
medians() {
  "$alternate" -r "$runs" -w 1 -x "$d/out.png $d/out.pgm $d/out.ppm $d/out.eps" "$@" |
    awk '{printf "%.1f ", $1}'
}
ratio() { echo "$1 / $2" | bc -l | awk '{printf "%.2f", $1}'; }
uptime
printf '%-7s %8s %8s %6s' image pnm_ms png_ms ratio
[ -n "$base" ] && printf ' %8s %6s' base_ms ratio
printf ' %10s %10s %6s %9s %9s %6s %9s %9s\n' png_bytes libpng size save_pnm save_png ratio \
  by_libpng from_ref
for name in photo noisy clouds noise; do
  src=$(ls "$d/$name".p?m)
  ext=${src##*.}
  "$tool" save -q "$src" "$d/$name.eps"
  set -- "$tool load $d/$name.eps $d/out.$ext" "$tool load $d/$name.eps $d/out.png"
  [ -n "$base" ] && set -- "$@" "$base/bin/epsfilter load $d/$name.eps $d/out.png"
  # shellcheck disable=SC2046
  set -- $(medians "$@")
  pnm=$1 png=$2 old=${3:-}
  "$tool" load "$d/$name.eps" "$d/$name.png"
  # -force: the same colour type as ours (no palette chosen for few colours).
  pnmtopng -force "$src" > "$d/ref.png" 2>/dev/null
  ours=$(wc -c < "$d/$name.png")
  ref=$(wc -c < "$d/ref.png")
  # shellcheck disable=SC2046
  set -- $(medians "$tool save -q $src $d/out.eps" "$tool save -q $d/$name.png $d/out.eps" \
    "env EPSFILTER_PNG_READER=libpng $tool save -q $d/$name.png $d/out.eps" \
    "$tool save -q $d/ref.png $d/out.eps")
  printf '%-7s %8s %8s %6s' "$name" "$pnm" "$png" "$(ratio "$png" "$pnm")"
  [ -n "$base" ] && printf ' %8s %6s' "$old" "$(ratio "$old" "$pnm")"
  printf ' %10s %10s %6.3f %9s %9s %6s %9s %9s\n' "$ours" "$ref" "$(echo "$ours / $ref" | bc -l)" \
    "$1" "$2" "$(ratio "$2" "$1")" "$3" "$4"
done
uptime

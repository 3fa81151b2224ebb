#!/bin/sh
# Load to PNG against load to PNM, and the PNG's size against libpng's
# default writer (pnmtopng -force), at one size: medians of hyperfine runs.
#   bench/png_load.sh [BUILD] [SIDE]     (defaults: build, 4096)
# Images: a photographic-like one (a diagonal ramp with noise over it), a
# smooth one (ppmforge clouds, RGB) and noise.
set -eu
build=${1:-build}
side=${2:-4096}
runs=${RUNS:-7}
tool="$build/bin/epsfilter"
command -v hyperfine >/dev/null || { echo "png_load: hyperfine is needed" >&2; exit 1; }
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
pgmramp -diagonal "$side" "$side" > "$d/ramp.pgm"
pgmnoise "$side" "$side" | pamarith -add - "$d/ramp.pgm" 2>/dev/null | pamdepth 255 > "$d/photo.pgm"
pgmnoise "$side" "$side" > "$d/noise.pgm"
ppmforge -clouds -width "$side" -height "$side" > "$d/clouds.ppm" 2>/dev/null
median() {  # command: prints the median in ms
  hyperfine -N -w 1 -r "$runs" --prepare "rm -f $d/out.png $d/out.pgm $d/out.ppm" \
    --export-json "$d/t.json" "$1" >/dev/null 2>&1
  sed -n 's/.*"median": *\([0-9.e-]*\).*/\1/p' "$d/t.json" | head -1 | awk '{printf "%.1f", $1 * 1000}'
}
printf '%-7s %10s %10s %6s %12s %12s %6s\n' image pnm_ms png_ms ratio png_bytes libpng_bytes size
for name in photo clouds noise; do
  src=$(ls "$d/$name".p?m)
  ext=${src##*.}
  "$tool" save -q "$src" "$d/$name.eps"
  pnm=$(median "$tool load $d/$name.eps $d/out.$ext")
  png=$(median "$tool load $d/$name.eps $d/out.png")
  # -force: the same colour type as ours (no palette chosen for few colours).
  pnmtopng -force "$src" > "$d/ref.png" 2>/dev/null
  ours=$(wc -c < "$d/out.png")
  ref=$(wc -c < "$d/ref.png")
  printf '%-7s %10s %10s %6.2f %12s %12s %6.3f\n' "$name" "$pnm" "$png" \
    "$(echo "$png / $pnm" | bc -l)" "$ours" "$ref" "$(echo "$ours / $ref" | bc -l)"
done

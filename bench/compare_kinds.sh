#!/usr/bin/env bash
# Whole-process saves of a colour photograph against pnmtops, medians of
# several runs, side by side on the same PPM (ppmforge's planet, a smooth
# picture with the statistics of a photograph):
#   epsfilter save IN.ppm OUT.eps                   pnmtops -noturn -nocenter -equalpixels
#   epsfilter save --compress flate IN.ppm OUT.eps  the same with -psfilter -flate -ascii85
# and the peak memory of each save of ours at two heights, to show it flat.
# Usage: bench/compare_kinds.sh [BUILD_DIR] [SIDE] [RUNS]
set -euo pipefail
build=${1:-build}
side=${2:-4096}
runs=${3:-7}
tool="$build/bin/epsfilter"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ppmforge -seed 7 -width "$side" -height "$side" > "$work/in.ppm" 2>/dev/null

clean() { rm -f "$work"/*.eps; }
# shellcheck source=bench/timing.sh
source "$(dirname "$0")/timing.sh"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", a / b}'; }

hex_ours=$(median "$tool" save -q "$work/in.ppm" "$work/ours.eps")
hex_theirs=$(median sh -c "pnmtops -noturn -nocenter -equalpixels '$work/in.ppm' > '$work/theirs.eps'")
flate_ours=$(median "$tool" save -q --compress flate "$work/in.ppm" "$work/ours.eps")
flate_theirs=$(median sh -c "pnmtops -noturn -nocenter -equalpixels -psfilter -flate -ascii85 '$work/in.ppm' > '$work/theirs.eps'")

"$tool" save -q --compress flate "$work/in.ppm" "$work/ours.eps"
pnmtops -noturn -nocenter -equalpixels -psfilter -flate -ascii85 "$work/in.ppm" > "$work/theirs.eps" 2>/dev/null
flate_size=$(stat -c %s "$work/ours.eps")
flate_theirs_size=$(stat -c %s "$work/theirs.eps")

printf 'image %sx%s RGB, median of %s runs, %s cores\n' "$side" "$side" "$runs" "$(nproc)"
printf 'hex save:   epsfilter %.3f s, pnmtops %.3f s: %sx faster\n' "$hex_ours" "$hex_theirs" "$(ratio "$hex_theirs" "$hex_ours")"
printf 'flate save: epsfilter %.3f s, pnmtops %.3f s: %sx faster (%s against %s bytes)\n' \
  "$flate_ours" "$flate_theirs" "$(ratio "$flate_theirs" "$flate_ours")" "$flate_size" "$flate_theirs_size"

# Peak memory at two heights: the same width, four times the rows.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
ppmforge -seed 3 -width "$side" -height $((side / 4)) > "$work/short.ppm" 2>/dev/null
ppmforge -seed 3 -width "$side" -height "$side" > "$work/tall.ppm" 2>/dev/null
for args in "" "--compress rle" "--compress flate" "--compress flate --preview tiff --preview-size 512" "--preview tiff"; do
  rm -f "$work"/*.eps
  # shellcheck disable=SC2086
  short=$(peak "$tool" save -q $args "$work/short.ppm" "$work/short.eps")
  # shellcheck disable=SC2086
  tall=$(peak "$tool" save -q $args "$work/tall.ppm" "$work/tall.eps")
  printf 'peak memory, save %-52s %sx%s: %6s KiB, %sx%s: %6s KiB\n' "${args:-(hex)}" \
    "$side" $((side / 4)) "$short" "$side" "$side" "$tall"
done

#!/usr/bin/env bash
# Whole-process comparisons with the field's tools, medians of several runs:
#   epsfilter save IN.pgm OUT.eps  against  pnmtops -noturn -nocenter -equalpixels
#   epsfilter load IN.eps OUT.pgm  against  Ghostscript rendering the same file
# Usage: bench/compare.sh [BUILD_DIR] [SIDE] [RUNS]
set -euo pipefail
build=${1:-build}
side=${2:-4096}
runs=${3:-5}
tool="$build/bin/epsfilter"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pgmnoise "$side" "$side" > "$work/in.pgm" 2>/dev/null

clean() { rm -f "$work/ours.eps" "$work/pnmtops.eps" "$work/back.pgm" "$work/gs.pgm"; }
# shellcheck source=bench/timing.sh
source "$(dirname "$0")/timing.sh"

save_ours=$(median "$tool" save -q "$work/in.pgm" "$work/ours.eps")
save_pnmtops=$(median sh -c "pnmtops -noturn -nocenter -equalpixels '$work/in.pgm' > '$work/pnmtops.eps'")
"$tool" save -q "$work/in.pgm" "$work/input.eps" > /dev/null
load_ours=$(median "$tool" load -q "$work/input.eps" "$work/back.pgm")
load_gs=$(median gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=pgmraw -r57.6 -o "$work/gs.pgm" "$work/input.eps")

printf 'image %sx%s 8-bit, median of %s runs\n' "$side" "$side" "$runs"
printf 'save: epsfilter %.3f s, pnmtops %.3f s, %.1fx faster\n' "$save_ours" "$save_pnmtops" "$(awk -v a="$save_pnmtops" -v b="$save_ours" 'BEGIN {print a / b}')"
printf 'load: epsfilter %.3f s, ghostscript %.3f s, %.1fx faster\n' "$load_ours" "$load_gs" "$(awk -v a="$load_gs" -v b="$load_ours" 'BEGIN {print a / b}')"

#!/usr/bin/env bash
# Whole-process save and load against the minimal program (bench/ideal.cpp)
# and the field's tools, side by side in one run, medians by hyperfine:
#   save IN.pgm OUT.eps: epsfilter, ideal; at 256 x 256 also pnmtops and tiff2ps
#   load IN.eps OUT.pgm: epsfilter, ideal; at 256 x 256 also Ghostscript
#
#   bash bench/ratios.sh [BUILD_DIR] [SIDE...]      (sides: 256 1024 4096 16000)
#
# OTHER=DIR times DIR/bin/epsfilter as well (another build, for a before and
# after); RUNS=N sets the runs of every size; the input is noise (pgmnoise),
# PHOTO=1 makes a smooth image instead (pgmramp with noise over it).
# Every output is removed before each run, so each run creates its file.
set -euo pipefail
build=${1:-build}
shift || true
sides=("$@")
[ ${#sides[@]} -gt 0 ] || sides=(256 1024 4096 16000)
tool="$build/bin/epsfilter"
ideal="$build/bench/ideal"
other=${OTHER:+$OTHER/bin/epsfilter}
work=$(mktemp -d "${TMPDIR:-/tmp}/epsfilter-ratios.XXXXXX")
trap 'rm -rf "$work"' EXIT

runsFor() {
  if [ -n "${RUNS:-}" ]; then echo "$RUNS"; return; fi
  case $1 in
    256) echo 200 ;; 1024) echo 60 ;; 4096) echo 15 ;; *) echo 5 ;;
  esac
}

# The median in milliseconds of a command: median NAME PREPARE COMMAND.
# Run without a shell; shmedian runs it by one, for a command that needs a
# redirection, and hyperfine takes the shell's own start off the times.
median() {
  hyperfine -N --style none --warmup 3 --runs "$runs" --prepare "$2" \
    --export-json "$work/$1.json" "$3" > /dev/null 2> "$work/$1.err" || { cat "$work/$1.err" >&2; exit 1; }
  jq '.results[0].median * 1000' "$work/$1.json"
}
shmedian() {
  hyperfine --style none --warmup 3 --runs "$runs" --prepare "$2" \
    --export-json "$work/$1.json" "$3" > /dev/null 2> "$work/$1.err" || { cat "$work/$1.err" >&2; exit 1; }
  jq '.results[0].median * 1000' "$work/$1.json"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf '%-6s %-5s %-11s %9.3f ms  %s\n' "$@"; }
# One program's row beside epsfilter's ($ours): versus OP PROGRAM TIMER PREPARE COMMAND
versus() {
  local t
  t=$($3 "$1-$2" "$4" "$5")
  row "$side" "$1" "$2" "$t" "$(ratio "$t" "$ours")"
}

printf '%-6s %-5s %-11s %12s  %s\n' side op program median 'ratio to epsfilter'
for side in "${sides[@]}"; do
  runs=$(runsFor "$side")
  d="$work/$side"
  mkdir -p "$d"
  if [ -n "${PHOTO:-}" ]; then
    pgmramp -diagonal "$side" "$side" > "$d/ramp.pgm"
    pgmnoise "$side" "$side" | pamarith -add - "$d/ramp.pgm" 2>/dev/null |
      pamdepth 255 > "$d/in.pgm" || cp "$d/ramp.pgm" "$d/in.pgm"
  else
    pgmnoise "$side" "$side" > "$d/in.pgm"
  fi
  out="$d/out.eps"
  clean="rm -f $out $d/ideal.eps $d/pnmtops.eps $d/tiff2ps.eps"

  # The two must write the same file, or the comparison means nothing.
  "$tool" save -q "$d/in.pgm" "$d/ref.eps"
  "$ideal" save "$d/in.pgm" "$d/ideal.eps"
  cmp -s "$d/ref.eps" "$d/ideal.eps" || { echo "ratios: ideal save differs" >&2; exit 1; }
  rm -f "$d/ideal.eps"

  ours=$(median save "$clean" "$tool save -q $d/in.pgm $out")
  row "$side" save epsfilter "$ours" 1
  [ -z "$other" ] || versus save other median "$clean" "$other save -q $d/in.pgm $out"
  versus save ideal median "$clean" "$ideal save $d/in.pgm $d/ideal.eps"
  if [ "$side" = 256 ]; then
    versus save pnmtops shmedian "$clean" \
      "pnmtops -noturn -nocenter -equalpixels $d/in.pgm > $d/pnmtops.eps"
    pamtotiff "$d/in.pgm" > "$d/in.tif" 2>/dev/null
    versus save tiff2ps shmedian "$clean" "tiff2ps -e $d/in.tif > $d/tiff2ps.eps"
  fi

  back="$d/back.pgm"
  clean="rm -f $back $d/ideal.pgm $d/gs.pgm"
  "$ideal" load "$d/ref.eps" "$d/ideal.pgm"
  cmp -s "$d/in.pgm" "$d/ideal.pgm" || { echo "ratios: ideal load differs" >&2; exit 1; }
  ours=$(median load "$clean" "$tool load -q $d/ref.eps $back")
  row "$side" load epsfilter "$ours" 1
  [ -z "$other" ] || versus load other median "$clean" "$other load -q $d/ref.eps $back"
  versus load ideal median "$clean" "$ideal load $d/ref.eps $d/ideal.pgm"
  [ "$side" != 256 ] || versus load ghostscript median "$clean" \
    "gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=pgmraw -r57.6 -o $d/gs.pgm $d/ref.eps"
  rm -rf "$d"
done

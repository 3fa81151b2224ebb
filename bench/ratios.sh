#!/usr/bin/env bash
# Whole-process save and load against the minimal program (bench/ideal.cpp)
# and the field's tools, side by side in one run, interleaved by bench/alternate:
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
alternate="$build/bench/alternate"
other=${OTHER:+$OTHER/bin/epsfilter}
work=$(mktemp -d "${TMPDIR:-/tmp}/epsfilter-ratios.XXXXXX")
trap 'rm -rf "$work"' EXIT

runsFor() {
  if [ -n "${RUNS:-}" ]; then echo "$RUNS"; return; fi
  case $1 in
    256) echo 200 ;; 1024) echo 60 ;; 4096) echo 15 ;; *) echo 5 ;;
  esac
}

# One interleaved run of commands (bench/alternate: each command once a
# round, the order rotated every round), its rows as "side op program
# median ratio": group OP CLEAN NAME COMMAND [NAME COMMAND...], the first
# command epsfilter's, the ratio each one's median over epsfilter's.
group() {
  local op=$1 clean=$2
  shift 2
  local names=() commands=()
  while [ $# -gt 0 ]; do names+=("$1"); commands+=("$2"); shift 2; done
  "$alternate" -r "$runs" -w 3 -x "$clean" "${commands[@]}" > "$work/group.txt" ||
    exit 1
  local i=0 median ratio rest
  while read -r median ratio rest; do
    row "$side" "$op" "${names[$i]}" "$median" "$ratio"
    i=$((i + 1))
  done < "$work/group.txt"
}
row() { printf '%-6s %-5s %-11s %9.3f ms  %s\n' "$@"; }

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
  clean="$out $d/ideal.eps $d/pnmtops.eps $d/tiff2ps.eps"

  # The two must write the same file, or the comparison means nothing.
  "$tool" save -q "$d/in.pgm" "$d/ref.eps"
  "$ideal" save "$d/in.pgm" "$d/ideal.eps"
  cmp -s "$d/ref.eps" "$d/ideal.eps" || { echo "ratios: ideal save differs" >&2; exit 1; }
  rm -f "$d/ideal.eps"

  set -- epsfilter "$tool save -q $d/in.pgm $out"
  [ -z "$other" ] || set -- "$@" other "$other save -q $d/in.pgm $out"
  set -- "$@" ideal "$ideal save $d/in.pgm $d/ideal.eps"
  if [ "$side" = 256 ]; then
    pamtotiff "$d/in.pgm" > "$d/in.tif" 2>/dev/null
    set -- "$@" pnmtops "pnmtops -noturn -nocenter -equalpixels $d/in.pgm > $d/pnmtops.eps" \
      tiff2ps "tiff2ps -e $d/in.tif > $d/tiff2ps.eps"
  fi
  group save "$clean" "$@"

  back="$d/back.pgm"
  clean="$back $d/ideal.pgm $d/gs.pgm"
  "$ideal" load "$d/ref.eps" "$d/ideal.pgm"
  cmp -s "$d/in.pgm" "$d/ideal.pgm" || { echo "ratios: ideal load differs" >&2; exit 1; }
  set -- epsfilter "$tool load -q $d/ref.eps $back"
  [ -z "$other" ] || set -- "$@" other "$other load -q $d/ref.eps $back"
  set -- "$@" ideal "$ideal load $d/ref.eps $d/ideal.pgm"
  [ "$side" != 256 ] || set -- "$@" ghostscript \
    "gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=pgmraw -r57.6 -o $d/gs.pgm $d/ref.eps"
  group load "$clean" "$@"
  rm -rf "$d"
done

#!/usr/bin/env bash
# Whole-process figures of the epsfilter tool:
#  1. peak resident memory of `epsfilter save` from a SIZE x SIZE 8-bit PNG
#     and of `epsfilter load` of the result to PNG (goal: under 64 MiB each
#     for 16000 x 16000), measured by /usr/bin/time -v;
#  2. a batch of COUNT small EPS files through `epsfilter load -o DIR`, files
#     per second with -j 1 and with -j (one job a core), medians of 5 runs;
#     then the same held to two cores (taskset -c 0,1) with -j 1 and -j 2.
#
#   bash bench/bench_host_tool.sh BUILD_DIR [SIZE] [COUNT]     (COUNT: 500)
#
# Needs netpbm (pgmramp, pnmtopng) to make the source image and GNU time.
set -euo pipefail
build=${1:-build}
size=${2:-16000}
count=${3:-500}
tool="$build/bin/epsfilter"
work=$(mktemp -d "${TMPDIR:-/tmp}/epsfilter-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

peak() {  # peak resident set of a command, in KiB
  /usr/bin/time -v "$@" 2> "$work/time.txt" >/dev/null || { cat "$work/time.txt" >&2; exit 1; }
  awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"
}
seconds() {  # wall-clock seconds of a command
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "== memory: ${size} x ${size} 8-bit grey"
pgmramp -diagonal "$size" "$size" | pnmtopng -compression 1 > "$work/big.png"
save_kib=$(peak "$tool" save -q "$work/big.png" "$work/big.eps")
load_kib=$(peak "$tool" load -q "$work/big.eps" "$work/back.png")
echo "save PNG -> EPS: peak RSS $(mib "$save_kib") MiB (EPS of $(stat -c %s "$work/big.eps") bytes)"
echo "load EPS -> PNG: peak RSS $(mib "$load_kib") MiB"
rm -f "$work/big.png" "$work/big.eps" "$work/back.png"

echo "== batch: $count EPS files of 256 x 256"
mkdir -p "$work/in"
pgmramp -diagonal 256 256 | pnmtopng > "$work/small.png"
"$tool" save -q "$work/small.png" "$work/in/f0.eps"
for i in $(seq 1 $((count - 1))); do cp "$work/in/f0.eps" "$work/in/f$i.eps"; done
cores=$(nproc)
# batch PIN JOBS: the median of 5 runs, as files per second and the ratio
# to the first run of its group ($base).
batch() {
  local pin=$1 jobs=$2 times=() t
  for run in 1 2 3 4 5; do
    rm -rf "$work/out"
    # shellcheck disable=SC2086
    times+=("$(seconds $pin "$tool" load -q -j "$jobs" -o "$work/out" "$work/in"/*.eps)")
  done
  t=$(printf '%s\n' "${times[@]}" | sort -g | sed -n 3p)  # the median of 5
  [ -n "${base:-}" ] || base=$t
  awk -v p="${pin:-all cores}" -v j="$jobs" -v n="$count" -v t="$t" -v b="$base" \
    'BEGIN { printf "%-18s load -j %-3s %8.1f files/s (median of 5 runs: %.3f s, %.2f times -j 1)\n", p, j, n / t, t, b / t }'
}
base=
for jobs in 1 "$cores"; do batch "" "$jobs"; done
if command -v taskset > /dev/null && [ "$cores" -ge 2 ]; then
  base=
  for jobs in 1 2; do batch "taskset -c 0,1" "$jobs"; done
fi

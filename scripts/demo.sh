#!/usr/bin/env bash
# The demo run by `make demo`: saves the bundled sample as EPS with the
# epsfilter tool of the build folder given, and shows what it wrote.
#   bash scripts/demo.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
tool="$build/bin/epsfilter"
sample="$root/samples/sample.pgm"
out="$build/demo"
mkdir -p "$out"

if [ ! -x "$tool" ]; then
  echo "demo: $tool is missing; build first (make build)" >&2
  exit 1
fi

echo "== epsfilter save: $sample -> $out/sample.eps"
"$tool" save --force "$sample" "$out/sample.eps"
size=$(wc -c < "$out/sample.eps")
echo "wrote $out/sample.eps ($size bytes); its header and prolog:"
head -n 19 "$out/sample.eps" | tr -d '\r' | sed 's/^/    /'
echo "    ... $(( $(wc -l < "$out/sample.eps") - 21 )) lines of hex rows ..."
tail -n 2 "$out/sample.eps" | tr -d '\r' | sed 's/^/    /'

#!/usr/bin/env bash
# The demo run by `make demo`: saves the bundled sample as EPS with the
# epsfilter tool of the build folder given, shows what it wrote, describes
# the result and loads it back.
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

echo
echo "== epsfilter info: $out/sample.eps"
"$tool" info "$out/sample.eps"

echo
echo "== epsfilter load: $out/sample.eps -> $out/sample-back.pgm"
"$tool" load --force "$out/sample.eps" "$out/sample-back.pgm"
if cmp -s <(tail -c +14 "$sample") <(tail -c +14 "$out/sample-back.pgm"); then
  echo "loaded back: the pixels equal the sample's, byte for byte"
else
  echo "loaded back: the pixels DIFFER from the sample's" >&2
  exit 1
fi

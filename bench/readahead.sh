#!/usr/bin/env bash
# The kernel's read-ahead (kernel/readahead.cpp), whole process, this build
# against another build of the tool, side by side in one hyperfine run:
#   loads of a SIDE x SIDE RGB image written by
#     pnmtops -noturn -nocenter -equalpixels -dpi 72   (hex data)
#     tiff2ps -e -2 of a one-strip TIFF                (ASCII85 data)
#   where the read-ahead starts, and a 256 x 256 load, save and info, where
#   it must not (the file is under its threshold) and must cost nothing;
#   then batches of 15 pnmtops loads at 4 and at 15 jobs (with a job a core
#   the rings must stay off: no core is idle for them).
# The loads' outputs of both builds are compared byte for byte.
# Usage: bench/readahead.sh BUILD_DIR OTHER_EPSFILTER [SIDE] [RUNS]
set -euo pipefail
build=${1:?usage: bench/readahead.sh BUILD_DIR OTHER_EPSFILTER [SIDE] [RUNS]}
other=${2:?usage: bench/readahead.sh BUILD_DIR OTHER_EPSFILTER [SIDE] [RUNS]}
side=${3:-4096}
runs=${4:-30}
tool="$(cd "$build" && pwd)/bin/epsfilter"
python=/usr/bin/python3   # Debian's, with python3-pil
here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for program in "$tool" "$other" hyperfine pnmtops tiff2ps tiffcp "$python"; do
  command -v "$program" > /dev/null || { echo "readahead: $program is missing" >&2; exit 1; }
done
other=$(command -v "$other")
case $other in /*) ;; *) other="$PWD/$other" ;; esac

# The producers tests' smooth colour picture, large and small: pairs of a
# side and a file to save it in.
"$python" -c '
import sys
sys.path.insert(0, sys.argv[1])
import sources
from PIL import Image
for side, path in zip(sys.argv[2::2], sys.argv[3::2]):
    Image.fromarray(sources.rgb(int(side), int(side))).save(path)
' "$here/../tests/producers" "$side" "$work/in.ppm" "$side" "$work/in.tif" 256 "$work/small.ppm"
pnmtops -noturn -nocenter -equalpixels -dpi 72 "$work/in.ppm" > "$work/pnmtops.eps" 2> /dev/null
tiffcp -r "$side" "$work/in.tif" "$work/strip.tif"
tiff2ps -e -2 "$work/strip.tif" > "$work/tiff2ps.eps"
pnmtops -noturn -nocenter -equalpixels -dpi 72 "$work/small.ppm" > "$work/small.eps" 2> /dev/null

for name in pnmtops tiff2ps small; do
  "$tool" load -q -f "$work/$name.eps" "$work/a.ppm"
  "$other" load -q -f "$work/$name.eps" "$work/b.ppm"
  cmp -s "$work/a.ppm" "$work/b.ppm" || { echo "readahead: $name loads differ" >&2; exit 1; }
done

echo "machine: $(uptime)"
cd "$work"
for name in pnmtops tiff2ps small; do
  hyperfine -N --warmup 3 --runs "$runs" --prepare 'rm -f o.ppm' \
    -n "this build: load $name" "$tool load -q -f $name.eps o.ppm" \
    -n "other:      load $name" "$other load -q -f $name.eps o.ppm"
done
hyperfine -N --warmup 3 --runs "$runs" --prepare 'rm -f o.eps' \
  -n "this build: save 256" "$tool save -q -f small.ppm o.eps" \
  -n "other:      save 256" "$other save -q -f small.ppm o.eps"
hyperfine -N --warmup 3 --runs "$runs" \
  -n "this build: info" "$tool info pnmtops.eps" \
  -n "other:      info" "$other info pnmtops.eps"
mkdir batch out
for i in $(seq -w 1 15); do ln -s "$work/pnmtops.eps" "batch/p$i.eps"; done
for jobs in 4 15; do
  # (Each run replaces the outputs of the one before.)
  hyperfine -N --warmup 1 --runs "$(( (runs + 2) / 3 ))" \
    -n "this build: batch of 15 at -j $jobs" "$tool load -q -f -t ppm -j $jobs -o out $(echo batch/*.eps)" \
    -n "other:      batch of 15 at -j $jobs" "$other load -q -f -t ppm -j $jobs -o out $(echo batch/*.eps)"
done
echo "machine: $(uptime)"

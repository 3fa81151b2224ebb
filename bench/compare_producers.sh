#!/usr/bin/env bash
# Whole-process load of outside producers' EPS files: epsfilter against
# Ghostscript rendering the same file at its own resolution (the resolution
# that maps the BoundingBox to the image's pixels), for a SIDE x SIDE RGB
# image written by
#   pnmtops -noturn -nocenter -equalpixels -dpi 72   (hex data)
#   tiff2ps -e -2 of a one-strip TIFF                (ASCII85 data; tiff2ps
#                                                     repeats a one-row image,
#                                                     /im_h 1, for every row,
#                                                     and the evaluator joins
#                                                     those bands into one
#                                                     image)
#   cairo's EPS surface at level 3                    (ASCII85 + Flate data)
# The two are timed in turn by the build's bench/alternate, else each with
# hyperfine where it is installed, else by RUNS runs and their median.  A file the tool cannot read yet is said so and timed for
# Ghostscript alone: the script reports what it measures and never fails on
# that.
# Usage: bench/compare_producers.sh [BUILD_DIR] [SIDE] [RUNS]
set -euo pipefail
build=${1:-build}
side=${2:-4096}
runs=${3:-5}
tool="$(cd "$build" && pwd)/bin/epsfilter"
alternate="$(cd "$build" && pwd)/bench/alternate"   # the two taken in turn, where built
python=/usr/bin/python3   # Debian's, with python3-numpy, -pil and -cairo
here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for program in "$tool" gs pnmtops tiff2ps tiffcp "$python"; do
  command -v "$program" > /dev/null || { echo "compare_producers: $program is missing" >&2; exit 1; }
done

# The source: the producers tests' smooth colour picture, at SIDE x SIDE.
"$python" - "$here/../tests/producers" "$side" "$work" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import sources
from PIL import Image
side, work = int(sys.argv[2]), sys.argv[3]
im = Image.fromarray(sources.rgb(side, side))
im.save(work + "/in.ppm")
im.save(work + "/in.tif")
try:
    import cairo
    import numpy as np
    a = np.asarray(im)
    img = cairo.ImageSurface(cairo.FORMAT_RGB24, side, side)
    buf = np.ndarray((side, img.get_stride() // 4, 4), np.uint8, img.get_data())
    buf[:, :side, 0], buf[:, :side, 1], buf[:, :side, 2] = a[..., 2], a[..., 1], a[..., 0]
    buf[:, :side, 3] = 255
    img.mark_dirty()
    ps = cairo.PSSurface(work + "/cairo3.eps", side, side)
    ps.set_eps(True)
    ps.restrict_to_level(cairo.PS_LEVEL_3)
    cr = cairo.Context(ps)
    cr.set_source_surface(img, 0, 0)
    cr.paint()
    ps.finish()
except ImportError as ex:
    print(f"compare_producers: no cairo file ({ex.name} missing)", file=sys.stderr)
EOF
pnmtops -noturn -nocenter -equalpixels -dpi 72 "$work/in.ppm" > "$work/pnmtops.eps" 2> /dev/null
tiffcp -r "$side" "$work/in.tif" "$work/strip.tif"
tiff2ps -e -2 "$work/strip.tif" > "$work/tiff2ps.eps"

# Ghostscript's resolution for a file: the image's pixels over the
# BoundingBox's points, times 72.
resolution() {
  awk -v side="$side" '/^%%BoundingBox:/ {
      w = $4 - $2; h = $5 - $3
      printf "%.4fx%.4f\n", 72 * side / w, 72 * side / h; exit }' "$1"
}

# Median wall time in seconds of "$@", each run creating its output afresh.
median() {
  local out=$1; shift
  if command -v hyperfine > /dev/null; then
    hyperfine -N --style none --warmup 1 --runs "$runs" --prepare "rm -f $out" \
      --export-json "$work/h.json" -- "$(printf '%q ' "$@")" > /dev/null 2>&1 || return 1
    "$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/h.json"
    return 0
  fi
  local times=()
  for _ in $(seq "$runs"); do
    rm -f "$out"
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || return 1
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

if [ -x "$alternate" ]; then
  timer="epsfilter and Ghostscript in turn (bench/alternate), medians of $runs runs"
else
  timer=$(command -v hyperfine > /dev/null && echo "hyperfine, median of $runs runs" || echo "median of $runs runs")
fi
mb=$(awk -v s="$side" 'BEGIN {printf "%.1f", s * s * 3 / 1e6}')
printf 'image %sx%s RGB (%s MB of pixels), whole process, %s\n' "$side" "$side" "$mb" "$timer"
printf '%-10s %9s  %-12s %12s %12s  %s\n' file "EPS MB" data epsfilter ghostscript result
for name in pnmtops tiff2ps cairo3; do
  eps="$work/$name.eps"
  case $name in
    pnmtops) data="hex" ;;
    tiff2ps) data="ASCII85" ;;
    cairo3)  data="A85+Flate" ;;
  esac
  if [ ! -s "$eps" ]; then
    printf '%-10s %9s  %-12s %12s %12s  %s\n' "$name" - "$data" - - "not made"
    continue
  fi
  size=$(awk -v b="$(stat -c %s "$eps")" 'BEGIN {printf "%.1f", b / 1e6}')
  res=$(resolution "$eps")
  # Ghostscript alone: for a file epsfilter cannot read, or without
  # bench/alternate (otherwise both are timed together below).
  gs_time=""
  [ -x "$alternate" ] && "$tool" load -q -f "$eps" "$work/ours.ppm" > /dev/null 2>&1 &&
    gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=ppmraw "-r$res" -o "$work/gs.ppm" "$eps" ||
  gs_time=$(median "$work/gs.ppm" gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=ppmraw \
              "-r$res" -o "$work/gs.ppm" "$eps") || gs_time=""
  gs_size=$( [ -s "$work/gs.ppm" ] && "$python" -c 'from PIL import Image; import sys; print("%dx%d" % Image.open(sys.argv[1]).size)' "$work/gs.ppm" || echo "?")
  gs_text=${gs_time:+$(printf '%.3f s' "$gs_time")}
  if ! "$tool" info "$eps" > /dev/null 2>&1 ||
     ! "$tool" load -q -f "$eps" "$work/ours.ppm" > /dev/null 2>&1; then
    printf '%-10s %9s  %-12s %12s %12s  %s\n' "$name" "$size" "$data" "-" "${gs_text:-failed}" \
      "epsfilter cannot read this file yet (gs renders ${gs_size})"
    continue
  fi
  if [ -x "$alternate" ]; then
    # Both in one interleaved run: Ghostscript's own time moves by a third
    # between runs on a busy machine, and a slow spell then falls on both.
    if "$alternate" -r "$runs" -w 1 -x "$work/ours.ppm $work/gs.ppm" \
         "$tool load -q $eps $work/ours.ppm" \
         "gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=ppmraw -r$res -o $work/gs.ppm $eps" \
         > "$work/pair.txt" 2> /dev/null; then
      ours=$(awk 'NR == 1 {print $1 / 1000}' "$work/pair.txt")
      gs_time=$(awk 'NR == 2 {print $1 / 1000}' "$work/pair.txt")
      gs_text=$(printf '%.3f s' "$gs_time")
      # Each run removed both outputs first: make them again to compare.
      "$tool" load -q -f "$eps" "$work/ours.ppm" > /dev/null 2>&1
      gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=ppmraw "-r$res" -o "$work/gs.ppm" "$eps"
    else
      ours=""
    fi
  else
    ours=$(median "$work/ours.ppm" "$tool" load -q -f "$eps" "$work/ours.ppm") || ours=""
  fi
  if [ -z "$ours" ] || [ -z "$gs_time" ]; then
    printf '%-10s %9s  %-12s %12s %12s  %s\n' "$name" "$size" "$data" "${ours:-failed}" "${gs_text:-failed}" "a run failed"
    continue
  fi
  same=$("$python" - "$work/ours.ppm" "$work/gs.ppm" <<'EOF'
import sys
import numpy as np
from PIL import Image
a, b = (np.asarray(Image.open(p).convert("RGB")) for p in sys.argv[1:3])
if a.shape != b.shape:
    print(f"not comparable: epsfilter delivers {a.shape[1]}x{a.shape[0]}, gs {b.shape[1]}x{b.shape[0]}")
else:
    n = int((a != b).any(axis=2).sum())
    print("same pixels as gs" if n == 0 else f"{n} pixels differ from gs")
EOF
)
  case $same in
    "not comparable"*)
      printf '%-10s %9s  %-12s %12s %12s  %s\n' "$name" "$size" "$data" \
        "$(printf '%.3f s' "$ours")" "$gs_text" "$same" ;;
    *)
      printf '%-10s %9s  %-12s %12s %12s  %.1fx faster, %.0f MB/s of pixels; %s\n' "$name" "$size" "$data" \
        "$(printf '%.3f s' "$ours")" "$gs_text" \
        "$(awk -v a="$gs_time" -v b="$ours" 'BEGIN {print a / b}')" \
        "$(awk -v m="$mb" -v t="$ours" 'BEGIN {print m / t}')" "$same" ;;
  esac
done

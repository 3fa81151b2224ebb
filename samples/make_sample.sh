#!/usr/bin/env bash
# Generates the bundled sample, samples/sample.pgm: a 96 x 64 binary PGM
# (8-bit grey) with a left-to-right gradient, a dark disc and a light ring,
# so that a saved and reloaded copy shows at a glance whether rows, columns
# and grey levels came through.  The image is computed here; it comes from
# no other source.
#   bash samples/make_sample.sh [OUT.pgm]
set -euo pipefail
out=${1:-"$(dirname "$0")/sample.pgm"}
LC_ALL=C awk -v W=96 -v H=64 'BEGIN {
  printf "P5\n%d %d\n255\n", W, H
  for (y = 0; y < H; y++) {
    for (x = 0; x < W; x++) {
      v = int(x * 255 / (W - 1))
      dx = x - 60; dy = y - 32; d = sqrt(dx * dx + dy * dy)
      if (d < 14) v = 32
      else if (d < 18) v = 224
      if (y < 4 || y >= H - 4) v = (int(x / 8) % 2) ? 255 : 0
      printf "%c", v
    }
  }
}' > "$out"

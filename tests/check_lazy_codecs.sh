#!/usr/bin/env bash
# libtiff and libpng are loaded only by a command that reads or writes a
# TIFF or a PNG, the DOS EPS preview included: neither is linked into the
# tool or the host library, and neither is loaded by a plain save or by
# info.  Arguments: the tool, then the objects that must not need them;
# --lean first: the build links the C++ runtime into each object, and zlib
# into the tool and the filter module, and none of those commands loads
# libstdc++.so, libgcc_s.so or libz.so either (libtiff's and libpng's own
# dependencies may, once a TIFF or a PNG is read or written).
set -euo pipefail
lean=
if [ "${1:-}" = --lean ]; then lean=1; shift; fi
tool=$1
shift
status=0
for f in "$tool" "$@"; do
  if readelf -d "$f" | grep -E 'NEEDED.*\[lib(tiff|png)' >/dev/null; then
    echo "$f links libtiff or libpng:"; readelf -d "$f" | grep NEEDED
    status=1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{ printf 'P5 8 4 255\n'; head -c 32 /dev/zero; } > "$work/in.pgm"

# The libraries a command loads, by LD_DEBUG's trace of their start.
loaded() { LD_DEBUG=libs "$tool" "$@" 2>&1 >/dev/null | sed -n 's/.*calling init: //p'; }

for args in "--version" "save $work/in.pgm $work/plain.eps" "info $work/plain.eps"; do
  # shellcheck disable=SC2086
  libs=$(loaded $args)
  if grep -E '/lib(tiff|png)[^/]*$' <<<"$libs"; then
    echo "'epsfilter $args' loads libtiff or libpng"; status=1
  fi
  if [ -n "$lean" ] && grep -E '/lib(stdc\+\+|gcc_s|z)\.so[^/]*$' <<<"$libs"; then
    echo "'epsfilter $args' loads the shared C++ runtime or zlib"; status=1
  fi
done
[ -s "$work/plain.eps" ] || { echo "the plain save wrote nothing"; status=1; }

# libjpeg and ISA-L are loaded by the PostScript evaluator's first JPEG or
# Flate stream, not with the filter module: describing and loading hex data
# loads neither.
for args in "info $work/plain.eps" "load -q $work/plain.eps $work/back.pgm"; do
  # shellcheck disable=SC2086
  libs=$(loaded $args)
  grep -E '/epsfilter\.so$' <<<"$libs" >/dev/null || { echo "'epsfilter $args' did not load the filter module"; status=1; }
  if grep -E '/lib(jpeg|isal)[^/]*$' <<<"$libs"; then
    echo "'epsfilter $args' loads libjpeg or ISA-L"; status=1
  fi
done

# The filter module loads libm at the first call that needs it (platform/
# posix/lazy_math.cpp), not with itself: a plain file is described and
# loaded without it, and a program whose operators need it reads right.
if [ -n "$lean" ]; then
  for args in "info $work/plain.eps" "load -q $work/plain.eps $work/plain-back.pgm"; do
    # shellcheck disable=SC2086
    if loaded $args | grep -E '/libm\.so[^/]*$'; then
      echo "'epsfilter $args' loads libm"; status=1
    fi
  done
  {
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 161 2\n'
    # 50 + 50 + 2 + 1 + 8 + 4 + 45 + 1 wide (sin, cos, log, ln, exp, sqrt,
    # atan, and sin over cos of 405 degrees, reals read from the text and
    # turned past a full circle), 2 high
    printf '30 sin 100 mul 60 cos 100 mul add 100 log add 2.718281828459045 ln add\n'
    printf '2 3 exp add 16 sqrt add 1 1 atan add 405 sin 405 cos div add round cvi\n'
    printf '2 sqrt 2 sqrt mul round cvi 2 copy /h exch def /w exch def /picstr w string def\n'
    printf '8 [w 0 0 h neg 0 h] {currentfile picstr readhexstring pop} image\n'
    printf '7F%.0s' $(seq 322) | fold -w 64
    printf '\nshowpage\n'
  } > "$work/math.eps"
  libs=$(loaded info "$work/math.eps")
  grep -E '/libm\.so[^/]*$' <<<"$libs" >/dev/null || { echo "the maths program did not load libm"; status=1; }
  "$tool" info --json "$work/math.eps" | grep -F '"width": 161, "height": 2,' >/dev/null ||
    { echo "the maths program was read wrong:"; "$tool" info "$work/math.eps"; status=1; }
fi

# The host's own writer saves without the filter module (and the libraries
# it needs); a save by the module's writer (--grey) loads it.
libs=$(loaded save "$work/in.pgm" "$work/host.eps")
if grep -E '/(epsfilter\.so|QPTIF70N\.DLL|libjpeg[^/]*)$' <<<"$libs"; then
  echo "a save by the host's writer loads the filter module"; status=1
fi
libs=$(loaded save --grey "$work/in.pgm" "$work/grey.eps")
grep -E '/epsfilter\.so$' <<<"$libs" >/dev/null || { echo "save --grey did not load the filter module"; status=1; }
cmp -s "$work/host.eps" "$work/grey.eps" || { echo "the two writers wrote different files of a grey image"; status=1; }

libs=$(loaded save --preview tiff "$work/in.pgm" "$work/dos.eps")
grep -E '/libtiff[^/]*$' <<<"$libs" >/dev/null || { echo "a preview save did not load libtiff"; status=1; }
"$tool" info "$work/dos.eps" | grep 'DOS EPS' >/dev/null || { echo "the preview save wrote no DOS EPS file"; status=1; }
exit $status

#!/usr/bin/env bash
# Every library the tool loads is found at the loader's first try: the
# kernel by its path beside the tool, the system's libraries through the
# loader's cache, and nothing searched for in run-path folders (each of
# which the loader first tries in nine subfolders, glibc-hwcaps/x86-64-v3,
# tls, x86_64 and the rest) or in the working folder.  Commands that load
# the filter module, the PNG and the TIFF codecs and their libraries.
# Arguments: the tool; then, to check an installed tree as well, cmake and
# the build folder (the tree is installed into a fresh prefix).
set -euo pipefail
built=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tools=("$built")
if [ $# -ge 3 ]; then
  "$2" --install "$3" --prefix "$work/prefix" >/dev/null
  tools+=("$work/prefix/bin/epsfilter")
fi
tool=$built
{ printf 'P5 8 4 255\n'; head -c 32 /dev/zero; } > "$work/in.pgm"
"$tool" save -q "$work/in.pgm" "$work/plain.eps"

status=0
# LD_DEBUG=libs writes "find library=NAME" for each search and a
# "trying file=PATH" line for each file tried, all lines led by the
# thread's process id.
check() {
  local trace
  trace=$(cd "$work" && LD_DEBUG=libs "$tool" "$@" 2>&1 >/dev/null) || {
    echo "'$tool $*' failed:"; echo "$trace" | grep -v ':	' || true; status=1; return; }
  local searched
  searched=$(awk '
    /find library=/ { if (lib != "") print lib, tries; lib = $0; sub(/.*find library=/, "", lib); sub(/ .*/, "", lib); tries = 0; next }
    /trying file=/ { ++tries }
    END { if (lib != "") print lib, tries }' <<<"$trace")
  grep -q . <<<"$searched" || { echo "'$tool $*': no library search seen (LD_DEBUG?)"; status=1; return; }
  while read -r lib tries; do
    if [ "$tries" != 1 ]; then
      echo "'$tool $*': $lib took $tries tries:"
      grep -F "$lib" <<<"$trace" | grep -E 'search path=|trying file=' | head -12
      status=1
    fi
  done <<<"$searched"
}
for tool in "${tools[@]}"; do
check --version
check info plain.eps
check load -q plain.eps back.pgm
check load -q plain.eps back.png
check load -q plain.eps back.tif
check save -q back.png from-png.eps
check save -q --preview tiff in.pgm dos.eps
check info dos.eps
check save -q --compress flate in.pgm flate.eps
check load -q flate.eps flate.pgm
(cd "$work" && rm -f back.pgm back.png back.tif from-png.eps dos.eps flate.eps flate.pgm)
done
exit $status

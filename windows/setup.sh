#!/usr/bin/env bash
# Installs what the Windows build and its Wine suite need: the MinGW-w64
# cross compiler for 32-bit Windows, its zlib (the evaluator's Flate) and
# Wine with its 32-bit part.  Only what is missing is installed, and the
# i386 architecture is added to dpkg only if it is not there yet, so a
# second run costs nothing.
set -euo pipefail

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "windows/setup: adding the i386 architecture"
  $sudo_cmd dpkg --add-architecture i386
  need_update=1
fi

packages=(g++-mingw-w64-i686 libz-mingw-w64-dev wine wine32:i386)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ] || [ "$need_update" -eq 1 ]; then
  $sudo_cmd apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "windows/setup: installing ${missing[*]}"
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

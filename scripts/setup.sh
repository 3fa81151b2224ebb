#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those
# that are missing, so a second run costs nothing.  Pass extra package names
# as arguments to install them too.
set -euo pipefail

packages=(cmake make g++ g++-multilib clang libclang-rt-14-dev
          libgtest-dev libgmock-dev libbenchmark-dev
          libpng-dev libtiff-dev pkg-config
          ghostscript netpbm epstool valgrind time)

# Each feature that needs more lists its packages in a file of its own in
# scripts/packages/ (one name a line, "#" comments), so that features never
# edit the same list.
for list in "$(dirname "$0")"/packages/*.list; do
  [ -f "$list" ] || continue
  while read -r name _; do
    case "$name" in ""|"#"*) continue ;; esac
    packages+=("$name")
  done < "$list"
done
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The 32-bit Windows build and its Wine suite: the cross toolchain and Wine
# (i386 packages).
bash "$(dirname "$0")/../windows/setup.sh"

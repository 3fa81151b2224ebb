#!/usr/bin/env bash
# Builds the Windows modules with the MinGW-w64 cross toolchain, checks
# their export and import tables, and runs the Windows test host under Wine.
#   windows/run-wine-suite.sh BUILD_DIR [cmake options...]
# Fails, with a message that says why, when the toolchain or Wine is
# missing or Wine cannot start: this suite never passes without running.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: run-wine-suite.sh BUILD_DIR [cmake options...]}"
shift
jobs="${EPS_WIN_JOBS:-4}"
bin="$build/bin"

fail() {
  echo "windows suite: $*" >&2
  echo "0 passed, 1 failed"
  exit 1
}

for tool in i686-w64-mingw32-g++-posix i686-w64-mingw32-objdump i686-w64-mingw32-dlltool wine wineserver; do
  command -v "$tool" >/dev/null ||
    fail "$tool not found: run windows/setup.sh (installs g++-mingw-w64-i686, wine, wine32)"
done

echo "== cross build in $build"
cmake -S "$here/cross" -B "$build" "$@" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; fail "configuring the Windows build failed"; }
cmake --build "$build" -j "$jobs" ||
  fail "the Windows build failed"

# ---- Export and import tables ----------------------------------------------
passed=0
failed=0
check() {  # check NAME COMMAND...: one table check
  local name="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "[  OK  ] $name"
  else
    failed=$((failed + 1))
    echo "[ FAIL ] $name"
  fi
}

# Each module's tables, dumped once; the checks read the text.
declare -A dumps
for module in epsfilter.dll ZEVIR70A.DLL QPTIF70N.DLL; do
  dumps[$module]="$(i686-w64-mingw32-objdump -p "$bin/$module")" ||
    fail "objdump cannot read $module"
done
dump() { printf '%s\n' "${dumps[$1]}"; }

# The export address table of a module as "number name" lines: named entries
# from the name table, numbered ones from the address table.
exports_of() {
  dump "$1" | awk '
    /^Export Address Table -- Ordinal Base/ { base = $NF; inAddr = 1; next }
    /^\[Ordinal\/Name Pointer\] Table/ { inAddr = 0; inNames = 1; next }
    inAddr && /^\t\[/ { gsub(/[][]/, " "); n = $3 + 0; addr[n] = 1; next }
    inNames && /^\t\[/ { gsub(/[][]/, " "); name[$1 + base] = $2; next }
    /^$/ { inAddr = 0; inNames = 0 }
    END { for (n in addr) print n, (n in name ? name[n] : "-") }' | sort -n
}

# Imports a module takes from one DLL, as "number" or "name" lines.
imports_from() {
  dump "$1" | awk -v dll="$2" '
    /DLL Name:/ { inDll = ($3 == dll); next }
    inDll && /^$/ { inDll = 0 }
    inDll && /^\t[0-9a-f]+\t/ { if ($3 == "<none>") print "#" $2; else print $3 }'
}

expected_filter_exports=$'1 DllMain\n100 fltInfo\n101 fltLoad\n102 fltSave\n103 epsDescribe\n104 epsLoad'
filter_exports() { [ "$(exports_of epsfilter.dll)" = "$expected_filter_exports" ]; }
filter_table_size() {  # numbers 1 to 104, so 2 to 99 are present and empty
  local text
  text="$(dump epsfilter.dll)"
  grep -Eq '^Export Address Table -- Ordinal Base 1$' <<<"$text" &&
    grep -Eq $'^\tExport Address Table[ \t]+0+68$' <<<"$text"
}
filter_imports_by_number() {
  local imports
  imports="$(imports_from epsfilter.dll ZEVIR70A.DLL)"
  [ -n "$imports" ] && ! grep -qv '^#' <<<"$imports"
}
filter_imports_known_numbers() {  # only the toolkit's numbered services
  local n
  for n in $(imports_from epsfilter.dll ZEVIR70A.DLL | tr -d '#'); do
    case " 146 186 203 204 208 217 218 219 220 221 223 " in
      *" $n "*) ;;
      *) echo "  imports unknown kernel number $n"; return 1 ;;
    esac
  done
}
kernel_exports() {
  local want=$'146 krnAllocBitmap\n186 krnCreatePalette\n203 krnAlloc\n204 krnAllocClear\n208 krnFree\n217 krnClose\n218 krnOpen\n219 krnRead\n220 krnSeek\n221 krnWrite\n223 krnSwapIoHooks'
  [ "$(exports_of ZEVIR70A.DLL | awk '$1 < 900')" = "$want" ]
}
sibling_imports_by_number() {
  local imports
  imports="$(imports_from QPTIF70N.DLL ZEVIR70A.DLL)"
  [ -n "$imports" ] && ! grep -qv '^#' <<<"$imports"
}
needs_only_windows() {  # no MinGW runtime DLL beside the four files
  local module
  for module in epsfilter.dll ZEVIR70A.DLL QPTIF70N.DLL; do
    if grep -Eiq 'DLL Name: (libgcc|libstdc|libwinpthread)' <<<"$(dump "$module")"; then
      echo "  $module needs a MinGW runtime DLL"
      return 1
    fi
  done
}

echo "== export and import tables"
check "filter exports DllMain @1, fltInfo/fltLoad/fltSave @100-102, epsDescribe/epsLoad @103-104 by name" filter_exports
check "filter export table spans 1 to 104 (2 to 99 empty)" filter_table_size
check "filter imports ZEVIR70A.DLL by number only" filter_imports_by_number
check "filter imports only the toolkit's kernel numbers" filter_imports_known_numbers
check "ZEVIR70A.DLL exports its services at their numbers and names" kernel_exports
check "QPTIF70N.DLL imports ZEVIR70A.DLL by number only" sibling_imports_by_number
check "the modules need no MinGW runtime DLL" needs_only_windows

# ---- The Wine run ------------------------------------------------------------
prefix="$(mktemp -d "${TMPDIR:-/tmp}/eps-wine.XXXXXX")" || fail "no temporary folder"
cleanup() {
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win32
# No Mono or Gecko installer on first start; no display is used.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

echo "== Wine: starting (a new prefix takes a while)"
if ! start_out="$(timeout 300 wine cmd /c echo wine-started 2>&1)" ||
   ! grep -q wine-started <<<"$start_out"; then
  echo "$start_out" | tail -20
  fail "Wine cannot start on this machine, so the Windows suite cannot run"
fi

echo "== Wine: test host"
host_out="$(cd "$bin" && timeout 600 wine epswinhost.exe 2>&1)"
host_rc=$?
echo "$host_out"
summary="$(grep -E '^[0-9]+ passed, [0-9]+ failed' <<<"$host_out" | tail -1)"
if [ -z "$summary" ]; then
  fail "the test host printed no result (exit $host_rc)"
fi
host_passed="$(awk '{print $1}' <<<"$summary")"
host_failed="$(awk '{print $3}' <<<"$summary")"
passed=$((passed + host_passed))
failed=$((failed + host_failed))
if [ "$host_rc" -ne 0 ] && [ "$host_failed" -eq 0 ]; then
  failed=$((failed + 1))
  echo "[ FAIL ] test host exited $host_rc"
fi

echo "Windows suite: $passed passed, $failed failed"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

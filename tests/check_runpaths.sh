#!/usr/bin/env bash
# The tool and the filter modules must not search the working folder for
# their libraries: no empty entry in their run paths.
set -euo pipefail
status=0
for f in "$@"; do
  runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ -n "$runpath" ] || { echo "$f: no run path"; continue; }
  case ":$runpath:" in
    *::*) echo "$f: empty entry in run path '$runpath'"; status=1 ;;
    *) echo "$f: run path '$runpath'" ;;
  esac
done
exit $status

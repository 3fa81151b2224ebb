#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a number of seconds, all at
# once, each from a copy of its seeds.  Exits non-zero if any target found
# something; its log and the crashing input are kept in fuzz/crashes/.
set -uo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$root/fuzz/crashes"

pids=()
names=()
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$work/$name"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/seeds/$name" ] && cp -r "$root/fuzz/seeds/$name/." "$corpus/"
  # A target's dictionary, if it has one: fuzz/<name without fuzz_>.dict.
  dict=()
  [ -f "$root/fuzz/${name#fuzz_}.dict" ] && dict=(-dict="$root/fuzz/${name#fuzz_}.dict")
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    "${dict[@]}" -artifact_prefix="$root/fuzz/crashes/$name-" "$corpus" \
    > "$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $name: $(grep -E '^Done|#[0-9]+.*DONE' "$work/$name.log" | tail -1)"
  else
    echo "fuzz: $name FOUND A PROBLEM:"
    tail -40 "$work/$name.log"
    cp "$work/$name.log" "$root/fuzz/crashes/$name.log"
    failed=1
  fi
done
[ ${#pids[@]} -gt 0 ] || echo "fuzz: no targets built"
exit $failed

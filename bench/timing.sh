# Timing for the comparison scripts, sourced by them.  They set `runs` and
# define `clean`, which removes a run's outputs, so that every run creates
# its files.

# The median wall time in seconds of running "$@" $runs times.
median() {
  local times=()
  for _ in $(seq "$runs"); do
    local start end
    clean
    start=$(date +%s.%N)
    if ! "$@" > /dev/null 2>&1; then
      echo "compare: failed: $*" >&2
      exit 1
    fi
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

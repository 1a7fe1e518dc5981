#!/usr/bin/env bash
# Builds the fuzz flavour (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every fuzz target for a fixed time,
# each from a copy of its seeds in tests/fuzz-seeds/<target>/.
#   scripts/fuzz.sh [seconds per target] [target ...]
# Without seconds each target runs 6 s (about a minute in all, for CI); by
# hand give more (scripts/fuzz.sh 600). FUZZ_PARALLEL=n runs n targets at
# once (default 1). Corpus growth, logs and crash files stay in
# build-fuzz/fuzz-runs/<target>/, never in the tree. Fails when any target
# finds a crash, a leak, a sanitizer report, a time-out or an oversized
# allocation. A target with a dictionary in fuzz/dictionaries/<target>.dict
# (the format's keywords) is given it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-6}
if [ $# -gt 0 ]; then shift; fi
parallel=${FUZZ_PARALLEL:-1}

dir=$("$root/scripts/build.sh" fuzz | tail -n 1)
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in "$root"/fuzz/*Fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

runs=$dir/fuzz-runs
# The scratch files of the targets that read a path are rewritten for every
# input: in memory when the machine offers it, else in the build folder.
scratch_base=$runs
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm

# One target: a fresh corpus from the seeds, its own temporary folder.
run_target() {
  local target=$1 run=$runs/$1
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  if [ -d "$root/tests/fuzz-seeds/$target" ]; then
    cp "$root/tests/fuzz-seeds/$target"/* "$run/corpus/"
  fi
  local scratch
  scratch=$(mktemp -d "$scratch_base/trelmor-fuzz.XXXXXX")
  local dictionary=()
  if [ -f "$root/fuzz/dictionaries/$target.dict" ]; then
    dictionary=(-dict="$root/fuzz/dictionaries/$target.dict")
  fi
  local status=0
  TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/bin/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -max_len=16384 -print_final_stats=1 -artifact_prefix="$run/artifacts/" "${dictionary[@]}" "$run/corpus" \
    >"$run/log" 2>&1 || status=$?
  rm -rf "$scratch"
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -n 1)
  local found
  found=$(find "$run/artifacts" -type f | wc -l)
  echo "$target: ${execs:-0} execs in ${seconds} s, corpus $(find "$run/corpus" -type f | wc -l), findings $found, exit $status"
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    tail -n 40 "$run/log"
    return 1
  fi
}

echo "== fuzzing ${#targets[@]} targets for ${seconds} s each"
status=0
pids=()
for target in "${targets[@]}"; do
  if [ ! -x "$dir/bin/$target" ]; then
    echo "$target: no such fuzz target" >&2
    status=1
    continue
  fi
  run_target "$target" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit $status

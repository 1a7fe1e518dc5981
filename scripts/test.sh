#!/usr/bin/env bash
# Runs the whole test suite twice: an optimised build, then one under
# AddressSanitizer and UndefinedBehaviorSanitizer; then every fuzz target for
# a few seconds from its seeds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
jobs=$(nproc)
status=0
for flavour in release asan; do
  dir=$("$root/scripts/build.sh" "$flavour" | tail -n 1)
  echo "== tests ($flavour)"
  # The leak checker's own tracking of thread-local blocks that a loaded
  # module (the format plug-in) allocates on first use guesses their size
  # from a header the sanitizer's allocator does not write, and when such a
  # block lands at a page offset of 16 it reads a wild range and the checker
  # itself crashes at exit ("Tracer caught signal 11"), whatever the test did.
  # Those blocks hold no pointers (flags and a counter), so they need no scan.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 || status=1
done
echo "== fuzz targets"
"$root/scripts/fuzz.sh" || status=1
exit $status

#!/usr/bin/env bash
# Fresh Debian 12 machine: installs what is needed, builds the libraries, the
# test programs, the benchmarks and brivenna into build/bin, then halves the
# cow in data/spot.obj with brivenna and prints the counts of the result.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release
ls "$root/build/bin"
out=$root/build/spot-half.obj
"$root/build/bin/brivenna" reduce "$root/data/spot.obj" "$out" --ratio 0.5
"$root/build/bin/brivenna" info "$out"

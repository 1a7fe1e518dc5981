#!/usr/bin/env bash
# Fresh Debian 12 machine: installs what is needed and builds the libraries,
# the test programs and the benchmarks into build/bin.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release
ls "$root/build/bin"

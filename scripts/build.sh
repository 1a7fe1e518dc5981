#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh [release|asan|fuzz]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
jobs=$(nproc)
# Let ccache share results between clones in different folders (CI builds a
# fresh clone every run).
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-2G}
case "$flavour" in
  release) dir=$root/build;      opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    dir=$root/build-asan; opts=(-DCMAKE_BUILD_TYPE=Debug -DTRELMOR_SANITIZE=ON -DTRELMOR_BENCH=OFF) ;;
  # libFuzzer comes with clang: the library and the fuzz targets only.
  fuzz)    dir=$root/build-fuzz; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELMOR_FUZZ=ON
                                       -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
# Build output goes to stderr: stdout carries only the build folder.
cmake -S "$root" -B "$dir" -G Ninja "${opts[@]}" >&2
cmake --build "$dir" -j "$jobs" >&2
echo "$dir"

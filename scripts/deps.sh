#!/usr/bin/env bash
# Installs every package the build and the tests need (Debian 12). Does nothing
# when they are all present already.
set -euo pipefail
packages=(cmake ninja-build g++ ccache pkg-config locales libgtest-dev libgmock-dev libbenchmark-dev
  libcgal-dev  # CGAL: the reference of the Hausdorff benchmark only
  libtinyobjloader-dev  # an outside OBJ reader: cross-checks in the tests and the OBJ benchmark
  assimp-utils  # "assimp info": an outside reader of the model files the tests write
  admesh  # an outside reader of the STL files the tests write
  python3-ezdxf  # an outside reader of the DXF files the tests write (readfile and audit)
  clang libclang-rt-14-dev libomp-dev)  # the fuzz flavour: libFuzzer and OpenMP for clang
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Optional: meshoptimizer, timed beside the weld in bench/WeldBench.cpp only.
if apt-cache show libmeshoptimizer-dev >/dev/null 2>&1; then
  dpkg-query -W -f='${Status}' libmeshoptimizer-dev 2>/dev/null | grep -q "install ok installed" ||
    missing+=(libmeshoptimizer-dev)
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale with ',' as decimal separator, for the tests of locale switching.
if ! locale -a 2>/dev/null | grep -qi '^de_DE.utf-\?8$'; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
fi

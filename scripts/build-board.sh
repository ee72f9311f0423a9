#!/bin/sh
# Builds the board's install tree: a stripped armhf release build of the
# libraries and programs, installed into PREFIX (default build/armhf-install).
#
#   scripts/build-board.sh [PREFIX]
#
# PREFIX gets bin/ (programs), lib/ (shared libraries, pkg-config files) and
# include/. The programs find their libraries through the run path
# $ORIGIN/../lib, so the tree works wherever it is unpacked on the board.
# Run as root on a fresh machine, it first installs what it needs.
set -eu
cd "$(dirname "$0")/.."
prefix=${1:-build/armhf-install}
build=build/armhf-release

if [ "$(id -u)" = 0 ]; then
  ./scripts/setup-armhf.sh
fi
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DPIC24_BUILD_TESTS=OFF \
  -DPIC24_BUILD_BENCH=OFF \
  -DPIC24_WERROR=ON >/dev/null
ninja -C "$build"
# The default tree is made afresh; a given PREFIX is installed over.
[ $# -gt 0 ] || rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
echo "armhf install tree: $prefix"
find "$prefix" -type f \( -path '*/bin/*' -o -name '*.so*' \) -exec ls -l {} + | awk '{print $5, $9}'

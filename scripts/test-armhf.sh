#!/bin/sh
# Cross-builds everything for the board's 32-bit ARM processor (armhf) into
# build/armhf, warnings as errors, and runs the whole test suite there under
# qemu-arm user-mode emulation. Installs what it needs first (Debian 12, root).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup-armhf.sh
build=build/armhf

echo "=== armhf build (qemu-arm)"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPIC24_WERROR=ON >/dev/null
ninja -C "$build"
# Emulation is several times slower than the host: generous time-outs.
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 900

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
# Emulation is several times slower than the host: generous time-outs. The
# link protocol waits only milliseconds for the device's ready edge; on a
# loaded machine an emulated round trip to the simulated board can take longer,
# so a failed test is run once more, and every test that passed only then is
# named below (the host builds run each test once).
log=$build/Testing/Temporary
rm -f "$log/LastTestsFailed.log"
status=0
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 900 --repeat until-pass:2 || status=$?
still_failing=$(cut -d: -f2- "$log/LastTestsFailed.log" 2>/dev/null || true)
retried=$(awk '/^[0-9]+\/[0-9]+ Test: / {name = $0; sub(/^[^:]*: /, "", name)}
  /^Test Failed\./ {print name}' "$log/LastTest.log" 2>/dev/null |
  sort -u | grep -vxF "$still_failing" || true)
if [ -n "$retried" ]; then
  echo "armhf: failed once under emulation, then passed:" $retried
fi
exit $status

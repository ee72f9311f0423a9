#!/bin/sh
# Builds everything and runs all tests: a warning-free release build (g++),
# an AddressSanitizer+UndefinedBehaviorSanitizer build (clang++), a
# ThreadSanitizer build, the 32-bit ARM build under qemu-arm, the Debian
# packages for both architectures, and short fuzz runs of the string
# utilities, of the flash data check and of the operations against a device
# played by the fuzzer.
# Installs what it needs first (Debian 12, as root).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

run_build() {
  name=$1
  shift
  echo "=== $name build"
  cmake -S . -B "build/$name" -G Ninja -DPIC24_WERROR=ON "$@" >/dev/null
  ninja -C "build/$name"
  ctest --test-dir "build/$name" -j "$jobs" --output-on-failure --timeout 300
}

run_build release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_build asan -DCMAKE_BUILD_TYPE=Debug -DPIC24_SANITIZE=address,undefined \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
run_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIC24_SANITIZE=thread

# The board's processor: cross build, whole suite under qemu-arm.
./scripts/test-armhf.sh

# Debian packages for both architectures: contents, control files, lintian
# (no error, no warning), the amd64 ones installed into a throw-away root,
# callers and the examples built against the extracted packages.
./scripts/package.sh amd64 armhf
tests/install/check_packages.sh build/packages amd64 armhf

echo "=== fuzz: string helpers, flash data check, the devices played by the fuzzer"
tests/fuzz/run_fuzz.sh build/fuzz
echo "=== all test builds passed"

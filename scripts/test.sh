#!/bin/sh
# Builds everything and runs all tests: a warning-free release build (g++),
# an AddressSanitizer+UndefinedBehaviorSanitizer build (clang++), a
# ThreadSanitizer build, the 32-bit ARM build under qemu-arm, the Debian
# packages for both architectures, the real-kernel lanes (amd64 and armhf
# guests under qemu-system, and the packages installed on a Debian guest
# that systemd runs), and short fuzz runs of the string utilities, of the
# flash data check and of the operations against a device played by the
# fuzzer.
# Installs what it needs first (Debian 12, as root).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh --test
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

# What is left does not depend on each other and runs at once, each into its
# own log, shown when it ends: the installed programs and libraries on
# Debian's own kernel under qemu-system, amd64 (release build) and 32-bit
# ARM (cross build); the amd64 packages installed with apt-get on a Debian
# guest that systemd runs, the daemons watched as services; short fuzz runs
# of the string utilities, of the flash data check and of the operations
# against a device played by the fuzzer.
mkdir -p build/logs
pids=""
start_step() {
  name=$1
  shift
  echo "=== $name (started; log build/logs/$name.log)"
  ( set +e; "$@" >"build/logs/$name.log" 2>&1; echo $? >"build/logs/$name.status" ) &
  pids="$pids $!"
}
start_step realkernel ./realkernel/run.sh amd64 armhf
start_step realkernel-systemd ./realkernel/systemd.sh
start_step fuzz tests/fuzz/run_fuzz.sh build/fuzz
# shellcheck disable=SC2086
wait $pids || true
failed_steps=""
for name in realkernel realkernel-systemd fuzz; do
  echo "=== $name"
  cat "build/logs/$name.log"
  [ "$(cat "build/logs/$name.status")" = 0 ] || failed_steps="$failed_steps $name"
done
[ -z "$failed_steps" ] || { echo "=== failed:$failed_steps"; exit 1; }
echo "=== all test builds passed"

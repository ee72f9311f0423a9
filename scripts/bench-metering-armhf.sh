#!/bin/sh
# Runs the metering benchmark for armhf under qemu-arm: Google Benchmark and
# GSL for the target are unpacked from their Debian packages into
# build/armhf-bench-deps (GSL for the comparison only). Debian 12, root.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup-armhf.sh
deps=$(pwd)/build/armhf-bench-deps
lib=$deps/usr/lib/arm-linux-gnueabihf
if [ ! -f "$lib/libgsl.so" ] || [ ! -f "$lib/cmake/benchmark/benchmarkConfig.cmake" ]; then
  rm -rf "$deps"
  mkdir -p "$deps/download"
  (cd "$deps/download" &&
    apt-get download -qq libbenchmark-dev:armhf libbenchmark1debian:armhf libgsl-dev:armhf libgsl27:armhf \
      libgslcblas0:armhf)
  for deb in "$deps"/download/*.deb; do dpkg-deb -x "$deb" "$deps"; done
  rm -rf "$deps/download"
fi
cmake -S . -B build/armhf-bench -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DPIC24_BUILD_BENCH=ON -Dbenchmark_DIR="$lib/cmake/benchmark" \
  -DPIC24_GSL_INCLUDE_DIR="$deps/usr/include" -DPIC24_GSL_LIBRARY="$lib/libgsl.so" \
  -DPIC24_GSLCBLAS_LIBRARY="$lib/libgslcblas.so" >/dev/null
ninja -C build/armhf-bench pic24_bench_metering
LD_LIBRARY_PATH="$lib" qemu-arm-static build/armhf-bench/bench/pic24_bench_metering "$@"

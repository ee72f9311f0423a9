#!/bin/sh
# Builds the Debian packages pic24 and pic24-dev for ARCH (amd64: the host,
# armhf: the cross build for the board) into build/packages:
#
#   scripts/package.sh [amd64|armhf]...      (default: both)
#
# A release build without tests, installed under /usr with the libraries in
# the multiarch directory /usr/lib/<triplet>. Run as root on a fresh machine,
# it first installs what it needs.
set -eu
cd "$(dirname "$0")/.."
out=$(pwd)/build/packages
mkdir -p "$out"
[ $# -gt 0 ] || set -- amd64 armhf
for arch in "$@"; do
  case $arch in
    amd64) triplet=x86_64-linux-gnu toolchain="" ;;
    armhf) triplet=arm-linux-gnueabihf toolchain="-DCMAKE_TOOLCHAIN_FILE=$(pwd)/cmake/toolchain-armhf.cmake" ;;
    *) echo "unknown architecture $arch (amd64 or armhf)" >&2; exit 1 ;;
  esac
  if [ "$(id -u)" = 0 ]; then
    if [ "$arch" = armhf ]; then ./scripts/setup-armhf.sh; else ./scripts/setup.sh; fi
  fi
  build=build/package-$arch
  echo "=== $arch packages"
  # shellcheck disable=SC2086
  cmake -S . -B "$build" -G Ninja $toolchain \
    -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF \
    -DPIC24_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR:PATH="lib/$triplet" >/dev/null
  ninja -C "$build" ${PIC24_JOBS:+-j "$PIC24_JOBS"}
  # Stripped binaries in the packages.
  (cd "$build" && cpack -G DEB -D CPACK_STRIP_FILES=ON -B "$out" >/dev/null)
  rm -rf "$out/_CPack_Packages"
  ls -l "$out"/*_"$arch".deb
done

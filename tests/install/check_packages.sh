#!/bin/sh
# Checks the Debian packages made by scripts/package.sh: each file where it
# belongs (runtime package pic24, development package pic24-dev), the control
# fields, and a C program built against the extracted packages with pkg-config
# and with the CMake package, then run (armhf: cross-compiled, run by qemu-arm).
#
#   tests/install/check_packages.sh PACKAGE_DIR [amd64|armhf]...   (default: both)
set -eu
cd "$(dirname "$0")/../.."
source_dir=$(pwd)
dir=$(cd "$1" && pwd)
shift
[ $# -gt 0 ] || set -- amd64 armhf
version=$(sed -n 's/^project(pic24_board VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
soversion=${version%%.*}

fail() { echo "packages: $*"; exit 1; }

# What the tree builds: libraries, programs (their pages in section 1, the
# daemons' units).
libraries="pic24_common othread pic24"
[ -d kx_pic24 ] && libraries="$libraries kx_pic24"
programs=""
for p in programs/*/ tools/*/; do
  name=$(basename "$p")
  case $name in kx_*) [ -d kx_pic24 ] || continue ;; esac  # built with the KX_PIC24 library only
  [ -f "$p/CMakeLists.txt" ] && programs="$programs $name"
done

for arch in "$@"; do
  case $arch in
    amd64) triplet=x86_64-linux-gnu cc=cc ;;
    armhf) triplet=arm-linux-gnueabihf cc=arm-linux-gnueabihf-gcc ;;
    *) fail "unknown architecture $arch" ;;
  esac
  runtime=$dir/pic24_${version}_$arch.deb
  dev=$dir/pic24-dev_${version}_$arch.deb
  [ -f "$runtime" ] && [ -f "$dev" ] || fail "missing $runtime or $dev"
  echo "=== packages for $arch"
  for deb in "$runtime" "$dev"; do
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is not for $arch"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb has not version $version"
  done
  runtime_files=$(dpkg-deb -c "$runtime" | awk '{print $6}' | sed 's|^\./|/|')
  dev_files=$(dpkg-deb -c "$dev" | awk '{print $6}' | sed 's|^\./|/|')
  has() { echo "$1" | grep -qx "$2" || fail "$3 lacks $2"; }
  lacks() { ! echo "$1" | grep -q "$2" || fail "$3 holds $(echo "$1" | grep "$2" | head -1)"; }

  libdir=/usr/lib/$triplet
  for lib in $libraries; do
    has "$runtime_files" "$libdir/lib$lib.so.$soversion" pic24
    has "$runtime_files" "$libdir/lib$lib.so.$version" pic24
    has "$dev_files" "$libdir/lib$lib.so" pic24-dev
    has "$dev_files" "$libdir/pkgconfig/$lib.pc" pic24-dev
    has "$dev_files" "/usr/include/$lib/$lib.h" pic24-dev
    [ ! -f "man/$lib.3" ] || has "$dev_files" "/usr/share/man/man3/$lib.3" pic24-dev
  done
  for program in $programs; do
    has "$runtime_files" "/usr/bin/$program" pic24
    has "$runtime_files" "/usr/share/man/man1/$program.1" pic24
    case $program in *_holdd) has "$runtime_files" "/usr/lib/systemd/system/$program.service" pic24 ;; esac
  done
  has "$dev_files" "$libdir/cmake/pic24/pic24Config.cmake" pic24-dev
  has "$dev_files" "$libdir/cmake/pic24/pic24Targets.cmake" pic24-dev
  # Nothing of the one in the other, and no simulator.
  lacks "$runtime_files" "/usr/include\|\.so$\|pkgconfig\|cmake\|man3" pic24
  lacks "$dev_files" "/usr/bin\|\.so\.[0-9]\|systemd\|man1" pic24-dev
  lacks "$runtime_files$dev_files" "pic24_sim" "the packages"

  # Dependencies: the C and C++ runtime from the binaries' SONAMEs, the
  # development package on its runtime package of the same version.
  depends=$(dpkg-deb -f "$runtime" Depends)
  for needed in libc6 libstdc++6; do
    echo "$depends" | grep -q "$needed" || fail "pic24 does not depend on $needed: $depends"
  done
  if grep -rqs "libevent" pic24/CMakeLists.txt; then
    echo "$depends" | grep -q "libevent" || fail "pic24 does not depend on libevent: $depends"
  fi
  dpkg-deb -f "$dev" Depends | grep -qx ".*pic24 (= $version).*" || fail "pic24-dev does not depend on pic24 (= $version)"
  dpkg-deb -e "$runtime" "$dir/control-$arch"
  grep -q "^libpic24 $soversion pic24" "$dir/control-$arch/shlibs" || fail "pic24 has no shlibs entry for libpic24"
  rm -rf "$dir/control-$arch"

  # A C caller built against the extracted packages.
  root=$dir/root-$arch
  rm -rf "$root"
  dpkg-deb -x "$runtime" "$root"
  dpkg-deb -x "$dev" "$root"
  # The packages' dependencies as a board has them installed: the host's
  # own for amd64; for armhf libevent unpacked by scripts/setup-armhf.sh.
  deps_prefix=/usr
  ldflags=""
  if [ "$arch" = armhf ]; then
    deps_prefix=${PIC24_ARMHF_DEPS:-$source_dir/build/armhf-deps}/libevent/usr
    ldflags="-L$deps_prefix/lib/$triplet -Wl,-rpath-link,$deps_prefix/lib/$triplet"
  fi
  export PKG_CONFIG_LIBDIR="$root$libdir/pkgconfig:$deps_prefix/lib/$triplet/pkgconfig:/usr/share/pkgconfig"
  unset PKG_CONFIG_PATH
  # shellcheck disable=SC2046,SC2086
  "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$root/app-pkgconfig" tests/c_api/c_api_test.c \
    $(pkg-config --cflags --libs pic24 othread) $ldflags
  toolchain=""
  [ "$arch" = amd64 ] || toolchain="-DCMAKE_TOOLCHAIN_FILE=$source_dir/cmake/toolchain-armhf.cmake"
  # shellcheck disable=SC2086
  cmake -S tests/cmake_package/consumer -B "$root/consumer" -G Ninja $toolchain \
    -DCMAKE_PREFIX_PATH="$root/usr;$deps_prefix" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCONSUMER_TARGETS="$(echo $libraries | tr " " ";")" -DCONSUMER_SOURCE="$source_dir/tests/c_api/c_api_test.c" \
    >"$root/configure.log" 2>&1 || { cat "$root/configure.log"; fail "the CMake package does not configure"; }
  cmake --build "$root/consumer" >"$root/build.log" 2>&1 || { cat "$root/build.log"; fail "the consumer does not build"; }
  for app in "$root/app-pkgconfig" "$root/consumer/consumer"; do
    LD_LIBRARY_PATH="$root$libdir:$deps_prefix/lib/$triplet" "$app" >/dev/null || fail "$app failed"
  done
  rm -rf "$root"
  echo "packages for $arch: contents, control fields and a caller built against them checked"
done

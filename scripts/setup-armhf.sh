#!/bin/sh
# Prepares a Debian 12 (x86-64) machine for the 32-bit ARM (armhf) build, as
# root: the cross compiler, the armhf multiarch packages the libraries link,
# qemu user-mode emulation registered with binfmt_misc (tests start ARM
# programs with fork/exec), GoogleTest built for the target into
# build/armhf-deps, and libevent for the target unpacked there from its
# Debian packages (libevent-dev cannot be installed for amd64 and armhf at
# once, so the host keeps its own). Every step is skipped when already done.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
deps=${PIC24_ARMHF_DEPS:-$root/build/armhf-deps}

# --- Packages -----------------------------------------------------------------
arch_added=0
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "Adding the armhf architecture"
  dpkg --add-architecture armhf
  arch_added=1
fi
packages="cmake ninja-build pkg-config googletest
  g++-arm-linux-gnueabihf qemu-user-static binfmt-support
  libc6-dev:armhf libstdc++6:armhf"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ] || [ "$arch_added" = 1 ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  [ -z "$missing" ] || apt-get install -y -qq --no-install-recommends $missing
fi

# --- qemu-arm for ARM programs started by exec ----------------------------------
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
    echo "warning: cannot mount binfmt_misc; tests that start ARM programs will fail" >&2
fi
if [ -e "$binfmt/register" ] && [ ! -e "$binfmt/qemu-arm" ]; then
  echo "Registering qemu-arm with binfmt_misc"
  update-binfmts --enable qemu-arm
fi
# The emulator must be the static one: a dynamically linked emulator would
# itself load the LD_PRELOAD libraries meant for the ARM program.
if [ -e "$binfmt/qemu-arm" ]; then
  interpreter=$(sed -n 's/^interpreter //p' "$binfmt/qemu-arm")
  [ "$(readlink -f "$interpreter")" = "$(readlink -f /usr/bin/qemu-arm-static)" ] ||
    echo "warning: binfmt_misc runs ARM programs with $interpreter, not qemu-arm-static" >&2
fi

# --- GoogleTest for the target --------------------------------------------------
# Rebuilt when the GoogleTest sources or the toolchain file change.
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
stamp="gtest $gtest_version $(sha256sum cmake/toolchain-armhf.cmake | cut -c1-16)"
if ! [ -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ] || [ "$(cat "$deps/.stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "Building GoogleTest $gtest_version for armhf into $deps"
  work="$deps.build"
  rm -rf "$work" "$deps"
  # Same 64-bit time and file offsets as the project.
  cmake -S /usr/src/googletest -B "$work" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
    -DPIC24_ARMHF_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" \
    -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  ninja -C "$work" install >/dev/null
  rm -rf "$work"
  echo "$stamp" >"$deps/.stamp"
fi

# --- libevent for the target ------------------------------------------------------
# Headers and libraries of the armhf packages, unpacked into $deps/libevent
# (usr/include, usr/lib/arm-linux-gnueabihf). The cross build links them from
# there and the emulated tests load them through the build's run path.
libevent_packages="libevent-dev libevent-2.1-7 libevent-core-2.1-7 libevent-extra-2.1-7 libevent-pthreads-2.1-7"
libevent_stamp=""
for p in $libevent_packages; do
  libevent_stamp="$libevent_stamp $p=$(apt-cache policy "$p:armhf" | sed -n 's/^ *Candidate: //p')"
done
if [ "$(cat "$deps/libevent/.stamp" 2>/dev/null)" != "$libevent_stamp" ]; then
  echo "Unpacking libevent for armhf into $deps/libevent"
  download="$deps/libevent.download"
  rm -rf "$download" "$deps/libevent"
  mkdir -p "$download" "$deps/libevent"
  for p in $libevent_packages; do
    (cd "$download" && apt-get download -qq "$p:armhf")
  done
  for deb in "$download"/*.deb; do dpkg-deb -x "$deb" "$deps/libevent"; done
  rm -rf "$download"
  echo "$libevent_stamp" >"$deps/libevent/.stamp"
fi

# --- libfuse3 for the target ------------------------------------------------------
# For the simulated board's CUSE spidev server (sim/CMakeLists.txt finds it in
# $deps/fuse3): headers and library of the armhf packages, unpacked like
# libevent (libfuse3-dev:armhf would bring the armhf SELinux development tree).
fuse3_packages="libfuse3-dev libfuse3-3"
fuse3_stamp=""
for p in $fuse3_packages; do
  fuse3_stamp="$fuse3_stamp $p=$(apt-cache policy "$p:armhf" | sed -n 's/^ *Candidate: //p')"
done
if [ "$(cat "$deps/fuse3/.stamp" 2>/dev/null)" != "$fuse3_stamp" ]; then
  echo "Unpacking libfuse3 for armhf into $deps/fuse3"
  download="$deps/fuse3.download"
  rm -rf "$download" "$deps/fuse3"
  mkdir -p "$download" "$deps/fuse3"
  for p in $fuse3_packages; do
    (cd "$download" && apt-get download -qq "$p:armhf")
  done
  for deb in "$download"/*.deb; do dpkg-deb -x "$deb" "$deps/fuse3"; done
  rm -rf "$download"
  echo "$fuse3_stamp" >"$deps/fuse3/.stamp"
fi
# The package puts the library in /lib and its development link points there
# by an absolute path: library and link side by side in usr/lib instead, as
# on a merged-/usr system.
fuse3_dir=$deps/fuse3/usr/lib/arm-linux-gnueabihf
if [ -d "$deps/fuse3/lib/arm-linux-gnueabihf" ]; then
  mv "$deps"/fuse3/lib/arm-linux-gnueabihf/* "$fuse3_dir/"
  rm -rf "$deps/fuse3/lib"
fi
if [ -L "$fuse3_dir/libfuse3.so" ] && [ ! -e "$fuse3_dir/libfuse3.so" ]; then
  ln -sf libfuse3.so.3 "$fuse3_dir/libfuse3.so"
fi

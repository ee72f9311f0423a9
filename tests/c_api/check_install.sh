#!/bin/sh
# Installs the build tree into a scratch prefix, builds a C program against it
# with pkg-config only (against package PKG, by default pic24), and runs it.
set -eu
build=$1 work=$2 source=$3 cc=$4 pkg=${5:-pic24}
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in include/pic24/pic24.h include/pic24_common/pic24_common.h lib/libpic24.so lib/libpic24_common.so \
         lib/pkgconfig/pic24.pc lib/pkgconfig/pic24_common.pc bin/pic24_holdd \
         include/kx_pic24/kx_pic24.h lib/libkx_pic24.so lib/pkgconfig/kx_pic24.pc bin/kx_pic24_holdd; do
  [ -e "$work/prefix/$f" ] || { echo "missing from the installed tree: $f"; exit 1; }
done
# The simulator is a component of its own, not part of the default tree.
for f in bin/pic24_sim lib/libpic24_sim_preload.so; do
  [ ! -e "$work/prefix/$f" ] || { echo "installed by default: $f"; exit 1; }
done
cmake --install "$build" --prefix "$work/sim" --component sim >/dev/null
for f in bin/pic24_sim lib/libpic24_sim_preload.so; do
  [ -e "$work/sim/$f" ] || { echo "missing from the sim component: $f"; exit 1; }
done
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# The libraries' 64-bit time and offset settings are their own: a caller keeps
# its ABI towards every other library.
cflags=$(pkg-config --cflags pic24 pic24_common kx_pic24)
case "$cflags" in *_TIME_BITS*|*_FILE_OFFSET_BITS*) echo "pkg-config forces build settings on callers: $cflags"; exit 1;; esac
libs=$(pkg-config --libs "$pkg")
if [ -e "$work/prefix/lib/pkgconfig/othread.pc" ]; then libs="$libs $(pkg-config --libs othread)"; fi
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/app" "$source" $(pkg-config --cflags "$pkg") $libs
LD_LIBRARY_PATH="$work/prefix/lib" "$work/app"

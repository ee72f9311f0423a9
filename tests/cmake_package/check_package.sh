#!/bin/sh
# Installs the build tree into a scratch prefix, configures and builds a small
# C project against it with find_package(pic24 CONFIG) alone, and runs it.
#   check_package.sh BUILD WORK SOURCE C_COMPILER GENERATOR LIBDIR "LIBRARY..."
set -eu
build=$1 work=$2 source=$3 cc=$4 generator=$5 libdir=$6 libraries=$7
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in "$libdir/cmake/pic24/pic24Config.cmake" "$libdir/cmake/pic24/pic24ConfigVersion.cmake" \
         "$libdir/cmake/pic24/pic24Targets.cmake"; do
  [ -e "$work/prefix/$f" ] || { echo "missing from the installed tree: $f"; exit 1; }
done
cmake -S "$here/consumer" -B "$work/consumer" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCONSUMER_SOURCE="$source" -DCONSUMER_TARGETS="$libraries" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/consumer" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
# The program finds the libraries through the run path CMake gave it.
"$work/consumer/consumer"

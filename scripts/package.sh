#!/bin/sh
# Builds the Debian packages for ARCH (amd64: the host, armhf: the cross build
# for the board) into build/packages, with dpkg's own tools and without
# debhelper:
#
#   scripts/package.sh [amd64|armhf]...      (default: both)
#
#   lib<name><soversion>  one per shared library, named after its SONAME
#                         (libpic24.so.0: libpic24-0), with its shlibs file
#                         and the ldconfig trigger
#   pic24-dev             headers, development links, pkg-config files, the
#                         CMake package, section 3 pages, the examples
#   pic24                 programs, tools, systemd units, section 1 pages
#
# A release build with Debian's build flags (dpkg-buildflags, hardening on)
# and no run path, installed under /usr with the libraries in the multiarch
# directory /usr/lib/<triplet>, one CMake install component per package.
# Dependencies come from the SONAMEs the binaries need (dpkg-shlibdeps); the
# version comes from packaging/changelog, whose upstream part must be the
# project's version.
#
# Settings (environment):
#   PIC24_MAINTAINER        Maintainer field and changelog signature
#                           (default "PIC24 board software team <pic24-board@example.org>")
#   PIC24_COPYRIGHT_HOLDER  holder named in the copyright file
#                           (default "The PIC24 board software authors")
#   PIC24_JOBS              parallel build jobs (default: ninja's)
#
# Run as root on a fresh machine, it first installs what it needs.
set -eu
cd "$(dirname "$0")/.."
source_dir=$(pwd)
out=$source_dir/build/packages
maintainer=${PIC24_MAINTAINER:-"PIC24 board software team <pic24-board@example.org>"}
holder=${PIC24_COPYRIGHT_HOLDER:-"The PIC24 board software authors"}
mkdir -p "$out"
[ $# -gt 0 ] || set -- amd64 armhf

fail() { echo "package.sh: $*" >&2; exit 1; }

# The libraries (CMake components named after them) and their headers' names.
libraries="pic24_common othread pic24 kx_pic24"

# Debian's name for the package of a shared library: the SONAME without
# ".so", a hyphen before the version when the name ends in a digit,
# underscores as hyphens, lower case (libpic24_common.so.0: libpic24-common0).
package_of_soname() {
  echo "$1" | sed -e 's/\([0-9]\)\.so\./\1-/' -e 's/\.so\.//' -e 's/_/-/g' | tr 'A-Z' 'a-z'
}

# A file of packaging/ with the settings filled in (taken literally: a '&',
# '|' or '\' in them is no sed syntax).
literal() { printf '%s' "$1" | sed 's/[\\|&]/\\&/g'; }
fill() {
  sed -e "s|@MAINTAINER@|$(literal "$maintainer")|g" -e "s|@COPYRIGHT_HOLDER@|$(literal "$holder")|g" "$1"
}

project_version=$(sed -n 's/^project(pic24_board VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog=$(mktemp)
trap 'rm -f "$changelog"' EXIT
fill packaging/changelog >"$changelog"
deb_version=$(dpkg-parsechangelog -l "$changelog" -S Version)
[ "${deb_version%-*}" = "$project_version" ] ||
  fail "packaging/changelog's latest entry is $deb_version, the project is $project_version: add an entry"

for arch in "$@"; do
  case $arch in
    amd64) triplet=x86_64-linux-gnu toolchain="" cross="" ;;
    armhf) triplet=arm-linux-gnueabihf toolchain="-DCMAKE_TOOLCHAIN_FILE=$source_dir/cmake/toolchain-armhf.cmake"
           cross=arm-linux-gnueabihf- ;;
    *) fail "unknown architecture $arch (amd64 or armhf)" ;;
  esac
  if [ "$(id -u)" = 0 ]; then
    if [ "$arch" = armhf ]; then ./scripts/setup-armhf.sh; else ./scripts/setup.sh --test; fi
  fi
  build=$source_dir/build/package-$arch
  echo "=== $arch packages"

  # Debian's flags for the target: optimisation, hardening (stack protector,
  # fortified functions, RELRO, immediate binding), reproducible paths.
  export DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
  cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
  ldflags=$(dpkg-buildflags --get LDFLAGS)
  # shellcheck disable=SC2086
  cmake -S . -B "$build" -G Ninja $toolchain \
    -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF \
    -DPIC24_WERROR=ON \
    -DPIC24_INSTALL_RPATH=OFF \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR:PATH="lib/$triplet" >/dev/null
  ninja -C "$build" ${PIC24_JOBS:+-j "$PIC24_JOBS"}

  # A source tree as dpkg's tools expect it: debian/control, debian/changelog
  # and a build tree debian/<package>/ per package.
  work=$build/deb
  rm -rf "$work"
  mkdir -p "$work/debian"
  cp "$changelog" "$work/debian/changelog"
  control=$(fill packaging/control.in)
  lib_packages=""
  for lib in $libraries; do
    stage=$work/stage-$lib
    DESTDIR=$stage cmake --install "$build" --component "$lib" >/dev/null
    file=$(readlink -f "$stage/usr/lib/$triplet/lib$lib.so.$project_version")
    soname=$(${cross}objdump -p "$file" | sed -n 's/^ *SONAME *//p')
    [ -n "$soname" ] || fail "lib$lib has no SONAME"
    package=$(package_of_soname "$soname")
    mv "$stage" "$work/debian/$package"
    control=$(echo "$control" | sed "s|@PACKAGE_$lib@|$package|g")
    # shlibs: "lib<name> <soversion> <package> (>= <upstream version>)"
    name=${soname%%.so.*}
    mkdir -p "$work/debian/$package/DEBIAN"
    echo "$name ${soname##*.so.} $package (>= $project_version)" >"$work/debian/$package/DEBIAN/shlibs"
    # The dynamic linker's cache is rebuilt once after dpkg's run, not by
    # maintainer scripts.
    echo "activate-noawait ldconfig" >"$work/debian/$package/DEBIAN/triggers"
    lib_packages="$lib_packages $package"
  done
  echo "$control" | grep -q '@PACKAGE_' && fail "packaging/control.in names a library that is not built"
  echo "$control" >"$work/debian/control"
  DESTDIR=$work/debian/pic24-dev cmake --install "$build" --component dev >/dev/null
  DESTDIR=$work/debian/pic24 cmake --install "$build" --component runtime >/dev/null
  # Every file of the installation is in one of the packages: a file
  # installed into another component would be missing from them.
  DESTDIR=$work/all cmake --install "$build" >/dev/null
  (cd "$work/all" && find . ! -type d | sort) >"$work/all.files"
  for package in $lib_packages pic24-dev pic24; do
    (cd "$work/debian/$package" && find . ! -type d ! -path './DEBIAN/*')
  done | sort >"$work/packaged.files"
  missing=$(comm -23 "$work/all.files" "$work/packaged.files")
  [ -z "$missing" ] || fail "installed but in no package: $missing"
  rm -rf "$work/all"
  for script in postinst prerm postrm; do
    mkdir -p "$work/debian/pic24/DEBIAN"
    install -m 755 "packaging/pic24.$script" "$work/debian/pic24/DEBIAN/$script"
  done

  # What every package gets, and what Debian's tools would do to its files.
  packages="$lib_packages pic24-dev pic24"
  for package in $packages; do
    root=$work/debian/$package
    doc=$root/usr/share/doc/$package
    mkdir -p "$doc" "$root/usr/share/lintian/overrides"
    fill packaging/copyright >"$doc/copyright"
    gzip -9n <"$work/debian/changelog" >"$doc/changelog.Debian.gz"
    cp packaging/lintian-overrides "$root/usr/share/lintian/overrides/$package"
    # Manual pages compressed without name or time stamp.
    [ ! -d "$root/usr/share/man" ] || find "$root/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} +
    # Owner-writable, world-readable; programs and scripts executable,
    # shared libraries not.
    find "$root" -type d -exec chmod 755 {} +
    find "$root" -type f -exec chmod 644 {} +
    [ ! -d "$root/usr/bin" ] || find "$root/usr/bin" -type f -exec chmod 755 {} +
    [ ! -d "$root/DEBIAN" ] || find "$root/DEBIAN" -type f \( -name postinst -o -name prerm -o -name postrm \) -exec chmod 755 {} +
    # Stripped as dh_strip strips: shared libraries of their unneeded
    # symbols, all of the .comment and .note sections.
    find "$root" -type f ! -path '*/DEBIAN/*' | while read -r f; do
      case $(file -b "$f") in
        ELF*shared\ object*) case $f in
            */usr/lib/*) ${cross}strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f" ;;
            *) ${cross}strip --remove-section=.comment --remove-section=.note "$f" ;;
          esac ;;
        ELF*executable*) ${cross}strip --remove-section=.comment --remove-section=.note "$f" ;;
      esac
    done
  done

  # Dependencies from the SONAMEs the binaries need. (For armhf,
  # dpkg-shlibdeps warns that __aeabi_atexit is unresolvable: the symbols
  # file of Debian's armhf libstdc++6 leaves out that ARM EABI function,
  # which the library exports; the dependency on libstdc++6 stands.) Our own libraries are
  # found in their build trees (with their shlibs files). In the cross build
  # libevent is unpacked, not installed, for the target: its dependency is
  # the one the host's installed package of the same library declares.
  libdirs=""
  for package in $lib_packages; do libdirs="$libdirs -l$work/debian/$package/usr/lib/$triplet"; done
  if [ -n "$cross" ]; then
    event_dir=$(sed -n 's/^PIC24_LIB_event_core:FILEPATH=//p' "$build/CMakeCache.txt" | xargs dirname)
    libdirs="$libdirs -l$event_dir"
    : >"$work/debian/shlibs.local"
    for lib in "$event_dir"/*.so.*; do
      soname=$(${cross}objdump -p "$lib" 2>/dev/null | sed -n 's/^ *SONAME *//p')
      [ -n "$soname" ] || continue
      entry="${soname%%.so.*} ${soname##*.so.} "
      dpkg-query -W -f='${Status}' "$(package_of_soname "$soname"):$arch" 2>/dev/null | grep -q "ok installed" && continue
      cat /var/lib/dpkg/info/*.shlibs 2>/dev/null | grep "^$entry" | head -n 1 >>"$work/debian/shlibs.local" || true
    done
    sort -u -o "$work/debian/shlibs.local" "$work/debian/shlibs.local"
  fi
  for package in $packages; do
    root=$work/debian/$package
    elves=$(find "$root" -type f ! -path '*/DEBIAN/*' -exec sh -c 'file -b "$1" | grep -q "^ELF"' _ {} \; -print)
    : >"$work/debian/$package.substvars"
    if [ -n "$elves" ]; then
      # shellcheck disable=SC2086
      (cd "$work" && dpkg-shlibdeps -T"debian/$package.substvars" $libdirs $elves)
    fi
  done

  # Control files and the packages.
  for package in $packages; do
    root=$work/debian/$package
    mkdir -p "$root/DEBIAN"
    (cd "$work" && dpkg-gencontrol -p"$package" -P"debian/$package" -T"debian/$package.substvars")
    (cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z | xargs -0r md5sum >DEBIAN/md5sums)
    [ -s "$root/DEBIAN/md5sums" ] || rm -f "$root/DEBIAN/md5sums"
    find "$root/DEBIAN" -type f ! -name postinst ! -name prerm ! -name postrm -exec chmod 644 {} +
    dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${package}_${deb_version}_$arch.deb" >/dev/null
  done
  ls -l "$out"/*_"$deb_version"_"$arch".deb
done

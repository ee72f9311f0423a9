#!/bin/sh
# Checks the Debian packages made by scripts/package.sh:
#   - each file where it belongs: a package per shared library named after
#     its SONAME, pic24-dev, pic24; compressed manual pages, the copyright
#     file and changelog.Debian.gz in every package;
#   - the control files: shlibs and the ldconfig trigger of each library,
#     versioned dependencies between the packages, distinct one-line
#     summaries, well-formed descriptions, a maintainer that is not root;
#   - lintian: no error and no warning;
#   - the amd64 packages installed with dpkg into a throw-away root: a
#     program runs from there, the daemons' units are enabled, removal masks
#     them and purge clears them;
#   - a C caller and the installed examples built against the extracted
#     packages with pkg-config, and the C caller with the CMake package, then
#     run (armhf: cross-compiled, run by qemu-arm).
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
deb_version=$(sed -n '1s/^pic24 (\([^)]*\)).*/\1/p' packaging/changelog)

fail() { echo "packages: $*"; exit 1; }

# The libraries and the packages Debian's naming gives their SONAMEs
# (lib<name>.so.<soversion>: a hyphen before the version after a digit).
libraries="pic24_common:libpic24-common$soversion othread:libothread$soversion
  pic24:libpic24-$soversion kx_pic24:libkx-pic24-$soversion"
programs=""
for p in programs/*/ tools/*/; do
  [ -f "$p/CMakeLists.txt" ] && programs="$programs $(basename "$p")"
done

for arch in "$@"; do
  case $arch in
    amd64) triplet=x86_64-linux-gnu cc=cc ;;
    armhf) triplet=arm-linux-gnueabihf cc=arm-linux-gnueabihf-gcc ;;
    *) fail "unknown architecture $arch" ;;
  esac
  echo "=== packages for $arch"
  libdir=/usr/lib/$triplet
  deb() { echo "$dir/${1}_${deb_version}_$arch.deb"; }
  files() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./|/|'; }
  has() { echo "$1" | grep -qx "$2" || fail "$3 lacks $2"; }
  lacks() { ! echo "$1" | grep -q "$2" || fail "$3 holds $(echo "$1" | grep "$2" | head -1)"; }
  depends_on() { # PACKAGE DEPENDENCY (exact text of one alternative)
    dpkg-deb -f "$(deb "$1")" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qx "$2" ||
      fail "$1 does not depend on $2: $(dpkg-deb -f "$(deb "$1")" Depends)"
  }
  control() { # PACKAGE FILE: a control file of the package, empty when absent
    dpkg-deb --ctrl-tarfile "$(deb "$1")" | tar -xOf - "./$2" 2>/dev/null || true
  }

  lib_packages=""
  for entry in $libraries; do lib_packages="$lib_packages ${entry#*:}"; done
  packages="$lib_packages pic24-dev pic24"
  summaries=""
  for package in $packages; do
    [ -f "$(deb "$package")" ] || fail "missing $(deb "$package")"
    [ "$(dpkg-deb -f "$(deb "$package")" Package)" = "$package" ] || fail "$(deb "$package") is not $package"
    [ "$(dpkg-deb -f "$(deb "$package")" Architecture)" = "$arch" ] || fail "$package is not for $arch"
    [ "$(dpkg-deb -f "$(deb "$package")" Version)" = "$deb_version" ] || fail "$package has not version $deb_version"
    maintainer=$(dpkg-deb -f "$(deb "$package")" Maintainer)
    case $maintainer in *root@* | *@localhost* | "") fail "$package has the maintainer '$maintainer'" ;; esac
    # The extended description: lines of one leading space, none that
    # begins with the ';' of a joined CMake list.
    description=$(dpkg-deb -f "$(deb "$package")" Description)
    [ "$(echo "$description" | sed -n '2,$p' | grep -c '^ ')" -ge 2 ] || fail "$package has no extended description"
    ! echo "$description" | grep -q '^ *;' || fail "$package's description has a line that begins with ';'"
    summaries="$summaries$(echo "$description" | head -n 1)
"
    contents=$(files "$package")
    has "$contents" "/usr/share/doc/$package/copyright" "$package"
    has "$contents" "/usr/share/doc/$package/changelog.Debian.gz" "$package"
    lacks "$contents" '/usr/share/man/.*[0-9]$' "$package"   # manual pages compressed
  done
  [ "$(echo "$summaries" | sed '/^$/d' | sort -u | wc -l)" = "$(echo "$packages" | wc -w)" ] ||
    fail "the packages' summaries are not distinct: $summaries"
  # The copyright file is machine-readable; the changelog's latest entry is
  # this version.
  dpkg-deb --fsys-tarfile "$(deb pic24)" | tar -xOf - ./usr/share/doc/pic24/copyright | head -n 1 |
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "pic24's copyright file is not machine-readable"
  dpkg-deb --fsys-tarfile "$(deb pic24)" | tar -xOf - ./usr/share/doc/pic24/changelog.Debian.gz | gzip -dc |
    head -n 1 | grep -q "^pic24 ($deb_version) " || fail "pic24's changelog does not begin with $deb_version"

  # A package per shared library: its files under the SONAME, its shlibs
  # entry, the ldconfig trigger and no maintainer script that runs ldconfig.
  for entry in $libraries; do
    lib=${entry%%:*} package=${entry#*:}
    contents=$(files "$package")
    has "$contents" "$libdir/lib$lib.so.$soversion" "$package"
    has "$contents" "$libdir/lib$lib.so.$version" "$package"
    [ "$(echo "$contents" | grep -c '\.so')" = 2 ] || fail "$package holds another library: $(echo "$contents" | grep '\.so')"
    lacks "$contents" "/usr/bin\|/usr/include\|systemd\|/usr/share/man" "$package"
    [ "$(dpkg-deb -f "$(deb "$package")" Section)" = libs ] || fail "$package is not in section libs"
    control "$package" shlibs | grep -qx "lib$lib $soversion $package (>= $version)" ||
      fail "$package has no shlibs entry 'lib$lib $soversion $package (>= $version)': $(control "$package" shlibs)"
    control "$package" triggers | grep -qx "activate-noawait ldconfig" || fail "$package has no ldconfig trigger"
    for script in preinst postinst prerm postrm; do
      ! control "$package" "$script" | grep -q ldconfig || fail "$package's $script runs ldconfig"
    done
    has "$(files pic24-dev)" "$libdir/lib$lib.so" pic24-dev
    has "$(files pic24-dev)" "$libdir/pkgconfig/$lib.pc" pic24-dev
    has "$(files pic24-dev)" "/usr/include/$lib/$lib.h" pic24-dev
    [ ! -f "man/$lib.3" ] || has "$(files pic24-dev)" "/usr/share/man/man3/$lib.3.gz" pic24-dev
    depends_on pic24-dev "$package (= $deb_version)"
  done
  # Versioned dependencies from the SONAMEs the binaries need.
  depends_on libpic24-$soversion "libpic24-common$soversion (>= $version)"
  depends_on libpic24-$soversion "libothread$soversion (>= $version)"
  depends_on libkx-pic24-$soversion "libpic24-common$soversion (>= $version)"
  depends_on pic24 "libpic24-$soversion (>= $version)"
  depends_on pic24 "libkx-pic24-$soversion (>= $version)"
  for package in libpic24-$soversion pic24; do
    for needed in libc6 libstdc++6 libevent-core-2.1-7; do
      dpkg-deb -f "$(deb "$package")" Depends | grep -q "$needed (>= " ||
        fail "$package has no versioned dependency on $needed: $(dpkg-deb -f "$(deb "$package")" Depends)"
    done
  done
  depends_on pic24-dev libevent-dev

  # The programs with their pages and the daemons' units, handled by the
  # maintainer scripts.
  contents=$(files pic24)
  for program in $programs; do
    has "$contents" "/usr/bin/$program" pic24
    has "$contents" "/usr/share/man/man1/$program.1.gz" pic24
    case $program in
      *_holdd)
        has "$contents" "/usr/lib/systemd/system/$program.service" pic24
        for script in postinst prerm postrm; do
          control pic24 "$script" | grep -q "$program.service" || fail "pic24's $script does not handle $program.service"
        done ;;
    esac
  done
  lacks "$contents" "/usr/include\|\.so\|pkgconfig\|cmake\|man3" pic24
  # The system user and group, and the udev rules that give the group the
  # device files.
  has "$contents" "/usr/lib/sysusers.d/pic24.conf" pic24
  has "$contents" "/usr/lib/udev/rules.d/60-pic24.rules" pic24
  control pic24 postinst | grep -q "systemd-sysusers .*pic24.conf" || fail "pic24's postinst does not create its user"
  contents=$(files pic24-dev)
  has "$contents" "$libdir/cmake/pic24/pic24Config.cmake" pic24-dev
  has "$contents" "$libdir/cmake/pic24/pic24Targets.cmake" pic24-dev
  for example in examples/*.c; do
    has "$contents" "/usr/share/doc/pic24-dev/examples/$(basename "$example")" pic24-dev
  done
  lacks "$contents" "/usr/bin\|\.so\.[0-9]\|systemd\|man1" pic24-dev
  for package in $packages; do
    lacks "$(files "$package")" "pic24_sim" "$package"
  done

  # lintian: nothing at error or warning level (the overrides say why).
  # shellcheck disable=SC2046
  tags=$(lintian --fail-on none $(for p in $packages; do deb "$p"; done) 2>/dev/null)
  errors=$(echo "$tags" | grep -c '^E: ' || true)
  warnings=$(echo "$tags" | grep -c '^W: ' || true)
  echo "lintian ($arch, $(echo "$packages" | wc -w) packages): $errors errors, $warnings warnings"
  [ "$errors" = 0 ] && [ "$warnings" = 0 ] || fail "lintian:
$(echo "$tags" | grep '^[EW]: ')"

  # The amd64 packages installed by dpkg into a throw-away root whose
  # database knows the host's packages (so that dependencies are checked);
  # the maintainer scripts run outside a chroot with DPKG_ROOT set.
  if [ "$arch" = amd64 ] && [ "$(id -u)" = 0 ]; then
    root=$dir/dpkg-root
    rm -rf "$root"
    # /etc as every root has it: the maintainer scripts make the system user there.
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/etc"
    cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
    : >"$root/var/lib/dpkg/available"
    # shellcheck disable=SC2046
    dpkg --root="$root" --force-script-chrootless -i $(for p in $packages; do deb "$p"; done) >"$dir/dpkg.log" 2>&1 ||
      { cat "$dir/dpkg.log"; fail "dpkg cannot install the packages"; }
    for package in $packages; do
      dpkg --root="$root" -s "$package" 2>/dev/null | grep -q '^Status: install ok installed' ||
        fail "$package is not installed in the throw-away root"
    done
    # A program from there, with the libraries from there: pic24_flashdata
    # reads a flash data file (a page, one row, end of data).
    run() { LD_LIBRARY_PATH="$root$libdir" "$root/usr/bin/$@"; }
    [ "$(run pic24ctl --version)" = "pic24ctl $version" ] || fail "pic24ctl from the installed package: $(run pic24ctl --version 2>&1)"
    image=$root/tmp/image.bin
    mkdir -p "$root/tmp"
    { printf '\000\000\000\200\000\000\000\100'; head -c 256 /dev/zero; printf '\000\000\000\020'; } >"$image"
    info=$(run pic24_flashdata info "$image") || fail "pic24_flashdata from the installed package: $info"
    echo "$info" | grep -qx "rows: 1" || fail "pic24_flashdata from the installed package: $info"
    ! LD_LIBRARY_PATH="$root$libdir" ldd "$root/usr/bin/pic24ctl" | grep -q "not found" || fail "pic24ctl lacks a library"
    # The daemons' user and its group, made in that root.
    grep -q '^pic24:x:[0-9]*:[0-9]*:[^:]*:/nonexistent:/usr/sbin/nologin$' "$root/etc/passwd" ||
      fail "no system user pic24 in the throw-away root: $(cat "$root/etc/passwd" 2>&1)"
    grep -q '^pic24:x:[0-9]*:$' "$root/etc/group" || fail "no system group pic24 in the throw-away root"
    # The daemons' units: enabled on installation, masked on removal,
    # forgotten on purge.
    wants=$root/etc/systemd/system/multi-user.target.wants
    for unit in pic24_holdd.service kx_pic24_holdd.service; do
      [ -L "$wants/$unit" ] || fail "$unit is not enabled after the installation"
    done
    dpkg --root="$root" --force-script-chrootless -r pic24 >>"$dir/dpkg.log" 2>&1 || { cat "$dir/dpkg.log"; fail "dpkg cannot remove pic24"; }
    [ "$(readlink "$root/etc/systemd/system/pic24_holdd.service")" = /dev/null ] || fail "pic24_holdd.service is not masked after removal"
    [ ! -e "$root/usr/bin/pic24_holdd" ] || fail "pic24_holdd is left after removal"
    dpkg --root="$root" --force-script-chrootless -P pic24 >>"$dir/dpkg.log" 2>&1 || { cat "$dir/dpkg.log"; fail "dpkg cannot purge pic24"; }
    [ ! -e "$root/etc/systemd/system/pic24_holdd.service" ] && [ ! -e "$wants/pic24_holdd.service" ] ||
      fail "pic24_holdd.service is left masked or enabled after purge"
    grep -q '^pic24:' "$root/etc/passwd" && grep -q '^pic24:' "$root/etc/group" ||
      fail "purge removed the system user or group pic24 (files may still belong to them)"
    rm -rf "$root" "$dir/dpkg.log"
    echo "packages for $arch: installed into a throw-away root, a program run from there, units enabled, masked, purged"
  fi

  # A C caller and the installed examples built against the extracted packages.
  root=$dir/root-$arch
  rm -rf "$root"
  for package in $packages; do dpkg-deb -x "$(deb "$package")" "$root"; done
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
  for example in "$root"/usr/share/doc/pic24-dev/examples/*.c; do
    name=$(basename "$example" .c)
    case $name in kx_*) modules=kx_pic24 extra="" ;; *) modules=pic24 extra="" ;; esac
    [ "$name" != pic24_meter ] || extra=-levent_pthreads
    # shellcheck disable=SC2046,SC2086
    "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$root/$name" "$example" \
      $(pkg-config --cflags --libs $modules) $extra $ldflags || fail "the installed example $name does not build"
  done
  toolchain=""
  [ "$arch" = amd64 ] || toolchain="-DCMAKE_TOOLCHAIN_FILE=$source_dir/cmake/toolchain-armhf.cmake"
  targets=""
  for entry in $libraries; do targets="$targets;${entry%%:*}"; done
  # shellcheck disable=SC2086
  cmake -S tests/cmake_package/consumer -B "$root/consumer" -G Ninja $toolchain \
    -DCMAKE_PREFIX_PATH="$root/usr;$deps_prefix" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCONSUMER_TARGETS="${targets#;}" -DCONSUMER_SOURCE="$source_dir/tests/c_api/c_api_test.c" \
    >"$root/configure.log" 2>&1 || { cat "$root/configure.log"; fail "the CMake package does not configure"; }
  cmake --build "$root/consumer" >"$root/build.log" 2>&1 || { cat "$root/build.log"; fail "the consumer does not build"; }
  for app in "$root/app-pkgconfig" "$root/consumer/consumer"; do
    LD_LIBRARY_PATH="$root$libdir:$deps_prefix/lib/$triplet" "$app" >/dev/null || fail "$app failed"
  done
  rm -rf "$root"
  echo "packages for $arch: contents, control files, lintian and callers built against them checked"
done

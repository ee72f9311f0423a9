#!/bin/sh
# Real-kernel lane: boots Debian's own kernel under qemu-system (amd64, and
# 32-bit ARM on the virt board) and runs the installed programs, tools and
# libraries there, with no preload, against the kernel's GPIO sysfs (a GPIO
# chip whose lines carry the board's names), a CUSE /dev/spidev0.2 and the
# kernel's own i2c-dev behind a user-space i2c-tiny-usb adapter on USB/IP.
# The device servers bridge to the simulated board running in the guest.
#
#   realkernel/run.sh [OPTIONS] ARCH...        ARCH: amd64, armhf
#     --shell-cmd CMD   run CMD (busybox sh) in the guest instead of the suites
#     --suite NAME      run only this suite (repeatable)
#     --timeout SEC     limit of the guest's run (default 900; armhf 1500: a ceiling for a
#                       busy two-core machine, not a pace)
#
# As root on Debian 12: installs what it needs; the kernels, the module and
# busybox are kept in the machine's store (realkernel/common.sh, by default
# /var/cache/pic24-realkernel), the initramfs and results under
# build/realkernel/ARCH. amd64 uses
# the release build (build/release), armhf the cross build (build/armhf); a
# missing build is configured and built first. Each guest ends with
# "N passed, M failed"; the script exits non-zero on any failure, time-out
# or a guest that never reported.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
lane=$root/realkernel
cache=$root/build/realkernel

shell_cmd=""
suites=""
timeout=""
arches=""
while [ $# -gt 0 ]; do
  case $1 in
    --shell-cmd) shell_cmd=$2; shift 2 ;;
    --suite) suites="$suites $2"; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    amd64|armhf) arches="$arches $1"; shift ;;
    *) echo "usage: $0 [--shell-cmd CMD] [--suite NAME]... [--timeout SEC] amd64|armhf..." >&2; exit 64 ;;
  esac
done
[ -n "$arches" ] || { echo "usage: $0 [--shell-cmd CMD] [--suite NAME]... [--timeout SEC] amd64|armhf..." >&2; exit 64; }

# shellcheck source=realkernel/common.sh
. "$lane/common.sh"

# --- initramfs: busybox, the modules in load order, the guest's init -------------
make_initramfs() {
  arch=$1 abi=$2 dir=$3
  work=$dir/initramfs.d
  rm -rf "$work"
  mkdir -p "$work/bin" "$work/modules" "$work/proc" "$work/sys" "$work/dev" "$work/tmp" \
    "$work/usr" "$work/opt/pic24" "$work/lane" "$work/results" "$work/run" "$work/etc"
  cp "$busybox" "$work/bin/busybox"
  cp "$lane/guest/init" "$work/init"
  chmod 755 "$work/init"
  : >"$work/modules/order"
  while read -r m; do
    cp "$kernel/root/lib/modules/$abi/$m" "$work/modules/"
    basename "$m" >>"$work/modules/order"
  done <"$kernel/root/modules.order"
  cp "$module/gpio-mockup.ko" "$work/modules/"
  echo gpio-mockup.ko >>"$work/modules/order"
  # The host's /usr is mounted over 9p: its loader and libraries by the usual paths.
  ln -s usr/lib "$work/lib"
  [ "$arch" = amd64 ] && ln -s usr/lib64 "$work/lib64"
  echo "root:x:0:0:root:/:/bin/sh" >"$work/etc/passwd"
  echo "root:x:0:" >"$work/etc/group"
  (cd "$work" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -6 >"$dir/initramfs.gz"
  rm -rf "$work"
}

# --- The tree under test ---------------------------------------------------------
build_tree() {
  arch=$1 build=$2
  if [ ! -f "$build/build.ninja" ]; then
    log "$arch: configuring $build"
    if [ "$arch" = armhf ]; then
      cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIC24_WERROR=ON >/dev/null
    else
      cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIC24_WERROR=ON >/dev/null
    fi
  fi
  ninja -C "$build" >/dev/null
}

install_tree() {
  arch=$1 build=$2 prefix=$3
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  cmake --install "$build" --prefix "$prefix" --component sim >/dev/null
  # Test programs the suites use, built with the tree (not installed by it).
  # One that a component installs keeps its installed form: a copy from the
  # build tree would look for the libraries in the build tree.
  for t in pic24_gpio_semantics pic24_rk_lock pic24_rk_exclusion pic24_soak_client pic24_meter pic24_supervised; do
    [ -e "$prefix/bin/$t" ] && continue
    found=$(find "$build/tests" "$build/sim" "$build/examples" -name "$t" -type f -perm -u+x | head -n 1)
    [ -z "$found" ] || install -m 755 "$found" "$prefix/bin/"
  done
  # Flash data for the tools: the built-in images as files.
  mkdir -p "$prefix/share/pic24-realkernel"
  cp "$build"/firmware/*.bin "$prefix/share/pic24-realkernel/"
  if [ "$arch" = armhf ]; then
    # Libraries the board brings and the host's /usr has only for amd64.
    deps=$root/build/armhf-deps
    mkdir -p "$prefix/lib"
    for l in "$deps"/libevent/usr/lib/arm-linux-gnueabihf/libevent*.so.* \
      "$deps"/fuse3/usr/lib/arm-linux-gnueabihf/libfuse3.so.*; do
      [ -e "$l" ] && cp -a "$l" "$prefix/lib/"
    done
  fi
  return 0
}

# --- One guest ----------------------------------------------------------------------
run_guest() {
  arch=$1 abi=$2 dir=$3 prefix=$4 limit=$5
  results=$dir/results
  counts=""
  rm -rf "$results"
  mkdir -p "$results"
  if [ -n "$shell_cmd" ]; then
    printf '%s\n' "$shell_cmd" >"$results/cmd.sh"
  fi
  echo "$limit" >"$results/timeout"
  echo "$arch" >"$results/arch"
  [ -z "$suites" ] || echo "$suites" >"$results/suites"
  share() {
    echo "-fsdev local,id=$1,path=$2,security_model=none$3 -device $virtio9p,fsdev=$1,mount_tag=$1"
  }
  case $arch in
    amd64)
      qemu=qemu-system-x86_64
      virtio9p=virtio-9p-pci
      machine="-M pc -cpu max"
      console=ttyS0
      ;;
    armhf)
      qemu=qemu-system-arm
      virtio9p=virtio-9p-device
      machine="-M virt -cpu cortex-a15"
      console=ttyAMA0
      ;;
  esac
  # shellcheck disable=SC2046
  set -- $machine -m 1024 -smp 2 -nographic -nic none -no-reboot -monitor none -serial stdio \
    -kernel "$kernel/root/boot/vmlinuz-$abi" -initrd "$dir/initramfs.gz" \
    -append "console=$console panic=-1 quiet loglevel=3" \
    $(share usr /usr ",readonly=on") $(share pic24 "$prefix" ",readonly=on") \
    $(share lane "$lane" ",readonly=on") $(share results "$results" "")
  start=$(now)
  status=0
  # The guest's own limit is $limit; the host's allows for boot and power-off.
  timeout -k 10 $((limit + 120)) "$qemu" "$@" </dev/null >"$results/console.log" 2>&1 || status=$?
  took=$(elapsed "$start")
  [ ! -f "$results/log" ] || cat "$results/log"
  counts=$(sed -n 's/^\([0-9][0-9]*\) passed, \([0-9][0-9]*\) failed.*/\1 \2/p' "$results/log" 2>/dev/null | tail -n 1)
  if [ -n "$counts" ]; then
    total_passed=$((total_passed + ${counts% *}))
    total_failed=$((total_failed + ${counts#* }))
  fi
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "realkernel $arch: qemu did not power off within $((limit + 120)) s" >&2
    tail -n 40 "$results/console.log" >&2
    return 1
  fi
  if [ ! -f "$results/exit" ]; then
    echo "realkernel $arch: the guest reported no result (qemu status $status)" >&2
    tail -n 40 "$results/console.log" >&2
    return 1
  fi
  log "$arch: qemu ran $took s (guest ready after $(cat "$results/boot") s)"
  [ "$(cat "$results/exit")" = 0 ] || return 1
  [ -n "$counts$shell_cmd" ] || { echo "realkernel $arch: the guest printed no count" >&2; return 1; }
  return 0
}

overall=0
total_passed=0
total_failed=0
for arch in $arches; do
  begin=$(now)
  dir=$cache/$arch
  mkdir -p "$dir"
  case $arch in
    amd64)
      apt_install qemu-system-x86 cpio busybox-static linux-source-6.1 libfuse3-dev xz-utils patch kmod
      build=${PIC24_RK_BUILD_AMD64:-$root/build/release}
      limit=${timeout:-900}
      ;;
    armhf)
      apt_install qemu-system-arm cpio linux-source-6.1 xz-utils patch kmod
      ./scripts/setup-armhf.sh
      build=${PIC24_RK_BUILD_ARMHF:-$root/build/armhf}
      limit=${timeout:-1500}
      ;;
  esac
  abi=$(kernel_abi "$arch")
  [ -n "$abi" ] || { echo "cannot resolve the kernel ABI for $arch" >&2; exit 1; }
  kernel_entry "$arch" "$abi"
  module_entry "$arch" "$abi"
  busybox_path "$arch"
  make_initramfs "$arch" "$abi" "$dir"
  build_tree "$arch" "$build"
  install_tree "$arch" "$build" "$dir/install"
  log "$arch: kernel $abi, prepared in $(elapsed "$begin") s"
  if run_guest "$arch" "$abi" "$dir" "$dir/install" "$limit"; then
    log "$arch: passed ($(elapsed "$begin") s)"
  else
    log "$arch: FAILED ($(elapsed "$begin") s); console: $dir/results/console.log"
    overall=1
    # A guest that ran out of time or never reported counts as one failure.
    [ -n "$counts" ] || total_failed=$((total_failed + 1))
  fi
done
[ -n "$shell_cmd" ] || echo "$total_passed passed, $total_failed failed"
exit "$overall"

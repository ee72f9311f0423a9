#!/bin/sh
# The packages on a running Debian system: boots a Debian 12 root file system
# (mmdebstrap, minbase and what the lane needs) on Debian's own kernel under
# qemu-system-x86_64 with systemd as PID 1, the kernel's GPIO sysfs on
# gpio-mockup, a CUSE /dev/spidev0.2 and i2c-dev behind a USB/IP
# i2c-tiny-usb adapter, bridged to the simulated board, which runs with its
# bridges as test-only units. The six packages of scripts/package.sh are
# installed there with apt-get, so that their maintainer scripts run under a
# live systemd, and the daemons are watched as services: start, stop,
# restart, crashes, a device missing at boot, upgrade, removal, purge and
# reboots (realkernel/guest/systemd/checks.sh).
#
#   realkernel/systemd.sh [--timeout SEC] [--packages DIR]
#     --packages DIR  the amd64 packages (default build/packages; made by
#                     scripts/package.sh amd64 when missing)
#     --timeout SEC   limit of each boot's run in the guest (default 1200, a
#                     ceiling for a busy two-core machine, not a pace)
#
# As root on Debian 12. The root file system is made from the apt sources
# this machine uses and kept, with the kernel and the module, in the store
# of realkernel/common.sh under the hash of its inputs; each run boots a
# copy-on-write layer over it. Prints "N passed, M failed"; exits non-zero
# on any failure, a time-out or a guest that never reported.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
lane=$root/realkernel
guest=$lane/guest/systemd
work=$root/build/realkernel/systemd
timeout=1200
packages=$root/build/packages
while [ $# -gt 0 ]; do
  case $1 in
    --timeout) timeout=$2; shift 2 ;;
    --packages) packages=$2; shift 2 ;;
    *) echo "usage: $0 [--timeout SEC] [--packages DIR]" >&2; exit 64 ;;
  esac
done
# shellcheck source=realkernel/common.sh
. "$lane/common.sh"
begin=$(now)

apt_install qemu-system-x86 qemu-utils cpio busybox-static linux-source-6.1 libfuse3-dev xz-utils patch kmod \
  mmdebstrap e2fsprogs
arch=amd64
abi=$(kernel_abi amd64)
[ -n "$abi" ] || { echo "cannot resolve the kernel ABI for amd64" >&2; exit 1; }
kernel_entry amd64 "$abi"
module_entry amd64 "$abi"

# --- The root file system ----------------------------------------------------------
# Debian's own entries of the apt sources this machine uses (deb822 files and
# one-line lists), for bookworm and its updates; other vendors' are left out.
debian_sources() {
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Suites:[^\n]*bookworm/ && /debian-archive-keyring/' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && grep -E '^deb(\s+\[[^]]*\])?\s+\S+\s+bookworm(-updates|-security)?\s' "$f"
  done
  return 0
}
mkdir -p "$work"
debian_sources >"$work/debian.sources"
[ -s "$work/debian.sources" ] || { echo "no Debian bookworm entry in the apt sources" >&2; exit 1; }
case $(head -c 6 "$work/debian.sources") in deb\ *|deb\	*) mv "$work/debian.sources" "$work/debian.list" ; src=$work/debian.list ;; *) src=$work/debian.sources ;; esac
# What the guest needs beyond minbase: systemd as init, udev, the fuse
# library of the CUSE bridge, what the six packages depend on (apt-get
# installs them from files, without a network), and a compiler for the
# examples built against pic24-dev.
rootfs_packages="systemd,systemd-sysv,udev,kmod,fuse3,libfuse3-3,libevent-2.1-7,libevent-pthreads-2.1-7,libevent-dev,gcc,libc6-dev,pkg-config"

make_image() {
  out=$1
  log "amd64: making the Debian 12 root file system (mmdebstrap, minbase)"
  mmdebstrap --quiet --mode=root --variant=minbase --include="$rootfs_packages" \
    --customize-hook="sh $guest/customize.sh \"\$1\"" bookworm "$out/root" "$src" >"$out/mmdebstrap.log" 2>&1 ||
    { cat "$out/mmdebstrap.log" >&2; return 1; }
  # The kernel's modules the guest loads, and gpio-mockup, where udev and
  # modprobe look for them.
  mods=$out/root/lib/modules/$abi
  mkdir -p "$mods"
  cp -a "$kernel/root/lib/modules/$abi/." "$mods/"
  mkdir -p "$mods/extra"
  cp "$module/gpio-mockup.ko" "$mods/extra/"
  depmod -b "$out/root" "$abi"
  # ext4 from the directory, no loop mount; 3 GB sparse, for the packages,
  # the examples and the journal.
  mke2fs -q -t ext4 -L pic24-guest -d "$out/root" "$out/root.img" 3G >/dev/null
  rm -rf "$out/root"
}
image=$store/rootfs-amd64-$(
  { echo "rootfs 1 $rootfs_packages $kernel $module $(mmdebstrap --version)"; cat "$src" "$guest/customize.sh" "$guest/pic24-lane.service"; } | hash_of)
store_entry "${image##*/}" make_image

# --- initramfs: busybox, the modules, an init that mounts the root disk ------------
rm -rf "$work/initramfs.d"
mkdir -p "$work/initramfs.d/bin" "$work/initramfs.d/modules" "$work/initramfs.d/proc" "$work/initramfs.d/sys" \
  "$work/initramfs.d/dev" "$work/initramfs.d/newroot"
cp /bin/busybox "$work/initramfs.d/bin/busybox"
install -m 755 "$guest/init" "$work/initramfs.d/init"
: >"$work/initramfs.d/modules/order"
while read -r m; do
  cp "$kernel/root/lib/modules/$abi/$m" "$work/initramfs.d/modules/"
  basename "$m" >>"$work/initramfs.d/modules/order"
done <"$kernel/root/modules.order"
cp "$module/gpio-mockup.ko" "$work/initramfs.d/modules/"
echo gpio-mockup.ko >>"$work/initramfs.d/modules/order"
(cd "$work/initramfs.d" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -6 >"$work/initramfs.gz"
rm -rf "$work/initramfs.d"

# --- What the guest gets over 9p -----------------------------------------------------
# The simulated board and its bridges from the release build (sim component,
# with the libraries they load); none of it is in the packages.
build=${PIC24_RK_BUILD_AMD64:-$root/build/release}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIC24_WERROR=ON >/dev/null
fi
ninja -C "$build" >/dev/null
sim=$work/sim
rm -rf "$sim"
cmake --install "$build" --prefix "$sim" >/dev/null
cmake --install "$build" --prefix "$sim" --component sim >/dev/null
find "$sim/bin" -type f ! -name 'pic24_sim*' -delete
rm -rf "$sim/include" "$sim/share" "$sim/lib/cmake" "$sim/lib/pkgconfig"

# The packages, and the same packages rebuilt with a higher version for the
# upgrade: the version and the exact-version dependencies between them
# raised, nothing else changed.
version=$(sed -n '1s/^pic24 (\([^)]*\)).*/\1/p' packaging/changelog)
[ -f "$packages/pic24_${version}_amd64.deb" ] || ./scripts/package.sh amd64
debs=$work/debs
rm -rf "$debs"
mkdir -p "$debs/v1" "$debs/v2"
newer=$version+lane1
for deb in "$packages"/*_"$version"_amd64.deb; do
  cp "$deb" "$debs/v1/"
  name=$(dpkg-deb -f "$deb" Package)
  x=$debs/x
  rm -rf "$x"
  dpkg-deb -R "$deb" "$x"
  sed -i -e "s/^Version: .*/Version: $newer/" -e "s/(= $version)/(= $newer)/g" "$x/DEBIAN/control"
  dpkg-deb --root-owner-group -Zxz -b "$x" "$debs/v2/${name}_${newer}_amd64.deb" >/dev/null
  rm -rf "$x"
done
[ "$(find "$debs/v1" -name '*.deb' | wc -l)" = 6 ] || { echo "expected six packages in $packages" >&2; exit 1; }

# --- The guest -------------------------------------------------------------------------
results=$work/results
rm -rf "$results"
mkdir -p "$results"
echo "$timeout" >"$results/timeout"
# A copy-on-write layer over the stored image: the run's changes stay in it.
qemu-img create -q -f qcow2 -b "$image/root.img" -F raw "$work/disk.qcow2"
log "amd64: kernel $abi, image ${image##*/}, prepared in $(elapsed "$begin") s"

share() {
  echo "-fsdev local,id=$1,path=$2,security_model=none$3 -device virtio-9p-pci,fsdev=$1,mount_tag=$1"
}
boot=0
status=0
# The guest's reboots end qemu (-no-reboot); it is started again on the same
# disk for as long as the guest asks for another boot.
while :; do
  boot=$((boot + 1))
  rm -f "$results/next"
  start=$(now)
  # shellcheck disable=SC2046
  timeout -k 10 $((timeout + 300)) qemu-system-x86_64 -M pc -cpu max -m 1536 -smp 2 -nographic -nic none \
    -no-reboot -monitor none -serial stdio \
    -kernel "$kernel/root/boot/vmlinuz-$abi" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3 systemd.show_status=auto net.ifnames=0" \
    -drive file="$work/disk.qcow2",if=virtio,format=qcow2,cache=unsafe \
    $(share lane "$lane" ",readonly=on") $(share sim "$sim" ",readonly=on") \
    $(share debs "$debs" ",readonly=on") $(share results "$results" "") \
    </dev/null >"$results/console.$boot.log" 2>&1 || status=$?
  log "amd64: boot $boot: qemu ran $(elapsed "$start") s"
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "realkernel systemd: qemu did not end within $((timeout + 300)) s" >&2
    tail -n 40 "$results/console.$boot.log" >&2
    break
  fi
  [ -f "$results/next" ] && [ "$boot" -lt 5 ] || break
done
[ ! -f "$results/log" ] || cat "$results/log"
counts=$(sed -n 's/^\([0-9][0-9]*\) passed, \([0-9][0-9]*\) failed$/\1 \2/p' "$results/log" 2>/dev/null | tail -n 1)
overall=0
if [ ! -f "$results/exit" ] || [ -z "$counts" ]; then
  echo "realkernel systemd: the guest reported no result (qemu status $status)" >&2
  tail -n 40 "$results/console.$boot.log" >&2
  overall=1
  [ -n "$counts" ] || counts="0 1"
elif [ "$(cat "$results/exit")" != 0 ]; then
  overall=1
fi
rm -f "$work/disk.qcow2"
log "amd64: systemd lane $( [ $overall = 0 ] && echo passed || echo FAILED) in $(elapsed "$begin") s; console: $results/console.*.log"
echo "${counts% *} passed, ${counts#* } failed"
exit "$overall"

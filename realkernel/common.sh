# shellcheck shell=sh
# Shared part of the real-kernel lanes (sourced by realkernel/run.sh and
# realkernel/systemd.sh): host packages, Debian's kernel for the guest, the
# gpio-mockup module built for it and busybox, all kept in a machine-wide
# store (PIC24_RK_STORE, default /var/cache/pic24-realkernel) under names
# that carry the hash of their inputs, so that later runs and other clones
# on the same machine reuse them. Each entry is made under an flock on its
# own lock file and moved into place whole: two runs that need it at once
# make it once, and a run that is stopped half-way leaves no entry behind.
#
# Callers set $root (source tree) and $lane ($root/realkernel).
store=${PIC24_RK_STORE:-/var/cache/pic24-realkernel}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
log() { echo "=== realkernel: $*"; }
hash_of() { sha256sum | cut -c1-16; }   # of standard input

# --- Host packages ---------------------------------------------------------------
apt_install() {
  missing=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -n "$missing" ] || return 0
  log "installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  # shellcheck disable=SC2086
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing >/dev/null
}

# apt-get download into the current directory, waiting for other apt users.
apt_download() {
  apt-get -o DPkg::Lock::Timeout=600 download -qq "$@" 2>&1 | grep -v "unsandboxed" >&2 || true
}

# store_entry NAME MAKER [ARGS...]: $store/NAME, made by "MAKER DIR ARGS..."
# into a fresh DIR unless it is there already. Prints nothing; the entry's
# path is $store/NAME.
store_entry() {
  name=$1
  shift
  mkdir -p "$store"
  [ -f "$store/$name/.complete" ] && return 0
  (
    flock 9
    [ -f "$store/$name/.complete" ] && exit 0
    tmp=$store/.tmp-$name-$$
    # What a run that was stopped half-way left behind.
    rm -rf "${store:?}/.tmp-$name-"* "${store:?}/$name"
    mkdir -p "$tmp"
    "$@" "$tmp" || { rm -rf "$tmp"; exit 1; }
    : >"$tmp/.complete"
    mv "$tmp" "$store/$name"
  ) 9>"$store/.$name.lock"
}

# --- Debian's kernel for the guest ------------------------------------------------
# The ABI comes from the meta package, so a point release moves the lane with it.
kernel_abi() {
  case $1 in
    amd64) apt-cache depends linux-image-amd64 ;;
    armhf) apt-cache depends linux-image-armmp:armhf ;;
  esac | sed -n 's/^ *Depends: linux-image-\([0-9][^ :]*\).*/\1/p' | head -n 1
}

# kernel_entry ARCH ABI: sets $kernel to the store entry holding the kernel,
# the modules the guests load (with what they need) and headers with kbuild.
kernel_entry() {
  kernel=$store/kernel-$1-$2-$(echo "kernel entry 1" | cat - "$lane/modules.list" | hash_of)
  store_entry "${kernel##*/}" fetch_kernel "$1" "$2"
}

fetch_kernel() {
  arch=$1 abi=$2 dir=$3/root pkgarch=""
  [ "$arch" = armhf ] && pkgarch=":armhf"
  log "$arch: fetching Debian's kernel $abi"
  mkdir -p "$3/debs" "$dir"
  common=$(echo "$abi" | sed 's/-[^-]*$//')-common
  (cd "$3/debs" && apt_download "linux-image-$abi$pkgarch" "linux-headers-$abi$pkgarch" \
    "linux-headers-$common" "linux-kbuild-6.1$pkgarch")
  for deb in "$3"/debs/linux-headers-*.deb "$3"/debs/linux-kbuild-*.deb; do
    dpkg-deb -x "$deb" "$dir"
  done
  # Of the image only the kernel and the modules the guest loads, with what
  # they need (modules.dep made by depmod: the package leaves it to its
  # installation); the rest of the tree is several hundred megabytes.
  moddir=lib/modules/$abi
  dpkg-deb -x "$3"/debs/linux-image-*.deb "$dir"
  depmod -b "$dir" "$abi"
  resolve_modules "$dir/$moddir" >"$dir/modules.order" || return 1
  mkdir "$dir/keep"
  while read -r m; do
    mkdir -p "$dir/keep/$(dirname "$m")"
    mv "$dir/$moddir/$m" "$dir/keep/$m"
  done <"$dir/modules.order"
  rm -rf "$dir/$moddir/kernel"
  mv "$dir/keep/kernel" "$dir/$moddir/kernel"
  rmdir "$dir/keep"
  # The flavour's Makefile includes the common tree by its absolute path:
  # the entry's final one.
  final=$store/${3##*/.tmp-}
  final=${final%-*}
  sed -i "s|include /usr/src/|include $final/root/usr/src/|" "$dir/usr/src/linux-headers-$abi/Makefile"
  rm -rf "$3/debs"
}

# Load order of the modules in modules.list and of everything they need, as
# paths relative to the module directory; built-in ones are left out.
resolve_modules() {
  awk '
    FNR == 1 { file++ }
    file == 1 { sub(/#.*/, ""); for (i = 1; i <= NF; i++) want[++n] = $i; next }
    file == 2 { builtin[key($1)] = 1; next }
    {
      path = $1; sub(/:$/, "", path)
      name = path; sub(/.*\//, "", name); sub(/\.ko.*$/, "", name); gsub(/-/, "_", name)
      dep[name] = ""
      for (i = NF; i >= 2; i--) dep[name] = dep[name] " " $i
      where[name] = path
    }
    function key(p,   k) { k = p; sub(/.*\//, "", k); sub(/\.ko.*$/, "", k); gsub(/-/, "_", k); return k }
    function emit(p) { if (!(p in done)) { done[p] = 1; print p } }
    END {
      for (i = 1; i <= n; i++) {
        k = want[i]; gsub(/-/, "_", k)
        if (k in builtin) continue
        if (!(k in where)) { print "module not found: " want[i] > "/dev/stderr"; exit 1 }
        m = split(dep[k], d, " ")
        for (j = 1; j <= m; j++) emit(d[j])
        emit(where[k])
      }
    }' "$lane/modules.list" "$1/modules.builtin" "$1/modules.dep"
}

# --- The GPIO chip: gpio-mockup with the board's line names -----------------------
# module_entry ARCH ABI (after kernel_entry): sets $module to the store entry
# holding gpio-mockup.ko built for that kernel.
module_entry() {
  version=$(dpkg-query -W -f='${Version}' linux-source-6.1)
  sources=$store/gpio-mockup-src-$version
  store_entry "${sources##*/}" unpack_sources
  module=$store/gpio-mockup-$1-$2-$(echo "$kernel $version" | cat - "$lane/gpio-mockup-pio.patch" | hash_of)
  store_entry "${module##*/}" build_module "$1" "$2"
}

unpack_sources() {
  log "unpacking gpio-mockup.c, irq_sim.c and gpiolib.h from linux-source-6.1 $version"
  tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$1" --strip-components=1 \
    linux-source-6.1/drivers/gpio/gpio-mockup.c linux-source-6.1/drivers/gpio/gpiolib.h \
    linux-source-6.1/kernel/irq/irq_sim.c
}

build_module() {
  arch=$1 abi=$2 out=$3
  log "$arch: building gpio-mockup for $abi"
  mkdir -p "$out/tree"
  cp -r "$sources/drivers" "$sources/kernel" "$out/tree/"
  patch -s -d "$out/tree" -p1 <"$lane/gpio-mockup-pio.patch"
  cp "$out/tree/drivers/gpio/gpio-mockup.c" "$out/gpio-mockup-main.c"
  cp "$out/tree/drivers/gpio/gpiolib.h" "$out/tree/kernel/irq/irq_sim.c" "$out/"
  printf 'obj-m := gpio-mockup.o\ngpio-mockup-y := gpio-mockup-main.o irq_sim.o\n' >"$out/Kbuild"
  set -- -C "$kernel/root/usr/src/linux-headers-$abi" M="$out" modules
  # The ARM kbuild programs (modpost among them) run under qemu-user: the
  # host's modpost refuses ARM objects.
  [ "$arch" = armhf ] && set -- "$@" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-
  make -s -j "$(nproc)" "$@" 2>&1 | grep -v "Skipping BTF generation" || true
  [ -f "$out/gpio-mockup.ko" ] || { echo "gpio-mockup build failed" >&2; return 1; }
}

# --- busybox for the guest --------------------------------------------------------
# busybox_path ARCH: sets $busybox to a static busybox for ARCH.
busybox_path() {
  if [ "$1" = amd64 ]; then
    busybox=/bin/busybox
    return 0
  fi
  version=$(apt-cache policy busybox-static:armhf | sed -n 's/^ *Candidate: //p')
  store_entry "busybox-armhf-$version" fetch_busybox
  busybox=$store/busybox-armhf-$version/busybox
}

fetch_busybox() {
  log "armhf: fetching busybox-static $version"
  mkdir -p "$1/deb"
  (cd "$1/deb" && apt_download busybox-static:armhf)
  dpkg-deb -x "$1"/deb/*.deb "$1/root"
  cp "$1/root/bin/busybox" "$1/busybox"
  rm -rf "$1/deb" "$1/root"
}

#!/bin/sh
# Suites of the real-kernel lane, run in the guest by its init (busybox sh)
# against the installed tree in /opt/pic24, with no preload: the programs
# open the kernel's own device files. /dev/spidev0.2 is a CUSE device served
# from the simulated board, which puts its IRQ edges on the GPIO chip's line
# through the chip's debugfs pull file; /dev/i2c-0 is the kernel's i2c-dev on
# its i2c-tiny-usb driver, whose USB device (attached over USB/IP) carries
# the transfers to the board's KX_PIC24.
#
#   sh suites.sh [SUITE...]     default: every suite, in the order below
#
# Prints one line per case, per suite its time, and ends with
# "N passed, M failed"; exits 1 on any failure.
set -u
all_suites="gpio pic24 pic24_standard kx campaign"
data=/opt/pic24/share/pic24-realkernel
board=/run/board
pull_dir=${PIC24_RK_PULL_DIR:-}
passed=0
failed=0
suite=""
servers=""

uptime_s() { cut -d' ' -f1 /proc/uptime; }
ok() { passed=$((passed + 1)); echo "ok    $suite: $1"; }
bad() {
  failed=$((failed + 1))
  echo "FAIL  $suite: $1"
  shift
  for line in "$@"; do echo "      $line"; done
}
show() { sed 's/^/      | /' "$1" | head -n 20; }

# expect NAME STATUS COMMAND...: the command exits with STATUS.
expect() {
  name=$1 want=$2
  shift 2
  "$@" >/tmp/out 2>&1
  got=$?
  if [ "$got" = "$want" ]; then ok "$name"; else bad "$name" "exit $got, wanted $want: $*"; show /tmp/out; fi
}

# expect_out NAME STATUS TEXT COMMAND...: the command exits with STATUS and
# prints exactly TEXT (standard output and error together).
expect_out() {
  name=$1 want_status=$2 want=$3
  shift 3
  "$@" >/tmp/out 2>&1
  got=$?
  if [ "$got" = "$want_status" ] && [ "$(cat /tmp/out)" = "$want" ]; then
    ok "$name"
  else
    bad "$name" "exit $got, wanted $want_status and '$want': $*"
    show /tmp/out
  fi
}

# Test programs of the build (not installed by the project): their build run
# path does not exist here, so they take the installed libraries by name.
# (env execs the program: in the background $! is the program's own id.)
with_tree() { env LD_LIBRARY_PATH=/opt/pic24/lib "$@"; }

# wait_for SECONDS COMMAND...: until the command succeeds, within a deadline
# far above what the step takes (the guest is emulated and may be slow).
wait_for() {
  limit=$1
  shift
  end=$(awk -v u="$(uptime_s)" -v l="$limit" 'BEGIN { print u + l }')
  until "$@"; do
    awk -v u="$(uptime_s)" -v e="$end" 'BEGIN { exit !(u >= e) }' && return 1
    sleep 0.05
  done
  return 0
}

exists() { [ -e "$1" ]; }
gone() { [ ! -e "$1" ]; }
no_process() { ! kill -0 "$1" 2>/dev/null; }
has_line() { grep -q "$2" "$1" 2>/dev/null; }

# --- The board and the device servers ---------------------------------------------
# start_board VARIANT [pic24_sim serve options]: the board, /dev/ovra_variant,
# the CUSE spidev on the IRQ line of the variant (QRV: pioA16, else pioA17)
# and the USB/IP i2c adapter as /dev/i2c-0.
start_board() {
  variant=$1
  shift
  rm -rf "$board"
  mkdir -p "$board"
  printf '%s' "$variant" >/dev/ovra_variant
  pin=17
  [ "$variant" = QRV ] && pin=16
  # The board answers at once; the bridge sets the line before the write
  # returns, so the library's 5 ms acknowledge wait holds under emulation.
  pic24_sim serve "$board" --variant "$variant" --time-scale 0 --transcript "$board/frames" "$@" \
    >"$board/serve.log" 2>&1 &
  servers="$!"
  wait_for 90 has_line "$board/serve.log" '^serving' || { echo "the board did not start"; show "$board/serve.log"; return 1; }
  pic24_sim_cuse_spidev --board "$board" --irq-pull "$pull_dir/$pin" >"$board/cuse.log" 2>&1 &
  servers="$servers $!"
  wait_for 90 exists /dev/spidev0.2 || { echo "no /dev/spidev0.2"; show "$board/cuse.log"; return 1; }
  pic24_sim_usbip_i2c --board "$board" >"$board/usbip.log" 2>&1 &
  servers="$servers $!"
  wait_for 120 i2c_ready || { echo "no i2c-dev device"; show "$board/usbip.log"; return 1; }
  return 0
}

# The adapter's i2c-dev node, under the name the library opens.
i2c_ready() {
  for d in /sys/class/i2c-dev/i2c-*; do
    [ -e "$d" ] || continue
    [ "$(cat "$d/device/name" 2>/dev/null | cut -c1-12)" = "i2c-tiny-usb" ] || continue
    n=${d##*/}
    [ -e "/dev/$n" ] || return 1
    [ "$n" = i2c-0 ] || ln -sf "/dev/$n" /dev/i2c-0
    return 0
  done
  return 1
}

stop_board() {
  for pid in $servers; do kill "$pid" 2>/dev/null; done
  for pid in $servers; do wait "$pid" 2>/dev/null; done
  servers=""
  wait_for 90 gone /dev/spidev0.2 || echo "note: /dev/spidev0.2 stayed after its server ended"
  rm -f /dev/i2c-0 /dev/ovra_variant
  [ -L /dev/i2c-0 ] || true
}

# --- Suites ---------------------------------------------------------------------------
# The GPIO sysfs semantics the library relies on, as the kernel has them.
suite_gpio() {
  if ! command -v pic24_gpio_semantics >/dev/null; then
    bad "semantics table" "pic24_gpio_semantics is not in the installed tree"
    return
  fi
  with_tree pic24_gpio_semantics --gpio-root /sys/class/gpio --pin 16 --pull "$pull_dir/16" >/tmp/gpio.out 2>&1
  status=$?
  sed 's/^/      /' /tmp/gpio.out
  counts=$(sed -n 's/^\([0-9][0-9]*\) passed, \([0-9][0-9]*\) failed.*/\1 \2/p' /tmp/gpio.out | tail -n 1)
  if [ -z "$counts" ]; then
    bad "semantics table" "no count (exit $status)"
    return
  fi
  passed=$((passed + ${counts% *}))
  failed=$((failed + ${counts#* }))
  [ "$status" = 0 ] || [ "${counts#* }" != 0 ] || bad "semantics table" "exit $status with no failed case"
}

# PIC24 on a QRV board (IRQ line pioA16): tools, programs, locks, flashing.
suite_pic24() {
  start_board QRV --variant-byte 0 || { bad "board" "could not start"; return; }
  expect_out "mode in the loader" 0 "loader" pic24ctl mode
  expect "start the program" 0 pic24ctl start
  expect_out "mode after start" 0 "program" pic24ctl mode
  expect "version" 0 pic24ctl version
  expect "uptime" 0 pic24ctl uptime
  expect "reset information" 0 pic24ctl reset-info
  expect "variant byte" 0 pic24ctl variant-byte
  expect "keep-alive" 0 pic24ctl keep-alive
  expect "RTC set" 0 pic24ctl rtc set 2027-03-01 08:30:00
  pic24ctl rtc get >/tmp/out 2>&1
  case $(cat /tmp/out) in
    "2027-03-01 08:30:0"[0-9]) ok "RTC get" ;;
    *) bad "RTC get" "wanted 2027-03-01 08:30:0x"; show /tmp/out ;;
  esac
  expect_out "pic24_rtc_source LPRC" 0 "PIC24 clock source is 'SOSC'
Set RTC clock source to 'LPRC'" pic24_rtc_source LPRC
  expect_out "pic24_rtc_source without argument shows, exits 1" 1 "PIC24 clock source is 'LPRC'" pic24_rtc_source
  expect "LED colour" 0 pic24ctl leds 1 color 255,0,0
  expect "LED level" 0 pic24ctl led-level 5 80
  expect "buzzer" 0 pic24ctl buzzer 10 20:1 30:0
  expect "LED set refused" 1 pic24ctl leds 3 color 1,2,3
  [ -e /sys/class/gpio/pioA16 ] && bad "pin unexported by the tools" || ok "pin unexported by the tools"

  # The fcntl lock between processes is the kernel's.
  pic24_rk_lock /dev/spidev0.2 >/tmp/lock.out 2>&1 &
  holder=$!
  if wait_for 90 has_line /tmp/lock.out '^locked'; then
    expect "--no-wait while another process holds the device" 2 pic24ctl --no-wait keep-alive
  else
    bad "lock holder" "did not lock"; show /tmp/lock.out
  fi
  kill "$holder"
  wait "$holder"
  expect "--no-wait after the other process let go" 0 pic24ctl --no-wait keep-alive

  # Two processes at once, each through the kernel's lock. The pin is
  # exported beforehand, as a running daemon holds it: a process that exports
  # the pin itself unexports it at its close, under the other one's feet, and
  # two opens at once race between stat and export (EBUSY).
  echo 16 >/sys/class/gpio/export
  two_processes "two processes at once" pic24ctl version
  echo 16 >/sys/class/gpio/unexport

  expect "flash the QRV image and start it" 0 pic24ctl flash "$data/firmware_image_qrv.bin" --start
  expect_out "mode after flashing" 0 "program" pic24ctl mode
  expect_out "version after flashing" 0 "1.0.0" pic24ctl version

  # The daemon: detaches, keeps the device in program mode, unexports on SIGINT.
  expect "reset" 0 pic24ctl reset
  expect "pic24_holdd detaches" 0 pic24_holdd
  daemon=$(pidof pic24_holdd)
  if [ -z "$daemon" ]; then
    bad "pic24_holdd runs detached" "no process"
  else
    sid=$(cut -d' ' -f6 "/proc/$daemon/stat")
    [ "$sid" != "$(cut -d' ' -f6 /proc/$$/stat)" ] && ok "pic24_holdd in its own session" ||
      bad "pic24_holdd in its own session" "session $sid"
    expect_out "program mode under pic24_holdd" 0 "program" pic24ctl mode
    wait_for 90 keep_alive_seen && ok "pic24_holdd keep-alive on the wire" ||
      bad "pic24_holdd keep-alive on the wire" "no 07 frame"
    [ -d /sys/class/gpio/pioA16 ] && ok "pioA16 exported while the daemon runs" ||
      bad "pioA16 exported while the daemon runs"
    kill -INT "$daemon"
    wait_for 120 no_process "$daemon" && ok "pic24_holdd ends on SIGINT" || bad "pic24_holdd ends on SIGINT"
    wait_for 90 gone /sys/class/gpio/pioA16 && ok "pic24_holdd unexports pioA16" ||
      bad "pic24_holdd unexports pioA16"
  fi
  stop_board
}

# The keep-alive request (07 with its CRC-16 BC 6D) in the board's frames.
keep_alive_seen() { grep -qi "07 bc 6d" "$board/frames"; }

# two_processes NAME COMMAND...: two processes run the command 10 times each
# at once; every run succeeds.
two_processes() {
  name=$1
  shift
  for p in 1 2; do
    (
      i=0
      while [ $i -lt 10 ]; do "$@" >/dev/null 2>>/tmp/two.$p || exit 1; i=$((i + 1)); done
    ) &
    eval "pid$p=\$!"
  done
  both=0
  wait "$pid1" || both=1
  wait "$pid2" || both=1
  [ $both = 0 ] && ok "$name" || { bad "$name"; cat /tmp/two.1 /tmp/two.2 | head -n 5; }
  rm -f /tmp/two.1 /tmp/two.2
}

# PIC24 on a standard board (pioA17): UART relay, the meter on a libevent
# loop, and the supervised open with a flash and the reset watcher.
suite_pic24_standard() {
  start_board OVR --variant-byte 1 --firmware-version 0.9.0 --uart-echo \
    --restart-at-uptime 4000 --reset-info 7 \
    --current L1:1000 --current L2:1000:2.094 --current L3:1000:4.189 ||
    { bad "board" "could not start"; return; }
  # Supervised open: the device's variant byte does not fit, so the built-in
  # image is flashed; the program then restarts by itself after 4 s.
  with_tree pic24_supervised 60 >/tmp/sup.out 2>&1
  status=$?
  # A restart seen through the uptime passes -1: no refusals came before it.
  grep -q "reset callback: the PIC24 has restarted (reset information -1)" /tmp/sup.out && [ $status = 0 ] &&
    ok "supervised open flashes, the reset watcher reports the restart" ||
    { bad "supervised open flashes, the reset watcher reports the restart" "exit $status"; show /tmp/sup.out; }
  expect_out "version after the supervised flash" 0 "3.7.4" pic24ctl version
  expect "start" 0 pic24ctl start
  expect "UART send" 0 pic24ctl uart send hello
  wait_for 60 uart_echoed && ok "UART echo comes back" || { bad "UART echo comes back"; show /tmp/uart.out; }
  with_tree pic24_meter meter 2 >/tmp/meter.out 2>&1
  status=$?
  ticks=$(grep -cE '^ +[0-9]+  ' /tmp/meter.out)
  [ $status = 0 ] && [ "$ticks" -ge 2 ] && ok "meter on a libevent loop, 2 ticks" ||
    { bad "meter on a libevent loop, 2 ticks" "exit $status"; show /tmp/meter.out; }
  stop_board
}

# soak_far_enough PID: the client's counters (asked for with SIGUSR1) show a
# restart, two meter ticks and a UART block.
soak_far_enough() {
  kill -USR1 "$1" 2>/dev/null || return 1
  sleep 0.5
  grep '^counters' /tmp/soak.out | tail -n 1 |
    awk '{ for (i = 2; i < NF; i += 2) v[$i] = $(i + 1) }
         END { exit !(v["restarts"] >= 1 && v["meter_ticks"] >= 2 && v["uart_blocks"] >= 1) }'
}

uart_echoed() {
  pic24ctl uart receive >>/tmp/uart.out 2>&1 || return 1
  grep -q hello /tmp/uart.out
}

# both_libraries: two processes that each use both libraries at once, one of
# them with a thread that opens and closes both device files, through the
# kernel's own locks: no lock failure the kernel makes up (EDEADLK), and no
# frame of one process inside the other's sequence. Needs the PIC24 running.
both_libraries() {
  pic24ctl start >/dev/null 2>&1
  echo 16 >/sys/class/gpio/export
  with_tree pic24_rk_exclusion --opener 60 >/tmp/excl.1 2>&1 &
  first=$!
  with_tree pic24_rk_exclusion 60 >/tmp/excl.2 2>&1 &
  second=$!
  both=0
  wait "$first" || both=1
  wait "$second" || both=1
  echo 16 >/sys/class/gpio/unexport
  [ $both = 0 ] && ok "two processes on both libraries, one opening and closing the device files" ||
    { bad "two processes on both libraries, one opening and closing the device files"; show /tmp/excl.1; show /tmp/excl.2; }
}

# KX_PIC24 on the kernel's i2c-dev.
suite_kx() {
  start_board QRV || { bad "board" "could not start"; return; }
  expect "KX mode" 0 kx_pic24ctl mode
  expect "KX start" 0 kx_pic24ctl start
  expect_out "KX mode after start" 0 "program" kx_pic24ctl mode
  expect "KX version" 0 kx_pic24ctl version
  expect "KX uptime" 0 kx_pic24ctl uptime
  expect "KX reset information" 0 kx_pic24ctl reset-info
  expect "KX keep-alive" 0 kx_pic24ctl keep-alive
  expect "KX LED colour" 0 kx_pic24ctl leds 1 color 0,255,0
  expect "KX LED level" 0 kx_pic24ctl led-level 15 40
  expect "KX buzzer" 0 kx_pic24ctl buzzer 7 100:1 250:2
  expect "KX LED set refused" 1 kx_pic24ctl leds 3 color 1,2,3
  expect "kx_pic24_buzzer" 0 kx_pic24_buzzer 4 1 2 0 4 2 8 1 3
  two_processes "two processes at once on the KX_PIC24" kx_pic24ctl version
  both_libraries
  # A library that keeps processes apart with a record lock on the bus device
  # says so in its header; one that does not has nothing to check here.
  if grep -q "record lock" /opt/pic24/include/kx_pic24/kx_pic24.h; then
    pic24_rk_lock /dev/i2c-0 >/tmp/lock.out 2>&1 &
    holder=$!
    if wait_for 90 has_line /tmp/lock.out '^locked'; then
      expect "KX --no-wait while another process holds the bus" 2 kx_pic24ctl --no-wait keep-alive
    else
      bad "KX lock holder" "did not lock"; show /tmp/lock.out
    fi
    kill "$holder"
    wait "$holder"
    expect "KX --no-wait after the other process let go" 0 kx_pic24ctl --no-wait keep-alive
  else
    echo "skip  $suite: KX --no-wait across processes (the library keeps no lock between processes)"
  fi
  expect "KX flash the built-in image and start it" 0 kx_pic24ctl flash "$data/kx_firmware_image.bin" --start
  expect_out "KX version after flashing" 0 "0.8.0" kx_pic24ctl version
  expect "KX reset" 0 kx_pic24ctl reset
  expect "kx_pic24_holdd detaches" 0 kx_pic24_holdd
  daemon=$(pidof kx_pic24_holdd)
  if [ -z "$daemon" ]; then
    bad "kx_pic24_holdd runs detached" "no process"
  else
    expect_out "KX program mode under kx_pic24_holdd" 0 "program" kx_pic24ctl mode
    kill -INT "$daemon"
    wait_for 120 no_process "$daemon" && ok "kx_pic24_holdd ends on SIGINT" || bad "kx_pic24_holdd ends on SIGINT"
  fi
  stop_board
}

# A short run of the soak load through the real device files: a supervised
# client with the reset watcher, an operation every 100 ms, the meter and the
# UART relay, beside both daemons, while the device restarts by itself.
suite_campaign() {
  start_board OVR --variant-byte 1 --firmware-version 0.9.0 --uart-echo \
    --restart-at-uptime 8000 --reset-info 7 \
    --current L1:1000:0:50:0:3 --current L2:600:2.0944:50:0:3 --current L3:300:4.1888:50:20:3 ||
    { bad "board" "could not start"; return; }
  env LD_LIBRARY_PATH=/opt/pic24/lib pic24_soak_client --meter 1000,600,300 --uart >/tmp/soak.out 2>/tmp/soak.err &
  client=$!
  pic24_holdd >/dev/null 2>&1
  kx_pic24_holdd >/dev/null 2>&1
  # Until the device's restart is reported and the client counts two meter
  # ticks (5 s each) and UART blocks that came back. About 20 s on an idle
  # machine; the limit is for an emulated guest on a busy two-core host,
  # where flashing alone can take minutes.
  wait_for 400 soak_far_enough "$client" || echo "      the load did not get that far within 400 s"
  kill -TERM "$client"
  wait "$client"
  status=$?
  for d in $(pidof pic24_holdd kx_pic24_holdd); do kill -INT "$d"; done
  grep -v '^counters' /tmp/soak.out | sed 's/^/      /' | tail -n 8
  [ $status = 0 ] && [ ! -s /tmp/soak.err ] && ok "soak load: no failure" ||
    { bad "soak load: no failure" "exit $status"; show /tmp/soak.err; }
  grep -q '^restart reported, reset information -1' /tmp/soak.out && ok "soak load: restart reported" ||
    bad "soak load: restart reported"
  stop_board
}

for s in ${*:-$all_suites}; do
  suite=$s
  begin=$(uptime_s)
  before_p=$passed before_f=$failed
  "suite_$s"
  echo "suite $s: $((passed - before_p)) passed, $((failed - before_f)) failed in $(awk -v a="$begin" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }') s"
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]

#!/bin/sh
# Runs the system on the simulated board: builds and installs it, starts the
# board in its own process, runs the installed pic24_holdd and kx_pic24_holdd
# unmodified against it, plays a tune with kx_pic24_buzzer, shows the frames
# on the SPI and I2C wires, then stops the daemons with SIGINT. Then
# pic24_rtc_source switches the RTC clock source on the board, and a
# supervised open finds old firmware on a second board, flashes the built-in
# image, starts it, and its reset watcher reports a restart of the device.
# Then the metering: the phase check on the first (QRV) board, and the
# energy meter for a few ticks on a standard board with currents on its
# three phases.
# Then the example programs of examples/: one plays an LED sequence and a
# buzzer sequence on the first (QRV) board and relays bytes through the UART
# both ways on a third, standard board, another drives the KX_PIC24, showing
# the frames of each. Last, a short fault
# campaign runs both libraries from two processes while the board injects faults.
# Installs what it needs first (Debian 12, as root).
# PIC24_DEMO_WAIT: seconds to watch the running daemon (default 35, enough for
# the second keep-alive 30 seconds after the first).
# PIC24_DEMO_TICKS: ticks of the energy meter, 5 seconds each (default 3).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
wait_s=${PIC24_DEMO_WAIT:-35}
ticks=${PIC24_DEMO_TICKS:-3}

echo "=== building and installing into build/demo/prefix"
# The simulated board and the fault campaign without the test suites: the
# run needs none of the test tools.
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPIC24_BUILD_SIM=ON >/dev/null
ninja -C build/demo >/dev/null
prefix=$(pwd)/build/demo/prefix
rm -rf "$prefix"
cmake --install build/demo --prefix "$prefix" >/dev/null
cmake --install build/demo --prefix "$prefix" --component sim >/dev/null

board=$(mktemp -d /tmp/pic24-board-XXXXXX)
meter_board=$(mktemp -d /tmp/pic24-board-XXXXXX)
cleanup() {
  "$prefix/bin/pic24_sim" stop "$board" 2>/dev/null || true
  "$prefix/bin/pic24_sim" stop "$meter_board" 2>/dev/null || true
  rm -rf "$board" "$meter_board"
}
trap cleanup EXIT

echo "=== starting the simulated board in $board (variant QRV, PIC24 and KX_PIC24 with programs, mains on L1, L2, L3)"
"$prefix/bin/pic24_sim" serve "$board" --variant QRV --transcript "$board/transcript" \
  --mains L1:10 --mains L2:23 --mains L3:37 >"$board/serve.log" &
# It says "serving DIR" once it listens.
for _ in $(seq 50); do grep -q '^serving' "$board/serve.log" && break; sleep 0.1; done
cat "$board/serve.log"

export LD_PRELOAD="$prefix/lib/libpic24_sim_preload.so" PIC24_SIM_DIR="$board"
echo "=== pic24_holdd --help"
"$prefix/bin/pic24_holdd" --help || true
echo "=== pic24_holdd (detaches after switching the PIC24 to program mode)"
"$prefix/bin/pic24_holdd"
echo "exit status $?"
echo "=== kx_pic24_holdd (detaches after switching the KX_PIC24 to program mode)"
"$prefix/bin/kx_pic24_holdd"
echo "exit status $?"
echo "=== kx_pic24_buzzer 4 1 2 0 4 2 8 1 3 (four steps of 100, 50, 100 and 200 ms, parameter byte 3)"
"$prefix/bin/kx_pic24_buzzer" 4 1 2 0 4 2 8 1 3
echo "exit status $?"
echo "=== kx_pic24_buzzer 4 (refused: a duration without its kind)"
"$prefix/bin/kx_pic24_buzzer" 4 || echo "exit status $?"
unset LD_PRELOAD PIC24_SIM_DIR

# The detached daemon of this board: a process of the program with its PIC24_SIM_DIR.
find_daemon() {
  for pid in $(pgrep -x "$1" || true); do
    if tr "\\0" "\\n" 2>/dev/null <"/proc/$pid/environ" | grep -qx "PIC24_SIM_DIR=$board"; then echo "$pid"; fi
  done
}
daemon=$(find_daemon pic24_holdd)
kx_daemon=$(find_daemon kx_pic24_holdd)
[ -n "$daemon" ] || { echo "the daemon is not running"; exit 1; }
[ -n "$kx_daemon" ] || { echo "the KX daemon is not running"; exit 1; }
echo "daemon pid $daemon, session $(ps -o sid= -p "$daemon" | tr -d ' ')"
echo "KX daemon pid $kx_daemon, session $(ps -o sid= -p "$kx_daemon" | tr -d ' ')"
echo "=== board state"
"$prefix/bin/pic24_sim" state "$board"
echo "=== watching the wires for $wait_s s (a keep-alive 07 BC 6D on each every 30 s)"
sleep "$wait_s"
echo "=== SIGINT to the daemons"
kill -INT "$daemon" "$kx_daemon"
for pid in "$daemon" "$kx_daemon"; do
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && { echo "daemon $pid did not stop"; exit 1; }
done
echo "daemons stopped"
echo "=== board state"
"$prefix/bin/pic24_sim" state "$board"
echo "=== transcript (time, link, direction, frame)"
cat "$board/transcript"

echo "=== pic24_rtc_source on the same board (the source it sets stays with the board)"
export LD_PRELOAD="$prefix/lib/libpic24_sim_preload.so" PIC24_SIM_DIR="$board"
"$prefix/bin/pic24_rtc_source" || echo "exit status $?"
"$prefix/bin/pic24_rtc_source" LPRC && echo "exit status $?"
"$prefix/bin/pic24_rtc_source" || echo "exit status $?"
unset LD_PRELOAD PIC24_SIM_DIR

# A second board: QRV variant whose PIC24 runs firmware 0.9.0 with the
# variant byte of the standard board, and restarts by itself (reset
# information 4) once its program has run for 5 seconds.
board2=$(mktemp -d /tmp/pic24-board-XXXXXX)
cleanup2() {
  "$prefix/bin/pic24_sim" stop "$board2" 2>/dev/null || true
  rm -rf "$board2"
  cleanup
}
trap cleanup2 EXIT
echo "=== supervised open on a board with old firmware (QRV board, firmware 0.9.0, variant byte 0)"
"$prefix/bin/pic24_sim" serve "$board2" --variant QRV --variant-byte 0 --firmware-version 0.9.0 \
  --restart-at-uptime 5000 --reset-info 4 --transcript "$board2/transcript" >"$board2/serve.log" &
for _ in $(seq 50); do grep -q '^serving' "$board2/serve.log" && break; sleep 0.1; done
# The example programs (examples/) run from the build tree with its libraries.
LD_PRELOAD="$(pwd)/build/demo/sim/libpic24_sim_preload.so" PIC24_SIM_DIR="$board2" \
  build/demo/examples/pic24_supervised 15
echo "=== frames of the supervised open: $(grep -c 'H>D' "$board2/transcript") from the host, of which" \
  "$(awk '$3 == "H>D" && NF > 6 { n++ } END { print n }' "$board2/transcript") flash data units"
echo "=== first and last lines of that transcript"
head -n 12 "$board2/transcript"
echo "  ..."
tail -n 12 "$board2/transcript"

# The metering example.
demo_program=$(pwd)/build/demo/examples/pic24_meter
echo "=== phase check on the QRV board (falling edges at samples 10, 23, 37 of the capture)"
LD_PRELOAD="$(pwd)/build/demo/sim/libpic24_sim_preload.so" PIC24_SIM_DIR="$board" "$demo_program" phase

echo "=== starting a standard board in $meter_board with phase currents"
echo "    L1 1000 mV peak (21.2 A RMS), L2 600 mV at 120 degrees, L3 300 mV at 240 degrees"
echo "    with a 20 mV offset, 3 mV noise on each"
"$prefix/bin/pic24_sim" serve "$meter_board" --variant OVR \
  --current L1:1000:0:50:0:3 --current L2:600:2.0944:50:0:3 --current L3:300:4.1888:50:20:3 \
  >"$meter_board/serve.log" &
for _ in $(seq 50); do grep -q '^serving' "$meter_board/serve.log" && break; sleep 0.1; done
echo "=== energy meter, $ticks ticks of 5 s"
LD_PRELOAD="$(pwd)/build/demo/sim/libpic24_sim_preload.so" PIC24_SIM_DIR="$meter_board" "$demo_program" meter "$ticks"

# The device functions through the public C API: the example program and the
# preload library come from the build tree.
run_functions() { # DIR: runs the example on the board served in DIR, shows its frames
  seen=$(wc -l <"$1/transcript")
  LD_PRELOAD="$(pwd)/build/demo/sim/libpic24_sim_preload.so" PIC24_SIM_DIR="$1" build/demo/examples/pic24_functions
  echo "=== board state"
  "$prefix/bin/pic24_sim" state "$1"
  echo "=== frames of the device functions (time, link, direction, frame)"
  tail -n +"$((seen + 1))" "$1/transcript"
}

echo "=== device functions on the first (QRV) board: LED sequence and level, buzzer (no UART relay there)"
run_functions "$board"

echo "=== the KX_PIC24 example on the first board: program mode, version, LEDs, buzzer, a refused LED position"
seen=$(wc -l <"$board/transcript")
LD_PRELOAD="$(pwd)/build/demo/sim/libpic24_sim_preload.so" PIC24_SIM_DIR="$board" build/demo/examples/kx_pic24_example
echo "=== frames on the I2C bus (time, link, direction, frame)"
tail -n +"$((seen + 1))" "$board/transcript"

board3=$(mktemp -d /tmp/pic24-board-XXXXXX)
cleanup3() {
  "$prefix/bin/pic24_sim" stop "$board3" 2>/dev/null || true
  rm -rf "$board3"
  cleanup2
}
trap cleanup3 EXIT
echo "=== starting a standard board in $board3 whose PIC24 UART has received \"hello from the serial line\""
"$prefix/bin/pic24_sim" serve "$board3" --variant STD --uart-input "hello from the serial line" \
  --transcript "$board3/transcript" >"$board3/serve.log" &
for _ in $(seq 50); do grep -q '^serving' "$board3/serve.log" && break; sleep 0.1; done
echo "=== device functions on the standard board: LED sequence and level, UART both ways (no buzzer there)"
run_functions "$board3"

echo "=== fault campaign: 10000 random operations of both libraries, 3 threads in each of 2 processes,"
echo "    on a simulated standard board that injects faults (bad CRCs, lost edges, short transfers, EINTR,"
echo "    refusals, restarts, I2C failures); the meter runs on a live event loop meanwhile (seed 2)"
build/demo/tests/campaign/pic24_campaign --seed 2 --operations 10000 2>&1 | cut -c1-400

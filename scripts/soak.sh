#!/usr/bin/env bash
# Soak run on simulated boards at the device's own pace, for SECONDS:
#  - a standard board (variant XYZ: UART relay and current sampling) with
#    currents on its three phases and a loopback peer on the PIC24's serial
#    port; its program restarts by itself once, a minute after its start.
#    Both boards start with old firmware (0.9.0) and the variant byte of the
#    other variant, so each supervised open flashes its built-in image.
#    On it run pic24_holdd, kx_pic24_holdd and the supervised client
#    (pic24_soak_client --meter --uart): supervised open with the reset
#    watcher, a query or keep-alive every 100 ms, the energy meter on its
#    libevent loop (a tick every 5 s, each checked against the board's
#    currents, the energies at the end against the elapsed time), a thread
#    that sends self-describing blocks through the UART relay as fast as the
#    PIC24 takes them and one that fetches the echo every 20 ms and checks
#    that every byte comes back, in order, once;
#  - a QRV board (the mains phase check exists only there) with mains on
#    L1, L2, L3 in the correct order, and a second supervised client
#    (pic24_soak_client --phase 7): queries every 100 ms, the phase check
#    every 5 s.
# Reports at the start and at the end: resident memory, descriptors and
# threads of each program, the frames on each link of each board, the
# clients' counters (operations, meter ticks and failures, UART blocks,
# bytes, doubled blocks, mismatches and failures, phase checks) and the
# errors (one line each on the clients' standard error). Exit status 0 when
# both clients end without a failure; otherwise the boards' directories, with
# their frames, stay for inspection.
#   scripts/soak.sh [SECONDS] [BUILD_DIR]      (default 600 s, build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=${2:-build/release}
if [[ ! -x $build/sim/pic24_sim ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" pic24_sim_program pic24_sim_preload pic24_holdd kx_pic24_holdd pic24_soak_client >/dev/null

sim=$build/sim/pic24_sim
preload=$(readlink -f "$build/sim/libpic24_sim_preload.so")
holdd=$build/programs/pic24_holdd/pic24_holdd
kx_holdd=$build/programs/kx_pic24_holdd/kx_pic24_holdd
client=$build/tests/campaign/pic24_soak_client
dir=$(mktemp -d /tmp/pic24-soak-XXXXXX)     # the standard board
qdir=$(mktemp -d /tmp/pic24-soak-qrv-XXXXXX)  # the QRV board
client_pid=
phase_pid=
holdd_pid=
kx_holdd_pid=
cleanup() {
  [[ -n $client_pid ]] && kill -TERM "$client_pid" 2>/dev/null || true
  [[ -n $phase_pid ]] && kill -TERM "$phase_pid" 2>/dev/null || true
  [[ -n $holdd_pid ]] && kill -INT "$holdd_pid" 2>/dev/null || true
  [[ -n $kx_holdd_pid ]] && kill -INT "$kx_holdd_pid" 2>/dev/null || true
  "$sim" stop "$dir" >/dev/null 2>&1 || true
  "$sim" stop "$qdir" >/dev/null 2>&1 || true
  if [[ -n $keep ]]; then
    echo "kept for inspection: $dir, $qdir (frames, client.out, client.err)"
  else
    rm -rf "$dir" "$qdir"
  fi
}
keep=
trap cleanup EXIT

currents=(1000 600 300)  # mV peak on L1, L2, L3 (33.33 mV per ampere)
serve() {  # DIR OPTIONS...: serves a board, waits until it listens
  local d=$1
  shift
  "$sim" serve "$d" --time-scale 1 --transcript "$d/frames" "$@" >"$d/serve.log" &
  for _ in $(seq 100); do grep -q '^serving' "$d/serve.log" 2>/dev/null && return 0; sleep 0.05; done
  echo "the board in $d did not start" >&2
  exit 1
}
serve "$dir" --variant XYZ --variant-byte 1 --firmware-version 0.9.0 --uart-echo --restart-at-uptime 60000 --reset-info 7 \
  --current "L1:${currents[0]}:0:50:0:3" --current "L2:${currents[1]}:2.0944:50:0:3" \
  --current "L3:${currents[2]}:4.1888:50:20:3"
serve "$qdir" --variant QRV --variant-byte 0 --firmware-version 0.9.0 --mains L1:10 --mains L2:23 --mains L3:37

export LD_PRELOAD=$preload PIC24_SIM_DIR=$dir
"$client" --meter "$(IFS=,; echo "${currents[*]}")" --uart >"$dir/client.out" 2>"$dir/client.err" &
client_pid=$!
# The daemons start while the client's supervised open resets, flashes and
# restarts the device; they wait for its locks.
# The daemons detach: find them by the board directory in their environment.
"$holdd"
"$kx_holdd"
PIC24_SIM_DIR=$qdir "$client" --phase 7 >"$qdir/client.out" 2>"$qdir/client.err" &
phase_pid=$!
unset LD_PRELOAD PIC24_SIM_DIR
find_daemon() {  # program name
  local p pid
  for _ in $(seq 100); do
    for p in /proc/[0-9]*; do
      pid=${p#/proc/}
      if { tr "\0" "\n" <"$p/environ"; } 2>/dev/null | grep -qx "PIC24_SIM_DIR=$dir" &&
         [[ $(readlink "$p/exe" 2>/dev/null) == */$1 ]]; then
        echo "$pid"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}
holdd_pid=$(find_daemon pic24_holdd) || { echo "pic24_holdd did not start" >&2; exit 1; }
kx_holdd_pid=$(find_daemon kx_pic24_holdd) || { echo "kx_pic24_holdd did not start" >&2; exit 1; }

counters() {  # PID DIR: the client's counters, asked for with SIGUSR1
  local before
  before=$(grep -c '^counters' "$2/client.out" || true)
  kill -USR1 "$1" 2>/dev/null || { echo "gone"; return; }
  for _ in $(seq 50); do
    (( $(grep -c '^counters' "$2/client.out" || true) > before )) && break
    sleep 0.1
  done
  grep '^counters' "$2/client.out" | tail -n 1 | sed 's/^counters //'
}

report() {  # label
  local errors
  for entry in "pic24_holdd:$holdd_pid" "kx_holdd:$kx_holdd_pid" "soak_client:$client_pid" "phase_client:$phase_pid"; do
    local name=${entry%%:*} pid=${entry#*:}
    if [[ ! -d /proc/$pid ]]; then
      printf '%-6s %-12s gone\n' "$1" "$name"
      continue
    fi
    printf '%-6s %-12s RSS %6s kB  descriptors %3s  threads %2s\n' "$1" "$name" \
      "$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")" "$(ls "/proc/$pid/fd" | wc -l)" \
      "$(ls "/proc/$pid/task" | wc -l)"
  done
  printf '%-6s frames: standard board spi %s, i2c %s; QRV board spi %s\n' "$1" \
    "$(grep -c ' spi ' "$dir/frames" || true)" "$(grep -c ' i2c ' "$dir/frames" || true)" \
    "$(grep -c ' spi ' "$qdir/frames" || true)"
  printf '%-6s soak_client:  %s\n' "$1" "$(counters "$client_pid" "$dir")"
  printf '%-6s phase_client: %s\n' "$1" "$(counters "$phase_pid" "$qdir")"
  errors=$(cat "$dir/client.err" "$qdir/client.err" | wc -l)
  printf '%-6s errors %s\n' "$1" "${errors// /}"
}

sleep 5
report start
sleep "$seconds"
report end
kill -TERM "$client_pid" "$phase_pid"
wait "$client_pid" && client_status=0 || client_status=$?
wait "$phase_pid" && phase_status=0 || phase_status=$?
client_pid=
phase_pid=
kill -INT "$holdd_pid" "$kx_holdd_pid"
holdd_pid=
kx_holdd_pid=
echo "soak_client (exit status $client_status):"
grep -v '^counters' "$dir/client.out" | sed 's/^/  /'
grep '^counters' "$dir/client.out" | tail -n 1 | sed 's/^/  /'
echo "phase_client (exit status $phase_status):"
grep -v '^counters' "$qdir/client.out" | sed 's/^/  /'
grep '^counters' "$qdir/client.out" | tail -n 1 | sed 's/^/  /'
(( client_status == 0 && phase_status == 0 )) || keep=1
for d in "$dir" "$qdir"; do
  if [[ -s $d/client.err ]]; then
    echo "errors of the client on $d (first 10):"
    head -n 10 "$d/client.err"
  fi
done
(( client_status == 0 && phase_status == 0 ))

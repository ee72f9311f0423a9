#!/usr/bin/env bash
# Soak run on the simulated board at the device's own pace: pic24_holdd,
# kx_pic24_holdd and a supervised client (reset watcher, a query or keep-alive every 100 ms) run
# together for SECONDS; the simulated program restarts by itself once, a
# minute after its start, which the client's watcher reports. Reports resident memory, descriptors and threads of both programs,
# the frames on the wire and the errors, at the start and at the end.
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
dir=$(mktemp -d /tmp/pic24-soak-XXXXXX)
client_pid=
holdd_pid=
kx_holdd_pid=
cleanup() {
  [[ -n $client_pid ]] && kill -TERM "$client_pid" 2>/dev/null || true
  [[ -n $holdd_pid ]] && kill -INT "$holdd_pid" 2>/dev/null || true
  [[ -n $kx_holdd_pid ]] && kill -INT "$kx_holdd_pid" 2>/dev/null || true
  "$sim" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

"$sim" serve "$dir" --time-scale 1 --restart-at-uptime 60000 --reset-info 7 &
for _ in $(seq 100); do [[ -S $dir/socket || -n $(ls "$dir" 2>/dev/null) ]] && break; sleep 0.05; done
sleep 0.5

export LD_PRELOAD=$preload PIC24_SIM_DIR=$dir
"$client" >"$dir/client.out" 2>"$dir/client.err" &
client_pid=$!
# The daemons detach: find them by the board directory in their environment.
"$holdd"
"$kx_holdd"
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

report() {  # label
  local frames errors
  frames="spi $("$sim" transcript "$dir" | grep -c ' spi ' || true), i2c $("$sim" transcript "$dir" | grep -c ' i2c ' || true)"
  errors=$(wc -l <"$dir/client.err")
  errors=${errors// /}
  for entry in "pic24_holdd:$holdd_pid" "kx_holdd:$kx_holdd_pid" "soak_client:$client_pid"; do
    local name=${entry%%:*} pid=${entry#*:}
    if [[ ! -d /proc/$pid ]]; then
      printf '%-6s %-12s gone\n' "$1" "$name"
      continue
    fi
    printf '%-6s %-12s RSS %6s kB  descriptors %3s  threads %2s\n' "$1" "$name" \
      "$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")" "$(ls "/proc/$pid/fd" | wc -l)" \
      "$(ls "/proc/$pid/task" | wc -l)"
  done
  printf '%-6s frames on the wire %s, client errors %s\n' "$1" "$frames" "$errors"
}

sleep 5
report start
sleep "$seconds"
report end
kill -TERM "$client_pid"
wait "$client_pid" && client_status=0 || client_status=$?
client_pid=
kill -INT "$holdd_pid" "$kx_holdd_pid"
holdd_pid=
kx_holdd_pid=
echo "client: $(cat "$dir/client.out")"
if [[ -s $dir/client.err ]]; then
  echo "client errors (first 5):"
  head -n 5 "$dir/client.err"
fi
exit "$client_status"

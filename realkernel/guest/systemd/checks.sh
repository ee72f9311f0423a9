#!/bin/bash
# Checks of the systemd lane, run at each boot of the Debian guest by
# pic24-lane.service (systemd is PID 1). The six packages are installed with
# apt-get from /debs/v1 (and /debs/v2, the same rebuilt with a higher
# version, for the upgrade); the simulated board and its bridges run as
# test-only units (units/ here). What the daemons do is observed live:
# systemd's view of them, their processes, the IRQ pin in sysfs, the frames
# on the wire in the board's transcript and their lines in the journal.
#
# The run spans three boots (the phase is kept on the guest's disk):
#   install  units, install, start, stop, restart, cycles, crashes, tools,
#            examples, upgrade; then reboot
#   reboot   the daemons run again after a reboot; the bridges are then left
#            out of the next boot
#   missing  the device is missing at boot: the units fail visibly and are
#            retried, and run once the device appears; removal and purge
# Each check prints one line; the counts add up over the boots, and the last
# boot prints "N passed, M failed" and powers the guest off.
set -u
# Run from a copy: the host may change the shared file while this runs.
if [ "$0" != /run/lane-checks.sh ]; then
  cp "$0" /run/lane-checks.sh && exec /bin/bash /run/lane-checks.sh
fi
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8
here=/lane/guest/systemd
state=/var/lib/pic24-lane
mkdir -p "$state"
phase=$(cat "$state/phase" 2>/dev/null || echo install)
passed=0 failed=0
[ ! -f /results/counts ] || read -r passed failed </results/counts
frames=/run/board/frames
daemons="pic24_holdd kx_pic24_holdd"
cd /tmp || exit 1

uptime_s() { cut -d' ' -f1 /proc/uptime; }
ok() { passed=$((passed + 1)); echo "ok    $phase: $1"; save; }
bad() {
  failed=$((failed + 1))
  echo "FAIL  $phase: $1"
  shift
  for line in "$@"; do echo "      $line"; done
  save
}
save() { echo "$passed $failed" >/results/counts; }
show() { sed 's/^/      | /' "$1" | tail -n "${2:-20}"; }
check() { # NAME COMMAND...: the command succeeds
  name=$1
  shift
  if "$@" >/tmp/out 2>&1; then ok "$name"; else bad "$name" "$*"; show /tmp/out; fi
}

# wait_for SECONDS COMMAND...: until the command succeeds, within a deadline
# far above what the step takes (the guest is emulated and may be slow).
wait_for() {
  limit=$1
  shift
  end=$(awk -v u="$(uptime_s)" -v l="$limit" 'BEGIN { print u + l }')
  until "$@"; do
    awk -v u="$(uptime_s)" -v e="$end" 'BEGIN { exit !(u >= e) }' && return 1
    sleep 0.1
  done
  return 0
}

prop() { systemctl show -p "$2" --value "$1.service"; }
pin_exported() { [ -e "/sys/class/gpio/pioA16" ]; }
pin_unexported() { [ ! -e "/sys/class/gpio/pioA16" ]; }
# The unit is active and its main process is the one daemon of its name.
runs() {
  [ "$(systemctl is-active "$1.service")" = active ] || return 1
  main=$(prop "$1" MainPID)
  [ "$main" != 0 ] && [ "$(pidof "$1")" = "$main" ] && [ "$(cat "/proc/$main/comm" 2>/dev/null)" = "$1" ]
}
not_running() { ! pidof "$1" >/dev/null && [ "$(systemctl is-active "$1.service")" != active ]; }
describe() { # what systemd and ps say of a daemon, for a failure's lines
  echo "is-active $(systemctl is-active "$1.service"), MainPID $(prop "$1" MainPID), SubState $(prop "$1" SubState), pidof '$(pidof "$1")'"
}
# Keep-alive requests (07, CRC-16 BC 6D) on a bus in the board's transcript,
# as "time" lines.
keep_alives() { grep " $1 H>D 07 BC 6D\$" "$frames" 2>/dev/null | cut -d' ' -f1; }
keep_alives_after() { # BUS TIME COUNT: COUNT keep-alives after TIME
  [ "$(keep_alives "$1" | awk -v t="$2" '$1 > t' | wc -l)" -ge "$3" ]
}
board_time() { tail -n 1 "$frames" 2>/dev/null | cut -d' ' -f1; }
bus_of() { case $1 in pic24_holdd) echo spi ;; kx_pic24_holdd) echo i2c ;; esac; }
journal() { journalctl -b --no-pager -o cat -u "$1.service"; }
journal_has() { journal "$1" | grep -qF -- "$2"; }

bridges_ready() {
  for u in pic24-sim-board pic24-sim-spidev pic24-sim-i2c; do
    [ "$(systemctl is-active "$u.service")" = active ] || return 1
  done
  [ -e /dev/spidev0.2 ] && [ -e /dev/i2c-0 ]
}

# --- The daemons' lines in the journal (their texts: programs/*/, man/) ----------------
journal_started() { # DAEMON: the start line names the device and the run mode
  case $1 in
    pic24_holdd) journal_has "$1" "started: PIC24 on /dev/spidev0.2 in program mode, keep-alive every 30 s" ;;
    kx_pic24_holdd) journal_has "$1" "started: KX_PIC24 on /dev/i2c-0 in program mode, keep-alive every 30 s" ;;
  esac
}

# --- Phase install ---------------------------------------------------------------------------
phase_install() {
  # Test-only units: the board and its bridges, and the daemons' shorter
  # restart pause. Enabled for the boots to come.
  cp "$here"/units/pic24-sim-*.service /etc/systemd/system/
  for d in $daemons; do
    mkdir -p "/etc/systemd/system/$d.service.d"
    cp "$here/units/lane-restart.conf" "/etc/systemd/system/$d.service.d/"
  done
  systemctl daemon-reload
  systemctl enable pic24-sim-board.service pic24-sim-spidev.service pic24-sim-i2c.service >/dev/null 2>&1
  systemctl start pic24-sim-spidev.service pic24-sim-i2c.service
  wait_for 300 bridges_ready && ok "board and bridges run as units (/dev/spidev0.2, /dev/i2c-0)" ||
    { bad "board and bridges run as units"; systemctl --no-pager status 'pic24-sim-*' | tail -n 30; return; }

  # The six packages, with their maintainer scripts under this systemd.
  if apt-get install -y --no-install-recommends /debs/v1/*.deb >/tmp/apt.out 2>&1; then
    ok "apt-get install ./*.deb (six packages)"
  else
    bad "apt-get install ./*.deb (six packages)"; show /tmp/apt.out 30; return
  fi
  # shellcheck disable=SC2046
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}\n' $(cd /debs/v1 && for f in *.deb; do echo "${f%%_*}"; done) | grep -c '^ii')" = 6 ] &&
    ok "six packages installed" || bad "six packages installed" "$(dpkg -l | grep -i pic24)"
  for d in $daemons; do
    [ "$(systemctl is-enabled "$d.service")" = enabled ] && ok "$d enabled by the installation" ||
      bad "$d enabled by the installation" "is-enabled $(systemctl is-enabled "$d.service")"
    wait_for 120 runs "$d" && ok "$d started by the installation, is-active active, MainPID the daemon" ||
      bad "$d started by the installation, is-active active, MainPID the daemon" "$(describe "$d")"
    main=$(prop "$d" MainPID)
    systemctl --no-pager status "$d.service" >/tmp/status 2>&1
    grep -q "Main PID: $main ($d)" /tmp/status && ok "$d: systemctl status shows Main PID $main ($d)" ||
      { bad "$d: systemctl status shows the daemon as main PID"; show /tmp/status 12; }
    wait_for 30 journal_started "$d" && ok "$d: journal says started (device, program mode)" ||
      { bad "$d: journal says started (device, program mode)"; journal "$d" >/tmp/j; show /tmp/j; }
  done
  pin_exported && ok "pioA16 exported while pic24_holdd runs" || bad "pioA16 exported while pic24_holdd runs"

  # Keep-alives on both wires every 30 s: two after the start, 25 to 45 s
  # apart (the board's own time stamps).
  t0=$(board_time)
  wait_for 200 keep_alives_after spi "${t0:-0}" 2 && wait_for 200 keep_alives_after i2c "${t0:-0}" 2
  for bus in spi i2c; do
    gap=$(keep_alives "$bus" | awk -v t="${t0:-0}" '$1 > t { if (n++) { print $1 - last; exit } last = $1 }')
    if [ -n "$gap" ] && awk -v g="$gap" 'BEGIN { exit !(g >= 25 && g <= 45) }'; then
      ok "keep-alive frames on the $bus wire every 30 s (measured $gap s)"
    else
      bad "keep-alive frames on the $bus wire every 30 s" "gap '${gap}' s"; grep " $bus " "$frames" | tail -n 6 >/tmp/f; show /tmp/f
    fi
  done

  # Stop: within 2 s (SIGINT) by systemd's own clock, the pin unexported.
  for d in $daemons; do
    stop_within_2s "$d"
  done
  pin_unexported && ok "pioA16 unexported after the stop" || bad "pioA16 unexported after the stop"
  for d in $daemons; do
    systemctl start "$d.service"
    wait_for 60 runs "$d" || bad "$d starts again" "$(describe "$d")"
    before=$(prop "$d" MainPID)
    systemctl restart "$d.service"
    wait_for 60 runs "$d" && [ "$(prop "$d" MainPID)" != "$before" ] && ok "$d: systemctl restart, a new daemon as MainPID" ||
      bad "$d: systemctl restart, a new daemon as MainPID" "$(describe "$d"), before $before"
  done

  # Ten stop/start cycles in a row, each ending active with the daemon as
  # MainPID, also a second later.
  for d in $daemons; do
    cycles_ok=0 why=""
    for i in 1 2 3 4 5 6 7 8 9 10; do
      systemctl stop "$d.service"
      if ! wait_for 60 not_running "$d"; then why="cycle $i: still running after stop: $(describe "$d")"; break; fi
      systemctl start "$d.service"
      if ! runs "$d"; then why="cycle $i: right after the start: $(describe "$d")"; break; fi
      sleep 1
      if ! runs "$d"; then why="cycle $i: a second after the start: $(describe "$d")"; break; fi
      cycles_ok=$i
    done
    [ "$cycles_ok" = 10 ] && ok "$d: ten stop/start cycles, each active with the daemon as MainPID" ||
      bad "$d: ten stop/start cycles, each active with the daemon as MainPID" "$why"
    wait_for 60 runs "$d" || systemctl restart "$d.service"
  done

  # kill -9: the pin stays exported, systemd starts the daemon again after
  # RestartSec (2 s by the test drop-in), and that daemon unexports the pin
  # at its stop.
  for d in $daemons; do
    wait_for 60 runs "$d" || { bad "$d runs before kill -9" "$(describe "$d")"; continue; }
    old=$(prop "$d" MainPID)
    restarts=$(prop "$d" NRestarts)
    killed=$(uptime_s)
    kill -9 "$old"
    if [ "$d" = pic24_holdd ]; then
      wait_for 30 no_process "$old"
      pin_exported && ok "pioA16 left exported by the killed pic24_holdd" || bad "pioA16 left exported by the killed pic24_holdd"
    fi
    if wait_for 120 restarted "$d" "$old"; then
      took=$(awk -v a="$killed" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }')
      [ "$(prop "$d" NRestarts)" -gt "$restarts" ] && awk -v t="$took" 'BEGIN { exit !(t >= 2) }' &&
        ok "$d: kill -9, started again by systemd after RestartSec (${took} s)" ||
        bad "$d: kill -9, started again by systemd after RestartSec" "after $took s, NRestarts $(prop "$d" NRestarts) (before $restarts)"
    else
      bad "$d: kill -9, started again by systemd after RestartSec" "$(describe "$d")"
    fi
  done
  systemctl stop pic24_holdd.service
  wait_for 30 pin_unexported && ok "the restarted pic24_holdd unexports pioA16 at its stop" ||
    bad "the restarted pic24_holdd unexports pioA16 at its stop"
  systemctl start pic24_holdd.service
  wait_for 60 runs pic24_holdd || bad "pic24_holdd starts again" "$(describe pic24_holdd)"

  # The tools from the shell, beside the running daemons.
  check "pic24ctl --json version" sh -c 'pic24ctl --json version >/tmp/v && grep -q "\"version\"" /tmp/v && cat /tmp/v'
  check "kx_pic24ctl version" sh -c 'kx_pic24ctl version | grep -Eq "^[0-9]+\.[0-9]+\.[0-9]+$"'

  least_privilege

  # The examples built against the installed pic24-dev, run on the device.
  ex=/usr/share/doc/pic24-dev/examples
  check "example pic24_functions built with pkg-config pic24" \
    sh -c "cc -std=c11 -Wall -Wextra -o /tmp/pic24_functions $ex/pic24_functions.c \$(pkg-config --cflags --libs pic24)"
  check "example pic24_functions runs" sh -c '/tmp/pic24_functions >/tmp/ex.out 2>&1; s=$?; cat /tmp/ex.out; [ $s = 0 ] && grep -q PIC24_OK /tmp/ex.out'
  check "example kx_pic24_example built with pkg-config kx_pic24" \
    sh -c "cc -std=c11 -Wall -Wextra -o /tmp/kx_pic24_example $ex/kx_pic24_example.c \$(pkg-config --cflags --libs kx_pic24)"
  check "example kx_pic24_example runs" /tmp/kx_pic24_example

  # Upgrade: the same packages with a higher version restart the daemons.
  declare -A before
  for d in $daemons; do before[$d]=$(prop "$d" MainPID); done
  if apt-get install -y --no-install-recommends /debs/v2/*.deb >/tmp/apt.out 2>&1; then
    ok "upgrade with apt-get install ./*.deb (higher version)"
  else
    bad "upgrade with apt-get install ./*.deb (higher version)"; show /tmp/apt.out 30
  fi
  newer=$(dpkg-deb -f /debs/v2/pic24_*.deb Version)
  [ "$(dpkg-query -W -f='${Version}' pic24)" = "$newer" ] && ok "pic24 $newer installed" ||
    bad "pic24 $newer installed" "$(dpkg-query -W -f='${Version}' pic24)"
  for d in $daemons; do
    wait_for 60 runs "$d" && [ "$(prop "$d" MainPID)" != "${before[$d]}" ] && ! kill -0 "${before[$d]}" 2>/dev/null &&
      ok "$d restarted by the upgrade" || bad "$d restarted by the upgrade" "$(describe "$d"), before ${before[$d]}"
  done
  next_boot reboot
}

# least_privilege: the daemons run as the package's system user in their
# sandbox and keep the devices in program mode; a member of the group uses
# the tools without root (also exporting the IRQ pin itself, whose files udev
# hands to the group after the export); anybody else is told which file was
# refused and which group would have it; systemd-analyze security rates both
# units 2.0 or lower (the tables go to the results).
least_privilege() {
  for d in $daemons; do
    main=$(prop "$d" MainPID)
    # (what ps -o user= shows, the effective user; minbase has no ps)
    user=$(stat -c %U "/proc/$main" 2>/dev/null)
    [ "$user" = pic24 ] && ok "$d runs as the user pic24" ||
      bad "$d runs as the user pic24" "user '$user' of $main, $(describe "$d")"
  done
  check "the package made the system user pic24 (no login) and its group" \
    sh -c 'getent passwd pic24 | grep -q ":/nonexistent:/usr/sbin/nologin$" && getent group pic24'
  id lane-member >/dev/null 2>&1 || useradd --no-create-home --groups pic24 lane-member
  id lane-outsider >/dev/null 2>&1 || useradd --no-create-home lane-outsider
  as() { user=$1; shift; runuser -u "$user" -- "$@"; }
  check "a member of pic24: pic24ctl mode is program beside the daemon" sh -c '[ "$(runuser -u lane-member -- pic24ctl mode)" = program ]'
  check "a member of pic24: kx_pic24ctl mode is program beside the daemon" sh -c '[ "$(runuser -u lane-member -- kx_pic24ctl mode)" = program ]'
  check "a member of pic24: pic24ctl keep-alive" as lane-member pic24ctl keep-alive
  check "a member of pic24: kx_pic24ctl version" sh -c 'runuser -u lane-member -- kx_pic24ctl version | grep -Eq "^[0-9]+\.[0-9]+\.[0-9]+$"'
  # Without the daemon the tool exports the pin itself: the kernel makes its
  # files root's and udev hands them over a moment later.
  systemctl stop pic24_holdd.service
  wait_for 30 pin_unexported
  check "a member of pic24: pic24ctl keep-alive exporting pioA16 itself" as lane-member pic24ctl keep-alive
  pin_unexported && ok "the member's pic24ctl unexports pioA16 again" || bad "the member's pic24ctl unexports pioA16 again"
  systemctl start pic24_holdd.service
  wait_for 60 runs pic24_holdd || bad "pic24_holdd starts again" "$(describe pic24_holdd)"
  for t in "pic24ctl keep-alive:/dev/spidev0.2" "kx_pic24ctl version:/dev/i2c-0"; do
    cmd=${t%%:*} file=${t#*:}
    # shellcheck disable=SC2086
    if as lane-outsider $cmd >/tmp/out 2>&1; then
      bad "outside the group: $cmd refused" "it succeeded"
    elif grep -qF "${cmd%% *}: access to $file was refused: run it as root or as a member of the group 'pic24'" /tmp/out; then
      ok "outside the group: $cmd refused, naming $file and the group"
    else
      bad "outside the group: $cmd refused, naming $file and the group"; show /tmp/out
    fi
  done
  for d in $daemons; do
    systemd-analyze security --no-pager "$d.service" >"/results/security-$d.txt" 2>&1
    level=$(sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "/results/security-$d.txt")
    [ -n "$level" ] && awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }' &&
      ok "$d: systemd-analyze security $level (2.0 or lower)" ||
      { bad "$d: systemd-analyze security 2.0 or lower" "level '$level'"; show "/results/security-$d.txt" 5; }
  done
}

# stop_within_2s DAEMON: systemctl stop; the journal's Stopping/Stopped lines
# of the unit at most 2 s apart, the process gone, a clean result.
stop_within_2s() {
  d=$1
  wait_for 60 runs "$d" || { bad "$d runs before the stop" "$(describe "$d")"; return; }
  main=$(prop "$d" MainPID)
  since=$(date '+%Y-%m-%d %H:%M:%S')
  sleep 1
  systemctl stop "$d.service"
  took=$(journalctl --no-pager -o short-unix --since "$since" -u "$d.service" _PID=1 |
    awk '/Stopping / { a = $1 } /Stopped / { b = $1 } END { if (a && b) printf "%.2f", b - a }')
  if no_process "$main" && [ "$(prop "$d" Result)" = success ] && [ -n "$took" ] &&
    awk -v t="$took" 'BEGIN { exit !(t <= 2) }'; then
    ok "$d: systemctl stop ends it within 2 s ($took s), result success"
  else
    bad "$d: systemctl stop ends it within 2 s" "took '$took' s, Result $(prop "$d" Result), process $main $(no_process "$main" && echo gone || echo left)"
  fi
  # The daemon's last line, by its name and process: journald gives a
  # line the unit it came from by looking the sender up in /proc, which
  # may already be gone when a process logs and exits (journalctl -u then
  # leaves the line out).
  wait_for 30 stop_logged "$d" "$main" && ok "$d: journal says stopped on SIGINT" ||
    { bad "$d: journal says stopped on SIGINT"; journalctl -b --no-pager -o cat -t "$d" >/tmp/j; show /tmp/j; }
}
no_process() { ! kill -0 "$1" 2>/dev/null; }
stop_logged() { journalctl -b --no-pager -o cat -t "$1" "_PID=$2" | grep -qxF "stopped on SIGINT"; }
restarted() { runs "$1" && [ "$(prop "$1" MainPID)" != "$2" ]; }

# --- Phase reboot -------------------------------------------------------------------------------
phase_reboot() {
  for d in $daemons; do
    wait_for 300 runs "$d" && ok "$d runs after the reboot, MainPID the daemon" ||
      bad "$d runs after the reboot, MainPID the daemon" "$(describe "$d")"
    wait_for 30 journal_started "$d" && ok "$d: journal of this boot says started" ||
      { bad "$d: journal of this boot says started"; journal "$d" >/tmp/j; show /tmp/j; }
  done
  wait_for 120 keep_alives_after spi 0 1 && wait_for 120 keep_alives_after i2c 0 1 &&
    ok "keep-alives on both wires after the reboot" || bad "keep-alives on both wires after the reboot"
  # The next boot without the device: the bridges are left out.
  systemctl disable pic24-sim-spidev.service pic24-sim-i2c.service >/dev/null 2>&1
  next_boot missing
}

# --- Phase missing --------------------------------------------------------------------------------
phase_missing() {
  for d in $daemons; do
    wait_for 120 retried "$d" && ok "$d without its device at boot: fails visibly and is retried" ||
      { bad "$d without its device at boot: fails visibly and is retried" "$(describe "$d"), NRestarts $(prop "$d" NRestarts)"; journal "$d" >/tmp/j; show /tmp/j; }
  done
  pin_unexported && ok "pioA16 not exported while the device is missing" || bad "pioA16 not exported while the device is missing"
  systemctl start pic24-sim-spidev.service pic24-sim-i2c.service
  wait_for 300 bridges_ready || bad "the bridges start"
  for d in $daemons; do
    wait_for 120 runs "$d" && ok "$d runs once the device appears" || bad "$d runs once the device appears" "$(describe "$d")"
  done

  # Removal stops them; purge leaves nothing of them behind.
  if apt-get remove -y pic24 >/tmp/apt.out 2>&1; then ok "apt-get remove pic24"; else bad "apt-get remove pic24"; show /tmp/apt.out; fi
  for d in $daemons; do
    wait_for 60 not_running "$d" && ok "$d stopped by the removal" || bad "$d stopped by the removal" "$(describe "$d")"
  done
  wait_for 30 pin_unexported && ok "pioA16 unexported after the removal" || bad "pioA16 unexported after the removal"
  all=$(cd /debs/v2 && for f in *.deb; do echo "${f%%_*}"; done)
  # shellcheck disable=SC2086
  if apt-get purge -y $all >/tmp/apt.out 2>&1; then ok "apt-get purge of the six packages"; else bad "apt-get purge of the six packages"; show /tmp/apt.out; fi
  # The test drop-ins are the lane's, not the packages'.
  for d in $daemons; do rm -rf "/etc/systemd/system/$d.service.d"; done
  systemctl daemon-reload
  left=""
  # shellcheck disable=SC2086
  for p in $all; do
    s=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null) && [ "$s" != "un " ] && left="$left package $p ($s);"
  done
  for d in $daemons; do
    for f in /etc/systemd/system/$d.service /etc/systemd/system/*.wants/$d.service /lib/systemd/system/$d.service \
      /usr/lib/systemd/system/$d.service /var/lib/systemd/deb-systemd-helper-enabled/$d.service \
      /var/lib/systemd/deb-systemd-helper-enabled/*/$d.service /var/lib/systemd/deb-systemd-helper-masked/$d.service \
      /usr/bin/$d; do
      [ -e "$f" ] || [ -L "$f" ] && left="$left $f;"
    done
    [ "$(prop "$d" LoadState)" = not-found ] || left="$left unit $d ($(prop "$d" LoadState));"
    pidof "$d" >/dev/null && left="$left process $d;"
  done
  for f in /usr/bin/pic24ctl /usr/bin/kx_pic24ctl /usr/share/doc/pic24 /usr/include/pic24 /var/lib/dpkg/info/pic24.list; do
    [ -e "$f" ] && left="$left $f;"
  done
  for f in /usr/lib/x86_64-linux-gnu/libpic24* /usr/lib/x86_64-linux-gnu/libkx_pic24* /usr/lib/x86_64-linux-gnu/libothread*; do
    [ -e "$f" ] && left="$left $f;"
  done
  [ -z "$left" ] && ok "purge leaves nothing of them behind" || bad "purge leaves nothing of them behind" "$left"
  finish
}
retried() {
  [ "$(prop "$1" NRestarts)" -ge 1 ] && ! runs "$1" && journal "$1" | grep -q "Failed with result"
}

# --- Between boots --------------------------------------------------------------------------------
next_boot() {
  echo "$1" >"$state/phase"
  echo "$1" >/results/next
  echo "boot: rebooting into phase $1"
  sync
  systemctl --no-block --check-inhibitors=no reboot
  exit 0
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ] && echo 0 >/results/exit || echo 1 >/results/exit
  sync
  systemctl --no-block --check-inhibitors=no poweroff
  exit 0
}

echo "boot: phase $phase, systemd $(systemctl --version | head -n 1 | cut -d' ' -f2), up $(uptime_s) s, $(systemctl is-system-running)"
"phase_$phase"
# A phase that could not go on ends the run here.
finish

#!/bin/sh
# Installs the tree into a scratch prefix and checks the daemons' systemd
# units: notify services that run the installed program in the foreground,
# stopped with SIGINT, started again after a pause when they fail (with no
# start limit that ends the retries), and clean under systemd-analyze verify
# where it is available. pic24_holdd's unit keeps a runtime directory until
# reboot for the marker of the IRQ pin it exported. Both run sandboxed as the
# device group's user with no capability, and systemd-analyze security
# (offline: it reads the unit files, nothing is started) rates each 2.0 or
# lower.
set -eu
build=$1 work=$2
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
units="$work/prefix/lib/systemd/system"
found=0
for unit in "$units"/*.service; do
  [ -e "$unit" ] || continue
  found=$((found + 1))
  name=$(basename "$unit" .service)
  for line in "Type=notify" "KillSignal=SIGINT" "TimeoutStopSec=10s" "Restart=on-failure" "RestartSec=30s" \
              "StartLimitIntervalSec=0" "ExecStart=$work/prefix/bin/$name --foreground"; do
    grep -qx "$line" "$unit" || { echo "$unit lacks $line"; exit 1; }
  done
  if [ "$name" = pic24_holdd ]; then
    for line in "RuntimeDirectory=pic24_holdd" "RuntimeDirectoryPreserve=yes"; do
      grep -qx "$line" "$unit" || { echo "$unit lacks $line"; exit 1; }
    done
  fi
  for line in "User=pic24" "Group=pic24" "CapabilityBoundingSet=" "NoNewPrivileges=yes" "ProtectSystem=strict" \
              "PrivateNetwork=yes" "RestrictAddressFamilies=AF_UNIX" "DevicePolicy=closed" \
              "SystemCallFilter=@system-service" "SystemCallArchitectures=native"; do
    grep -qx "$line" "$unit" || { echo "$unit lacks $line"; exit 1; }
  done
  [ -x "$work/prefix/bin/$name" ] || { echo "$unit starts a program that is not installed"; exit 1; }
done
[ "$found" -gt 0 ] || { echo "no units installed under $units"; exit 1; }
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: units not verified"
  exit 77
fi
# The Documentation= pages are looked up in the installed tree (with man,
# where it is installed).
if command -v man >/dev/null; then
  MANPATH="$work/prefix/share/man" systemd-analyze verify "$units"/*.service
else
  systemd-analyze verify --man=no "$units"/*.service
fi
# The exposure the sandbox leaves, as systemd-analyze rates it from the files.
for unit in "$units"/*.service; do
  level=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1 | sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  [ -n "$level" ] || { echo "systemd-analyze security rated no exposure for $unit"; exit 1; }
  echo "$(basename "$unit"): exposure $level"
  awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }' || { echo "$unit: exposure $level, above 2.0"; exit 1; }
done

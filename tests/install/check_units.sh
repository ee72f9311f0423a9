#!/bin/sh
# Installs the tree into a scratch prefix and checks the daemons' systemd
# units: forking services stopped with SIGINT, started again after a pause when
# they fail, whose ExecStart is the installed program, and clean under
# systemd-analyze verify where it is available.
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
  for line in "Type=forking" "KillSignal=SIGINT" "Restart=on-failure" "RestartSec=30s" \
              "ExecStart=$work/prefix/bin/$name"; do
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

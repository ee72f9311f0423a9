#!/bin/sh
# mmdebstrap's customize hook of the systemd lane's root file system ($1):
# mount points of the shared folders, no login prompts or timers that the
# lane does not need, and the unit that runs the checks at each boot.
set -eu
r=$1
here=$(dirname "$0")
mkdir -p "$r/lane" "$r/opt/pic24-sim" "$r/debs" "$r/results"
echo pic24-guest >"$r/etc/hostname"
for u in serial-getty@ttyS0.service getty@tty1.service apt-daily.timer apt-daily-upgrade.timer \
  systemd-timesyncd.service e2scrub_reap.service; do
  ln -sf /dev/null "$r/etc/systemd/system/$u"
done
install -m 644 "$here/pic24-lane.service" "$r/etc/systemd/system/pic24-lane.service"
mkdir -p "$r/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/pic24-lane.service "$r/etc/systemd/system/multi-user.target.wants/pic24-lane.service"

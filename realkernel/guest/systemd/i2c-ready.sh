#!/bin/sh
# Waits until the i2c-tiny-usb adapter's i2c-dev node exists and gives it the
# name the library opens (/dev/i2c-0).
while :; do
  for d in /sys/class/i2c-dev/i2c-*; do
    [ -e "$d" ] || continue
    [ "$(cut -c1-12 "$d/device/name" 2>/dev/null)" = "i2c-tiny-usb" ] || continue
    n=${d##*/}
    [ -e "/dev/$n" ] || continue
    [ "$n" = i2c-0 ] || ln -sf "/dev/$n" /dev/i2c-0
    exit 0
  done
  sleep 0.1
done

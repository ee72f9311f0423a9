#!/bin/bash
# check_layers.sh refuses each way of breaking the layering: on a copy of sim/
# it passes, and with one include planted (or a file put outside the layers'
# folders) it fails and names the file and the include.
#
# Usage: check_layers_test.sh SOURCE_ROOT
set -euo pipefail

src=$(cd "${1:?usage: check_layers_test.sh SOURCE_ROOT}" && pwd -P)
check=$src/tests/sim/check_layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/pic24/src"
  cp -r "$src/sim" "$work/tree/sim"
  printf '#include "platform.h"\n' >"$work/tree/pic24/src/device.cpp"
}

fresh_tree
"$check" "$work/tree" >/dev/null || { echo "the unchanged tree fails the check"; exit 1; }

# file to change | line to add | what the failure must name
cases=(
  'sim/models/pic24_model.cpp|#include "board/board.h"|sim/models/pic24_model.cpp includes sim/board/board.h'
  'sim/wires/spi_link.h|#include "../models/pic24_model.h"|sim/wires/spi_link.h includes sim/models/pic24_model.h'
  'sim/clock/board_clock.cpp|#include "sim/wires/wire.h"|sim/clock/board_clock.cpp includes sim/wires/wire.h'
  'sim/board/board.cpp|#include "process/server.h"|sim/board/board.cpp includes sim/process/server.h'
  'sim/process/client.cpp|#include "bridges/spi_bridge.h"|sim/process/client.cpp includes sim/bridges/spi_bridge.h'
  'sim/bridges/spi_bridge.cpp|#include "board/board.h"|sim/bridges/spi_bridge.cpp includes sim/board/board.h'
  'sim/bridges/usbip_i2c.cpp|#include "process/server.h"|sim/bridges/usbip_i2c.cpp includes sim/process/server.h'
  'sim/bridges/usbip_i2c.h|#include <models/kx_model.h>|sim/bridges/usbip_i2c.h includes sim/models/kx_model.h'
  'pic24/src/device.cpp|#include "wires/vpath.h"|pic24/src/device.cpp includes sim/wires/vpath.h'
  'pic24/src/device.cpp|#include "../../sim/board/board.h"|pic24/src/device.cpp includes sim/board/board.h'
  'sim/stray.cpp|#include "board/board.h"|sim/stray.cpp: a source of the simulated board outside'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  fresh_tree
  printf '%s\n' "$line" >>"$work/tree/$file"
  if output=$("$check" "$work/tree" 2>&1); then
    echo "FAIL: $file with '$line' passes the check"
    exit 1
  fi
  if [[ $output != *"$expected"* ]]; then
    echo "FAIL: $file with '$line': the check says"
    echo "$output"
    exit 1
  fi
done
echo "each of ${#cases[@]} planted includes fails the check"

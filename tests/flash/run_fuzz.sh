#!/usr/bin/env bash
# Runs the flash data check fuzzer for a few seconds (see tests/fuzz/run_fuzz.sh).
#   tests/flash/run_fuzz.sh <build-dir> [seconds]
set -euo pipefail
if [[ $# -lt 1 ]]; then
  echo "usage: $0 <build-dir> [seconds]" >&2
  exit 2
fi
exec "$(dirname "${BASH_SOURCE[0]}")/../fuzz/run_fuzz.sh" "$1" "${2:-5}" fuzz_flash_check

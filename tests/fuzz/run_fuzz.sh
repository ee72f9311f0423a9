#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into <build-dir> and runs each for a
# few seconds on a copy of its committed seed corpus (one process). Without
# targets it runs them all: the string helpers, the flash data check, and the
# two in which the input plays a device (the PIC24 on SPI, the KX_PIC24 on I2C).
#   tests/fuzz/run_fuzz.sh <build-dir> [seconds] [target ...]
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 <build-dir> [seconds] [target ...]" >&2
  exit 2
fi
build_dir=$1
seconds=${2:-5}
shift $(($# < 2 ? $# : 2))
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

# target -> seed directory
declare -A seeds=(
  [fuzz_text]=$source_dir/tests/text/fuzz_corpus
  [fuzz_flash_check]=$source_dir/tests/flash/fuzz_corpus
  [fuzz_device]=$here/device_corpus
  [fuzz_kx_device]=$here/kx_device_corpus
)
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then targets=(fuzz_text fuzz_flash_check fuzz_device fuzz_kx_device); fi

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIC24_BUILD_FUZZ=ON

for target in "${targets[@]}"; do
  if [[ -z ${seeds[$target]+set} ]]; then
    echo "unknown fuzz target '$target'" >&2
    exit 2
  fi
  cmake --build "$build_dir" --target "$target"
  fuzzer=$(find "$build_dir" -type f -name "$target" -perm -u+x | head -n 1)
  if [[ -z $fuzzer ]]; then
    echo "$target was not built" >&2
    exit 1
  fi
  # The fuzzer adds what it finds to its first corpus directory: work on a
  # copy so that the committed seeds stay as they are. Crash inputs land in
  # the build directory.
  corpus="$build_dir/${target}_corpus"
  mkdir -p "$corpus" "$build_dir/${target}_artifacts"
  cp "${seeds[$target]}"/* "$corpus"/
  # The device targets first run their seeds once with the reach check: an
  # operation whose seeds never get as far as a device transfer fails here.
  if [[ $target == fuzz_device || $target == fuzz_kx_device ]]; then
    echo "=== $target: do the seeds reach the device?"
    FUZZ_DEVICE_REACH=1 "$fuzzer" -runs=0 "${seeds[$target]}"
  fi
  echo "=== $target ($seconds s)"
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build_dir/${target}_artifacts/" "$corpus"
done

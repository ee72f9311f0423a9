#!/usr/bin/env bash
# Builds the flash data check fuzzer with clang into <build-dir> and runs it
# for a few seconds on a copy of the committed seed corpus.
#   tests/flash/run_fuzz.sh <build-dir> [seconds]
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 <build-dir> [seconds]" >&2
  exit 2
fi
build_dir=$1
seconds=${2:-5}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIC24_BUILD_FUZZ=ON
cmake --build "$build_dir" --target fuzz_flash_check

fuzzer=$(find "$build_dir" -type f -name fuzz_flash_check -perm -u+x | head -n 1)
if [[ -z $fuzzer ]]; then
  echo "fuzz_flash_check was not built" >&2
  exit 1
fi

corpus="$build_dir/fuzz_flash_check_corpus"
mkdir -p "$corpus" "$build_dir/fuzz_flash_check_artifacts"
cp "$here"/fuzz_corpus/* "$corpus"/
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build_dir/fuzz_flash_check_artifacts/" "$corpus"

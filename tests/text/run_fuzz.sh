#!/usr/bin/env bash
# Builds the string helper fuzzer with clang into <build-dir> and runs it for
# a few seconds on a copy of the committed seed corpus.
#   tests/text/run_fuzz.sh <build-dir> [seconds]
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
cmake --build "$build_dir" --target fuzz_text

fuzzer=$(find "$build_dir" -type f -name fuzz_text -perm -u+x | head -n 1)
if [[ -z $fuzzer ]]; then
  echo "fuzz_text was not built" >&2
  exit 1
fi

# The fuzzer adds what it finds to its first corpus directory: work on a copy
# so that the committed seeds stay as they are. Crash inputs land in the
# build directory.
corpus="$build_dir/fuzz_text_corpus"
mkdir -p "$corpus" "$build_dir/fuzz_text_artifacts"
cp "$here"/fuzz_corpus/* "$corpus"/
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build_dir/fuzz_text_artifacts/" "$corpus"

#!/bin/bash
# The simulated board's layers (sim/README.md): every #include in sim/ that
# reaches a file of sim/ must reach a layer its own layer may use, every source
# file of sim/ lies in a layer's folder, and no file of the libraries, programs,
# tools or examples includes anything from sim/.
#
# Usage: check_layers.sh SOURCE_ROOT
# An include is resolved as the compiler does for the simulator's targets:
# the including file's folder, then sim/, then the source root.
set -euo pipefail

root=$(cd "${1:?usage: check_layers.sh SOURCE_ROOT}" && pwd -P)
sim=$root/sim

# What each layer may include: layer folders, or single files of a folder.
# The bridges reach the board only through the client seam and the wires.
declare -A may_use=(
  [clock]="clock"
  [wires]="wires clock"
  [models]="models wires clock"
  [board]="board models wires clock"
  [process]="process board models wires clock"
  [bridges]="bridges process/client.h wires clock"
)

failures=0
checked=0
fail() {
  echo "$1" >&2
  failures=$((failures + 1))
}

# Sets target to the file an include names, as a path from the source root,
# or to nothing when it is not a file of this tree (a system or library header).
resolve() {  # FILE INCLUDE-TEXT ("name" or <name>)
  local name=${2:1:${#2}-2} candidate
  local candidates=("$sim/$name" "$root/$name")
  [[ ${2:0:1} == '"' ]] && candidates=("${1%/*}/$name" "${candidates[@]}")
  target=
  for candidate in "${candidates[@]}"; do
    if [[ -f $candidate ]]; then
      [[ $name == *./* ]] && candidate=$(realpath "$candidate")
      [[ $candidate == "$root"/* ]] && target=${candidate#"$root"/}
      return 0
    fi
  done
}

includes() {  # FILE: each include's text, "name" or <name>
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\(["<][^">]*[">]\).*/\1/p' "$1"
}

sources() {  # FOLDER [find options]: the C and C++ sources below it
  local folder=$1
  shift
  find "$folder" "$@" -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print
}

while IFS= read -r file; do
  rel=${file#"$root"/}
  layer=${rel#sim/}
  layer=${layer%%/*}
  if [[ $rel != sim/*/* || -z ${may_use[$layer]+set} ]]; then
    fail "$rel: a source of the simulated board outside its layers' folders (${!may_use[*]})"
    continue
  fi
  while IFS= read -r text; do
    resolve "$file" "$text"
    [[ $target == sim/* ]] || continue
    checked=$((checked + 1))
    inner=${target#sim/}
    allowed=0
    for use in ${may_use[$layer]}; do
      [[ $inner == "$use" || $inner == "$use"/* ]] && allowed=1
    done
    ((allowed)) || fail "$rel includes $target: the $layer layer may use ${may_use[$layer]}"
  done < <(includes "$file")
done < <(sources "$sim")

# The libraries, programs, tools and examples: everything but sim/, the tests,
# the benchmarks and build trees.
while IFS= read -r file; do
  rel=${file#"$root"/}
  while IFS= read -r text; do
    resolve "$file" "$text"
    [[ $target == sim/* ]] && fail "$rel includes $target: nothing outside the simulator's users includes from sim/"
    checked=$((checked + 1))
  done < <(includes "$file")
done < <(sources "$root" \( -path "$sim" -o -path "$root/tests" -o -path "$root/bench" -o -path "$root/build*" \
                            -o -path "$root/.git" \) -prune -o)

if ((failures)); then
  echo "$failures include(s) break the simulated board's layering" >&2
  exit 1
fi
echo "layers hold: $checked includes checked"

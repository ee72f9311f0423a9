#!/bin/sh
# Every manual page is lint-clean: mandoc -T lint at warning level where mandoc
# is installed, else groff with all warnings; exit 77 (skipped) with neither.
set -eu
dir=$1
if command -v mandoc >/dev/null; then
  lint() { mandoc -T lint -W warning "$1"; }
elif command -v groff >/dev/null; then
  lint() { groff -man -ww -z "$1" 2>&1; }
else
  echo "neither mandoc nor groff is installed"
  exit 77
fi
status=0
for page in "$dir"/*.[1-8]; do
  out=$(lint "$page" 2>&1) || true
  if [ -n "$out" ]; then
    echo "$out"
    status=1
  fi
done
exit $status

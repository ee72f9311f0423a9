#!/bin/sh
# Installs what building and running on the simulated board need on a Debian
# 12 machine (as root), and with --test what the tests need as well; does
# nothing for packages that are already there.
#   scripts/setup.sh [--test]
set -eu
# libevent-dev for the host's architecture: an armhf libevent-dev (which
# replaces it) does not count. libgsl-dev only for the benchmark's comparison;
# mandoc lints the manual pages, systemd-analyze verifies the units; dpkg-dev
# makes the Debian packages and lintian checks them; libfuse3-dev for the
# simulated board's CUSE spidev server.
packages="build-essential cmake ninja-build pkg-config libevent-dev:$(dpkg --print-architecture)"
if [ "${1:-}" = --test ]; then
  packages="$packages clang libgtest-dev libgmock-dev libbenchmark-dev libgsl-dev mandoc systemd dpkg-dev file
    lintian libfuse3-dev"
fi
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi

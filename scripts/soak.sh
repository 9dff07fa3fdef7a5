#!/usr/bin/env bash
# The long soak: 100 000 relays (or RELAYS) of mixed sizes and shapes through the development
# tunnel service and the agent, every body checked byte for byte, with the agent's and the
# service's resident memory after the warm-up and at the end.
#
#   scripts/soak.sh [RELAYS]
#
# Builds Release in build-soak/ and runs the soak test there, in a private network namespace (the
# test makes it); prints a progress line every tenth of the run and the figures at the end. About
# 350 relays a second on two shared cores: the default takes about five minutes once built.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-soak"

relays=${1:-100000}
case "$relays" in
  -h | --help)
    sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *[!0-9]* | 0*)
    echo "usage: scripts/soak.sh [RELAYS]" >&2
    exit 2
    ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVESK_BENCH=OFF >/dev/null
cmake --build "$build" --target soak_test ravesk-dorl ravesk-dorl-devserver >/dev/null
RAVESK_SOAK_RELAYS=$relays "$build/tests/soak/soak_test" --gtest_brief=1

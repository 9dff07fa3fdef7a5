#!/usr/bin/env bash
# Builds and runs every test. Usage: scripts/test.sh [build-dir] [extra cmake options...]
#   scripts/test.sh                                  normal build in ./build
#   scripts/test.sh build-asan -DRAVESK_SANITIZE=address
#   scripts/test.sh build-tsan -DRAVESK_SANITIZE=thread
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DRAVESK_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 300

#!/usr/bin/env bash
# Installs what this project needs on Debian 12. Idempotent: prints nothing and installs nothing
# when every package is already present.
#
#   scripts/install-deps.sh               everything: the build, the tests, the benchmarks, packaging
#   scripts/install-deps.sh --build-only  only what builds the two executables and runs the demo
set -euo pipefail

# What the release build and scripts/demo.sh use (its sample page is served by python3, fetched
# by curl).
build=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbrotli-dev libzstd-dev libsqlite3-dev
  curl python3
)
# What the tests, the sanitizer builds, the benchmarks and the package checks add.
tests=(
  ccache clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-16 libclang-rt-16-dev
  openssl util-linux iproute2 nftables tinyproxy microsocks
  dpkg-dev file lintian groff-base man-db
  systemd nginx-light python3-prometheus-client
  chromium chromium-driver python3-selenium
)

case "${1:-}" in
  "") packages=("${build[@]}" "${tests[@]}") ;;
  --build-only) packages=("${build[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [--build-only]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The proxies and nginx come with services that are not wanted here: tests start their own.
for svc in tinyproxy microsocks nginx; do
  $sudo systemctl disable --now "$svc" >/dev/null 2>&1 || true
  $sudo service "$svc" stop >/dev/null 2>&1 || true
done

#!/usr/bin/env bash
# Builds the Debian package from a clean Release build and prints the .deb's path as its last line.
# Usage: scripts/package.sh [build-dir] [extra cmake options...]    (default build-dir: build-package)
#   scripts/package.sh
#   scripts/package.sh build-package -DRAVESK_MAINTAINER="Jane Doe <jane@example.org>"
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
shift || true

# Debian's build flags with every hardening feature: fortified libc calls, stack protector, full
# RELRO with immediate binding. The binaries are stripped, so no -g.
buildflags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g dpkg-buildflags --get "$1"; }
CXXFLAGS="$(buildflags CPPFLAGS) $(buildflags CXXFLAGS)"
LDFLAGS=$(buildflags LDFLAGS)
export CXXFLAGS LDFLAGS

# Packaged files and directories are 0644 and 0755, whatever umask the caller has.
umask 022
rm -rf "$dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DRAVESK_BENCH=OFF "$@" >/dev/null

# The package carries the project's version; its changelog must have an entry for it.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$dir/CPackConfig.cmake")
top=$(sed -n '1s/^ravesk-dorl (\([^)]*\)).*/\1/p' packaging/changelog)
if [ "$version" != "$top" ]; then
  echo "packaging/changelog starts with version '$top', the project is at '$version': add an entry" >&2
  exit 1
fi

cmake --build "$dir" -j"$(nproc)"
(cd "$dir" && cpack -G DEB >/dev/null)
debs=("$dir"/ravesk-dorl_"$version"_*.deb)
[ -f "${debs[0]}" ] || { echo "cpack made no ravesk-dorl_${version}_*.deb in $dir" >&2; exit 1; }
realpath "${debs[0]}"

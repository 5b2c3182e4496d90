#!/usr/bin/env bash
# Installs what is missing, builds libkelvane with its virtual camera, and runs every test.
# Usage: scripts/test.sh            (build dir: build/, or $KELVANE_BUILD_DIR)
#        KELVANE_SANITIZE=address scripts/test.sh   (ASan+UBSan build in build-address/)
#        KELVANE_SANITIZE=thread  scripts/test.sh   (TSan build in build-thread/)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sanitize=${KELVANE_SANITIZE:-}
build=${KELVANE_BUILD_DIR:-$root/build${sanitize:+-$sanitize}}
jobs=$(nproc)

if [ "$(id -u)" -eq 0 ]; then
  "$root/scripts/install-deps.sh"
else
  sudo "$root/scripts/install-deps.sh"
fi

# umockdev's sockets live under TMPDIR, whose path must stay short.
export TMPDIR=/tmp

# The normal build is built as the Debian packages are (prefix /usr, the distribution's
# compiler flags), so that the package test makes the packages from it instead of building
# everything a second time; the sanitizer builds make no packages.
if [ -z "$sanitize" ]; then
  as_packaged=(-DCMAKE_INSTALL_PREFIX=/usr -DKELVANE_DISTRIBUTION_FLAGS=ON)
else
  as_packaged=(-DKELVANE_DISTRIBUTION_FLAGS=OFF)
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_SANITIZE="$sanitize" "${as_packaged[@]}"
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600

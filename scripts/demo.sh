#!/usr/bin/env bash
# The main job in one command: installs what is missing, builds libkelvane and its tools,
# captures a few seconds of line data from the virtual camera with `kelvane capture`, and
# writes a waterfall image and a profile plot.
# Usage: scripts/demo.sh                 (build dir: build/, or $KELVANE_BUILD_DIR)
#        KELVANE_DEMO_SECONDS=5 KELVANE_DEMO_DIR=/tmp/demo scripts/demo.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KELVANE_BUILD_DIR:-$root/build}
out=${KELVANE_DEMO_DIR:-$root/demo-output}
seconds=${KELVANE_DEMO_SECONDS:-3}
pixels=2048

if [ "$(id -u)" -eq 0 ]; then
  "$root/scripts/install-deps.sh"
else
  sudo "$root/scripts/install-deps.sh"
fi

# umockdev's sockets live under TMPDIR, whose path must stay short.
export TMPDIR=/tmp

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target kelvane_tool kelvane-virtual-camera

camera="$build/sim/kelvane-virtual-camera"
kelvane="$build/tools/kelvane/kelvane"
# A spectrum-like picture when the virtual camera offers one, else its counter pattern.
camera_options=()
if "$camera" --help | grep -q -- '--pattern'; then
  camera_options=(--pattern spectrum --pixels "$pixels" --line-rate 500)
fi

mkdir -p "$out"
echo "== kelvane list"
"$camera" "${camera_options[@]}" -- "$kelvane" list
echo
echo "== kelvane capture --seconds $seconds --pixels $pixels"
"$camera" "${camera_options[@]}" -- "$kelvane" capture --seconds "$seconds" --pixels "$pixels" \
  -o "$out/lines.raw" -o "$out/lines.h5" -o "$out/waterfall.png" --profile "$out/profile.png"
echo
echo "waterfall image: $out/waterfall.png"
echo "profile plot:    $out/profile.png"
echo "raw line data:   $out/lines.raw (settings beside it in lines.raw.json)"
echo "HDF5 capture:    $out/lines.h5 (line data, read times and the camera's settings)"

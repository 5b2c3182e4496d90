#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ (ASan and UBSan) and runs each for a bounded time.
# Any crash, sanitizer report or broken invariant fails the script.
# Usage: scripts/fuzz.sh [--target NAME] [seconds]    (default 60 seconds for each target)
#        scripts/fuzz.sh [--target NAME] --runs N     (a fixed number of inputs instead)
# Targets (all unless one is named):
#   cpu2_replies   the checks of CPU2's replies
#   view_requests  kelvane view's checks of what a client sends (HTTP requests, WebSocket
#                  frames, request bodies, settings)
# Build and working corpora: build-fuzz/ (or $KELVANE_FUZZ_DIR); seeds: tests/fuzz/corpus/NAME/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${KELVANE_FUZZ_DIR:-$root/build-fuzz}
targets=(cpu2_replies view_requests)
limit=(-max_total_time=60)
while [ $# -gt 0 ]; do
  case "$1" in
    --target) targets=("${2:?--target needs a name}"); shift 2 ;;
    --runs) limit=(-runs="${2:?--runs needs a number}"); shift 2 ;;
    *) limit=(-max_total_time="$1"); shift ;;
  esac
done

# What each target is built from, and how its inputs are bounded.
sources_cpu2_replies=("$root/src/cpu2/kq_xmos_reply.cpp")
includes_cpu2_replies=(-I"$root/include" -I"$out/include" -I"$root/src")
packages_cpu2_replies=(Qt6Core)
options_cpu2_replies=(-max_len=65 -dict="$root/tests/fuzz/cpu2.dict")

view="$root/tools/kelvane/view"
sources_view_requests=("$view/HttpRequestReader.cpp" "$view/WebSocketCodec.cpp" "$view/JsonBody.cpp"
  "$view/SettingsRequest.cpp")
includes_view_requests=(-I"$root/tools/kelvane" -I"$out/include")
packages_view_requests=(Qt6Core)
options_view_requests=(-max_len=4096 -dict="$root/tests/fuzz/view_requests.dict")

cxx=${CLANGXX:-clang++}
mkdir -p "$out/include"
# The public header includes the generated build settings; the parsers need none of them.
[ -f "$out/include/kelvane_config.h" ] || : > "$out/include/kelvane_config.h"
# The camera's limits, which the view's checks hold values against, from the values CMake sets.
limits=$(cat "$root/include/kelvane_limits.h.in")
for name in $(grep -o '@[A-Z_]*@' <<< "$limits" | tr -d @ | sort -u); do
  value=$(sed -n "s/^set($name \([0-9]*\))$/\1/p" "$root/CMakeLists.txt")
  limits=${limits//@$name@/${value:?$name is not set in CMakeLists.txt}}
done
printf '%s\n' "$limits" > "$out/include/kelvane_limits.h"

for target in "${targets[@]}"; do
  declare -n sources="sources_$target" includes="includes_$target" packages="packages_$target" \
    options="options_$target"
  flags=()
  [ ${#packages[@]} -eq 0 ] || read -ra flags <<< "$(pkg-config --cflags --libs "${packages[@]}")"
  "$cxx" -std=c++17 -g -O1 -fPIC -Wall -Wextra \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    "${includes[@]}" "$root/tests/fuzz/fuzz_$target.cpp" "${sources[@]}" "${flags[@]}" -o "$out/fuzz_$target"
  # New inputs go to the working corpus; the seeds stay as they are.
  mkdir -p "$out/corpus/$target"
  (cd "$out" && ASAN_OPTIONS=detect_leaks=1 "./fuzz_$target" -timeout=10 "${options[@]}" "${limit[@]}" \
    "corpus/$target" "$root/tests/fuzz/corpus/$target")
  unset -n sources includes packages options
done

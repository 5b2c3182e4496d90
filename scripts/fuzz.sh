#!/usr/bin/env bash
# Builds the libFuzzer target for CPU2's reply checks with clang++ (ASan and UBSan) and runs
# it for a bounded time. Any crash, sanitizer report or broken invariant fails the script.
# Usage: scripts/fuzz.sh [seconds]          (default 60)
#        scripts/fuzz.sh --runs N           (a fixed number of inputs instead)
# Build and working corpus: build-fuzz/ (or $KELVANE_FUZZ_DIR); seeds: tests/fuzz/corpus/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${KELVANE_FUZZ_DIR:-$root/build-fuzz}
limit=(-max_total_time="${1:-60}")
if [ "${1:-}" = "--runs" ]; then
  limit=(-runs="${2:?--runs needs a number}")
fi

cxx=${CLANGXX:-clang++}
mkdir -p "$out/corpus" "$out/include"
# The public header includes the generated build settings; the parsers need none of them.
[ -f "$out/include/kelvane_config.h" ] || : > "$out/include/kelvane_config.h"
"$cxx" -std=c++17 -g -O1 -fPIC -Wall -Wextra \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/include" -I"$out/include" -I"$root/src" \
  "$root/tests/fuzz/fuzz_cpu2_replies.cpp" "$root/src/cpu2/kq_xmos_reply.cpp" \
  $(pkg-config --cflags --libs Qt6Core) -o "$out/fuzz_cpu2_replies"

# New inputs go to the working corpus; the seeds stay as they are.
cd "$out"
ASAN_OPTIONS=detect_leaks=1 ./fuzz_cpu2_replies -max_len=65 -timeout=10 -dict="$root/tests/fuzz/cpu2.dict" "${limit[@]}" \
  corpus "$root/tests/fuzz/corpus"

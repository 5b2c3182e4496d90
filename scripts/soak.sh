#!/usr/bin/env bash
# The soak: streams from the virtual camera for a given time while random faults and
# replugs hit it, reopening after each, and checks the counter pattern byte for byte.
# Prints the faults injected, the reopen count, the bytes checked and the errors found;
# exits non-zero on any error.
# Usage: scripts/soak.sh [--seconds N] [--seed S] [--build DIR]
#        (defaults: 600 s, a random seed, build/; builds the API test program if needed)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=600
seed=
build=${KELVANE_BUILD_DIR:-$root/build}
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --seconds=*) seconds=${1#*=}; shift ;;
    --seed) seed=$2; shift 2 ;;
    --seed=*) seed=${1#*=}; shift ;;
    --build) build=$2; shift 2 ;;
    --build=*) build=${1#*=}; shift ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

export TMPDIR=/tmp  # umockdev's socket paths must stay short
if [ ! -x "$build/tests/kelvane_api_tests" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j"$(nproc)" --target kelvane_api_tests kelvane
fi
KELVANE_SOAK_SECONDS=$seconds KELVANE_SOAK_SEED=$seed \
  "$build/tests/kelvane_api_tests" --gtest_filter=Soak.RandomFaultsAndReplugs --gtest_brief=1

#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# The full fault walk: the built createtoken against the stand-in with the
# fault shim preloaded, once for every N of a run in each mode (the Nth
# allocation fails, also with an untrusted certificate; every allocation
# from the Nth on fails, also with standard error a broken pipe; the Nth
# call of a checked library function fails; the Nth socket call meets
# EAGAIN; the same with EINTR). ctest runs a thinned walk; this runs all of
# it and prints the figures: runs, N walked, endings by kind.
#
#   scripts/fault-walk.sh [BUILD_DIR]     (default build/ci; a new one is made with the ci preset)
#
# FAULT_WALK_JOBS runs that many at once (default: the number of cores).
# Runs in a network namespace with only loopback up, as test.sh does
# (scripts/lib/netns.sh); exits non-zero when an ending breaks the rules
# (the failures are printed above the figures).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/netns.sh

build=${1:-build/ci}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset ci -B "$build" >/dev/null
fi
if grep -q '^CREATETOKEN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "fault-walk: $build is a sanitizer build, whose runtime owns the allocator; use another" >&2
  exit 2
fi
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --build "$build" -j "$jobs" --target fault_walk_test createtoken fault_shim

log=$(mktemp)
trap 'rm -f "$log"' EXIT
export FAULT_WALK_FULL=1 FAULT_WALK_JOBS=${FAULT_WALK_JOBS:-$jobs}
started=$(date +%s)
status=0
in_loopback_namespace "$build/tests/fault_walk_test" >"$log" 2>&1 || status=$?
took=$(($(date +%s) - started))

# The failures in full, then the figures.
grep -v '^fault walk:' "$log" | grep -E -A40 'Failure$' | head -400 || true
echo
grep '^fault walk:' "$log"
runs=$(grep -E '^fault walk: .*: [0-9]+ runs,' "$log" | sed -E 's/.*: ([0-9]+) runs,.*/\1/' | paste -sd+ | bc)
echo "fault walk: ${runs:-0} runs in all, ${took} s with ${FAULT_WALK_JOBS} at once; gtest says:"
grep -E '^\[  (PASSED|FAILED) ' "$log" || true
exit "$status"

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
#   scripts/fault-walk.sh [--figures] [BUILD_DIR]     (default build/ci; a new one is made with the ci preset)
#
# --figures also writes the figures, with the date, the commit and the
# machine, into the fault walk's figures of docs/robustness.md (only when
# every ending kept to the rules).
# FAULT_WALK_JOBS runs that many at once (default: the number of cores).
# Runs in a network namespace with only loopback up, as test.sh does
# (scripts/lib/netns.sh); exits non-zero when an ending breaks the rules
# (the failures are printed above the figures).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/netns.sh
source scripts/lib/figures.sh

figures_option "$@"
set -- "${args[@]}"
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
if [[ $figures == yes && $status -eq 0 ]]; then
  block=$(mktemp)
  {
    echo
    {
      figures_stamp "scripts/fault-walk.sh --figures"
      echo "the full walk (\`FAULT_WALK_FULL=1\`) on $(figures_machine);"
      echo "$(g++ --version | head -n1) at $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt"),"
      echo "glibc $(ldd --version | head -n1 | sed 's/.* //'), $(curl-config --version), $(openssl version | cut -d' ' -f1-2):"
      thousands "${runs:-0} runs in ${took} s, ${FAULT_WALK_JOBS} at once."
      grep '^fault walk: a clean run' "$log" | while read -r line; do
        thousands "$(sed 's/^fault walk: a clean run/A clean run/; s/$/./' <<<"$line")"
      done
    } | fmt -w 76
    echo
    # The endings of each walk, then the failure lines and the lines other
    # libraries wrote first, most frequent first.
    awk '
      function flush() {
        if (walk == "") return
        printf "| %s | %s (%s) |", walk, thousands(runs), span
        for (k = 1; k <= kinds; k++) printf " %s |", thousands(count[column[k]] + 0)
        printf " %s |\n", thousands(other + 0)
        delete count; other = 0
      }
      function thousands(n,    s) { s = n ""; while (s ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", s); return s }
      # The endings the walk allows, as fault_walk_test names them, and
      # their columns; any other ending is a column of its own at the end.
      BEGIN {
        kinds = split("registered (status 0, both lines)|failure line \"out of memory\"|failure line, another reason|" \
                      "ended by SIGPIPE, standard error a broken pipe|crash at a listed library site|" \
                      "a wait at a listed library site, until a time limit", column, "|")
        for (k = 1; k <= kinds; k++) known[column[k]] = 1
        print "| Walk | Runs (N walked) | Registered | \"out of memory\" | Another failure line |" \
              " Ended by SIGPIPE, standard error a broken pipe | Crash at a listed library site |" \
              " Wait at a listed library site | Anything else |"
        print "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
      }
      /^fault walk: .*: [0-9]+ runs, N from / {
        flush()
        walk = $0; sub(/^fault walk: /, "", walk); sub(/: [0-9]+ runs, .*/, "", walk)
        runs = $0; sub(/.*: /, "", runs); sub(/ runs,.*/, "", runs)
        from = $0; sub(/.* N from /, "", from); sub(/ to .*/, "", from)
        to = $0; sub(/.* to /, "", to); sub(/ .*/, "", to)
        span = thousands(from) " to " thousands(to)
        next
      }
      walk != "" && /^fault walk: +[0-9]+  / && !/^fault walk: +[0-9]+  at / {
        n = $3; kind = $0; sub(/^fault walk: +[0-9]+  /, "", kind)
        if (kind in known) count[kind] = n; else other += n
      }
      END { flush() }
    ' "$log"
    echo
    echo "| Walk | Line | Runs |"
    echo "|---|---|---:|"
    awk '
      /^fault walk: .*: [0-9]+ runs, N from / { walk = $0; sub(/^fault walk: /, "", walk); sub(/: [0-9]+ runs, .*/, "", walk); next }
      /^fault walk:   +[0-9]+  at failure line: / {
        n = $3; line = $0; sub(/^fault walk: +[0-9]+  at /, "", line)
        sub(/^failure line: Post [^ ]*: /, "failure line, after \"Post <address>: \": ", line)
        gsub(/\|/, "\\|", line)
        print n "\t" walk "\t" line
      }
    ' "$log" | sort -t$'\t' -k2,2 -k1,1nr | awk -F'\t' '++shown[$2] <= 8 { print "| " $2 " | " $3 " | " $1 " |" }' |
      sed -E ':a; s/\| ([0-9]+)([0-9]{3})(,[0-9]{3})* \|$/| \1,\2\3 |/; ta'
    echo
  } >"$block"
  write_figures docs/robustness.md "scripts/fault-walk.sh --figures" "$block"
  rm -f "$block"
  echo "fault walk: the figures are in docs/robustness.md"
fi
exit "$status"

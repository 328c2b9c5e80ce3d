#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Runs the two robustness binaries once and writes their figures into
# docs/robustness.md: each test, the rows of its table of cases (as
# scripts/lib/test-index.awk counts them) and the time GoogleTest gives it,
# with the date, the commit and the machine.
#
#   scripts/robustness-figures.sh [BUILD_DIR]   (default build/ci; a new one is made with the ci preset)
#
# Runs in a network namespace with only loopback up (scripts/lib/netns.sh);
# exits non-zero, writing nothing, when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/netns.sh
source scripts/lib/figures.sh

build=${1:-build/ci}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset ci -B "$build" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target exchange_robustness_test command_robustness_test

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -f scripts/lib/test-index.awk tests/exchange_robustness_test.cpp tests/command_robustness_test.cpp >"$work/index"
for binary in exchange_robustness_test command_robustness_test; do
  echo "== $binary" >&2
  # 77: some case skipped, none failed; the table shows which.
  status=0
  in_loopback_namespace "$build/tests/$binary" >"$work/$binary.log" 2>&1 || status=$?
  if ((status != 0 && status != 77)); then
    cat "$work/$binary.log" >&2
    echo "robustness-figures: $binary failed; nothing written" >&2
    exit 1
  fi
done

type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
{
  echo
  {
    figures_stamp scripts/robustness-figures.sh
    echo "on $(figures_machine); $(g++ --version | head -n1) at ${type:-an unnamed build type},"
    echo "$(curl-config --version 2>/dev/null || echo "libcurl"), Node.js $(node --version), from GoogleTest's own timings:"
  } | fmt -w 76
  echo
  echo "| Binary | Test | Time |"
  echo "|---|---|---:|"
  for binary in exchange_robustness_test command_robustness_test; do
    # "[       OK ] Suite.Name (123 ms)" and "[  SKIPPED ] Suite.Name (0 ms)"
    awk -v binary="$binary" -F'\t' '
      FNR == NR { rows[$3] = $4; next }
      /^\[ +(OK|SKIPPED) \] [A-Za-z0-9_]+\.[A-Za-z0-9_]+ \([0-9]+ ms\)$/ {
        name = $0; sub(/^[^]]*\] [^.]*\./, "", name); sub(/ .*/, "", name)
        ms = $0; sub(/.*\(/, "", ms); sub(/ ms\)$/, "", ms)
        shown = rows[name] > 0 ? name " (" rows[name] " rows)" : name
        time = $0 ~ /SKIPPED/ ? "skipped" : sprintf("%.1f s", ms / 1000)
        print "| " (first++ ? "" : binary) " | " shown " | " time " |"
      }
    ' "$work/index" "$work/$binary.log"
  done
  echo
} >"$work/block"
write_figures docs/robustness.md scripts/robustness-figures.sh "$work/block"
echo "robustness-figures: written into docs/robustness.md" >&2

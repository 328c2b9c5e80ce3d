#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Runs the timeout probe under a ctest of its own, with a TMPDIR of its own,
# until ctest ends it at its time limit, and checks that nothing of it is
# left: no file in that TMPDIR (the stand-in's keys were there) and no
# stand-in process.
#
#   tests/timeout_leftovers_test.sh PROBE CTEST
#
# The limit starts short and grows until the probe was ready before it
# (a slow machine takes longer to start the stand-in), each step times
# CREATETOKEN_TEST_SLOWDOWN. Exits 77, which ctest
# reports as skipped, when the probe skips (no loopback).
set -euo pipefail
probe=$1
ctest=$2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/timeout-leftovers.XXXXXX")
trap 'rm -rf "$work"' EXIT

slowdown=${CREATETOKEN_TEST_SLOWDOWN:-1}
for limit in $((5 * slowdown)) $((20 * slowdown)) $((60 * slowdown)); do
  rm -rf "$work/tmp" "$work/ctest" "$work/ready"
  mkdir "$work/tmp" "$work/ctest"
  cat >"$work/ctest/CTestTestfile.cmake" <<CTEST
add_test(probe "$probe")
set_tests_properties(probe PROPERTIES TIMEOUT $limit SKIP_RETURN_CODE 77
  ENVIRONMENT "TMPDIR=$work/tmp;TIMEOUT_PROBE_READY=$work/ready")
CTEST
  status=0
  (cd "$work/ctest" && "$ctest" --output-on-failure) >"$work/ctest.log" 2>&1 || status=$?
  if grep -q '(Skipped)' "$work/ctest.log"; then
    grep '^skipped' "$work/ctest.log" || true
    exit 77
  fi
  ((status != 0)) && grep -q '(Timeout)' "$work/ctest.log" ||
    { cat "$work/ctest.log"; fail "ctest did not end the probe at its limit"; }
  [[ -f $work/ready ]] && break
  echo "the probe was not ready within ${limit} s; again with a longer limit"
done
[[ -f $work/ready ]] || { cat "$work/ctest.log"; fail "the probe was never ready before its limit"; }
{ read -r standin_pid; read -r run_dir; } <"$work/ready"
[[ $run_dir == "$work/tmp/"* ]] || fail "the run directory $run_dir is not in the probe's TMPDIR"

# The watcher removes the run directory once the probe is gone; give it a
# moment (10 s, times the slowdown).
for _ in $(seq $((100 * slowdown))); do
  [[ -z $(ls -A "$work/tmp") ]] && break
  sleep 0.1
done
left=$(find "$work/tmp" -mindepth 1 | head -n 20)
[[ -z $left ]] || fail "left in TMPDIR after the timeout:"$'\n'"$left"
if kill -0 "$standin_pid" 2>/dev/null && [[ $(cat "/proc/$standin_pid/cmdline" 2>/dev/null | tr '\0' ' ') == *server.js* ]]; then
  fail "the stand-in (pid $standin_pid) outlived the probe"
fi
echo "nothing left after ctest ended the probe at its ${limit} s limit"

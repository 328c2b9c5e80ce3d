#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, checks formatting and lint, then builds and runs
# the whole test suite twice: a warnings-as-errors build (with the command's
# end-to-end tests also under valgrind memcheck) and an ASan+UBSan build.
# Last, a short run of every fuzz target (FUZZ_SECONDS each, default 30).
# The suites run in a network namespace of their own with only loopback up,
# where one can be made, so that no test can ever reach a public host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests

echo "== lint (clang-format, clang-tidy)"
scripts/lint.sh
echo "== docs (the README's and the manual page's shared tables agree)"; scripts/check-docs.sh

jobs=$(nproc)
run_suite() {  # build-dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCREATETOKEN_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local ctest=(ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300)
  # A user namespace where one can be made; as root (in a chroot, say,
  # where user namespaces are refused) a plain network namespace.
  if unshare -rn true 2>/dev/null; then
    unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "${ctest[@]}"
  elif [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${ctest[@]}"
  else
    echo "test: no network namespace can be made here; the suites rely on the loopback proxy alone" >&2
    "${ctest[@]}"
  fi
}

echo "== build and test (warnings as errors)"
run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DCREATETOKEN_SANITIZE=ON
echo "== fuzz (${FUZZ_SECONDS:-30} s per target)"
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

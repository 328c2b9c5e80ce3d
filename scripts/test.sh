#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, checks formatting and lint, then builds and runs
# the whole test suite twice: the ci preset, warnings as errors (with the
# command's end-to-end tests also under valgrind memcheck), and the
# ci-sanitize preset, ASan+UBSan with warnings as errors. Last, a short
# run of every fuzz target (FUZZ_SECONDS each, default 30).
# The suites run in a network namespace of their own with only loopback up,
# where one can be made, so that no test can ever reach a public host.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/netns.sh
source scripts/lib/probe.sh
scripts/install-deps.sh --tests

echo "== lint (clang-format, clang-tidy)"
scripts/lint.sh
echo "== lint's self-test (each check seen to fail on a changed copy)"
scripts/lint.sh --self-test
echo "== docs (the README and the manual page agree, and the docs' figures come from their writers)"; scripts/check-docs.sh

# CMAKE_BUILD_PARALLEL_LEVEL caps the jobs of the builds and of ctest.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
run_suite() {  # preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  in_loopback_namespace ctest --preset "$1" -j "$jobs"
}

echo "== build and test (warnings as errors)"
run_suite ci
echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
# Under qemu's user-mode emulation a sanitized program may not run:
# LeakSanitizer stops the threads with ptrace, which qemu lacks; the shadow
# memory of some architectures does not fit in the host's (s390x) or costs
# it more than it has (arm64 under qemu 7.2); and a 32-bit guest's memory
# reaches past the end that AddressSanitizer's layout gives it (armhf),
# where its runtime stops, then hangs: the probe holds 1 GiB at once, which
# reaches there.
probe=$(mktemp -d)
cat >"$probe/probe.cpp" <<'EOF'
#include <cstdlib>
int main() {
    volatile char* pieces[16] = {};
    for (auto& piece : pieces) {
        piece = static_cast<volatile char*>(std::malloc(64 << 20));
        if (piece == nullptr) return 1;
        piece[0] = 1;
    }
    for (auto* piece : pieces) std::free(const_cast<char*>(piece));
    return 0;
}
EOF
status=0
if ! g++ -fsanitize=address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/reason"; then
  echo "skipped: the sanitizer build: g++ cannot build a sanitized program here ($(head -n1 "$probe/reason"))"
elif probe_run 1024 60 "$probe/probe" 2>"$probe/reason" || status=$?; ((status == 0)); then
  run_suite ci-sanitize
elif ASAN_OPTIONS=detect_leaks=0 probe_run 1024 60 "$probe/probe" 2>/dev/null; then
  echo "skipped: leak detection: LeakSanitizer cannot run here ($(probe_reason "$status" "$probe/reason" HINT))"
  ASAN_OPTIONS=detect_leaks=0 run_suite ci-sanitize
else
  echo "skipped: the sanitizer build: a sanitized program cannot run here ($(probe_reason "$status" "$probe/reason" 'CHECK failed|ERROR'))"
fi
rm -rf "$probe"
echo "== fuzz (${FUZZ_SECONDS:-30} s per target)"
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

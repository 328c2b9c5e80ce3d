#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# The speed benchmark: builds createtoken (Release) with the benchmark's C
# programs in build/bench, times them and the curl command line against
# the stand-in server on loopback, and writes docs/benchmarks.md.
#
#   bench/run.sh [--runs N] [--no-callgrind] [--variant NAME=PATH] [--samples FILE]
#
# (bench/measure.py --help says what each option does.) The build is the
# "bench" preset's. The measuring runs in a network namespace of its own
# (unshare -rn) with nothing but loopback in it, so no contestant can reach
# a public host, and in a mount namespace of its own (-m), where the
# distroless setup bind-mounts its certificate directory.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --bench

cmake --preset bench >/dev/null
cmake --build build/bench --target createtoken minimal_libcurl_post openssl_floor timed_run >/dev/null

measure=(python3 bench/measure.py --build build/bench --output docs/benchmarks.md "$@")
if unshare -rnm true 2>/dev/null; then
  exec unshare -rnm sh -c 'ip link set lo up && exec "$@" --isolated --own-mounts' sh "${measure[@]}"
fi
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@" --isolated' sh "${measure[@]}"
fi
echo "bench: no network namespace here (unshare -rn); relying on the stand-in's proxy alone" >&2
exec "${measure[@]}"

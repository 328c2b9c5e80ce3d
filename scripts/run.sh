#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds createtoken (release) and runs it once: it registers the
# application on the built-in server and prints the credentials.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCREATETOKEN_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target createtoken >/dev/null
exec build/release/createtoken/createtoken "$@"

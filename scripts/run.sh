#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Builds createtoken (the release preset) and runs it once: it registers the
# application on the built-in server and prints the credentials.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target createtoken >/dev/null
exec build/release/createtoken/createtoken "$@"
